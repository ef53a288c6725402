#!/usr/bin/python3
"""End-to-end runs of the window and web-view host under Xvfb.

    host_e2e.py CASE --velmo BIN --probe BIN --dist DIR --artifacts DIR

CASE is one of: window, close-unlistened, close-listened, close-hooked,
close-hooked-early, no-display, exit-requests, bridge, policy, navigation, link, storage, records. The shipped program is run unchanged; the cases that look
inside the page use the probe build of the host, which injects probe.js."""

import argparse
import base64
import hashlib
import json
import os
import secrets
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HostSession, read_reports, run_case, wait_exit  # noqa: E402
from web_processes import ends_told  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_ORIGIN = "https://api.velmo.test"
AUTH_ORIGIN = "https://abcdefghij0123456789.supabase.co"


class Case:
    def __init__(self, args):
        self.args = args
        self.session = HostSession(args.artifacts)
        self.processes = []

    def expect(self, condition, message):
        if not condition:
            raise AssertionError(message)

    def probe(self, mode, log_name, extra="", arguments=()):
        script = tempfile.NamedTemporaryFile("w", suffix=".js", delete=False, dir=self.session.home)
        with open(os.path.join(HERE, "probe.js")) as source:
            script.write(f"const PROBE_MODE = {mode!r};\n{extra}\n" + source.read())
        script.close()
        process = self.session.start([self.args.probe, "--script", script.name, *arguments], log_name)
        self.processes.append(process)
        return process

    def shipped(self, log_name):
        process = self.session.start([self.args.velmo], log_name)
        self.processes.append(process)
        return process

    def close(self):
        for process in self.processes:
            self.session.stop(process)
        self.session.close()


def case_window(case):
    """One window "main": title, size, the document drawn, a screenshot kept."""
    process = case.shipped("window")
    window = case.session.wait_for_window("VELMO")
    pixel = case.session.pixel
    # Wait for the page's first paint: the header bar turns paper-coloured.
    deadline = time.monotonic() + 30
    while True:
        shot = case.session.screenshot(window, "host-window.png")
        if pixel(shot, 1050, 6) == (0xff, 0xfe, 0xfa) or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    time.sleep(1.0)
    windows = case.session.toplevel_windows()
    case.expect(len(windows) == 1, f"expected one window, found {[w['name'] for w in windows]}")
    case.expect((window["width"], window["height"]) == (1100, 760),
                f"window is {window['width']}x{window['height']}, not 1100x760")
    shot = case.session.screenshot(window, "host-window.png")
    # The header bar is paper-coloured, the main area the page background.
    case.expect(pixel(shot, 1050, 6) == (0xff, 0xfe, 0xfa), f"header pixel {pixel(shot, 1050, 6)}")
    case.expect(pixel(shot, 1000, 400) == (0xf3, 0xf5, 0xf2), f"main area pixel {pixel(shot, 1000, 400)}")
    case.expect(process.poll() is None, "the program ended on its own")
    icon = case.session.window_icon(window)
    with open(os.path.join(case.args.source, "icons", "16x16.rgba"), "rb") as pixels:
        expected_icon = pixels.read()
    case.expect(icon is not None and icon[:2] == (16, 16), f"window icon {icon and icon[:2]}")
    # Fully transparent pixels carry no colour once the icon is stored.
    differing = [i for i in range(0, 1024, 4)
                 if icon[2][i + 3] != expected_icon[i + 3] or (expected_icon[i + 3] and icon[2][i:i + 3] != expected_icon[i:i + 3])]
    case.expect(not differing, f"window icon differs from icons/16x16.rgba at {len(differing)} pixels")
    print(f"screenshot: {shot}")


def case_close_unlistened(case):
    """Without a listening page the close request closes the window and the
    program ends with 0."""
    process = case.shipped("close-unlistened")
    window = case.session.wait_for_window("VELMO")
    time.sleep(1.5)
    case.session.request_close(window)
    code = wait_exit(process, 60)
    case.expect(code == 0, f"exit code {code}")


