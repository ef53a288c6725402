"""Places the sidecar double beside a program under test, for tests in Python.

The program finds its sidecar as "velmo-codex-sidecar" in the folder of its
own executable (the kernel's idea of it, so links are resolved). So the
program is hard-linked (or copied) into a scratch folder, and the double is
linked there under the sidecar's name together with its scenario file:

    with SidecarFolder(double, velmo_ipc) as folder:
        folder.scenario({"status": {"exit_code": 0}})
        subprocess.run([folder.program, ...])
        folder.records("start")         # what the double saw
        folder.assert_nothing_left()    # no double or grandchild still runs

The scenario format is described at the top of fake_sidecar.cpp.
"""
import json
import os
import shutil
import tempfile
import time


class SidecarFolder:
    def __init__(self, double, program, with_double=True):
        self.folder = tempfile.mkdtemp(prefix="velmo-sidecar-")
        self.program = os.path.join(self.folder, os.path.basename(program))
        try:
            os.link(program, self.program)
        except OSError:
            shutil.copy2(program, self.program)
        self.sidecar = os.path.join(self.folder, "velmo-codex-sidecar")
        if with_double:
            os.symlink(double, self.sidecar)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.folder, ignore_errors=True)

    def scenario(self, value):
        with open(os.path.join(self.folder, "velmo-codex-sidecar.scenario.json"), "w") as f:
            json.dump(value, f)

    def records(self, event=None):
        path = os.path.join(self.folder, "velmo-codex-sidecar.record.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return [l for l in lines if event is None or l["event"] == event]

    def assert_nothing_left(self, timeout=3.0):
        """Every process the double recorded (itself, its grandchildren) is gone."""
        pids = set()
        for line in self.records():
            pids.add(line["pid"])
            if "grandchild" in line:
                pids.add(line["grandchild"])
        deadline = time.monotonic() + timeout
        alive = pids
        while alive and time.monotonic() < deadline:
            alive = {p for p in alive if _exists(p)}
            if alive:
                time.sleep(0.02)
        assert not alive, f"sidecar processes left running: {sorted(alive)}"


def _exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True
