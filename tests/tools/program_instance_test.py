#!/usr/bin/env python3
"""The shipped program's single-instance lock, as processes: a first VELMO
runs with its window on a private Xvfb display; a second start ends at once
with code 2, prints nothing and leaves the first running. Without a display
the program ends with code 101 and the build message."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xvfb_display import start_xvfb  # noqa: E402

PROGRAM = sys.argv.pop(1)


def lock_holders(path):
    """Pids holding a flock on path, read from /proc/locks without touching the lock."""
    try:
        inode = os.stat(path).st_ino
    except FileNotFoundError:
        return set()
    holders = set()
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if "FLOCK" in fields and "->" not in fields:
                pid, device = fields[4], fields[5]
                if int(device.rsplit(":", 1)[1]) == inode:
                    holders.add(int(pid))
    return holders


class ProgramInstanceTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        home = self.scratch.name
        for sub in ("data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(home, sub), mode=0o700)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
                    "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
                    "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": os.path.join(home, "runtime")}
        self.lock = os.path.join(home, "data", "VELMO", "runtime", "desktop-instance.lock")

    def tearDown(self):
        self.scratch.cleanup()

    def test_a_second_instance_ends_with_code_2_and_leaves_the_first_untouched(self):
        xvfb, display = start_xvfb()
        env = dict(self.env, DISPLAY=display)
        os.makedirs(os.path.dirname(self.lock))
        with open(self.lock, "wb") as left:
            left.write(b"left by an earlier run")
        first = subprocess.Popen(["dbus-run-session", "--", PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            while not lock_holders(self.lock):
                self.assertIsNone(first.poll(), "the first instance ended")
                self.assertLess(time.monotonic(), deadline, "the first instance never took the lock")
                time.sleep(0.05)
            holders = lock_holders(self.lock)
            started = time.monotonic()
            second = subprocess.run([PROGRAM, "--journey", "pack.json"], env=env, capture_output=True, timeout=30)
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual((second.returncode, second.stdout, second.stderr), (2, b"", b""))
            time.sleep(1)
            self.assertIsNone(first.poll(), "the first instance must keep running")
            self.assertEqual(lock_holders(self.lock), holders)
            with open(self.lock, "rb") as kept:
                self.assertEqual(kept.read(), b"left by an earlier run")
            # With the whole VELMO folder moved away, a start finds no lock
            # file or folder at the path and makes them anew: still the first
            # holds the instance.
            velmo = os.path.dirname(os.path.dirname(self.lock))
            os.rename(velmo, velmo + ".moved")
            moved = subprocess.run([PROGRAM], env=env, capture_output=True, timeout=30)
            self.assertEqual((moved.returncode, moved.stdout, moved.stderr), (2, b"", b""))
            time.sleep(1)
            self.assertIsNone(first.poll(), "the first instance must keep running")
        finally:
            os.killpg(first.pid, signal.SIGTERM)
            first.wait(timeout=30)
            xvfb.terminate()
            xvfb.wait(timeout=30)

    def test_without_a_display_the_build_fails_with_code_101(self):
        done = subprocess.run([PROGRAM], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 101)
        self.assertTrue(done.stderr.startswith(b"error while building VELMO desktop"), done.stderr)
        self.assertEqual(done.stderr.count(b"\n"), 1)
        self.assertTrue(os.path.exists(self.lock))

    def test_window_system_options_on_the_command_line_are_ignored(self):
        # A display named only on the command line is not taken: without one
        # in the environment the build fails as on a machine without any.
        xvfb, display = start_xvfb()
        try:
            done = subprocess.run([PROGRAM, "--display=" + display, "--g-fatal-warnings"], env=self.env,
                                  capture_output=True, timeout=30)
            self.assertEqual(done.returncode, 101)
            self.assertTrue(done.stderr.startswith(b"error while building VELMO desktop"), done.stderr)
        finally:
            xvfb.terminate()
            xvfb.wait(timeout=30)


if __name__ == "__main__":
    unittest.main()