def case_no_display(case):
    """Without a display the application cannot be built: exit code 101 and
    the build failure on standard error, no window anywhere."""
    env = case.session.env()
    env.pop("DISPLAY")
    env["WAYLAND_DISPLAY"] = "velmo-no-such-display"
    result = subprocess.run(["dbus-run-session", "--", case.args.velmo], env=env, capture_output=True, timeout=60)
    case.expect(result.returncode == 101, f"exit code {result.returncode}")
    case.expect(b"error while building VELMO desktop" in result.stderr, f"stderr {result.stderr[-400:]!r}")


def case_close_listened(case):
    """With the page listening the request reaches the page and the window
    stays."""
    process = case.probe("close", "close-listened")
    window = case.session.wait_for_window("VELMO")
    read_reports(process, "listening")
    case.session.request_close(window)
    reports = read_reports(process, "close_request", timeout=30)
    case.expect(reports["close_request"]["detail"] == {"payload": None, "requests": 1}, str(reports["close_request"]))
    time.sleep(0.5)
    case.expect(process.poll() is None, "the program ended although the page handles the close request")
    case.expect(any(w["name"] == "VELMO" for w in case.session.toplevel_windows()), "the window closed")
    # A second request reaches the page too, which then ends the program itself.
    case.session.request_close(window)
    reports = read_reports(process, "close_request", timeout=30)
    case.expect(reports["close_request"]["detail"] == {"payload": None, "requests": 2}, str(reports["close_request"]))
    code = wait_exit(process, 60)
    case.expect(code == 0, f"exit code {code}")


def case_exit_requests(case):
    """Exit requests reach the run-event hook, which may prevent them; the
    code of the last exit that was not prevented ends the process."""
    process = case.probe("exit", "exit-requests")
    reports = read_reports(process, "still_running")
    case.expect(reports["exit_requested"]["detail"] == 42, f"first exit request {reports.get('exit_requested')}")
    reports = read_reports(process, "exit_requested")
    case.expect(reports["exit_requested"]["detail"] == 7, f"second exit request {reports['exit_requested']}")
    code = wait_exit(process, 60)
    case.expect(code == 7, f"exit code {code}")


def case_close_hooked(case):
    """A closed window is an exit request without a code; the hook can turn it
    into another code."""
    process = case.probe("idle", "close-hooked")
    window = case.session.wait_for_window("VELMO")
    read_reports(process, "idle")
    case.session.request_close(window)
    reports = read_reports(process, "exit_requested")
    case.expect(reports["exit_requested"]["detail"] is None, f"exit request {reports['exit_requested']}")
    reports = read_reports(process, "exit_requested")
    case.expect(reports["exit_requested"]["detail"] == 1, f"hook's exit request {reports['exit_requested']}")
    code = wait_exit(process, 60)
    case.expect(code == 1, f"exit code {code}")


def case_close_hooked_early(case):
    """The run-event hook works when the window closes before the page has
    called anything."""
    process = case.session.start([case.args.probe], "close-hooked-early")
    case.processes.append(process)
    window = case.session.wait_for_window("VELMO")
    case.session.request_close(window)
    reports = read_reports(process, "exit_requested")
    case.expect(reports["exit_requested"]["detail"] is None, f"exit request {reports['exit_requested']}")
    code = wait_exit(process, 60)
    case.expect(code == 1, f"exit code {code}")


