#!/usr/bin/python3
"""The shipped program's first screen in its real window, side by side with
the window host's first reply, and the size of the page it embeds.

For each kind of start, the time from exec to the moment the window shows
the screen a person waits for, read from the window's own pixels: the
sign-in screen (no stored session) and the connector screen (a stored
session restored from the keyring, the account read from the service). Beside
them, in the same display and session and alternating with them, the two
programs of bench/host_startup.py: the host probe's first IPC reply and a
bare WebKitGTK window's. Then the bundle: each embedded asset raw and
compressed with Brotli at the quality the build uses. Medians are printed
side by side with the machine's load average.

    bash tests/peers/in_provider_namespace.sh /usr/bin/python3 bench/first_screen.py --build build [--runs 7]

It needs the namespace: the program's service and authentication names must
reach the development service, which this script starts on loopback.

How a screen is recognised: a calibration start waits until the page has
settled and keeps the pixels of the main heading's area (and a screenshot of
the whole window in the artifacts folder, to look at); a timed start ends
when that area shows exactly those pixels. The page first shows its
"Getting your workspace ready" heading in the same place, so the area tells
the screens apart.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, HERE)
import host_startup  # noqa: E402
from harness import HostSession  # noqa: E402  (host_startup put its folder on the path)

AUTH_ORIGIN = "https://abcdefghij0123456789.supabase.co"
SESSION_NAME = "supabase-auth:sb-abcdefghij0123456789-auth-token"
# The main heading's area, in window coordinates: the heading of every
# screen starts there.
HEADING_AREA = (247, 150, 560, 56)
SETTLE_SECONDS = 12.0


def start_service():
    service = subprocess.Popen(
        ["node", os.path.join(ROOT, "tests/peers/service/server.mjs"),
         "--https", "127.0.0.2:443", "--https", "127.0.0.3:443",
         "--tls-cert", os.path.join(os.environ["VELMO_PROVIDER_PKI"], "server.crt"),
         "--tls-key", os.path.join(os.environ["VELMO_PROVIDER_PKI"], "server.key"),
         "--origin", "velmo://app"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ports = json.loads(service.stdout.readline())
    return service, ports["control_port"]


class Ipc:
    """The program's own commands through velmo-ipc, one call per line."""

    def __init__(self, tool, env):
        self.process = subprocess.Popen([tool], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def call(self, command, args):
        self.process.stdin.write(f"{command} {json.dumps(args)}\n".encode())
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        if not answer.get("ok"):
            raise RuntimeError(f"{command}: {answer}")
        return answer.get("value")

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def password_session(anon_key, email, password):
    """The authentication session the page stores after a password sign-in."""
    request = urllib.request.Request(
        f"{AUTH_ORIGIN}/auth/v1/token?grant_type=password", method="POST",
        data=json.dumps({"email": email, "password": password}).encode(),
        headers={"Content-Type": "application/json", "apikey": anon_key})
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.load(reply)


class Program:
    """Starts the shipped program and watches its window's heading."""

    def __init__(self, session, velmo, env, artifacts):
        self.session = session
        self.velmo = velmo
        self.env = env
        self.artifacts = artifacts
        self.x = session._x

    def _start(self):
        return subprocess.Popen([self.velmo], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)

    def _stop(self, process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        # The next start takes the single-instance lock and the same window title.
        deadline = time.monotonic() + 10
        while self._window() is not None and time.monotonic() < deadline:
            time.sleep(0.02)

    def _window(self):
        for window in self.session.toplevel_windows():
            if window["name"] == "VELMO" and window["width"] >= HEADING_AREA[0] + HEADING_AREA[2]:
                return window["window"]
        return None

    def _heading(self, window):
        x, y, width, height = HEADING_AREA
        try:
            return window.get_image(x, y, width, height, 2, 0xFFFFFFFF).data  # ZPixmap
        except Exception:  # not viewable yet
            return None

    def calibrate(self, label):
        """The heading's pixels once the page has settled, and a screenshot."""
        process = self._start()
        try:
            deadline = time.monotonic() + 60
            window = None
            while window is None and time.monotonic() < deadline:
                window = self._window()
                time.sleep(0.05)
            if window is None:
                raise RuntimeError("the program's window did not appear")
            time.sleep(SETTLE_SECONDS)
            shot = os.path.join(self.artifacts, f"{label}.png")
            subprocess.run(["import", "-window", hex(window.id), shot], env={**os.environ, "DISPLAY": self.session.display_name},
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return self._heading(window)
        finally:
            self._stop(process)

    def time_to(self, reference):
        started = time.monotonic()
        process = self._start()
        try:
            window = None
            deadline = started + 60
            while time.monotonic() < deadline:
                if window is None:
                    window = self._window()
                if window is not None and self._heading(window) == reference:
                    return (time.monotonic() - started) * 1000.0
                time.sleep(0.005)
            raise RuntimeError("the screen did not appear within 60 s")
        finally:
            self._stop(process)


def bundle_sizes(dist):
    """[(asset, raw bytes, Brotli bytes)] of the embedded page, compressed as the build does."""
    script = """
      const { readFileSync } = require("node:fs");
      const { brotliCompressSync, constants } = require("node:zlib");
      const out = {};
      for (const file of process.argv.slice(1)) {
        const bytes = readFileSync(file);
        out[file] = [bytes.length, brotliCompressSync(bytes, { params: {
          [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length } }).length];
      }
      console.log(JSON.stringify(out));
    """
    files = [os.path.join(dist, "index.html")] + sorted(
        os.path.join(dist, "assets", name) for name in os.listdir(os.path.join(dist, "assets")))
    sizes = json.loads(subprocess.run(["node", "-e", script, *files], check=True, capture_output=True).stdout)
    return [(os.path.relpath(f, dist), *sizes[f]) for f in files]


def load_average():
    with open("/proc/loadavg") as load:
        return " ".join(load.read().split()[:3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--artifacts", default=None, help="folder for the calibration screenshots")
    args = parser.parse_args()
    if "VELMO_PROVIDER_PKI" not in os.environ:
        sys.exit("run me through tests/peers/in_provider_namespace.sh (see the top of this file)")
    velmo = os.path.abspath(os.path.join(args.build, "VELMO"))
    probe = os.path.join(args.build, "tests", "velmo_host_probe")
    bare = os.path.join(args.build, "tests", "velmo_bare_webkit_host")
    ipc_tool = os.path.join(args.build, "tests", "velmo-ipc")
    artifacts = args.artifacts or tempfile.mkdtemp(prefix="velmo-first-screen-")
    os.makedirs(artifacts, exist_ok=True)
    load_before = load_average()

    service, control_port = start_service()
    # Inside the namespace the harness's display is private to this run.
    session = HostSession(tempfile.mkdtemp(prefix="velmo-bench-host-"))
    ipc = None
    try:
        seeded = json.loads(subprocess.run(
            ["node", os.path.join(ROOT, "tests/peers/service/seed_user.mjs"), str(control_port),
             "bench@example.com", "Bench Ltd"], check=True, capture_output=True).stdout)
        # The program's environment: the private display and home of the
        # benchmark, the namespace's session bus (and with it its keyring).
        env = dict(session.env(), DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"], GDK_BACKEND="x11")
        ipc = Ipc(ipc_tool, env)
        anon_key = ipc.call("deployment_config", {})["supabaseAnonKey"]
        stored = json.dumps(password_session(anon_key, seeded["email"], seeded["password"]))
        program = Program(session, velmo, env, artifacts)
        script = os.path.join(session.home, "probe.js")
        with open(script, "w") as out:
            out.write(host_startup.PROBE)

        def signed_out():
            ipc.call("credential_delete", {"name": SESSION_NAME})

        def signed_in():
            ipc.call("credential_set", {"name": SESSION_NAME, "value": stored})

        signed_out()
        sign_in_screen = program.calibrate("sign-in")
        signed_in()
        connector_screen = program.calibrate("connector")
        if sign_in_screen is None or connector_screen is None or sign_in_screen == connector_screen:
            raise RuntimeError(f"the two screens could not be told apart; see {artifacts}")

        host_startup.measure(session, [bare], b"ready")  # warm the file cache once
        samples = {"bare": [], "probe": [], "sign-in": [], "connector": []}
        steps = [
            ("bare", lambda: host_startup.measure(session, [bare], b"ready")[0]),
            ("probe", lambda: host_startup.measure(session, [probe, "--script", script], b'"ready"')[0]),
            ("sign-in", lambda: (signed_out(), program.time_to(sign_in_screen))[1]),
            ("connector", lambda: (signed_in(), program.time_to(connector_screen))[1]),
        ]
        for run in range(args.runs):
            # Rotate the order, so that no program always follows the same one.
            shift = run % len(steps)
            for name, step in steps[shift:] + steps[:shift]:
                samples[name].append(step())
    finally:
        if ipc is not None:
            ipc.close()
        session.close()
        service.stdin.close()
        service.wait()

    median = {name: statistics.median(values) for name, values in samples.items()}
    print(f"runs: {args.runs} each; load average before {load_before}, after {load_average()}")
    print(f"  bare WebKit window, first IPC reply     {median['bare']:7.1f} ms")
    print(f"  host probe, first IPC reply             {median['probe']:7.1f} ms")
    for name, label in (("sign-in", "sign-in screen"), ("connector", "connector screen (stored session)")):
        print(f"  VELMO, {label:33s}{median[name]:7.1f} ms   "
              f"x{median[name] / median['probe']:.2f} host probe, x{median[name] / median['bare']:.2f} bare WebKit")
    print(f"  (medians; every sample in ms: {json.dumps({k: [round(v) for v in vs] for k, vs in samples.items()})})")
    sizes = bundle_sizes(os.path.join(args.build, "dist"))
    print("bundle (raw -> Brotli quality 11):")
    for name, raw, compressed in sizes:
        print(f"  {name:32s}{raw:9d} -> {compressed:8d} bytes")
    raw_total = sum(s[1] for s in sizes)
    compressed_total = sum(s[2] for s in sizes)
    print(f"  {'total':32s}{raw_total:9d} -> {compressed_total:8d} bytes ({compressed_total / raw_total:.1%})")
    print(f"calibration screenshots: {artifacts}")
    return 0


if __name__ == "__main__":
    shutil.which("import") or sys.exit("ImageMagick's import is needed for the screenshots")
    sys.exit(main())
