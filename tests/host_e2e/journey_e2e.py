#!/usr/bin/python3
"""Recorded journeys in the real window under Xvfb.

    journey_e2e.py CASE --velmo BIN --probe BIN --ipc BIN --artifacts DIR

The shipped program is run unchanged: in journey mode its page's start-up
ends every journey itself (journey_config answers with the pack, or the
option was malformed), recording the failure and closing the journey with
code 1, which the run-event hook lets pass. The cases that need the page to
stay out of the way (a window closed before any receipt) or to record a
receipt (which the page never does) or to show links for a pointer to click
run the probe build in its program start-up mode: the program's own start-up
sequence, run-event hook, command handler and link handler in the real
window."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from harness import HostSession, read_reports, run_case, wait_exit  # noqa: E402
from journey_pack import failure_file_pattern, receipt_file_bytes, valid_receipt, write_pack  # noqa: E402
import stand_in_browser  # noqa: E402

PAGE = "velmo://app/index.html"
# Links opened in a new browsing context (target _blank), each with the link
# the desktop's browser is to be handed, or None where the program's URL
# check refuses it. The fragment, the query and a default port pass the
# check; other schemes, user names, passwords, other ports, address and
# single-label hosts, and the page's own address do not.
LINKS = [
    ("https://example.org/first?q=1#part", "https://example.org/first?q=1#part"),
    ("http://example.org/", None),
    ("ftp://example.org/file", None),
    ("https://user@example.org/", None),
    ("https://user:secret@example.org/", None),
    ("https://example.org:8443/", None),
    ("https://192.168.1.10/", None),
    ("https://0x7f.1/", None),
    ("https://[::1]/", None),
    ("https://intranet/", None),
    ("#", None),
    ("https://EXAMPLE.org:443", "https://example.org/"),
]


class Case:
    def __init__(self, args):
        self.args = args
        self.session = HostSession(args.artifacts)
        self.processes = []
        self.velmo_folder = os.path.join(self.session.home, "data", "VELMO")
        self.failure_file = os.path.join(self.velmo_folder, "journey-failure.json")
        self.receipt_file = os.path.join(self.velmo_folder, "journey-receipt.json")

    def expect(self, condition, message):
        if not condition:
            raise AssertionError(message)

    def deployment(self):
        done = subprocess.run([self.args.ipc], input=b"deployment_config\n", capture_output=True, timeout=30)
        return json.loads(done.stdout.splitlines()[0])["value"]

    def write_pack(self):
        pack = os.path.join(self.session.home, "pack.json")
        write_pack(pack, self.deployment())
        return pack

    def start(self, argv, log_name):
        process = self.session.start(argv, log_name)
        self.processes.append(process)
        return process

    def probe_script(self, mode, extra=""):
        script = tempfile.NamedTemporaryFile("w", suffix=".js", delete=False, dir=self.session.home)
        with open(os.path.join(HERE, "probe.js")) as source:
            script.write(f"const PROBE_MODE = {mode!r};\n{extra}\n" + source.read())
        script.close()
        return script.name

    def close_window_and_wait(self, process):
        window = self.session.wait_for_window("VELMO")
        time.sleep(1.0)
        self.session.request_close(window)
        return wait_exit(process, 30)

    def failure_record(self, code, started_ms):
        """Checks the failure record's exact bytes, its time within the run."""
        self.expect(os.path.exists(self.failure_file), "no journey-failure.json")
        with open(self.failure_file, "rb") as f:
            data = f.read()
        found = failure_file_pattern("startup", code).match(data)
        self.expect(found is not None, f"failure record {data!r}, expected code {code}")
        self.expect(started_ms <= int(found.group(1)) <= int(time.time() * 1000), f"failed_at outside the run: {data!r}")

    def close(self):
        for process in self.processes:
            self.session.stop(process)
        self.session.close()


def case_pack_ended_by_page(case):
    """A valid pack: the page's start-up gets it from journey_config, records
    its failure and closes the journey; exit code 1 and only the page's record."""
    pack = case.write_pack()
    started = int(time.time() * 1000)
    process = case.start([case.args.velmo, "--journey", pack], "journey-pack")
    code = wait_exit(process, 90)
    case.expect(code == 1, f"exit code {code}")
    case.failure_record("LEGACY_JOURNEY_NOT_CUSTOMER_PRODUCT", started)
    case.expect(not os.path.exists(case.receipt_file), "a receipt appeared")


def case_malformed_option(case):
    """"--journey" without a value is still a journey, which fails with code 1."""
    started = int(time.time() * 1000)
    process = case.start([case.args.velmo, "--journey"], "journey-malformed")
    code = wait_exit(process, 90)
    case.expect(code == 1, f"exit code {code}")
    case.failure_record("journey_argument_invalid", started)


def case_no_journey(case):
    """Without the option closing the window ends with 0 and writes no journey file."""
    process = case.start([case.args.velmo], "journey-none")
    code = case.close_window_and_wait(process)
    case.expect(code == 0, f"exit code {code}")
    case.expect(not os.path.exists(case.failure_file) and not os.path.exists(case.receipt_file),
                f"journey files outside a journey: {os.listdir(case.velmo_folder)}")


