#!/usr/bin/env python3
"""Thousands of credential reads through the command tool against the real
keyring (run inside run-with-keyring.sh): the tool's memory stays where it
was after a warm-up. The program stays open all day and the page draws a
proof for every idle claim, so whatever one read keeps adds up.

Memory is the tool's anonymous resident memory (heap and stacks, from
/proc/<pid>/smaps_rollup): unlike PSS it does not move when other processes
map or unmap the same libraries."""
import base64
import json
import subprocess
import sys
import unittest

TOOL = sys.argv.pop(1)

SCOPE = "ab" * 32
# Each phase makes a few thousand entry reads after a warm-up.
READS = 3000
WARM_UP = 200
# A read that kept its reply behind grew the tool by about 1.8 KiB (a device
# bundle) to 3.4 KiB (a chunk): 1.7 MiB and more per phase. A phase may grow
# by at most this much (a phase without such a loss grows by a few KiB).
GROWTH_LIMIT_KIB = 512


class Tool:
    def __init__(self):
        self.process = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.calls = 0

    def call(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        self.calls += 1
        answer = json.loads(self.process.stdout.readline())
        assert answer.get("id") == self.calls and answer.get("ok"), (line[:80], answer)
        return answer["value"]

    def anonymous_kib(self):
        with open(f"/proc/{self.process.pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Anonymous:"):
                    return int(line.split()[1])
        raise AssertionError("no Anonymous line in smaps_rollup")

    def close(self):
        self.process.stdin.close()
        self.process.stdout.close()
        return self.process.wait(timeout=60)


def command(name, arguments):
    return name + " " + json.dumps(arguments)


class KeyringReadMemoryTest(unittest.TestCase):
    def test_repeated_credential_reads_keep_nothing(self):
        tool = Tool()
        try:
            tool.call(command("device_public_keys", {"scope": SCOPE, "createIfMissing": True}))
            # A sign-in value of ten chunks: each get reads the manifest and
            # the ten chunks, eleven entries.
            auth_name = "supabase-auth:sb-memory"
            auth_value = "".join(chr(ord("a") + i % 26) for i in range(20000))
            tool.call(command("credential_set", {"name": auth_name, "value": auth_value}))
            phases = [
                ("sign_with_device_key", command("sign_with_device_key",
                                                 {"payloadB64": base64.b64encode(b"proof").decode(), "scope": SCOPE}),
                 READS),
                # A read and a write of the device bundle per call; the write
                # (the keyring saves its file) makes these calls slow.
                ("next_proof_counter", command("next_proof_counter", {"scope": SCOPE}), READS // 3),
                ("credential_get", command("credential_get", {"name": auth_name}), READS // 11),
            ]
            for name, line, calls in phases:
                with self.subTest(phase=name):
                    for _ in range(WARM_UP):
                        last = tool.call(line)
                    before = tool.anonymous_kib()
                    for _ in range(calls):
                        last = tool.call(line)
                    growth = tool.anonymous_kib() - before
                    if name == "credential_get":
                        self.assertEqual(last, auth_value)
                    self.assertLessEqual(growth, GROWTH_LIMIT_KIB,
                                         f"{name}: {calls} calls grew the tool by {growth} KiB")
            # Every counter value was stored: the next one follows them all.
            self.assertEqual(tool.call(command("next_proof_counter", {"scope": SCOPE})), WARM_UP + READS // 3 + 1)
        finally:
            self.assertEqual(tool.close(), 0)


if __name__ == "__main__":
    unittest.main()
