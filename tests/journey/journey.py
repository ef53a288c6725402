#!/usr/bin/env python3
"""The whole road in the shipped program's real window, driven as a person
would through the desktop accessibility tree, inside the private namespace
of tests/peers/in_provider_namespace.sh (the service, authentication and
provider names on loopback peers, a throwaway CA, an unlocked scratch
keyring in the namespace's own D-Bus session).

    journey.py --velmo BIN --artifacts DIR

Every screen is photographed into DIR; the verdict is the exit code."""

import argparse
import glob
import hashlib
import os
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host_e2e"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import a11y_bus  # noqa: E402
import peers  # noqa: E402
import stand_in_browser  # noqa: E402
from harness import HostSession  # noqa: E402
from stand_in_browser import opened_links  # noqa: E402

EMAIL = "road@example.com"
PASSWORD = "correct horse battery"
OPENAI_KEY = "sk-journey-any-text-will-do"
QUESTION = ("A Maltese tour operator sells a package holiday in Gozo to a German family. "
            "Is the supply taxable in Malta, and under which scheme?")
REPLY = "The customer is a private individual resident in Germany; the whole package is supplied in Malta."
KEYRING_SERVICE = "velmo-desktop"
BILLING_HOST = "pay.velmo.test"
# The service's configuration of a paid plan with a hosted checkout.
BILLING = {
    "billing_enabled": True, "billing_checkout_enabled": True, "billing_provider": "hosted_checkout",
    "billing_hosted_url_hostname": BILLING_HOST, "billing_price_amount": "29.00", "billing_currency": "EUR",
    "billing_period": "month", "billing_case_quota": 20, "refund_policy_version": "2026-01",
    "refund_policy_url": "https://velmo.test/refunds",
}
# The documents folder of this desktop user, under a name of the user's own
# language, as user-dirs.dirs records it.
DOCUMENTS = "Dokumente"


def squash(text):
    """Text with its white space runs made single spaces, as a page shows
    text with line breaks and as the accessibility tree reads it."""
    return " ".join(text.split())


def keyring_lookup(name):
    """The stored text of one of the program's keyring entries (UTF-16LE
    code units, as the credential store keeps text), read with the desktop's
    own tool; None when there is no such entry."""
    result = subprocess.run(["secret-tool", "lookup", "service", KEYRING_SERVICE, "name", name],
                            capture_output=True, timeout=30)
    return result.stdout.decode("utf-16-le") if result.returncode == 0 else None


def keyring_names():
    result = subprocess.run(["secret-tool", "search", "--all", "service", KEYRING_SERVICE],
                            capture_output=True, text=True, timeout=30)
    return sorted(line.split(" = ", 1)[1] for line in (result.stdout + result.stderr).splitlines()
                  if line.startswith("attribute.name = "))


def prepare_desktop(scratch):
    """The scratch home as a desktop user has it: a documents folder named
    in user-dirs.dirs, and a default browser for https links, which here is
    a stand-in that records the link it is given.
    Returns (documents folder, file of opened links)."""
    home, data, config = os.environ["HOME"], os.environ["XDG_DATA_HOME"], os.environ["XDG_CONFIG_HOME"]
    documents = os.path.join(home, DOCUMENTS)
    os.makedirs(documents, exist_ok=True)
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
        f.write(f'XDG_DOCUMENTS_DIR="$HOME/{DOCUMENTS}"\n')
    return documents, stand_in_browser.install(scratch, data, config)


