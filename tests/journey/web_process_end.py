#!/usr/bin/env python3
"""The window comes back when its web process dies, in the shipped
program's real window inside the private namespace of the window tests:

- ended (SIGKILL, then SIGABRT) once the first screen shows: the first
  screen shows again from a new web process, the program's stderr names the
  end, and the page works (a sign-in goes through);
- ended as soon as it has started, long before its first paint: the first
  screen shows;
- every new web process ended as it starts: after the third end within a
  minute the program shows its own message, starts no further web process,
  and closing the window ends it with exit code 0.

    web_process_end.py --velmo BIN --artifacts DIR"""

import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import journey  # noqa: E402
import web_processes  # noqa: E402
from web_processes import Watcher  # noqa: E402

# The message the program shows once it stops loading the page again.
STOPPED_NOTE = "Close VELMO and start it again to bring it back."
# The handshake of a new web process takes milliseconds; a loaded machine
# may stretch it, never to this.
REPORT_LIMIT = 30.0


class WebProcessRoad(journey.Road):
    # -- the program, watched from its start ----------------------------------
    def launch(self):
        """Starts the program without waiting for its window, and a watcher
        of its web processes."""
        self.launch_program()
        self.watcher = Watcher(self.process.pid)

    def stderr_lines(self):
        return web_processes.ends_told(self.log_path)

    def next_reported_process(self, what):
        pid = self.watcher.next_process(60)
        if pid is None:
            raise AssertionError(f"no web process started {what}")
        if not Watcher.wait_reported(pid, REPORT_LIMIT):
            print(f"web process {pid}: its id socket still looked open after {REPORT_LIMIT} s", flush=True)
        return pid

    def end_process(self, pid, sig):
        if not web_processes.end(pid, sig):
            raise AssertionError(f"the web process {pid} was gone before its {sig.name}")
        web_processes.wait_gone(pid)

    def expect_running(self, where):
        if self.process.poll() is not None:
            raise AssertionError(f"{where}: the program ended with {self.process.returncode}; "
                                 f"its stderr:\n{open(self.log_path, errors='replace').read()[-3000:]}")

    def expect_ends_told(self, count, where):
        told = journey.accessible.wait_until(lambda: len(self.stderr_lines()) >= count and self.stderr_lines(),
                                             f"{where}: the program to tell of {count} end(s) of its web process", 30)
        if len(told) != count or not all("crashed" in line for line in told):
            raise AssertionError(f"{where}: the program told of its web process: {told}")
        return told

    def first_screen(self, where, timeout=60):
        look = self.window.wait_for(lambda seen: seen.has(journey.pyatspi.ROLE_HEADING, "Sign in")
                                    and seen.has(journey.pyatspi.ROLE_PUSH_BUTTON, "Sign in securely"),
                                    f"{where}: the sign-in screen", timeout)
        if look.alert_text():
            raise AssertionError(f"{where}: the first screen shows the alert {look.alert_text()!r}")

    def live_processes(self):
        return web_processes.web_processes(self.process.pid)

    # -- the cases ---------------------------------------------------------
    def ended_on_the_first_screen(self, sig):
        where = f"{sig.name} on the first screen"
        self.launch()
        self.window_up()
        first = self.next_reported_process("at the start")
        self.first_screen(f"{where}, before it")
        self.screenshot(f"first-screen-before-{sig.name}")
        self.end_process(first, sig)
        self.expect_ends_told(1, where)
        second = self.next_reported_process(f"after the {sig.name}")
        self.first_screen(f"{where}, after it")
        self.expect_running(where)
        if self.live_processes() != [second]:
            raise AssertionError(f"{where}: the web processes are {self.live_processes()}, not the new {second}")
        self.screenshot(f"first-screen-after-{sig.name}")

    def page_works_after_the_end(self):
        """The page loaded again talks to the program and the service: the
        sign-in goes through."""
        w = self.window
        w.type_into(w.find(journey.pyatspi.ROLE_ENTRY, "Email"), journey.EMAIL)
        w.type_into(w.find(journey.pyatspi.ROLE_PASSWORD_TEXT, "Password"), journey.PASSWORD)
        w.press(w.find(journey.pyatspi.ROLE_PUSH_BUTTON, "Sign in securely"))
        self.expect_no_alert("signed in on the page loaded again", "Connect your account", timeout=60)

    def ended_before_the_first_paint(self):
        where = "ended before its first paint"
        self.launch()
        first = self.next_reported_process("at the start")
        self.end_process(first, signal.SIGKILL)
        self.window_up()
        self.expect_ends_told(1, where)
        self.first_screen(where)
        self.expect_running(where)
        self.screenshot("first-screen-after-an-end-before-the-first-paint")

    def ended_again_and_again(self):
        where = "every web process ended as it starts"
        self.launch()
        ended = []
        failures = []

        def end_each():
            try:
                while True:
                    pid = self.watcher.next_process(60)
                    if pid is None:
                        return
                    Watcher.wait_reported(pid, REPORT_LIMIT)
                    if web_processes.end(pid):
                        ended.append(pid)
            except Exception as error:  # told by the main thread
                failures.append(error)
        killer = threading.Thread(target=end_each, daemon=True)
        killer.start()
        self.window_up()
        look = self.window.wait_for(lambda seen: any(STOPPED_NOTE in name for name in seen.names(
            journey.pyatspi.ROLE_LABEL)), f"{where}: the program's own message", 90,
            within=self.window.app)
        self.screenshot("stopped-reloading")
        told = self.expect_ends_told(3, where)
        if "3 times within 60 s" not in told[-1]:
            raise AssertionError(f"{where}: the last end was told as {told[-1]!r}")
        # No further web process: the killer would end it, and stderr would
        # tell of a fourth end.
        time.sleep(5)
        if failures:
            raise failures[0]
        if len(ended) != 3 or self.live_processes() or len(self.stderr_lines()) != 3:
            raise AssertionError(f"{where}: {len(ended)} web processes were ended, {self.live_processes()} live "
                                 f"after the message, and the program told {self.stderr_lines()}")
        if look.has(journey.pyatspi.ROLE_DOCUMENT_WEB):
            raise AssertionError(f"{where}: the page's document still shows beside the message")
        self.expect_running(where)
        self.close_program()

    def run(self):
        self.seed_user()
        # Signed out until the sign-in at the end of the SIGKILL case.
        self.ended_on_the_first_screen(signal.SIGABRT)
        self.close_program()
        self.ended_before_the_first_paint()
        self.close_program()
        self.ended_on_the_first_screen(signal.SIGKILL)
        self.page_works_after_the_end()
        self.close_program()
        self.ended_again_and_again()


def main():
    return journey.run_road(WebProcessRoad, "the window comes back when its web process dies")


if __name__ == "__main__":
    sys.exit(main())
