#!/usr/bin/env python3
"""The program's start-up sequence as processes: the entry double runs the
same sequence as the program over the in-memory host, serving page calls on
standard input. Every run gets a scratch home and data folder."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

DOUBLE = sys.argv.pop(1)


class Instance:
    def __init__(self, env, *arguments):
        self.process = subprocess.Popen([DOUBLE, *arguments], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def call(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=30)
        stderr = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return code, stderr


class EntryProcessTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.scratch.name, "home")
        os.mkdir(self.home)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "XDG_DATA_HOME": os.path.join(self.scratch.name, "data")}
        self.lock = os.path.join(self.scratch.name, "data", "VELMO", "runtime", "desktop-instance.lock")

    def tearDown(self):
        self.scratch.cleanup()

    def run_once(self, *arguments, env=None, stdin=b""):
        return subprocess.run([DOUBLE, *arguments], env=env or self.env, input=stdin,
                              capture_output=True, timeout=30)

    def test_a_second_instance_ends_with_code_2_silently_and_leaves_the_first_running(self):
        first = Instance(self.env)
        try:
            self.assertEqual(first.call("journey_mode_requested"), {"id": 1, "ok": True, "value": False})
            self.assertEqual(stat.S_IMODE(os.stat(self.lock).st_mode), 0o600)
            started = time.monotonic()
            second = self.run_once("--journey", "pack.json", stdin=b"journey_mode_requested\n")
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(second.returncode, 2)
            self.assertEqual(second.stdout, b"")
            self.assertEqual(second.stderr, b"")
            # The first instance is untouched and keeps answering.
            self.assertEqual(first.call("journey_mode_requested {}"), {"id": 2, "ok": True, "value": False})
            self.assertEqual(os.path.getsize(self.lock), 0)
        finally:
            code, stderr = first.close()
        self.assertEqual((code, stderr), (0, b""))
        # The lock went with the process; the file stays.
        self.assertTrue(os.path.exists(self.lock))
        self.assertEqual(self.run_once().returncode, 0)

    def test_a_second_instance_ends_with_code_2_whatever_became_of_the_lock_file(self):
        def remove(lock):
            os.remove(lock)

        def replace_with_another_file(lock):
            other = lock + ".other"
            with open(other, "wb") as f:
                f.write(b"another file\n")
            os.rename(other, lock)

        def replace_with_a_link(lock):
            elsewhere = os.path.join(self.scratch.name, "elsewhere.lock")
            open(elsewhere, "wb").close()
            os.remove(lock)
            os.symlink(elsewhere, lock)

        for change in (remove, replace_with_another_file, replace_with_a_link):
            with self.subTest(change=change.__name__):
                first = Instance(self.env)
                try:
                    self.assertEqual(first.call("journey_mode_requested"), {"id": 1, "ok": True, "value": False})
                    change(self.lock)
                    for attempt in (1, 2):
                        second = self.run_once(stdin=b"journey_mode_requested\n")
                        self.assertEqual((second.returncode, second.stdout, second.stderr), (2, b"", b""), attempt)
                    self.assertEqual(first.call("journey_mode_requested"), {"id": 2, "ok": True, "value": False})
                finally:
                    code, stderr = first.close()
                self.assertEqual((code, stderr), (0, b""))
                # Once the first has ended, whatever now lies at the name is
                # opened again.
                self.assertEqual(self.run_once().returncode, 0)
                self.assertTrue(os.path.exists(self.lock))

    def test_a_lock_file_left_with_content_is_opened_and_kept(self):
        os.makedirs(os.path.dirname(self.lock))
        with open(self.lock, "wb") as left:
            left.write(b"left by an earlier run\n")
        done = self.run_once("--journey", "pack.json", stdin=b"journey_mode_requested\n")
        # A journey that ends without a receipt: the run-event hook asks for code 1.
        self.assertEqual(done.returncode, 1, done)
        self.assertEqual([json.loads(line) for line in done.stdout.splitlines()],
                         [{"id": 1, "ok": True, "value": True}, {"exit_requested": 1}])
        with open(self.lock, "rb") as kept:
            self.assertEqual(kept.read(), b"left by an earlier run\n")

    def test_a_malformed_journey_option_still_starts_in_journey_mode(self):
        for arguments in (("--journey",), ("--journey", ""), ("--journey", "--other"), ("--journey", "a", "--journey")):
            with self.subTest(arguments=arguments):
                done = self.run_once(*arguments, stdin=b"journey_mode_requested\n")
                self.assertEqual(done.returncode, 1, done)
                self.assertEqual([json.loads(line) for line in done.stdout.splitlines()],
                                 [{"id": 1, "ok": False, "error": "journey_argument_invalid"}, {"exit_requested": 1}])

    def test_the_lock_lives_under_the_home_data_folder_without_xdg_data_home(self):
        env = dict(self.env)
        del env["XDG_DATA_HOME"]
        env["XDG_DATA_HOME"] = "relative/data"  # not absolute: ignored
        done = self.run_once(env=env)
        self.assertEqual(done.returncode, 0, done)
        self.assertTrue(os.path.exists(os.path.join(self.home, ".local", "share", "VELMO", "runtime",
                                                    "desktop-instance.lock")))

    def test_a_lock_folder_that_cannot_be_created_ends_with_code_2_silently(self):
        blocker = os.path.join(self.scratch.name, "file")
        with open(blocker, "w") as f:
            f.write("x")
        env = dict(self.env, XDG_DATA_HOME=os.path.join(blocker, "data"))
        done = self.run_once(env=env, stdin=b"journey_mode_requested\n")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (2, b"", b""))

    def test_a_failed_build_ends_with_code_101_and_the_message(self):
        env = dict(self.env, VELMO_DOUBLE_BUILD_FAILURE="the display cannot be opened")
        done = self.run_once(env=env)
        self.assertEqual(done.returncode, 101)
        self.assertEqual(done.stderr, b"error while building VELMO desktop: the display cannot be opened\n")
        self.assertEqual(done.stdout, b"")


if __name__ == "__main__":
    unittest.main()