def case_bridge(case):
    process = case.probe("bridge", "bridge")
    reports = read_reports(process, "document")
    location = reports["location"]["detail"]
    case.expect(location == {"href": "velmo://app/index.html", "secure": True,
                             "title": "VELMO — Maltese VAT research"}, f"location {location}")
    # Each command reaches the page exactly as the program's handler answers
    # it when called directly: the value, or the bare error code.
    for command in ("deployment_config", "journey_mode_requested"):
        detail = reports[command]["detail"]
        direct = detail["direct"]
        case.expect(direct["handled"] and direct["answer"] is not None, f"{command} direct: {direct}")
        page = dict(detail["page"])
        if not page["resolved"]:
            case.expect(page.pop("type") == "string", f"{command} rejected with a non-string: {page}")
        case.expect(page == direct["answer"], f"{command}: page got {detail['page']}, handler answered {direct}")
    config = reports["deployment_config"]["detail"]["page"]
    if config["resolved"]:
        case.expect(config["value"]["serviceOrigin"] == SERVICE_ORIGIN and config["value"]["supabaseUrl"] == AUTH_ORIGIN,
                    f"deployment_config {config}")
    journey = reports["journey_mode_requested"]["detail"]["page"]
    case.expect(journey == {"resolved": True, "value": False}, f"journey_mode_requested {journey}")
    unknown = reports["unknown_command"]["detail"]
    case.expect(not unknown["resolved"] and unknown["type"] == "string"
                and "credential_Get" in unknown["error"], f"unknown command {unknown}")
    asynchronous = reports["async_command"]["detail"]
    case.expect(asynchronous["resolved"] or (asynchronous["type"] == "string" and asynchronous["error"]),
                f"codex_auth_status answered {asynchronous}")
    channel = reports["channel"]["detail"]
    case.expect(channel["sent"] == {"resolved": True, "value": 3}
                and channel["received"] == [{"n": 1}, {"n": 2}, {"n": 3}], f"channel {channel}")
    not_channel = reports["not_a_channel"]["detail"]
    case.expect(not not_channel["resolved"], f"a string taken for a channel: {not_channel}")
    document = reports["document"]["detail"]
    shown = [panel for panel, hidden in document["panels"] if not hidden]
    # Without a stored session the start-up ends on the sign-in screen; the
    # service is out of reach here, so only sign-in is offered, silently.
    case.expect(shown == ["sign-in-panel"], f"visible screens {shown}")
    case.expect(document["summary"] == "No AI account connected" and document["status"] == "Not connected"
                and document["alert"] == "", f"document texts {document}")
    case.expect(document["inline"] == 0, "the document holds inline script or style")
    case.expect(document["background"] == "rgb(243, 245, 242)", f"style sheet not applied: {document}")
    case.expect(wait_exit(process, 60) == 0, "probe exit code")

    # A failed command reaches the page as its bare code. In journey mode the
    # page's own start-up ends the journey (exit code 1) and records the code
    # it received: the bare rejection of journey_mode_requested with a bad
    # option; with a pack path that names no file, journey_mode_requested was
    # true and journey_config's rejection is recorded. The probe runs without
    # a script here, so the page's own close is the only exit request.
    failure_file = os.path.join(case.session.home, "data", "VELMO", "journey-failure.json")
    for arguments, recorded in ((("--journey", "--"), "journey_argument_invalid"),
                                (("--journey", "pack.json"), "journey_config_unavailable")):
        if os.path.exists(failure_file):
            os.remove(failure_file)
        process = case.session.start([case.args.probe, *arguments], "bridge-journey")
        case.processes.append(process)
        code = wait_exit(process, 60)
        case.expect(code == 1, f"journey run {arguments} ended with {code}")
        with open(failure_file) as record:
            failure = json.load(record)
        case.expect((failure["stage"], failure["error_code"]) == ("startup", recorded),
                    f"journey run {arguments} recorded {failure}")


def expected_policy(module_hash):
    return ("default-src 'self'; "
            f"connect-src 'self' velmo://ipc {SERVICE_ORIGIN} {AUTH_ORIGIN}; "
            "img-src 'self' data:; style-src 'self'; "
            f"script-src 'self' 'sha256-{module_hash}'")


