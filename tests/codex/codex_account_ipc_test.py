#!/usr/bin/env python3
"""Sign-in with its cancel, sign-out and the runtime's close commands through
the dispatcher (velmo-ipc), against the sidecar double. Runs inside
in_provider_namespace.sh (the turns that open sessions need a keyring).

  codex_account_ipc_test.py <velmo-ipc> <sidecar double> <source dir>
"""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

IPC, DOUBLE, SOURCE = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "codex"))
from sidecar_double import SidecarFolder  # noqa: E402
from codex_turn_ipc_test import HOME_READY, KIND, SidecarDoubleCase, customer_turn  # noqa: E402

LINK = "https://auth.openai.com/oauth/authorize?client_id=app&state=s%20t"
READY_STATUS = {"status": {"exit_code": 0}}


class Tool:
    """The command tool, keeping every line it writes (answers, channel
    messages, exit requests) in arrival order."""

    def __init__(self, program, *arguments):
        self.process = subprocess.Popen([program, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = []
        self.next_id = 0
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.cond:
                self.lines.append(json.loads(line))
                self.cond.notify_all()

    def send(self, command, arguments=None):
        self.next_id += 1
        text = command if arguments is None else command + " " + json.dumps(arguments)
        self.process.stdin.write((text + "\n").encode())
        self.process.stdin.flush()
        return self.next_id

    def wait_for(self, test, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: any(test(l) for l in self.lines), timeout):
                raise AssertionError("nothing arrived; seen: %r" % self.lines)
            return next(l for l in self.lines if test(l))

    def answer(self, call_id, timeout=60):
        line = self.wait_for(lambda l: l.get("id") == call_id, timeout)
        return line["value"] if line["ok"] else ("error", line["error"])

    def call(self, command, arguments=None, timeout=60):
        return self.answer(self.send(command, arguments), timeout)

    def messages(self, channel):
        with self.cond:
            return [l["message"] for l in self.lines if l.get("channel") == channel]

    def exits(self):
        with self.cond:
            return [l["exit_requested"] for l in self.lines if "exit_requested" in l]

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(60)
        self.process.stdout.close()


class Base(SidecarDoubleCase, unittest.TestCase):
    double, ipc = DOUBLE, IPC

    def start(self, scenario, *arguments):
        if self.tool:
            self.tool.close()
            self.folder.assert_nothing_left()
            self.folder.__exit__(None, None, None)
            self.folder = SidecarFolder(self.double, self.ipc)
        self.folder.scenario(scenario)
        self.tool = Tool(self.folder.program, *arguments)
        return self.tool

    def starts(self, mode):
        return [r for r in self.folder.records("start") if r["argv"][1] == mode]

    def login(self, behaviour, channel=1):
        self.start(dict(READY_STATUS, login=dict(read_stdin=False, **behaviour)))
        return self.tool.call("codex_login", {"onProgress": {"channel": channel}})


class Login(Base):
    def test_links_reach_the_page_checked_and_in_order(self):
        lines = [
            {"authorization_url": "https://AUTH.OpenAI.com/oauth/authorize?x=1&y=A"},
            {"authorization_url": 7},
            [{"authorization_url": LINK}],
            "text",
            {"other": 1},
            {"authorization_url": LINK},
        ]
        stdout = "".join(" %s \r\n" % json.dumps(l) for l in lines)
        self.assertEqual(self.login({"stdout": stdout}), "connected")
        self.assertEqual(self.tool.messages(1), [
            {"started": True},
            {"authorization_url": "https://auth.openai.com/oauth/authorize?x=1&y=A"},
            {"authorization_url": LINK},
        ])
        self.assertEqual([r["argv"][1] for r in self.folder.records("start")], ["login", "status"])

    def test_the_status_probe_decides_after_a_clean_exit(self):
        self.start({"login": {"read_stdin": False}, "status": {"exit_code": 1}})
        answer = self.tool.call("codex_login", {"onProgress": {"channel": 3}})
        self.assertEqual(answer, ("error", "connector_codex_not_authenticated"))
        self.assertEqual(self.tool.messages(3), [{"started": True}])

    def test_refused_output(self):
        cases = [
            ("fragment", json.dumps({"authorization_url": LINK + "#f"}) + "\n", "external_url_invalid"),
            ("port", json.dumps({"authorization_url": "https://auth.openai.com:8443/oauth/authorize"}) + "\n",
             "external_url_invalid"),
            ("user name", json.dumps({"authorization_url": "https://me@auth.openai.com/oauth/authorize"}) + "\n",
             "external_url_invalid"),
            ("other host", json.dumps({"authorization_url": "https://auth.openai.com.evil.test/oauth/authorize"})
             + "\n", "external_url_invalid"),
            ("other path", json.dumps({"authorization_url": "https://auth.openai.com/oauth/authorize/x"}) + "\n",
             "external_url_invalid"),
            ("plain http", json.dumps({"authorization_url": "http://auth.openai.com/oauth/authorize"}) + "\n",
             "external_url_invalid"),
            ("two values", '{"a":1} {"b":2}\n', "connector_auth_failed"),
            ("blank line", "   \n", "connector_auth_failed"),
            ("not JSON", "open this: " + LINK + "\n", "connector_auth_failed"),
            ("report after its line feed", '{"error_code":"connector_codex_quota_exhausted"}\n',
             "connector_sidecar_failed"),
            ("report as the tail", '{"error_code":"connector_codex_quota_exhausted"}',
             "connector_codex_quota_exhausted"),
        ]
        for name, stdout, code in cases:
            with self.subTest(name):
                exit_code = 1 if name.startswith("report") else 0
                self.assertEqual(self.login({"stdout": stdout, "exit_code": exit_code}), ("error", code))
                self.assertEqual(self.tool.messages(1), [{"started": True}], "no unchecked link reached the page")
                self.assertEqual(self.starts("status"), [])

    def test_output_cap(self):
        line = json.dumps({"pad": ""}) + "\n"
        pad = 65_536 - len(line)
        exact = json.dumps({"pad": "x" * pad}) + "\n"
        self.assertEqual(len(exact), 65_536)
        self.assertEqual(self.login({"stdout": exact}), "connected")
        self.assertEqual(self.login({"stdout": exact + " "}), ("error", "connector_response_too_large"))

    def test_cancel(self):
        cases = [
            ("clean exit", {"exit_code": 0}, "connector_auth_cancelled"),
            ("report", {"stdout": '{"error_code":"connector_codex_login_failed"}', "exit_code": 1},
             "connector_codex_login_failed"),
            ("link after the cancel", {"stdout": json.dumps({"authorization_url": LINK}) + "\n"},
             "connector_auth_cancelled"),
            ("bad link after the cancel", {"stdout": json.dumps({"authorization_url": LINK + "#x"}) + "\n"},
             "external_url_invalid"),
        ]
        for name, after, code in cases:
            with self.subTest(name):
                self.start(dict(READY_STATUS, login={"read_stdin": False, "await_cancel": after,
                                                     "stdout": json.dumps({"authorization_url": LINK}) + "\n"}))
                started = time.monotonic()
                login = self.tool.send("codex_login", {"onProgress": {"channel": 9}})
                self.tool.wait_for(lambda l: l.get("channel") == 9 and "authorization_url" in l["message"])
                self.assertIsNone(self.tool.call("codex_cancel_login"))
                self.assertIsNone(self.tool.call("codex_cancel_login"))
                self.assertEqual(self.tool.answer(login), ("error", code))
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual([r["line"] for r in self.folder.records("input_line")], ["cancel"])
                self.assertEqual(self.tool.messages(9), [{"started": True}, {"authorization_url": LINK}])
                self.assertEqual(self.starts("status"), [])

    def test_cancel_without_a_sign_in_and_sign_in_beside_a_live_session(self):
        self.start(dict(HOME_READY, **READY_STATUS, **{"customer-runtime": {"default_reply": {}}}))
        self.assertIsNone(self.tool.call("codex_cancel_login"))
        self.assertIsNone(self.tool.call("prepare_customer_turn", {"kind": KIND, "turn": customer_turn()}))
        self.assertEqual(self.tool.call("codex_login", {"onProgress": {"channel": 1}}),
                         ("error", "connector_runtime_busy"))
        self.assertEqual(self.tool.messages(1), [])
        self.assertEqual(self.starts("login"), [])


class LogoutAndClose(Base):
    def open_session(self, at_eof=None):
        runtime = {"default_reply": {}}
        if at_eof:
            runtime["at_eof"] = at_eof
        return runtime

    def test_logout(self):
        cases = [
            ("exit 0 with any output", {"stdout": "not json", "exit_code": 0}, "disconnected"),
            ("report with a line feed", {"stdout": '{"error_code":"connector_codex_logout_failed"}\n', "exit_code": 2},
             ("error", "connector_codex_logout_failed")),
            ("too much output", {"stdout_fill": 65_537}, ("error", "connector_response_too_large")),
        ]
        for name, behaviour, expected in cases:
            with self.subTest(name):
                self.start({"logout": dict(read_stdin=False, **behaviour)})
                self.assertEqual(self.tool.call("codex_logout"), expected)
                self.assertEqual(len(self.starts("logout")), 1)

    def test_logout_closes_the_runtime_first(self):
        self.start(dict(HOME_READY, logout={"exit_code": 0}, **{"customer-runtime": self.open_session()}))
        self.assertIsNone(self.tool.call("prepare_customer_turn", {"kind": KIND, "turn": customer_turn()}))
        self.assertEqual(self.tool.call("codex_logout"), "disconnected")
        order = [r["argv"][1] if r["event"] == "start" else r["event"] for r in self.folder.records()
                 if r["event"] in ("start", "eof")]
        self.assertEqual(order, ["customer-home-prepare", "customer-runtime", "eof", "customer-home-clear", "logout"])

    def test_logout_after_an_unconfirmed_close_signs_nobody_out(self):
        self.start(dict(HOME_READY, logout={"exit_code": 0},
                        **{"customer-runtime": self.open_session({"exit_code": 3})}))
        self.assertIsNone(self.tool.call("prepare_customer_turn", {"kind": KIND, "turn": customer_turn()}))
        self.assertEqual(self.tool.call("codex_logout"), ("error", "connector_codex_cleanup_unconfirmed"))
        self.assertEqual(self.tool.call("codex_logout"), ("error", "connector_codex_cleanup_unconfirmed"))
        self.assertEqual(self.starts("logout"), [])
        self.assertEqual(self.starts("customer-home-clear"), [])

    def test_close_customer_runtime(self):
        self.start(dict(HOME_READY, **{"customer-runtime": self.open_session()}))
        self.assertIsNone(self.tool.call("close_customer_runtime"), "nothing live: nothing to do")
        self.assertEqual(self.folder.records("start"), [])
        turn = customer_turn()
        self.assertIsNone(self.tool.call("prepare_customer_turn", {"kind": KIND, "turn": turn}))
        self.assertIsNone(self.tool.call("close_customer_runtime"))
        self.assertEqual(len(self.folder.records("eof")), 1)
        self.assertEqual(len(self.starts("customer-home-clear")), 1)
        self.assertEqual(self.tool.exits(), [], "the program keeps running")
        # The runtime is unbound: a turn of another case starts from scratch.
        self.assertIsNone(self.tool.call("prepare_customer_turn", {"kind": KIND, "turn": customer_turn()}))
        self.assertEqual(len(self.starts("customer-home-prepare")), 2)

    def test_two_sessions_close_side_by_side(self):
        from codex_turn_ipc_test import load, with_new_invocation
        self.start(dict(HOME_READY, **{"customer-runtime": self.open_session({"sleep_ms": 1500})}))
        owner = customer_turn()
        preparer = with_new_invocation(load("customer-research-preparer.json"))
        preparer["body"]["input"] = preparer["body"]["input"][:1]
        for member in ("case_id", "execution_session_id"):
            preparer[member] = owner[member]
        self.assertIsNone(self.tool.call("prepare_customer_turn", {"kind": KIND, "turn": owner}))
        self.assertIsNone(self.tool.call("prepare_customer_turn", {"kind": KIND, "turn": preparer}))
        self.assertEqual(len(self.starts("customer-runtime")), 2)
        started = time.monotonic()
        self.assertIsNone(self.tool.call("close_customer_runtime"))
        self.assertGreaterEqual(time.monotonic() - started, 1.4, "the close waited for both sessions to end")
        # Side by side: both inputs were closed before either session ended.
        ends = [r["event"] for r in self.folder.records() if r["event"] in ("eof", "ending")]
        self.assertEqual(ends, ["eof", "eof", "ending", "ending"])

    def test_close_interactive_app(self):
        # A clean shutdown ends the program with code 0.
        self.start(dict(HOME_READY, **{"customer-runtime": self.open_session()}))
        self.assertIsNone(self.tool.call("prepare_customer_turn", {"kind": KIND, "turn": customer_turn()}))
        self.assertIsNone(self.tool.call("close_interactive_app"))
        self.assertEqual(self.tool.exits(), [0])
        self.assertEqual(len(self.folder.records("eof")), 1)

        # A sidecar that does not end cleanly: the code, no exit, and the flag stays.
        self.start(dict(HOME_READY, **{"customer-runtime": self.open_session({"exit_code": 1})}))
        self.assertIsNone(self.tool.call("prepare_customer_turn", {"kind": KIND, "turn": customer_turn()}))
        self.assertEqual(self.tool.call("close_interactive_app"), ("error", "connector_codex_cleanup_unconfirmed"))
        self.assertEqual(self.tool.call("close_interactive_app"), ("error", "connector_codex_cleanup_unconfirmed"))
        self.assertEqual(self.tool.exits(), [])
        self.assertEqual(self.starts("customer-home-clear"), [])

        # Journey mode: refused, nothing shut down.
        self.start(dict(HOME_READY, **{"customer-runtime": self.open_session()}), "--journey", "/tmp/none.json")
        self.assertEqual(self.tool.call("close_interactive_app"), ("error", "interactive_close_forbidden_in_journey"))
        self.assertEqual(self.tool.exits(), [])


if __name__ == "__main__":
    unittest.main()
