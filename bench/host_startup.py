#!/usr/bin/python3
"""Start-up of the window host, side by side with a bare WebKitGTK window.

For each program: the time from exec to the page's first IPC reply reaching
the page, and the proportional set size (PSS) of the whole process tree (the
program and WebKit's web and network processes) at that moment; PSS shares
the libraries both trees map fairly, where resident sizes would count them
once per process. Runs alternate between the two programs in one Xvfb
display and one session bus; the medians and their ratio and difference are
printed side by side.

    dbus-run-session -- bench/host_startup.py --build build [--runs 7]

Our program is the probe build of the host with a script that calls
deployment_config through the page's own bridge as soon as the document is
parsed; the baseline serves one static page whose script makes one round trip.
"""

import argparse
import os
import select
import shutil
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
})();
"""


def tree_pids(root_pid):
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
    pids, stack = [], [root_pid]
    while stack:
        pid = stack.pop()
        pids.append(pid)
        stack.extend(children.get(pid, []))
    return pids


def tree_pss_kib(root_pid):
    total = 0
    for pid in tree_pids(root_pid):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(session, argv, marker):
    """Milliseconds from exec to the marker, and the tree's PSS in MiB then.

    Both programs stay up after their first reply until they are killed, so
    the memory is read from a tree that is still whole."""
    started = time.monotonic()
    process = subprocess.Popen(argv, env=session.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    fd = process.stdout.fileno()
    ready_at, pss, buffer = None, 0, b""
    deadline = started + 60
    try:
        while ready_at is None and time.monotonic() < deadline:
            readable, _, _ = select.select([fd], [], [], 0.5)
            if not readable:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            buffer += chunk
            if marker in buffer:
                ready_at = time.monotonic()
                pss = tree_pss_kib(process.pid)
    finally:
        process.kill()
        process.wait()
    if ready_at is None:
        raise RuntimeError(f"{argv[0]} never reported ready")
    return (ready_at - started) * 1000.0, pss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    probe = os.path.join(args.build, "tests", "velmo_host_probe")
    bare = os.path.join(args.build, "tests", "velmo_bare_webkit_host")
    artifacts = tempfile.mkdtemp(prefix="velmo-bench-")
    session = HostSession(artifacts)
    script = os.path.join(session.home, "probe.js")
    with open(script, "w") as out:
        out.write(PROBE)
    ours, baseline = [], []
    try:
        measure(session, [bare], b"ready")  # warm the file cache once
        for run in range(args.runs):
            # Alternate which program goes first, so neither always follows
            # the other's exit.
            order = [(baseline, [bare], b"ready"), (ours, [probe, "--script", script], b'"ready"')]
            for samples, argv, marker in order if run % 2 == 0 else reversed(order):
                samples.append(measure(session, argv, marker))
    finally:
        session.close()
        shutil.rmtree(artifacts, ignore_errors=True)
    ours_ms = statistics.median(t for t, _ in ours)
    bare_ms = statistics.median(t for t, _ in baseline)
    ours_mib = statistics.median(m for _, m in ours)
    bare_mib = statistics.median(m for _, m in baseline)
    with open("/proc/loadavg") as load:
        print(f"runs: {args.runs} each, load average {' '.join(load.read().split()[:3])}")
    print(f"VELMO host : first reply {ours_ms:7.1f} ms, tree PSS {ours_mib:6.1f} MiB (medians)")
    print(f"bare WebKit: first reply {bare_ms:7.1f} ms, tree PSS {bare_mib:6.1f} MiB (medians)")
    ratio, extra = ours_ms / bare_ms, ours_mib - bare_mib
    print(f"start-up ratio {ratio:.2f} (goal <= 1.10), extra memory {extra:+.1f} MiB (goal <= +30)")
    return 0 if ratio <= 1.1 and extra <= 30 else 1

if __name__ == "__main__":
    sys.exit(main())
