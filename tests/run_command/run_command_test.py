#!/usr/bin/python3
"""The README's run command after its build: scripts/run_in_namespace.sh on
a display, as a newcomer meets it. It prints a user made for the run and
what to type as the key; the fake model provider answers at the provider's
name; that user signs in through the program's window, connects with any
text as the OpenAI key and takes a question through the intake and its
confirmation to the memorandum; the window's close button ends the run with
exit code 0. Screenshots go to the artifacts folder.

Runs inside tests/peers/in_provider_namespace.sh, like the run command:

    run_command_test.py --source DIR --velmo PROGRAM --artifacts DIR
"""

import argparse
import json
import os
import re
import ssl
import subprocess
import sys
import threading
import time
import traceback
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "journey"))
sys.path.insert(0, os.path.join(HERE, "..", "host_e2e"))
import a11y_bus  # noqa: E402
from harness import HostSession  # noqa: E402

QUESTION = "A Maltese tour operator sells package holidays to private customers. Which VAT scheme applies?"
REPLY = "Private individuals; the whole package is supplied in Malta."
USER_LINES = re.compile(r"e-mail:\s+(\S+)\s*\n\s*password:\s+(\S+)")


def read_banner(seen, timeout=90.0):
    """The printed e-mail and password; the rest of the output is kept."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = USER_LINES.search("".join(seen))
        if found:
            return found.group(1), found.group(2)
        time.sleep(0.1)
    raise AssertionError(f"the run printed no user within {timeout} s:\n{''.join(seen)}")


def provider_reply():
    """A Responses request to the provider's name, as the program makes it."""
    request = urllib.request.Request("https://api.openai.com/v1/responses", method="POST",
                                     data=json.dumps({"model": "gpt-test", "input": "hello"}).encode(),
                                     headers={"Content-Type": "application/json", "Authorization": "Bearer any text"})
    with urllib.request.urlopen(request, timeout=30, context=ssl.create_default_context()) as reply:
        return reply.status, json.load(reply)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--velmo", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    # Inside the namespace the harness's display is private to this test.
    session = HostSession(args.artifacts, keep_home=os.environ["HOME"])
    bus = a11y_bus.launch(session.display_name, os.path.join(args.artifacts, "a11y-bus.stderr.txt"))
    import accessible  # noqa: E402  (the accessibility bus must exist first)
    import pyatspi  # noqa: E402

    env = dict(os.environ, VELMO_RUN_DISPLAY=session.display_name,
               VELMO_RUN_XAUTHORITY=os.path.join(os.environ["HOME"], "no-cookie"), VELMO_PROGRAM=args.velmo)
    for name in ("NO_AT_BRIDGE", "GTK_A11Y"):
        env.pop(name, None)
    log = open(os.path.join(args.artifacts, "run.stderr.txt"), "wb")
    run = subprocess.Popen(["bash", os.path.join(args.source, "scripts", "run_in_namespace.sh")],
                           cwd=args.source, env=env, stdout=subprocess.PIPE, stderr=log, text=True)
    seen = []
    threading.Thread(target=lambda: seen.extend(iter(run.stdout.readline, "")), daemon=True).start()
    window = None
    try:
        email, password = read_banner(seen)
        banner = "".join(seen)
        for told in ("type any text as the OpenAI API key", "never a real key",
                     "Codex subscription path needs the open network for its sign-in"):
            if told not in " ".join(banner.split()):
                raise AssertionError(f"the run does not tell the newcomer {told!r}:\n{banner}")

        status, reply = provider_reply()
        if status != 200 or reply.get("object") != "response":
            raise AssertionError(f"the provider's name answers {status} {reply}")

        x_window = session.wait_for_window("VELMO")
        window = accessible.Window("VELMO")
        window.find(pyatspi.ROLE_HEADING, "Sign in")
        session.screenshot(x_window, "01-sign-in.png")
        window.type_into(window.find(pyatspi.ROLE_ENTRY, "Email"), email)
        window.type_into(window.find(pyatspi.ROLE_PASSWORD_TEXT, "Password"), password)
        window.press(window.find(pyatspi.ROLE_PUSH_BUTTON, "Sign in securely"))
        window.find(pyatspi.ROLE_HEADING, "Connect your account")
        session.screenshot(x_window, "02-signed-in.png")

        # The road on, as the printed text tells the newcomer to take it.
        combo = window.find(pyatspi.ROLE_COMBO_BOX, "Connection My ChatGPT / Codex subscription")
        window.press(window.find(pyatspi.ROLE_MENU_ITEM, "My OpenAI API account", within=combo))
        window.type_into(window.find(pyatspi.ROLE_PASSWORD_TEXT, "OpenAI API key"), "local-run-key")
        window.press(window.find(pyatspi.ROLE_PUSH_BUTTON, "Connect OpenAI API →"))
        window.find(pyatspi.ROLE_HEADING, "What would you like to clarify?", timeout=60)
        window.type_into(window.find(pyatspi.ROLE_ENTRY, "Your question"), QUESTION)
        window.press(window.find(pyatspi.ROLE_PUSH_BUTTON, "Continue →"))
        window.find(pyatspi.ROLE_HEADING, "A few details to clarify", timeout=90)
        session.screenshot(x_window, "03-intake.png")
        window.type_into(window.find(pyatspi.ROLE_ENTRY, "Your reply"), REPLY)
        window.press(window.find(pyatspi.ROLE_PUSH_BUTTON, "Send reply"))
        window.find(pyatspi.ROLE_HEADING, "Confirm your enquiry", timeout=90)
        session.screenshot(x_window, "04-confirmation.png")
        window.press(window.find(pyatspi.ROLE_PUSH_BUTTON, "Confirm and start research"))
        window.find(pyatspi.ROLE_HEADING, "Your memorandum", timeout=180)
        window.find(pyatspi.ROLE_HEADING, "Short answer", timeout=5)
        session.screenshot(x_window, "05-memorandum.png")

        session.request_close(x_window)
        try:
            code = run.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise AssertionError("the run did not end within 30 s of the close request") from None
        if code != 0:
            raise AssertionError(f"the run ended with {code} after the close request")
    except Exception as failure:  # a failed check, or a tool that broke on the way
        if not isinstance(failure, AssertionError):
            traceback.print_exc()
        log.flush()
        accessible.report_failure(failure, window, session.last_screenshot, args.artifacts, [log.name])
        return 1
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
        log.close()
        bus.kill()
        bus.wait()
        session.close()
    print("the run command's user reached the memorandum and the close ended the run with 0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