def case_closed_without_receipt(case):
    """The window closed before any receipt (the page's start-up kept from
    ending the journey): the hook records the failure and the exit code is 1."""
    pack = case.write_pack()
    started = int(time.time() * 1000)
    process = case.start([case.args.probe, "--program-startup", "--withhold", "journey_mode_requested",
                          "--script", case.probe_script("idle"), "--journey", pack], "journey-closed")
    read_reports(process, "idle")
    code = case.close_window_and_wait(process)
    case.expect(code == 1, f"exit code {code}")
    case.failure_record("journey_receipt_missing_on_exit", started)


def case_receipt_then_close(case):
    """A recorded receipt and close_recorded_journey {successful: true}: exit
    code 0, the receipt file as written, no failure record."""
    pack = case.write_pack()
    receipt = os.path.join(case.session.home, "receipt.json")
    with open(receipt, "w") as f:
        json.dump(valid_receipt(), f)
    process = case.start([case.args.probe, "--program-startup", "--journey-receipt", receipt,
                          "--script", case.probe_script("idle"), "--journey", pack], "journey-receipt")
    reports = read_reports(process, "close_recorded_journey")
    case.expect(reports["record_journey_receipt"]["detail"] == {"resolved": True, "value": case.receipt_file},
                f"record_journey_receipt answered {reports['record_journey_receipt']}")
    case.expect(reports["close_recorded_journey"]["detail"] == {"resolved": True, "value": None},
                f"close_recorded_journey answered {reports['close_recorded_journey']}")
    code = wait_exit(process, 30)
    case.expect(code == 0, f"exit code {code}")
    with open(case.receipt_file, "rb") as f:
        case.expect(f.read() == receipt_file_bytes(valid_receipt()), "receipt file bytes")
    case.expect(not os.path.exists(case.failure_file), "a failure record was written")


def click_links(case, process, journey):
    """Clicks every link of LINKS with the pointer, as a person would, in
    the program's window with a stand-in default browser; the browser gets
    exactly the links the check lets through, none in a journey, and the
    window stays on the page."""
    opened = stand_in_browser.install(case.session.home, os.path.join(case.session.home, "data"),
                                      os.path.join(case.session.home, "config"))
    window = case.session.wait_for_window("VELMO")
    boxes = read_reports(process, "links_ready")["links_ready"]["detail"]
    expected = []
    for index, ((href, handed), box) in enumerate(zip(LINKS, boxes)):
        case.session.click(window, box["x"], box["y"])
        clicked = read_reports(process, "clicked")["clicked"]["detail"]
        case.expect(clicked["index"] == index, f"the click on {href!r} landed on {clicked}")
        after = read_reports(process, "after_click")["after_click"]["detail"]
        case.expect(after["href"] == PAGE, f"the window went to {after['href']} after {href!r}")
        if handed is not None and not journey:
            expected.append(handed)
            deadline = time.monotonic() + 15
            while stand_in_browser.opened_links(opened) != expected and time.monotonic() < deadline:
                time.sleep(0.1)
        case.expect(stand_in_browser.opened_links(opened) == expected,
                    f"after {href!r} the browser was handed {stand_in_browser.opened_links(opened)}, not {expected}")
    if journey:
        time.sleep(3)
        case.expect(stand_in_browser.opened_links(opened) == [], "a link was opened in a journey")
    windows = case.session.toplevel_windows()
    case.expect(len(windows) == 1, f"expected the one window: {[w['name'] for w in windows]}")


def links_probe(case):
    return case.probe_script("links", f"const PROBE_LINKS = {json.dumps([href for href, _ in LINKS])};")


def case_links_outside_journey(case):
    """The program's own start-up hands a clicked target=_blank link to the
    browser through the checks of open_external_https."""
    process = case.start([case.args.probe, "--program-startup", "--script", links_probe(case)], "links")
    click_links(case, process, journey=False)


def case_links_in_journey(case):
    """In a journey a clicked link opens nothing (the page's start-up kept
    from ending the journey, as in closed-without-receipt)."""
    pack = case.write_pack()
    process = case.start([case.args.probe, "--program-startup", "--withhold", "journey_mode_requested",
                          "--script", links_probe(case), "--journey", pack], "links-journey")
    click_links(case, process, journey=True)


CASES = {
    "links-outside-journey": case_links_outside_journey,
    "links-in-journey": case_links_in_journey,
    "pack-ended-by-page": case_pack_ended_by_page,
    "malformed-option": case_malformed_option,
    "closed-without-receipt": case_closed_without_receipt,
    "no-journey": case_no_journey,
    "receipt-then-close": case_receipt_then_close,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--velmo", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--ipc", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    return run_case(args.case, CASES[args.case], Case(args))


if __name__ == "__main__":
    sys.exit(main())
