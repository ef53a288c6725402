#!/usr/bin/env python3
"""The window tests' checks against a stand-in accessibility tree whose
page is redrawn between reads, as the real page replaces a whole panel on
each poll: a check waits for what it checks, reads the parts of a screen
from one look, still fails on a real fault, and a failure tells what the
window showed. A stand-in clock makes the limits pass at once.

    window_checks_test.py"""

import io
import os
import sys
import tempfile
import types
import unittest
from contextlib import redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def stand_in_pyatspi():
    """The names of pyatspi the helpers use; roles and states are plain
    strings, the desktop is set by each test."""
    module = types.ModuleType("pyatspi")
    module.Registry = types.SimpleNamespace(getDesktop=lambda index: module.desktop)

    def constant(name):
        if name.startswith(("ROLE_", "STATE_", "SCROLL_", "KEY_")) or name == "DESKTOP_COORDS":
            return name
        raise AttributeError(name)
    module.__getattr__ = constant
    return module


pyatspi = sys.modules["pyatspi"] = stand_in_pyatspi()
import accessible  # noqa: E402
import journey  # noqa: E402

journey.accessible, journey.pyatspi = accessible, pyatspi


class State:
    def __init__(self, *states):
        self.states = set(states)

    def contains(self, state):
        return state in self.states


class Node:
    def __init__(self, role, name="", text=None, enabled=True, kids=()):
        self.role, self.name, self.text, self.enabled, self.kids = role, name, text, enabled, list(kids)

    def getRole(self):
        return self.role

    def getRoleName(self):
        return self.role[len("ROLE_"):].lower()

    @property
    def childCount(self):
        return len(self.kids)

    def getChildAtIndex(self, index):
        return self.kids[index]

    def getState(self):
        states = ["STATE_VISIBLE"] + (["STATE_ENABLED"] if self.enabled else [])
        return State(*states)

    def queryText(self):
        if self.text is None:
            raise NotImplementedError("no text interface")
        return types.SimpleNamespace(getText=lambda start, end: self.text)

    def get_process_id(self):
        return 4242


class Page(Node):
    """The web document: each read of its children is one read of the page
    and shows the next screen of the script; the last one stays."""

    def __init__(self, screens):
        super().__init__("ROLE_DOCUMENT_WEB")
        self.screens = screens
        self.reads = 0

    @property
    def childCount(self):
        screen = self.screens[min(self.reads, len(self.screens) - 1)]
        self.reads += 1
        self.kids = [make() for make in screen]
        return len(self.kids)


def heading(name):
    return lambda: Node("ROLE_HEADING", name)


def button(name, enabled=True):
    return lambda: Node("ROLE_PUSH_BUTTON", name, enabled=enabled)


def alert(text):
    return lambda: Node("ROLE_NOTIFICATION", text=text)


def status(text):
    return lambda: Node("ROLE_STATUS_BAR", text=text)


CONFIRMATION = [heading("Confirm your enquiry"), button("Confirm and start research"), status("Connected")]
WAITING = [heading("Your enquiry is waiting to be processed"), heading("No action needed from you"),
           button("Cancel this case"), status("Connected")]
# A panel halfway through its replacement: the new headline is in, its
# guidance and button are not yet.
HALF_DRAWN = [heading("Your enquiry is waiting to be processed"), status("Connected")]
REPLACED = [status("Connected")]


class Clock:
    """Time that passes only when the helpers sleep."""

    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


class FakeSession:
    def __init__(self, folder):
        self.folder = folder
        self.last_screenshot = None

    def screenshot(self, x_window, name):
        self.last_screenshot = os.path.join(self.folder, name)
        return self.last_screenshot


