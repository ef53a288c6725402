#!/usr/bin/env python3
"""Codex turns through the dispatcher (velmo-ipc): prepare and exchange on
runtime sidecar sessions of the sidecar double, journalled as every turn.
Runs inside in_provider_namespace.sh (the turn journal needs a keyring).

  codex_turn_ipc_test.py <velmo-ipc> <sidecar double> <source dir>
"""
import copy
import json
import os
import shutil
import sys
import time
import unittest
import uuid

if __name__ == "__main__":
    IPC, DOUBLE, SOURCE = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
else:  # imported for its turn builders
    IPC = DOUBLE = None
    SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
from ipc_e2e import Tool  # noqa: E402
from sidecar_double import SidecarFolder  # noqa: E402

FIXTURES = os.path.join(SOURCE, "tests", "customer_turn", "fixtures")
KIND = "codex_subscription"
HOME_READY = {"customer-home-prepare": {"read_stdin": False, "stdout": '{"status": "ready"}\n'},
              "customer-home-clear": {"read_stdin": False, "stdout": '{"status":"ready"}'}}


def load(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return json.load(f)


def with_new_invocation(turn):
    """The turn under a new invocation id, wherever the fixture names its own."""
    text = json.dumps(turn).replace(turn["invocation_id"], str(uuid.uuid4()))
    turn = json.loads(text)
    turn["execution_session_id"] = str(uuid.uuid4())
    return turn


def customer_turn(like=None):
    """A first turn of a new case, or a turn of the case (and execution session) of like."""
    turn = with_new_invocation(load("customer-intake-owner.json"))
    turn["body"]["input"] = turn["body"]["input"][:1]  # a fresh sidecar takes a first turn only
    turn["case_id"] = like["case_id"] if like else str(uuid.uuid4())
    if like:
        turn["execution_session_id"] = like["execution_session_id"]
    return turn


def advisor_turn():
    turn = with_new_invocation(load("advisor-ascii.json"))
    turn["connector_kind"] = KIND
    return turn


def provider_reply(tokens=(3, 4), **content_changes):
    content = {"id": "resp_1", "model": None, "status": "completed", "output": [{"type": "message"}],
               "usage": {"input_tokens": tokens[0], "output_tokens": tokens[1]}}
    content.update(content_changes)
    return {"content": content, "input_tokens": tokens[0], "output_tokens": tokens[1],
            "served_provider_model_revision": None, "provider_reported_model_identifier": None,
            "cost_known": False, "estimated_customer_cost": None, "currency": None}


FAMILIES = {
    "customer": dict(make=customer_turn, mode="customer-runtime", prepare="prepare_customer_turn",
                     invoke="invoke_customer_turn", recover="recover_customer_turn", retire="retire_customer_turn"),
    "advisor": dict(make=advisor_turn, mode="advisor-runtime", prepare="prepare_question_advisor_turn",
                    invoke="invoke_question_advisor_turn", recover="recover_question_advisor_turn",
                    retire="retire_question_advisor_turn"),
}


class SidecarDoubleCase:
    """A fresh sidecar double folder per test, checked to hold no process or
    file left behind once the test's tool has closed. Mixed into a TestCase
    (it is not one itself, so importing it runs no tests). Each test module
    names its own programs, as this module's are unset when imported."""

    double = ipc = None

    def setUp(self):
        self.folder = SidecarFolder(self.double, self.ipc)
        self.tool = None

    def tearDown(self):
        self.end_folder()

    def end_folder(self):
        """Closes the tool, checks that nothing was left behind, and removes the folder."""
        if self.tool:
            self.tool.close()
            self.tool = None
        self.folder.assert_nothing_left()
        self.folder.__exit__(None, None, None)

    def fresh_folder(self):
        """Ends the current folder (see end_folder) and starts a new one, for a case of a table."""
        self.end_folder()
        self.folder = SidecarFolder(self.double, self.ipc)


class CodexTurns(SidecarDoubleCase, unittest.TestCase):
    double, ipc = DOUBLE, IPC

    def start(self, scenario):
        self.folder.scenario(scenario)
        self.tool = Tool(self.folder.program)
        return self.tool

    def call(self, command, turn, **more):
        return self.tool.call(command, dict(kind=KIND, turn=turn, **more))

    def requests(self, mode=None):
        starts = {r["pid"]: r["argv"][1] for r in self.folder.records("start")}
        return [(starts[r["pid"]], json.loads(r["line"])) for r in self.folder.records("request")
                if mode is None or starts[r["pid"]] == mode]

    def starts(self, mode):
        return [r for r in self.folder.records("start") if r["argv"][1] == mode]

    def test_each_family_goes_prepare_invoke_recover_retire(self):
        for family, names in FAMILIES.items():
            with self.subTest(family=family):
                self.folder.__exit__(None, None, None)
                self.folder = SidecarFolder(DOUBLE, IPC)
                reply = provider_reply()
                self.start(dict(HOME_READY, **{names["mode"]: {"replies": [{}, {"result": reply}]}}))
                turn = names["make"]()
                self.assertIsNone(self.call(names["prepare"], turn))
                self.assertEqual(len(self.starts("customer-home-prepare")), 1)
                answer = self.call(names["invoke"], turn)
                self.assertEqual(answer, reply)
                # The recorded reply answers again; the sidecar is not asked twice.
                self.assertEqual(self.call(names["invoke"], turn), reply)
                self.assertEqual(self.call(names["recover"], turn), reply)
                seen = self.requests(names["mode"])
                self.assertEqual([r["method"] for _, r in seen], ["prepare", "exchange"])
                self.assertEqual([r["id"] for _, r in seen], [1, 2])
                self.assertEqual(seen[0][1]["turn"], turn)
                self.assertEqual(seen[1][1]["turn"], turn)
                retired = self.call(names["retire"], turn, expectedResponseChecksum=None)
                self.assertRegex(retired["response_checksum_sha256"], "^[0-9a-f]{64}$")
                self.assertEqual(self.call(names["invoke"], turn), ("error", "connector_turn_retired"))
                self.tool.close()
                self.tool = None
                self.folder.assert_nothing_left()

    def test_sessions_are_reused_joined_and_replaced(self):
        self.start(dict(HOME_READY, **{"customer-runtime": {"default_reply": {}}}))
        first = customer_turn()
        self.assertIsNone(self.call("prepare_customer_turn", first))
        # The same invocation again, now with its history: the live sidecar takes it.
        again = copy.deepcopy(first)
        again["body"]["input"] = first["body"]["input"] * 2
        self.assertIsNone(self.call("prepare_customer_turn", again))
        self.assertEqual(len(self.starts("customer-runtime")), 1)
        self.assertEqual(len(self.starts("customer-home-prepare")), 1, "the home stays prepared for the case")
        self.assertEqual([r["method"] for _, r in self.requests()], ["prepare", "prepare"])

        # Another role of the case gets a session of its own beside it.
        preparer = with_new_invocation(load("customer-research-preparer.json"))
        preparer["body"]["input"] = preparer["body"]["input"][:1]
        for member in ("case_id", "execution_session_id"):
            preparer[member] = first[member]
        self.assertIsNone(self.call("prepare_customer_turn", preparer))
        self.assertEqual(len(self.starts("customer-runtime")), 2)
        self.assertEqual(self.folder.records("eof"), [])

        # A turn of another case closes every session first, then starts its own.
        before = [r["pid"] for r in self.starts("customer-runtime")]
        other = customer_turn()
        self.assertIsNone(self.call("prepare_customer_turn", other))
        self.assertEqual(sorted(r["pid"] for r in self.folder.records("eof")), sorted(before))
        self.assertEqual(len(self.starts("customer-runtime")), len(before) + 1)
        self.assertEqual(len(self.starts("customer-home-prepare")), 2)
        # The replaced sessions' invocations are gone with them.
        self.assertEqual(self.call("invoke_customer_turn", first), ("error", "connector_codex_session_binding_mismatch"))

    def test_a_replaced_session_that_does_not_close_cleanly_stops_the_runtime(self):
        self.start(dict(HOME_READY, **{"customer-runtime": {"default_reply": {}, "at_eof": {"exit_code": 1}}}))
        owner = customer_turn()
        preparer = with_new_invocation(load("customer-research-preparer.json"))
        preparer["body"]["input"] = preparer["body"]["input"][:1]
        for member in ("case_id", "execution_session_id"):
            preparer[member] = owner[member]
        self.assertIsNone(self.call("prepare_customer_turn", owner))
        self.assertIsNone(self.call("prepare_customer_turn", preparer))
        other = customer_turn()
        self.assertEqual(self.call("prepare_customer_turn", other), ("error", "connector_codex_cleanup_unconfirmed"))
        # The first close failed: no home and no sidecar for the new case.
        self.assertEqual(len(self.starts("customer-runtime")), 2)
        self.assertEqual(len(self.starts("customer-home-prepare")), 1)
        for command, turn in (("prepare_customer_turn", other), ("invoke_customer_turn", owner),
                              ("prepare_customer_turn", customer_turn())):
            self.assertEqual(self.call(command, turn), ("error", "connector_codex_cleanup_unconfirmed"), command)
        self.assertEqual(self.tool.call("close_customer_runtime", {}), ("error", "connector_codex_cleanup_unconfirmed"))

    def test_refusals_before_any_request(self):
        self.start(dict(HOME_READY, **{"customer-runtime": {"default_reply": {}}}))
        history = customer_turn()
        history["body"]["input"] = history["body"]["input"] * 2
        self.assertEqual(self.call("prepare_customer_turn", history), ("error", "connector_codex_resume_unavailable"))
        self.assertEqual(self.starts("customer-runtime"), [])

        first = customer_turn(history)
        self.assertIsNone(self.call("prepare_customer_turn", first))
        other_session = customer_turn(first)
        other_session["execution_session_id"] = str(uuid.uuid4())
        self.assertEqual(self.call("prepare_customer_turn", other_session),
                         ("error", "connector_codex_session_binding_mismatch"))
        unprepared = customer_turn(first)
        self.assertEqual(self.call("invoke_customer_turn", unprepared),
                         ("error", "connector_codex_invocation_not_prepared"))
        self.assertEqual(len(self.requests()), 1)

    def test_a_refused_exchange_reply_closes_the_session_and_journals_nothing_completed(self):
        cases = [
            ("status incomplete", {"result": provider_reply(status="incomplete")}, "connector_turn_response_invalid"),
            ("model named", {"result": provider_reply(model="gpt-6.1-sol")}, "connector_turn_response_invalid"),
            ("usage as fraction", {"result": dict(provider_reply((0, 0)), content=dict(
                provider_reply((0, 0))["content"], usage={"input_tokens": 0.0, "output_tokens": 0}))},
             "connector_turn_response_invalid"),
            ("string result", {"result": "text"}, "connector_codex_control_invalid"),
            ("extra member", {"result": dict(provider_reply(), extra=1)}, "connector_codex_control_invalid"),
            ("sidecar code", {"error_code": "connector_codex_quota_exhausted"}, "connector_codex_quota_exhausted"),
        ]
        for name, answer, code in cases:
            with self.subTest(name):
                if self.tool:
                    self.fresh_folder()
                self.start(dict(HOME_READY, **{"customer-runtime": {"replies": [{}, answer]}}))
                turn = customer_turn()
                self.assertIsNone(self.call("prepare_customer_turn", turn))
                self.assertEqual(self.call("invoke_customer_turn", turn), ("error", code))
                # The turn stays started: its outcome is not known.
                self.assertEqual(self.call("recover_customer_turn", turn),
                                 ("error", "connector_provider_outcome_uncertain"))
                # The closed session is never reused: the next turn of the role
                # closes its sidecar and starts another.
                later = customer_turn(turn)
                self.assertIsNone(self.call("prepare_customer_turn", later))
                self.assertEqual(len(self.starts("customer-runtime")), 2)
                self.assertEqual(len(self.folder.records("eof")), 1)

    def test_a_sidecar_ending_after_a_failed_request_is_collected_at_once(self):
        """The session stays in place, closed, until the runtime is shut down;
        its sidecar, told by its closed input to end, must not linger as a
        zombie meanwhile. The tool keeps running throughout."""
        diagnostics = os.path.join(os.environ.get("XDG_CONFIG_HOME", ""), "VELMO", "codex-diagnostics-v1")

        def no_id(tool, turn):
            self.assertIsNone(self.call("prepare_customer_turn", turn))
            return self.call("invoke_customer_turn", turn)

        def time_out(tool, turn):
            return self.call("prepare_customer_turn", turn)

        def folder_removed(tool, turn):
            self.assertIsNone(self.call("prepare_customer_turn", turn))
            pending = tool.send("invoke_customer_turn", dict(kind=KIND, turn=turn))
            for _ in range(500):
                if len(self.folder.records("request")) == 2:
                    break
                time.sleep(0.01)
            shutil.rmtree(diagnostics)
            answer = tool.wait(pending)
            return answer["value"] if answer["ok"] else ("error", answer["error"])

        cases = [
            ("reply without an id", {"replies": [{}, {"raw": '{"result":null}\n'}]}, {}, no_id,
             "connector_codex_control_invalid"),
            ("control time-out", {"replies": [{"delay_ms": 800}]}, {"prepare": 300}, time_out,
             "connector_codex_control_timeout"),
            ("diagnostics folder removed during an exchange",
             {"replies": [{}, {"delay_ms": 800, "result": provider_reply()}]}, {}, folder_removed,
             "connector_codex_diagnostics_unavailable"),
        ]
        for name, runtime, limits, act, code in cases:
            with self.subTest(name):
                if self.tool:
                    self.fresh_folder()
                self.folder.scenario(dict(HOME_READY, **{"customer-runtime": runtime}))
                self.tool = Tool(self.folder.program, args=["--sidecar-limits-ms=" + json.dumps(limits)])
                self.assertEqual(act(self.tool, customer_turn()), ("error", code))
                answered = time.monotonic()
                sidecars = [r["pid"] for r in self.starts("customer-runtime")]
                self.assertEqual(len(sidecars), 1)
                while time.monotonic() < answered + 2 and any(process_exists(p) for p in sidecars):
                    time.sleep(0.02)
                self.assertFalse([p for p in sidecars if process_exists(p)],
                                 "the ended sidecar is still there (a zombie counts) 2 s after the answer")
                self.assertEqual(len(self.folder.records("ending")), 1, "it ended on its own, not killed")


def process_exists(pid):
    """True while the process exists, a zombie included (a zombie still takes
    a signal of 0)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


if __name__ == "__main__":
    unittest.main()
