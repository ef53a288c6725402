#!/usr/bin/env python3
"""Prints what each failed test of the last ctest run in the build folders
given wrote, so that the end of a long test run still shows why it failed:
the lines that tell of a failure (a window test's report goes on with the
whole accessibility tree), then the last lines. Prints nothing for a folder
whose last run passed.

    failed_tests.py BUILD_DIR [BUILD_DIR ...]"""

import os
import re
import sys

TAIL_LINES = 40
TELLING_LINES = 40
TELLING = re.compile(r"FAILED|Failure|Error|error:|Traceback|timed out|web process|program had ended")
START = re.compile(r"^\d+/\d+ Testing: (.+)$")


def blocks(log_text):
    """(name, output lines, status line, time line) for each test block."""
    name = None
    for line in log_text.splitlines():
        match = START.match(line)
        if match:
            name, output, status, took, reading = match.group(1), [], "", "", False
        elif name is None:
            continue
        elif line == "Output:":
            reading = None  # the rule line comes first
        elif reading is None:
            reading = True
        elif line == "<end of output>":
            reading = False
        elif reading:
            output.append(line)
        elif line.startswith("Test time ="):
            took = line
        elif line.startswith("Test ") and line.endswith("."):
            status = line
        elif " time elapsed: " in line:
            yield name, output, status, took
            name = None


def failed(log_text):
    return [block for block in blocks(log_text) if block[2] != "Test Passed."]


def main(folders):
    for folder in folders:
        path = os.path.join(folder, "Testing", "Temporary", "LastTest.log")
        try:
            with open(path, errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        for name, output, status, took in failed(text):
            print(f"==== failed in {folder}: {name} ({status or 'no end recorded'} {took.strip()})")
            head = output[:-TAIL_LINES]
            telling = [line for line in head if TELLING.search(line)]
            if telling:
                print(f"-- the lines before its last {TAIL_LINES} that tell of a failure:")
                for line in telling[:TELLING_LINES]:
                    print(line[:1000])
            if head:
                print(f"-- its last {TAIL_LINES} lines of {len(output)}:")
            for line in output[-TAIL_LINES:]:
                print(line[:1000])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