class WindowChecks(unittest.TestCase):
    def setUp(self):
        self.clock = Clock()
        self.real_time = accessible.time
        accessible.time = self.clock
        scratch = tempfile.TemporaryDirectory(prefix="window-checks-")
        self.addCleanup(scratch.cleanup)
        self.folder = scratch.name

    def tearDown(self):
        accessible.time = self.real_time

    def road(self, screens):
        """A road whose window shows the screens, one per read of the page."""
        self.page = Page(screens)
        frame = Node("ROLE_FRAME", "VELMO", kids=[self.page])
        pyatspi.desktop = Node("ROLE_DESKTOP_FRAME", kids=[Node("ROLE_APPLICATION", "VELMO", kids=[frame])])
        road = journey.Road.__new__(journey.Road)
        road.window = accessible.Window("VELMO")
        road.session = FakeSession(self.folder)
        road.x_window = None
        road.shots = 0
        return road

    def research(self, road):
        with redirect_stdout(io.StringIO()):
            road.research("case-1")

    def test_research_reads_the_progress_screen_whole(self):
        # The screen comes after a few reads, is read half drawn and once
        # replaced on the way; each row's page must pass.
        cases = {
            "half drawn, then replaced": [CONFIRMATION, CONFIRMATION, HALF_DRAWN, REPLACED, WAITING],
            "replaced right after the first whole read": [CONFIRMATION, WAITING, REPLACED, WAITING],
            "half drawn for a while": [CONFIRMATION] + [HALF_DRAWN] * 20 + [WAITING],
        }
        for name, screens in cases.items():
            with self.subTest(name):
                road = self.road(screens)
                self.research(road)
                self.assertTrue(road.session.last_screenshot.endswith("research-progress.png"))

    def test_research_fails_on_an_alert_beside_the_progress_screen(self):
        # The alert is a fault whether or not a read during a redraw sees it.
        for screens in ([WAITING + [alert("connector_offline")]],
                        [WAITING + [alert("connector_offline")], REPLACED]):
            road = self.road(screens)
            with self.assertRaises(AssertionError) as raised:
                self.research(road)
            self.assertIn("during the research: the page shows the alert 'connector_offline'", str(raised.exception))
            self.assertIn("'Cancel this case'", str(raised.exception))

    def test_research_fails_where_the_screen_never_shows_whole(self):
        for screens, shown in (([HALF_DRAWN], ["'Your enquiry is waiting to be processed'"]),
                               ([CONFIRMATION + [alert("case_confirmation_failed")]],
                                ["headings: 'Confirm your enquiry'", "buttons: 'Confirm and start research'",
                                 "alerts: 'case_confirmation_failed'", "status: 'Connected'"])):
            road = self.road(screens)
            with self.assertRaises(AssertionError) as raised:
                self.research(road)
            for text in shown:
                self.assertIn(text, str(raised.exception))
            # It waited its limit, reading the page again and again.
            self.assertGreaterEqual(self.clock.now, 60)
            self.assertGreater(self.page.reads, 100)

    def test_no_alert_is_read_with_the_screen_it_belongs_to(self):
        window = self.road([REPLACED, CONFIRMATION]).window
        look = window.expect_no_alert("after the reply", "ROLE_HEADING", "Confirm your enquiry")
        self.assertTrue(look.has("ROLE_PUSH_BUTTON", "Confirm and start research"))
        # A stale alert of the screen before does not count; one beside the
        # screen does, and one read during a redraw is not missed.
        window = self.road([REPLACED + [alert("SIGN_IN_FAILED")], CONFIRMATION]).window
        window.expect_no_alert("after the reply", "ROLE_HEADING", "Confirm your enquiry")
        window = self.road([CONFIRMATION + [alert("case_reply_failed")], REPLACED]).window
        with self.assertRaisesRegex(AssertionError, "after the reply: the page shows the alert 'case_reply_failed'"):
            window.expect_no_alert("after the reply", "ROLE_HEADING", "Confirm your enquiry")

    def test_a_failure_reports_what_the_window_showed(self):
        road = self.road([CONFIRMATION[:2] + [button("Cancel", enabled=False), status("Research in progress"),
                                              alert("case_confirmation_failed")]])
        with redirect_stdout(io.StringIO()):
            road.screenshot("confirmation")
        with self.assertRaises(accessible.NotFound) as raised:
            road.window.find("ROLE_HEADING", "Your memorandum")
        out = io.StringIO()
        with redirect_stdout(out):
            accessible.report_failure(raised.exception, road.window, road.session.last_screenshot, self.folder)
        with open(os.path.join(self.folder, "failure.txt")) as kept:
            report = kept.read()
        self.assertEqual(out.getvalue(), report)
        for text in ("FAILED: timed out after 30.0 s waiting for a showing ROLE_HEADING named 'Your memorandum'",
                     "headings: 'Confirm your enquiry'", "buttons: 'Confirm and start research', 'Cancel (disabled)'",
                     "status: 'Research in progress'", "alerts: 'case_confirmation_failed'",
                     f"last screenshot: {self.folder}/01-confirmation.png", "[heading] 'Confirm your enquiry'"):
            self.assertIn(text, report)

    def test_a_failure_tells_whether_the_program_reported_the_end_of_its_web_process(self):
        runs = []
        for index, text in enumerate(("Gtk-Message: a note of the toolkit\n",
                                      "the window's web process crashed; loading its page again\n"
                                      "loading the window's page again\n")):
            runs.append(os.path.join(self.folder, f"velmo-run{index + 1}.stderr.txt"))
            with open(runs[-1], "w") as f:
                f.write(text)
        cases = (
            ([], ["the program's stderr: none kept"]),
            (runs[:1], ["the program told of no end of its web process on stderr (velmo-run1.stderr.txt)"]),
            (runs, ["the program told of its web process on stderr:",
                    "  velmo-run2.stderr.txt: the window's web process crashed; loading its page again"]),
            ([os.path.join(self.folder, "missing.stderr.txt")], ["  missing.stderr.txt could not be read"]),
        )
        for given, told in cases:
            with self.subTest(given=given), redirect_stdout(io.StringIO()):
                report = accessible.report_failure(AssertionError("nothing on screen"), None, None, self.folder, given)
            for line in told:
                self.assertIn(line, report)
            self.assertNotIn("loading the window's page again", report)
            with open(os.path.join(self.folder, "failure.txt")) as kept:
                self.assertEqual(kept.read(), report + "\n")

    def test_a_failure_before_the_window_says_so(self):
        with redirect_stdout(io.StringIO()):
            report = accessible.report_failure(AssertionError("no window"), None, None)
        self.assertIn("no window of the program in the accessibility tree yet", report)
        self.assertIn("last screenshot: none yet", report)


if __name__ == "__main__":
    unittest.main()
