#!/usr/bin/python3
"""Closing the real window with a live Codex sidecar session, and the
window's web process dying while a Codex sign-in waits on the browser,
under Xvfb, against the sidecar double. Runs inside in_provider_namespace.sh: its
keyring holds the turn journal's key, and its pid namespace ends whatever a
failed case leaves behind.

    codex_close_e2e.py --probe BIN --double BIN --source DIR --artifacts DIR

The probe build runs the program's own start-up and command handler; its
page script prepares one Codex customer turn and, on the window's close
request, calls close_interactive_app; or it starts a sign-in."""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "codex"))
from harness import HostSession, read_reports, wait_exit  # noqa: E402
import web_processes  # noqa: E402
from sidecar_double import SidecarFolder  # noqa: E402
from codex_turn_ipc_test import HOME_READY, customer_turn  # noqa: E402


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def start(session, folder, log_name, started, mode="codex-close"):
    script = os.path.join(session.home, log_name + ".js")
    with open(os.path.join(HERE, "probe.js")) as source, open(script, "w") as out:
        out.write(f"const PROBE_MODE = {mode!r};\nconst PROBE_TURN = {json.dumps(customer_turn())};\n"
                  + source.read())
    env = dict(session.env(), DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"])
    log = open(os.path.join(session.artifacts_dir, log_name + ".stderr.txt"), "wb")
    session.program_logs.append(log.name)
    process = subprocess.Popen([folder.program, "--program-startup", "--script", script], env=env,
                               stdout=subprocess.PIPE, stderr=log, start_new_session=True)
    process.log_file = log
    started.append(process)
    return process


def case_clean_close(session, folder, started):
    folder.scenario(dict(HOME_READY, **{"customer-runtime": {"default_reply": {}}}))
    process = start(session, folder, "codex-close-clean", started)
    window = session.wait_for_window("VELMO")
    reports = read_reports(process, "prepared")
    expect(reports["prepared"]["detail"] == {"resolved": True, "value": None}, str(reports["prepared"]))
    expect(len([r for r in folder.records("start") if r["argv"][1] == "customer-runtime"]) == 1, "no session")
    session.request_close(window)
    code = wait_exit(process, 60)
    expect(code == 0, f"exit code {code}")
    expect(len(folder.records("eof")) == 1, "the sidecar's input was not closed")
    expect(len([r for r in folder.records("start") if r["argv"][1] == "customer-home-clear"]) == 1,
           "the customer home was not cleared")
    folder.assert_nothing_left()


def case_unclean_close(session, folder, started):
    runtime = {"default_reply": {}, "at_eof": {"exit_code": 1}}
    folder.scenario(dict(HOME_READY, **{"customer-runtime": runtime}))
    process = start(session, folder, "codex-close-unclean", started)
    window = session.wait_for_window("VELMO")
    reports = read_reports(process, "prepared")
    expect(reports["prepared"]["detail"] == {"resolved": True, "value": None}, str(reports["prepared"]))
    session.request_close(window)
    reports = read_reports(process, "close_interactive_app", timeout=60)
    expect(reports["close_interactive_app"]["detail"] ==
           {"resolved": False, "error": "connector_codex_cleanup_unconfirmed", "type": "string"},
           str(reports["close_interactive_app"]))
    time.sleep(0.5)
    expect(process.poll() is None, "the program ended after a failed shutdown")
    expect(any(w["name"] == "VELMO" for w in session.toplevel_windows()), "the window closed")
    session.stop(process)
    folder.assert_nothing_left()


def case_sign_in_page_died(session, folder, started):
    # The page that started the sign-in is gone: nobody can finish it in the
    # browser. It is cancelled at once instead of holding both run permits
    # until its limit (over ten minutes), and the page is loaded again once
    # it has ended, with the permits free.
    link = "https://auth.openai.com/oauth/authorize?state=window"
    folder.scenario({"login": {"read_stdin": False, "stdout": json.dumps({"authorization_url": link}) + "\n",
                               "await_cancel": {"exit_code": 0}},
                     "status": {"exit_code": 1}})
    process = start(session, folder, "codex-login-page-died", started, mode="codex-login")
    session.wait_for_window("VELMO")
    reports = read_reports(process, "login_link", timeout=60)
    expect(reports["login_link"]["detail"] == {"authorization_url": link}, str(reports["login_link"]))
    live = web_processes.web_processes(process.pid)
    expect(len(live) == 1, f"web processes {live}")
    web_processes.end(live[0])
    reports = read_reports(process, "reloaded", timeout=90)
    expect(reports["reloaded"]["detail"] ==
           {"resolved": False, "error": "connector_codex_not_authenticated", "type": "string"},
           f"the page loaded again asked for the status: {reports['reloaded']}")
    expect([r["line"] for r in folder.records("input_line")] == ["cancel"],
           f"the sidecar read {folder.records('input_line')}")
    told = web_processes.ends_told(session.program_logs[-1])
    expect(len(told) == 1 and "crashed; loading its page again" in told[0], f"the program told {told}")
    session.stop(process)
    folder.assert_nothing_left()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--double", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    failed = False
    for name, body in (("clean", case_clean_close), ("unclean", case_unclean_close),
                       ("sign-in page died", case_sign_in_page_died)):
        session = HostSession(args.artifacts)
        folder = SidecarFolder(args.double, args.probe)
        started = []
        try:
            body(session, folder, started)
            print(f"PASSED {name}")
        except AssertionError as failure:
            # Told while the program still runs, then stopped.
            print(f"FAILED {name}: {failure}", flush=True)
            session.tell_what_it_saw(name)
            failed = True
        finally:
            for process in started:
                session.stop(process)
            folder.__exit__(None, None, None)
            session.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
