#!/usr/bin/env python3
"""The Codex commands through the dispatcher (velmo-ipc) with the sidecar
double placed beside the command tool; the program's start-up sequence (the
entry double) is placed there too where it is the subject.

  codex_ipc_test.py <velmo-ipc> <sidecar double> <entry double>
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

IPC, DOUBLE, ENTRY = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from sidecar_double import SidecarFolder  # noqa: E402


def call(folder, lines, *arguments, timeout=60):
    done = subprocess.run([folder.program, *arguments], input="".join(l + "\n" for l in lines).encode(),
                          capture_output=True, timeout=timeout)
    assert done.returncode == 0, done
    answers = [json.loads(line) for line in done.stdout.decode().splitlines()]
    return {a["id"]: a for a in answers if "id" in a}


class CodexAuthStatusTest(unittest.TestCase):
    def test_status_answers_from_the_sidecars_exit_code(self):
        cases = [
            ({"exit_code": 0}, {"ok": True, "value": "connected"}),
            ({"stdout": "text", "stderr": "more", "exit_code": 0}, {"ok": True, "value": "connected"}),
            ({"exit_code": 1}, {"ok": False, "error": "connector_codex_not_authenticated"}),
            ({"signal": 9}, {"ok": False, "error": "connector_codex_not_authenticated"}),
        ]
        for behaviour, expected in cases:
            with self.subTest(behaviour=behaviour), SidecarFolder(DOUBLE, IPC) as folder:
                folder.scenario({"status": behaviour})
                answers = call(folder, ["codex_auth_status"])
                self.assertEqual(answers[1], dict(id=1, **expected))
                starts = folder.records("start")
                self.assertEqual(len(starts), 1)
                self.assertEqual(starts[0]["argv"], [folder.sidecar, "status"])
                folder.assert_nothing_left()

    def test_a_status_run_past_its_limit_is_ended(self):
        with SidecarFolder(DOUBLE, IPC) as folder:
            folder.scenario({"status": {"sleep_ms": 30000, "grandchild_ms": 30000}})
            started = time.monotonic()
            answers = call(folder, ["codex_auth_status"], '--sidecar-limits-ms={"status":400}')
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(answers[1], {"id": 1, "ok": False, "error": "connector_official_runtime_unavailable"})
            self.assertEqual(len(folder.records("grandchild")), 1)
            folder.assert_nothing_left()

    def test_an_unreadable_limits_option_stops_the_tool(self):
        with SidecarFolder(DOUBLE, IPC) as folder:
            for option in ['--sidecar-limits-ms={"stats":1}', '--sidecar-limits-ms={"status":-1}',
                           "--sidecar-limits-ms=7"]:
                done = subprocess.run([folder.program, option], input=b"", capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 2, option)

    def test_no_sidecar_beside_the_program(self):
        with SidecarFolder(DOUBLE, IPC, with_double=False) as folder:
            answers = call(folder, ["codex_auth_status"])
            self.assertEqual(answers[1], {"id": 1, "ok": False, "error": "connector_official_runtime_unavailable"})
            os.mkdir(folder.sidecar)  # a folder of that name is no sidecar either
            answers = call(folder, ["codex_auth_status"])
            self.assertEqual(answers[1], {"id": 1, "ok": False, "error": "connector_official_runtime_unavailable"})

    def test_two_calls_at_once_run_the_sidecar_one_after_the_other(self):
        with SidecarFolder(DOUBLE, IPC) as folder:
            folder.scenario({"status": {"sleep_ms": 300, "exit_code": 0}})
            answers = call(folder, ["codex_auth_status", "codex_auth_status"])
            self.assertEqual(answers[1]["value"], "connected")
            self.assertEqual(answers[2]["value"], "connected")
            self.assertEqual(len(folder.records("start")), 2)
            folder.assert_nothing_left()

    def test_the_sidecar_sees_only_the_allowed_environment(self):
        with SidecarFolder(DOUBLE, IPC) as folder:
            folder.scenario({"status": {"exit_code": 0}})
            env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent-home", "LANG": "C.UTF-8",
                   "XDG_RUNTIME_DIR": "/run/user/x", "VELMO_SECRET": "x", "DISPLAY": ":9"}
            env_bytes = {k.encode(): v.encode() for k, v in env.items()}
            env_bytes[b"TMPDIR"] = b"/tmp/\xff"
            done = subprocess.run([folder.program], input=b"codex_auth_status\n", capture_output=True,
                                  timeout=60, env=env_bytes)
            self.assertIn(b'"connected"', done.stdout)
            start = folder.records("start")[0]
            self.assertEqual(start["env"], ["PATH=/usr/bin:/bin", "HOME=/nonexistent-home",
                                            "XDG_RUNTIME_DIR=/run/user/x", "LANG=C.UTF-8"])
            self.assertEqual(start["cwd"], os.getcwd())

    def test_status_answers_the_same_whatever_child_signal_settings_the_program_inherits(self):
        """Launchers and shells may start the program with SIGCHLD ignored
        (the kernel would then collect every child at its end, before the
        program sees the exit) or blocked."""
        def ignored():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)

        def blocked():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})

        def ignored_and_blocked():
            ignored()
            blocked()

        # The command tool with a status limit the test can wait out, and the
        # program's own start-up sequence with the shipped limits.
        programs = ((IPC, ['--sidecar-limits-ms={"status":10000}']), (ENTRY, []))
        with tempfile.TemporaryDirectory() as scratch:
            env = {"PATH": "/usr/bin:/bin", "HOME": scratch, "XDG_DATA_HOME": os.path.join(scratch, "data")}
            for program, arguments in programs:
                for inherited in (None, ignored, blocked, ignored_and_blocked):
                    name = inherited.__name__ if inherited else "default"
                    with self.subTest(program=os.path.basename(program), inherited=name), \
                            SidecarFolder(DOUBLE, program) as folder:
                        folder.scenario({"status": {"sleep_ms": 200, "exit_code": 0}})
                        done = subprocess.run([folder.program, *arguments], input=b"codex_auth_status\n",
                                              capture_output=True, timeout=120, env=env, preexec_fn=inherited)
                        answers = [json.loads(line) for line in done.stdout.decode().splitlines()]
                        self.assertIn({"id": 1, "ok": True, "value": "connected"}, answers, done)
                        self.assertEqual(done.returncode, 0, done)
                        folder.assert_nothing_left()

    def test_the_sidecar_gets_its_three_standard_streams_and_no_other_descriptor(self):
        # The tool holds a descriptor without close-on-exec, as code of the
        # program that forgot the flag would; it must not reach the sidecar.
        leaked = os.open("/dev/null", os.O_RDONLY)
        try:
            for command, mode, output in (("codex_auth_status", "status", "/dev/null"),
                                          ("codex_logout", "logout", "pipe:")):
                with self.subTest(mode), SidecarFolder(DOUBLE, IPC) as folder:
                    folder.scenario({mode: {"read_stdin": False, "exit_code": 0}})
                    done = subprocess.run([folder.program], input=(command + "\n").encode(), capture_output=True,
                                          timeout=60, pass_fds=(leaked,))
                    self.assertIn(b'"ok":true', done.stdout)
                    descriptors = folder.records("start")[0]["descriptors"]
                    self.assertEqual(sorted(descriptors), ["0", "1", "2"], descriptors)
                    self.assertEqual(descriptors["0"], "/dev/null")
                    self.assertTrue(descriptors["1"].startswith(output), descriptors)
                    self.assertEqual(descriptors["2"], "/dev/null")
        finally:
            os.close(leaked)


if __name__ == "__main__":
    unittest.main()
