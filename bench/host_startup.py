#!/usr/bin/python3
"""Start-up of the window host, side by side with a bare WebKitGTK window.

For each program: the time from exec to the page's first IPC reply reaching
the page, and the peak resident memory of the whole process tree (the program
and WebKit's web and network processes), sampled every 10 ms. Runs alternate
between the two programs in one Xvfb display and one session bus.

    dbus-run-session -- bench/host_startup.py --build build [--runs 7]

Our program is the probe build of the host with a script that calls
deployment_config through the page's own bridge as soon as the document is
parsed; the baseline serves one static page whose script makes one round trip.
"""

import argparse
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "host_e2e"))
from harness import HostSession  # noqa: E402

PROBE = """
(async () => {
  const { host } = await import(new URL('/assets/index-CZdrN6pb.js', location.href).href);
  await host.invoke('deployment_config', {});
  await window.webkit.messageHandlers.velmo.postMessage({ cmd: 'probe_report', args: { name: 'ready' } });
  await window.webkit.messageHandlers.velmo.postMessage({ cmd: 'probe_done', args: { code: 0 } });
})();
"""


def tree_rss_kib(root_pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    total, stack = 0, [root_pid]
    while stack:
        pid = stack.pop()
        stack.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(session, argv, marker):
    started = time.monotonic()
    process = subprocess.Popen(argv, env=session.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    fd = process.stdout.fileno()
    ready_at, peak, buffer = None, 0, b""
    deadline = started + 60
    while time.monotonic() < deadline:
        peak = max(peak, tree_rss_kib(process.pid))
        if ready_at is not None and time.monotonic() > ready_at + 0.5:
            break
        readable, _, _ = select.select([fd], [], [], 0.01)
        if readable:
            chunk = os.read(fd, 4096)
            buffer += chunk
            if ready_at is None and marker in buffer:
                ready_at = time.monotonic()
            if not chunk:
                break
    process.kill()
    process.wait()
    if ready_at is None:
        raise RuntimeError(f"{argv[0]} never reported ready")
    return (ready_at - started) * 1000.0, peak / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    probe = os.path.join(args.build, "tests", "velmo_host_probe")
    bare = os.path.join(args.build, "tests", "velmo_bare_webkit_host")
    session = HostSession(tempfile.mkdtemp(prefix="velmo-bench-"))
    script = os.path.join(session.home, "probe.js")
    with open(script, "w") as out:
        out.write(PROBE)
    ours, baseline = [], []
    try:
        measure(session, [bare], b"ready")  # warm the file cache once
        for _ in range(args.runs):
            baseline.append(measure(session, [bare], b"ready"))
            ours.append(measure(session, [probe, "--script", script], b'"ready"'))
    finally:
        session.close()
    ours_ms = statistics.median(t for t, _ in ours)
    bare_ms = statistics.median(t for t, _ in baseline)
    print(f"runs: {args.runs} each")
    print(f"VELMO host : start-up {ours_ms:7.1f} ms (median), peak tree memory {max(m for _, m in ours):6.1f} MiB")
    print(f"bare WebKit: start-up {bare_ms:7.1f} ms (median), peak tree memory {max(m for _, m in baseline):6.1f} MiB")
    ratio = ours_ms / bare_ms
    print(f"ratio      : {ratio:.2f} (limit 1.30)")
    return 0 if ratio <= 1.3 else 1


if __name__ == "__main__":
    sys.exit(main())