class Road:
    def __init__(self, args):
        self.args = args
        self.artifacts = args.artifacts
        os.makedirs(self.artifacts, exist_ok=True)
        for old in glob.glob(os.path.join(self.artifacts, "*.png")):
            os.remove(old)
        self.shots = 0
        self.documents, self.opened = prepare_desktop(os.environ["VELMO_SCRATCH"])
        self.provider = peers.start_provider(self.artifacts)
        self.service = peers.DevService(self.artifacts)
        # The namespace's scratch home is the program's home too.
        # Inside the namespace the harness's display is private to this test.
        self.session = HostSession(self.artifacts, keep_home=os.environ["HOME"])
        self.bus = a11y_bus.launch(self.session.display_name, os.path.join(self.artifacts, "a11y-bus.stderr.txt"))
        global accessible, pyatspi
        import accessible  # noqa: E402  (the accessibility bus must exist first)
        import pyatspi  # noqa: E402
        self.process = None
        self.window = None
        self.x_window = None
        self.runs = 0
        self.program_logs = []  # the program's stderr, a file per run

    # -- the program ---------------------------------------------------------
    def start_program(self):
        self.launch_program()
        self.window_up()
        return self.process

    def launch_program(self):
        """Starts the program, its stderr kept a file per run, without
        waiting for its window."""
        self.runs += 1
        env = dict(os.environ, DISPLAY=self.session.display_name, GDK_BACKEND="x11", LANG="C.UTF-8")
        # Accessibility stays as a desktop user has it.
        for name in ("NO_AT_BRIDGE", "GTK_A11Y"):
            env.pop(name, None)
        self.log_path = os.path.join(self.artifacts, f"velmo-run{self.runs}.stderr.txt")
        self.program_logs.append(self.log_path)
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([self.args.velmo], env=env, stdout=subprocess.DEVNULL, stderr=self.log)

    def window_up(self):
        self.x_window = self.session.wait_for_window("VELMO")
        self.window = accessible.Window("VELMO", self.process.pid)

    def close_program(self, timeout=30):
        """The window's close button, as the window manager delivers it; the
        program must end by itself with exit code 0."""
        self.session.request_close(self.x_window)
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end within {timeout} s of the close request") from None
        self.log.close()
        if code != 0:
            raise AssertionError(f"the program ended with {code} after the close request")

    def screenshot(self, name, show=None):
        """Photographs the window; with show, once that element is in view."""
        if show is not None:
            self.window.scroll_to(show)
            # The page paints the scrolled view on its next frame.
            time.sleep(0.3)
        self.shots += 1
        path = self.session.screenshot(self.x_window, f"{self.shots:02d}-{name}.png")
        print(f"screenshot: {path}", flush=True)

    # -- reading the page ----------------------------------------------------
    def heading(self, text, timeout=30):
        return self.window.find(pyatspi.ROLE_HEADING, text, timeout=timeout)

    def text_of_first(self, role, check, what, timeout=30):
        """(element, text) of the first showing element of the role whose
        text passes check, once one shows; a time-out says the texts of that
        role it last read."""
        def matching(look):
            return [(node, text) for node, text in look.with_text(role) if check(text)]
        def read(look):
            return f"the texts it read there: {[text for _, text in look.with_text(role)]!r}"
        return matching(self.window.wait_for(matching, what, timeout, detail=read))[0]

    def status(self, prefix, what):
        """The page's status message that starts with prefix, once it
        shows: (element, its text)."""
        return self.text_of_first(pyatspi.ROLE_STATUS_BAR, lambda text: text.startswith(prefix), what)

    def paragraph_containing(self, text, timeout=30):
        """The text of the first paragraph that contains text, once one shows."""
        return self.text_of_first(pyatspi.ROLE_PARAGRAPH, lambda read: text in read,
                                  f"a paragraph with {text!r}", timeout)[1]

    def expect_no_alert(self, where, heading, timeout=30):
        """No alert on the screen with this heading, read in one look."""
        return self.window.expect_no_alert(where, pyatspi.ROLE_HEADING, heading, timeout)

    # -- the road ------------------------------------------------------------
    def seed_user(self):
        user = self.service.call("POST", "/auth/users", {"email": EMAIL, "password": PASSWORD})
        self.service.call("POST", "/account/accounts", {"user_id": user["id"], "organization_name": "Acme Ltd"})
        self.service.call("POST", "/seed", {"configuration": dict(BILLING, max_owner_memo_enabled=True)})
        return user["id"]

    def password_sign_ins(self):
        return [r for r in self.service.records("auth_token") if ("grant_type", "password") in map(tuple, r["query"])]

    def sign_in(self):
        w = self.window
        self.heading("Sign in")
        self.screenshot("sign-in")
        w.type_into(w.find(pyatspi.ROLE_ENTRY, "Email"), EMAIL)
        w.type_into(w.find(pyatspi.ROLE_PASSWORD_TEXT, "Password"), "a wrong password")
        w.press(w.find(pyatspi.ROLE_PUSH_BUTTON, "Sign in securely"))
        refusal = w.wait_for(lambda look: look.alert_text(), "the refusal of a wrong password").alert_text()
        if refusal != "SIGN_IN_FAILED":
            raise AssertionError(f"a wrong password shows {refusal!r}")
        self.screenshot("sign-in-refused")
        w.type_into(w.find(pyatspi.ROLE_PASSWORD_TEXT, "Password"), PASSWORD)
        w.press(w.find(pyatspi.ROLE_PUSH_BUTTON, "Sign in securely"))
        self.expect_no_alert("after signing in", "Connect your account")
        sign_ins = [(r["status"], r["headers"].get("origin")) for r in self.password_sign_ins()]
        if sign_ins != [(400, "velmo://app"), (200, "velmo://app")]:
            raise AssertionError(f"the service saw these password sign-ins: {sign_ins}")
        # The session is kept in the keyring.
        names = keyring_names()
        if not any(n.startswith("supabase-auth:sb-abcdefghij0123456789-auth-token") for n in names):
            raise AssertionError(f"no authentication session in the keyring: {names}")

    def connect_openai(self):
        w = self.window
        # The account line the page drew from the service's account status.
        account = self.paragraph_containing("Acme Ltd")
        if account != "Acme Ltd · trial · 3 of 3 cases remaining":
            raise AssertionError(f"the account line reads {account!r}")
        self.screenshot("connect-account")
        combo = w.find(pyatspi.ROLE_COMBO_BOX, "Connection My ChatGPT / Codex subscription")
        w.press(w.find(pyatspi.ROLE_MENU_ITEM, "My OpenAI API account", within=combo))
        w.find(pyatspi.ROLE_COMBO_BOX, "Connection My OpenAI API account")
        w.type_into(w.find(pyatspi.ROLE_PASSWORD_TEXT, "OpenAI API key"), OPENAI_KEY)
        self.screenshot("connect-openai-key")
        w.press(w.find(pyatspi.ROLE_PUSH_BUTTON, "Connect OpenAI API →"))
        self.expect_no_alert("after connecting", "What would you like to clarify?", timeout=60)
        stored = keyring_lookup("velmo.openai_api_key")
        if stored != OPENAI_KEY:
            raise AssertionError(f"the keyring holds {stored!r} as the OpenAI key")
        sessions = self.service.call("GET", "/state")["sessions"]
        if len(sessions) != 1 or sessions[0].get("connector_kind") != "openai_api":
            raise AssertionError(f"the service holds these execution sessions: {sessions}")

    def account_export(self):
        """The owner's data export, verified by the page and saved by the
        program in the desktop's documents folder with the service's bytes."""
        w = self.window
        w.activate_from_keyboard(w.find(pyatspi.ROLE_UNKNOWN, "Account, team and privacy"))
        w.press(w.find(pyatspi.ROLE_PUSH_BUTTON, "Request my data export"))
        prefix = "Your account data export was verified and saved to "
        shown, text = self.status(prefix, "the saved export's path")
        self.screenshot("data-export", show=shown)
        path = text[len(prefix):]
        artifacts = self.service.call("GET", "/lifecycle/state")["artifacts"]
        if len(artifacts) != 1 or os.path.dirname(path) != os.path.join(self.documents, "VELMO"):
            raise AssertionError(f"the export was saved to {path!r} of the artifacts {[a['request_id'] for a in artifacts]}")
        with open(path, "rb") as f:
            saved = f.read()
        if saved != artifacts[0]["text"].encode() or hashlib.sha256(saved).hexdigest() != artifacts[0]["checksum"]:
            raise AssertionError(f"{path} holds {len(saved)} bytes that are not the service's artifact")
        self.expect_no_alert("after the export", "What would you like to clarify?")

    def billing_link(self):
        """The hosted checkout, once its session is ready, goes to the
        desktop's browser through the program's opener."""
        w = self.window
        self.service.call("POST", "/billing/plan", {"ready_after_polls": 1})
        w.press(w.find(pyatspi.ROLE_PUSH_BUTTON, "Upgrade in secure checkout"))
        shown, _ = self.status("Secure checkout opened.", "the checkout opened")
        self.screenshot("billing-checkout", show=shown)
        sessions = self.service.call("GET", "/billing/state")["sessions"]
        links = accessible.wait_until(lambda: opened_links(self.opened), "the browser to be handed the link", 45)
        if len(sessions) != 1 or links != [sessions[0]["hosted_url"]] or \
                not links[0].startswith(f"https://{BILLING_HOST}/"):
            raise AssertionError(f"the browser was handed {links} for the sessions {sessions}")
        self.expect_no_alert("after the checkout", "What would you like to clarify?")

    def check_question(self):
        w = self.window
        # The service answers "checking" until the check has been seen on
        # screen (a loaded machine reads the window slowly), then lets the
        # advisor turn decide.
        self.service.call("POST", "/question-assessments/plan", {"checking": 100_000})
        w.type_into(w.find(pyatspi.ROLE_ENTRY, "Your question"), QUESTION)
        self.screenshot("question")
        w.press(w.find(pyatspi.ROLE_PUSH_BUTTON, "Continue →"))
        w.find(pyatspi.ROLE_PROGRESS_BAR, "Checking your question", timeout=60)
        self.screenshot("question-check")
        self.service.call("POST", "/question-assessments/plan", {"checking": 0})
        held = self.service.call("GET", "/question-assessments")["items"][-1]
        self.service.call("POST", f"/question-assessments/{held['assessment_id']}/plan", {"checking": 0})
        assessment = accessible.wait_until(self.decided_assessment, "the question check to be decided", 60)
        if assessment["question"]["question"] != QUESTION:
            raise AssertionError(f"the service checked {assessment['question']!r}")
        if assessment["result"] != {"warn_user": False, "reasons": []} or \
                [d["choice"] for d in assessment["decisions"]] != ["automatic"] or not assessment["case_id"]:
            raise AssertionError(f"the check ended as {assessment}")
        task = self.service.call("GET", f"/turns/{assessment['task_id']}")
        if task["state"] != "accepted":
            raise AssertionError(f"the advisor turn ended {task['state']!r}")
        # The program's native side made the advisor's provider call with
        # the key typed into the window.
        calls = [r for r in self.provider.control.call("GET", "/requests") if r["path"] == "/v1/responses"]
        keys = {value for r in calls for name, value in r["headers"] if name.lower() == "authorization"}
        if not calls or keys != {f"Bearer {OPENAI_KEY}"}:
            raise AssertionError(f"the provider saw {len(calls)} Responses calls with {keys}")
        # The intake follows the check, whose progress bar goes; no alert
        # shows beside them, read in the same look.
        look = self.window.wait_for(
            lambda seen: seen.has(pyatspi.ROLE_HEADING, "A few details to clarify")
            and not seen.has(pyatspi.ROLE_PROGRESS_BAR, "Checking your question"),
            "after the question check: the intake, with the check's progress bar gone", 60)
        if look.alert_text():
            raise AssertionError(f"after the question check: the page shows the alert {look.alert_text()!r}; "
                                 f"the window showed:\n{look.summary()}")
        return assessment

    def decided_assessment(self):
        items = self.service.call("GET", "/question-assessments")["items"]
        return items[-1] if items and items[-1]["state"] == "proceeded" else None

    def case(self, case_id):
        return self.service.call("GET", f"/cases/{case_id}")

    def transcript_holding(self, *parts, timeout=30):
        """The conversation's text (white space squashed) once it holds
        every part; a time-out says what it last read."""
        read = []

        def holds(look):
            read[:] = [squash(text) for _, text in look.with_text(pyatspi.ROLE_LANDMARK, "Conversation with VELMO")]
            return read and all(part in read[0] for part in parts)
        self.window.wait_for(holds, f"the conversation to hold {parts!r}", timeout,
                             detail=lambda _: f"the conversation read: {read!r}")
        return read[0]

    def intake_reply(self, case_id):
        """The assistant's clarifying question, read from the window, and
        the customer's typed reply."""
        w = self.window
        self.heading("A few details to clarify", timeout=60)
        record = self.case(case_id)
        asked = [m["content_markdown"] for m in record["view"]["intake"]["messages"] if m["author"] == "owner"]
        if len(asked) != 1:
            raise AssertionError(f"the service asked {asked}")
        self.transcript_holding(asked[0], QUESTION)
        self.screenshot("intake")
        w.type_into(w.find(pyatspi.ROLE_ENTRY, "Your reply"), REPLY)
        w.press(w.find(pyatspi.ROLE_PUSH_BUTTON, "Send reply"))
        self.expect_no_alert("after the reply", "Confirm your enquiry", timeout=90)
        record = self.case(case_id)
        if [m["text"] for m in record["messages"]] != [REPLY]:
            raise AssertionError(f"the service received the replies {record['messages']}")

    def confirm(self, case_id):
        """The summary shown is the service's latest understanding; the
        confirmation names its checksum."""
        w = self.window
        record = self.case(case_id)
        latest = [m for m in record["view"]["intake"]["messages"] if m["kind"] == "understanding"][-1]
        if REPLY not in latest["understanding_markdown"]:
            raise AssertionError(f"the service's understanding reads {latest['understanding_markdown']!r}")
        self.transcript_holding(squash(latest["understanding_markdown"]))
        self.screenshot("confirmation")
        w.press(w.find(pyatspi.ROLE_PUSH_BUTTON, "Confirm and start research"))
        confirmations = accessible.wait_until(lambda: self.case(case_id)["confirmations"], "the confirmation", 30)
        if [c["checksum"] for c in confirmations] != [latest["checksum_sha256"]]:
            raise AssertionError(f"the service received the confirmations {confirmations}")

    def research(self, case_id):
        """Once confirmed, the case is followed on its progress screen while
        the program's workers run its research turns."""
        # The page draws the panel anew on every poll: the screen's parts
        # are read together, from one look that holds them all.
        def whole(look):
            return ((look.has(pyatspi.ROLE_HEADING, "Your enquiry is waiting to be processed")
                     or look.has(pyatspi.ROLE_HEADING, "Research and review in progress"))
                    and look.has(pyatspi.ROLE_HEADING, "No action needed from you")
                    and look.has(pyatspi.ROLE_PUSH_BUTTON, "Cancel this case"))
        look = self.window.wait_for(whole, "the research progress screen with its guidance and cancel button", 60)
        self.screenshot("research-progress")
        if look.alert_text():
            raise AssertionError(f"during the research: the page shows the alert {look.alert_text()!r}; "
                                 f"the window showed:\n{look.summary()}")

    def memorandum(self, case_id, receipts):
        """The memorandum on screen is the service's answer, and the page
        told the service it was shown with the answer's own checksum."""
        w = self.window
        self.heading("Your memorandum", timeout=180)
        self.screenshot("memorandum")
        record = self.case(case_id)
        answer = record["view"]["answer"]
        if record["status"] != "completed" or answer is None:
            raise AssertionError(f"the service holds the case as {record['status']!r}")
        # Only https links of official sources are shown.
        sources = {source["label"]: source["label"] + (f" {source['official_url']}" if (source["official_url"] or "")
                                                        .startswith("https://") else "")
                   for source in answer["sources"]}
        sections = ("Short answer", "Analysis", "What to check", "Assumptions", "Limitations", "Sources")

        def faults(look):
            """What the memorandum in this look lacks or shows wrongly."""
            items = [squash(name) for name in look.names(pyatspi.ROLE_LIST_ITEM)]
            found = [f"no heading {heading!r}" for heading in sections if not look.has(pyatspi.ROLE_HEADING, heading)]
            found += [f"{line!r} is not a list item" for line in answer["assumptions"] + answer["limitations"]
                      if line not in items]
            for label, expected in sources.items():
                shown = [item for item in items if item.startswith(label)]
                if shown != [expected]:
                    found.append(f"the source {label!r} shows as {shown}")
            return found
        w.wait_for(lambda look: not faults(look), "the memorandum's sections, list items and sources",
                   detail=lambda look: f"it lacked: {faults(look)}")
        self.text_of_first(pyatspi.ROLE_PARAGRAPH,
                           lambda text: "The supply described is taxable in Malta at the standard rate" in squash(text),
                           "the short answer")
        got = accessible.wait_until(lambda: len(self.case(case_id)["receipts"]) >= receipts and self.case(case_id)["receipts"],
                                    "the rendering receipt", 30)
        if len(got) != receipts or any(not r["matches"] or r["checksum"] != record["answer_checksum"] for r in got):
            raise AssertionError(f"the service holds the rendering receipts {got}")
        self.expect_no_alert("with the memorandum", "Your memorandum")

    def update_check(self):
        """The program has no update source: a check from the settings ends
        in the failure code, and the update panel stays hidden."""
        w = self.window
        w.activate_from_keyboard(w.find(pyatspi.ROLE_UNKNOWN, "Settings"))
        w.press(w.find(pyatspi.ROLE_PUSH_BUTTON, "Check for updates"))
        # The answer and the button enabled again, read together.
        look = w.wait_for(lambda seen: seen.alert_text() and seen.enabled(pyatspi.ROLE_PUSH_BUTTON, "Check for updates"),
                          "the update check's answer, with its button enabled again after it")
        self.screenshot("update-check")
        if look.alert_text() != "desktop_update_check_failed":
            raise AssertionError(f"the update check shows {look.alert_text()!r}")
        if look.has(pyatspi.ROLE_HEADING, "VELMO update"):
            raise AssertionError(f"the update panel shows after a failed check:\n{look.summary()}")

    def restart_signed_in(self, case_id):
        """A new start with the keyring and folders of the last one opens
        signed in (the account's connection screen, no password asked) and
        reconnects with the key kept in the keyring."""
        self.start_program()
        self.heading("Connect your account", timeout=60)
        account = self.paragraph_containing("Acme Ltd")
        self.screenshot("restart-signed-in")
        look = self.expect_no_alert("after the restart", "Connect your account")
        if look.has(pyatspi.ROLE_HEADING, "Sign in") or len(self.password_sign_ins()) != 2:
            raise AssertionError(f"the restart asked for the password again:\n{look.summary()}")
        if not account.startswith("Acme Ltd · trial"):
            raise AssertionError(f"the account line reads {account!r} after the restart")
        self.reconnect_with_the_saved_key()
        self.memorandum(case_id, receipts=2)

    def reconnect_with_the_saved_key(self):
        """On the connection screen of a page that opened signed in: the
        OpenAI API chosen and the key field left blank, so the key kept in
        the keyring is used."""
        w = self.window
        combo = w.find(pyatspi.ROLE_COMBO_BOX, "Connection My ChatGPT / Codex subscription")
        w.press(w.find(pyatspi.ROLE_MENU_ITEM, "My OpenAI API account", within=combo))
        key_field = w.find(pyatspi.ROLE_PASSWORD_TEXT, "OpenAI API key")
        if accessible.text_of(key_field):
            raise AssertionError("the key field is filled in after the restart")
        # Left blank: the saved key is used, and the stored case opens again.
        w.press(w.find(pyatspi.ROLE_PUSH_BUTTON, "Connect OpenAI API →"))

    def run(self):
        self.seed_user()
        self.start_program()
        self.sign_in()
        self.connect_openai()
        self.account_export()
        self.billing_link()
        case_id = self.check_question()["case_id"]
        self.intake_reply(case_id)
        self.confirm(case_id)
        self.research(case_id)
        self.memorandum(case_id, receipts=1)
        self.update_check()
        self.close_program()
        self.restart_signed_in(case_id)
        self.close_program()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.bus.poll() is None:
            self.bus.terminate()
            self.bus.wait()
        self.session.close()
        self.service.stop()
        self.provider.stop()


def run_road(road_class, name):
    """Runs a road of this folder in the window; the exit code is the
    verdict. A failure tells what the window showed at that moment and the
    last screenshot taken, then photographs the window as it failed."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--velmo", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    started = time.monotonic()
    road = road_class(args)
    try:
        road.run()
    except Exception as failure:  # a failed check, or a tool that broke on the way
        if not isinstance(failure, AssertionError):
            traceback.print_exc()
        if road.process is not None and road.process.poll() is not None:
            print(f"the program had ended with {road.process.returncode}", flush=True)
        accessible.report_failure(failure, road.window, road.session.last_screenshot, args.artifacts,
                                  road.program_logs)
        try:
            road.screenshot("failure")
        except Exception:
            pass
        return 1
    finally:
        road.stop()
        print(f"screenshots in {os.path.abspath(args.artifacts)} ({time.monotonic() - started:.1f} s)", flush=True)
    print(f"passed: {name}", flush=True)
    return 0


def main():
    return run_road(Road, "the whole journey")


if __name__ == "__main__":
    sys.exit(main())
