#!/usr/bin/env python3
"""Links that open in the desktop's browser, clicked with the pointer in the
shipped program's real window (inside the namespace of
tests/peers/in_provider_namespace.sh, like journey.py): the terms link of
the sign-in screen, and the source links of an audited answer opened from
"Your enquiries". The default browser is a stand-in that records the links
it is handed; the window stays where it was.

    source_links.py --velmo BIN --artifacts DIR"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import journey  # noqa: E402
from journey import Road, opened_links  # noqa: E402

AUDITED_CONTRACT = "public-agentic-vat-memo-v1"
TERMS_URL = "https://velmo.test/terms"
# The sources of the saved answer, in its order: label, official_url, and
# the link the browser is to be handed when the source's link is clicked
# (None where the program's URL check refuses it). Every one is https, so
# the page shows each as a link.
SOURCES = [
    ("VAT Act (Cap. 406), Article 2", "https://legislation.mt/eli/cap/406/eng?lang=en#article-2",
     "https://legislation.mt/eli/cap/406/eng?lang=en#article-2"),
    ("A source behind a user name", "https://reader@legislation.mt/eli/cap/406/eng", None),
    ("A source behind a password", "https://reader:secret@legislation.mt/eli/cap/406/eng", None),
    ("A source on another port", "https://legislation.mt:8443/eli/cap/406/eng", None),
    ("A source on an address", "https://192.0.2.10/eli/cap/406/eng", None),
    ("A source on a machine name", "https://intranet/eli/cap/406/eng", None),
    ("Council Directive 2006/112/EC, Article 306",
     "https://eur-lex.europa.eu/legal-content/EN/TXT/?uri=CELEX:32006L0112",
     "https://eur-lex.europa.eu/legal-content/EN/TXT/?uri=CELEX:32006L0112"),
]


def audited_answer():
    return {
        "contract_version": AUDITED_CONTRACT,
        "answer_markdown": "# Short answer\n\nThe package is taxed under the margin scheme [^1].",
        "assumptions": [],
        "limitations": [],
        "sources": [{"footnote": index + 1, "label": label, "official_url": url}
                    for index, (label, url, _) in enumerate(SOURCES)],
        "provenance": {"corpus_release": "2026-11"},
    }


class LinkRoad(Road):
    def seed_saved_answer(self, user_id):
        self.service.call("POST", "/cases/plan", {"answer": audited_answer(), "contract_version": AUDITED_CONTRACT})
        self.service.call("POST", "/cases/saved", {"user_id": user_id, "count": 1})
        self.service.call("POST", "/cases/plan", {})

    def click(self, node):
        """A real pointer click in the middle of the element, once it is in
        view: the user's own activation, as WebKit sees a person's click."""
        self.window.scroll_to(node)
        box = node.queryComponent().getExtents(journey.pyatspi.DESKTOP_COORDS)
        self.session.click({"x": 0, "y": 0}, box.x + box.width // 2, box.y + box.height // 2)

    def expect_opened(self, expected, after):
        """The browser was handed exactly the expected links: waits for the
        last of them, or, where none is new, lets a refused link have its
        chance to show up wrongly."""
        if expected != opened_links(self.opened):
            deadline = time.monotonic() + 15
            while opened_links(self.opened) != expected and time.monotonic() < deadline:
                time.sleep(0.1)
        else:
            time.sleep(1.5)
        links = opened_links(self.opened)
        if links != expected:
            raise AssertionError(f"after {after} the browser was handed {links}, not {expected}")

    def one_window(self, where):
        windows = self.session.toplevel_windows()
        if len(windows) != 1:
            raise AssertionError(f"{where}: expected the one window, found {[w['name'] for w in windows]}")

    def terms_link(self):
        w = self.window
        self.heading("Sign in")
        self.click(w.find(journey.pyatspi.ROLE_LINK, "Terms of Service"))
        self.expect_opened([TERMS_URL], "the terms link")
        self.heading("Sign in")
        self.one_window("after the terms link")

    def source_links(self, before):
        w = self.window
        w.press(w.find(journey.pyatspi.ROLE_PUSH_BUTTON, "Your enquiries"))
        self.heading("Your enquiries")
        w.press(w.find(journey.pyatspi.ROLE_PUSH_BUTTON, "Open enquiry"))
        labels = [label for label, _, _ in SOURCES]

        def shown_sources(look):
            return [name for name in look.names(journey.pyatspi.ROLE_LINK) if name in labels]
        w.wait_for(lambda look: look.has(journey.pyatspi.ROLE_HEADING, "Answer")
                   and sorted(shown_sources(look)) == sorted(labels),
                   "the answer with its source links",
                   detail=lambda look: f"the source links it showed: {shown_sources(look)}")
        self.screenshot("audited-answer")
        expected = list(before)
        for label, _, handed in SOURCES:
            self.click(w.find(journey.pyatspi.ROLE_LINK, label))
            if handed is not None:
                expected.append(handed)
            self.expect_opened(expected, f"the source {label!r}")
            # The window stays on the answer.
            self.heading("Answer", timeout=5)
            w.find(journey.pyatspi.ROLE_LINK, label, timeout=5)
            self.one_window(f"after the source {label!r}")
        self.expect_no_alert("after the source links", "Answer")

    def run(self):
        user_id = self.seed_user()
        self.seed_saved_answer(user_id)
        self.start_program()
        self.terms_link()
        self.sign_in()
        self.source_links([TERMS_URL])
        self.close_program()


def main():
    return journey.run_road(LinkRoad, "links in the browser")


if __name__ == "__main__":
    sys.exit(main())