def case_policy(case):
    with open(os.path.join(case.args.dist, "assets", "index-CZdrN6pb.js"), "rb") as module:
        module_bytes = module.read()
    module_hash = base64.b64encode(hashlib.sha256(module_bytes).digest()).decode()
    with open(os.path.join(case.args.dist, "index.html"), "rb") as page:
        page_bytes = page.read()

    process = case.probe("policy", "policy")
    reports = read_reports(process, "refused")
    if os.environ.get("VELMO_E2E_VERBOSE"):
        print(json.dumps(reports, indent=1))

    served = reports["served"]["detail"]
    policy = expected_policy(module_hash)
    page = {"status": 200, "type": "text/html", "policy": policy, "bytes": len(page_bytes),
            "sha256": base64.b64encode(hashlib.sha256(page_bytes).digest()).decode()}
    for path in ["/", "/index.html", "/favicon.ico", "/a/b/c"]:
        case.expect(served[path] == page, f"{path} served {served[path]}, expected the page document")
    for path in ["/assets/index-CZdrN6pb.js", "/assets/index-CZdrN6pb.js/", "/assets/index%2DCZdrN6pb.js"]:
        module = served[path]
        case.expect(module["type"] == "text/javascript" and module["policy"] is None
                    and module["bytes"] == len(module_bytes) and module["sha256"] == module_hash,
                    f"{path} served {module}")
    css = served["/assets/index-zKgY4yxE.css"]
    case.expect(css["type"] == "text/css" and css["policy"] is None, f"style sheet served {css}")

    found = reports["policy"]["detail"]
    case.expect(found["inlineScriptRan"] is False, "an inline script ran")
    case.expect(found["inlineStyleColor"] != "rgb(1, 2, 3)", "an inline style element applied")
    case.expect(found["styleAttributeColor"] != "rgb(4, 5, 6)", "a style attribute applied")
    case.expect(found["dataImage"] == {"loaded": True, "width": 1}, f"data: image {found['dataImage']}")
    case.expect(found["remoteImage"] == {"loaded": False}, "an image from another origin loaded")
    case.expect(not found["outsideFetch"]["resolved"], "a fetch outside connect-src went through")
    directives = {v["directive"].split(" ")[0] for v in found["violations"]}
    for directive in ("script-src", "style-src", "connect-src", "img-src"):
        case.expect(any(d.startswith(directive) for d in directives),
                    f"no {directive} violation reported: {found['violations']}")
    blocked = [v["blocked"] for v in found["violations"] if v["directive"].startswith("connect-src")]
    case.expect(any("example.org" in b for b in blocked), f"connect-src violations {blocked}")

    check = reports["update_check"]["detail"]
    case.expect(not check["resolved"] and check["type"] == "string"
                and "no update endpoint" in check["error"] and check["elapsedMs"] < 1000,
                f"update check {check}")

    granted = reports["granted"]["detail"]
    case.expect(granted["listen"] and granted["unlisten"]["resolved"], f"listen/unlisten {granted}")
    for command in ["host:updater|download", "host:updater|install", "host:updater|download_and_install"]:
        outcome = granted[command]
        case.expect(not outcome["resolved"] and "not allowed" not in outcome["error"],
                    f"{command} should run (and fail on the unknown update): {outcome}")

    refused = reports["refused"]["detail"]
    for command, outcome in refused.items():
        if command == "afterwards":
            continue
        case.expect(not outcome["resolved"] and outcome["error"] == f"command {command} not allowed",
                    f"{command} not refused: {outcome}")
    case.expect(refused["afterwards"] == {"resolved": True, "value": False}, "the program stopped answering")
    case.expect(wait_exit(process, 60) == 0, "probe exit code")


def case_navigation(case):
    process = case.probe("navigate", "navigation")
    case.session.wait_for_window("VELMO")
    reports = read_reports(process, "opened")
    windows = case.session.toplevel_windows()
    case.expect(len(windows) == 1, f"expected the one window: {[w['name'] for w in windows]}")
    reports.update(read_reports(process, "after"))
    case.expect(reports["before"]["detail"]["href"] == "velmo://app/index.html", "start page")
    case.expect(reports["opened"]["detail"]["opened"] is None, "window.open gave a window")
    case.expect(reports["opened"]["detail"]["ownFrameDocument"] == "none",
                f"a frame loaded a document: {reports['opened']}")
    case.expect(reports["after"]["detail"]["href"] == "velmo://app/index.html",
                f"navigated away: {reports['after']}")
    case.expect("external_link" not in reports, f"a scripted link went to the browser: {reports.get('external_link')}")
    case.expect(wait_exit(process, 60) == 0, "probe exit code")


def case_link(case):
    """A target=_blank link that the user clicks goes to the external-link
    handler; the page stays and no window opens."""
    process = case.probe("link", "link")
    window = case.session.wait_for_window("VELMO")
    read_reports(process, "link_ready")
    case.session.click(window, 100, 100)
    reports = read_reports(process, "after")
    case.expect(reports.get("external_link", {}).get("detail") == "https://example.org/from-click",
                f"the click did not reach the external-link handler: {sorted(reports)}")
    case.expect(reports["after"]["detail"]["href"] == "velmo://app/index.html", f"navigated away: {reports['after']}")
    case.expect(len(case.session.toplevel_windows()) <= 1, "a second window appeared")
    case.expect(wait_exit(process, 60) == 0, "probe exit code")


def case_storage(case):
    token = secrets.token_hex(16)
    writer = case.probe("storage-write", "storage-write", f"const PROBE_TOKEN = {token!r};")
    stored = read_reports(writer, "stored")["stored"]["detail"]
    case.expect(stored == {"value": token}, f"stored {stored}")
    case.expect(wait_exit(writer, 15) == 0, "first run exit code")
    case.expect(os.path.isdir(case.session.web_data_folder()),
                f"no web-view data folder at {case.session.web_data_folder()}")
    reader = case.probe("storage-read", "storage-read")
    read = read_reports(reader, "read")["read"]["detail"]
    case.expect(read == {"value": token}, f"after a restart the page read {read}")
    case.expect(wait_exit(reader, 15) == 0, "second run exit code")


def case_records(case):
    # The page keeps its delivery records in IndexedDB: the longest record text
    # it stores is refused by local storage, stored there, and there after a
    # restart.
    writer = case.probe("records-write", "records-write")
    stored = read_reports(writer, "record-stored")["record-stored"]["detail"]
    case.expect(stored["length"] == 12_000_000, f"stored {stored}")
    case.expect(stored["localStorageRefusal"] == "QuotaExceededError", f"local storage took it: {stored}")
    case.expect(wait_exit(writer, 15) == 0, "first run exit code")
    reader = case.probe("records-read", "records-read")
    read = read_reports(reader, "record-read")["record-read"]["detail"]
    case.expect(read == {"length": stored["length"], "sha256": stored["sha256"]}, f"after a restart the page read {read}")
    case.expect(wait_exit(reader, 15) == 0, "second run exit code")


def case_memory_limit(case):
    # A web process that passes its memory limit (lowered for the test) is
    # ended by the engine: the page is loaded again, and the third end
    # within a minute stops that, with the program still running.
    probe = case.probe("memory", "memory-limit", arguments=("--web-memory-limit", "300"))
    for load in range(3):
        read_reports(probe, "memory_page", timeout=120)
    log = case.session.program_logs[-1]
    deadline = time.monotonic() + 120
    while len(ends_told(log)) < 3 and time.monotonic() < deadline:
        time.sleep(0.1)
    lines = ends_told(log)
    case.expect(len(lines) == 3 and all("passed its memory limit" in line for line in lines),
                f"the program told of its web process: {lines}")
    case.expect("3 times within 60 s" in lines[-1], f"the third end was told as {lines[-1]!r}")
    try:
        read_reports(probe, "memory_page", timeout=5)
        loaded_again = True
    except AssertionError:  # no page within the time: as it should be
        loaded_again = False
    case.expect(not loaded_again, "the page was loaded again after the third end")
    case.expect(len(ends_told(log)) == 3 and probe.poll() is None,
                f"after the third end: {ends_told(log)}, exit {probe.poll()}")


CASES = {
    "window": case_window,
    "close-unlistened": case_close_unlistened,
    "close-listened": case_close_listened,
    "no-display": case_no_display,
    "bridge": case_bridge,
    "exit-requests": case_exit_requests,
    "close-hooked": case_close_hooked,
    "close-hooked-early": case_close_hooked_early,
    "policy": case_policy,
    "navigation": case_navigation,
    "link": case_link,
    "storage": case_storage,
    "records": case_records,
    "memory-limit": case_memory_limit,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--velmo", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--source", default=os.path.join(HERE, "..", ".."))
    args = parser.parse_args()
    return run_case(args.case, CASES[args.case], Case(args))


if __name__ == "__main__":
    sys.exit(main())
