#!/usr/bin/env python3
"""Turns end to end: the command tool (the program's dispatcher and command
bodies, unchanged) against the fake provider reached under the provider's
real host name, in the namespace made by tests/peers/in_provider_namespace.sh.

  turn_e2e_test.py <velmo-ipc> <source dir>
"""
import hashlib
import json
import os
import sys
import time
import unittest
import uuid

TOOL = sys.argv.pop(1)
SOURCE = sys.argv.pop(1)
sys.path.insert(0, os.path.join(SOURCE, "tests", "vectors"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
from typed_canonical_encoding import encode as _encode, parse as _parse  # noqa: E402  the independent encoder
from ipc_e2e import Provider, Tool  # noqa: E402


def typed_encoding(value):
    """The typed canonical encoding by the independent implementation."""
    return _encode(_parse(json.dumps(value)))
FIXTURES = os.path.join(SOURCE, "tests", "customer_turn", "fixtures")
KEY = "sk-e2e key \u00e9"


def load(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return json.load(f)


def fresh(turn):
    """The same turn in a scope of its own, so each test starts from absent."""
    turn = dict(turn)
    turn["execution_session_id"] = str(uuid.uuid4())
    return turn


FAMILIES = {
    "customer": dict(fixture="customer-intake-owner.json", prepare="prepare_customer_turn",
                     invoke="invoke_customer_turn", recover="recover_customer_turn",
                     retire="retire_customer_turn", retirement="customer_turn_retirement",
                     absent="assert_customer_turn_absent"),
    "question_advisor": dict(fixture="advisor-ascii.json", prepare="prepare_question_advisor_turn",
                             invoke="invoke_question_advisor_turn", recover="recover_question_advisor_turn",
                             retire="retire_question_advisor_turn", retirement="question_advisor_turn_retirement",
                             absent="assert_question_advisor_turn_absent"),
}
REPLY_MEMBERS = ["content", "input_tokens", "output_tokens", "served_provider_model_revision",
                 "provider_reported_model_identifier", "cost_known", "estimated_customer_cost", "currency"]


class TurnsEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.provider = Provider()
        tool = Tool(TOOL)
        assert tool.call("credential_set", {"name": "openai-api-key", "value": KEY}) is None
        tool.close()

    @classmethod
    def tearDownClass(cls):
        cls.provider.stop()

    def setUp(self):
        self.provider.reset()
        self.tools = []

    def tearDown(self):
        for tool in self.tools:
            tool.close()

    def tool(self):
        tool = Tool(TOOL)
        self.tools.append(tool)
        return tool

    def args(self, turn, **more):
        return dict(kind="openai_api", turn=turn, **more)

    def test_each_family_goes_prepare_invoke_recover_retire(self):
        for family, names in FAMILIES.items():
            with self.subTest(family=family):
                self.provider.reset()
                turn = fresh(load(names["fixture"]))
                tool = self.tool()
                self.assertIsNone(tool.call(names["absent"], self.args(turn)))
                self.assertIsNone(tool.call(names["prepare"], self.args(turn)))
                self.assertEqual(self.provider.requests(), [], "preparing sends nothing")

                call_id = tool.send(names["invoke"], self.args(turn))
                answer = tool.wait(call_id)
                self.assertTrue(answer["ok"], answer)
                reply = answer["value"]
                self.assertEqual(list(reply), REPLY_MEMBERS)
                self.assertEqual(reply["content"]["model"], turn["requested_model_identifier"])
                self.assertEqual((reply["input_tokens"], reply["output_tokens"]), (11, 7))
                self.assertEqual(reply["provider_reported_model_identifier"], turn["requested_model_identifier"])
                self.assertIs(reply["cost_known"], False)

                seen = self.provider.requests()
                self.assertEqual(len(seen), 1)
                headers = {k.lower(): v for k, v in seen[0]["headers"]}
                self.assertEqual(seen[0]["path"], "/v1/responses")
                self.assertEqual(headers["host"], "api.openai.com")
                self.assertEqual(headers["idempotency-key"], turn["idempotency_key"])
                # The peer keeps header bytes as latin-1 text.
                self.assertEqual(headers["authorization"].encode("latin-1").decode("utf-8"), "Bearer " + KEY)

                # Invoked again: the recorded reply, the same text, no second request.
                again = tool.send(names["invoke"], self.args(turn))
                tool.wait(again)
                self.assertEqual(tool.raw[again].split('"value":', 1)[1], tool.raw[call_id].split('"value":', 1)[1])
                self.assertIsNone(tool.call(names["prepare"], self.args(turn)))
                self.assertEqual(tool.call(names["recover"], self.args(turn)), reply)
                self.assertIsNone(tool.call(names["retirement"], self.args(turn)))
                self.assertEqual(tool.call(names["absent"], self.args(turn)),
                                 ("error", "connector_provider_response_recorded"))

                retirement = tool.call(names["retire"], self.args(turn, expectedResponseChecksum=None))
                self.assertEqual(list(retirement), ["response_checksum_sha256"])
                self.assertRegex(retirement["response_checksum_sha256"], "^[0-9a-f]{64}$")
                self.assertEqual(tool.call(names["retire"], self.args(
                    turn, expectedResponseChecksum=retirement["response_checksum_sha256"])), retirement)
                self.assertEqual(tool.call(names["retirement"], self.args(turn)), retirement)
                for command in (names["recover"], names["invoke"], names["prepare"], names["absent"]):
                    self.assertEqual(tool.call(command, self.args(turn)), ("error", "connector_turn_retired"), command)
                self.assertEqual(len(self.provider.requests()), 1)

    def test_killed_while_the_provider_call_is_in_flight(self):
        turn = fresh(load("customer-intake-owner.json"))
        self.provider.script([{"hold": "in-flight"}])
        first = self.tool()
        self.assertIsNone(first.call("prepare_customer_turn", self.args(turn)))
        first.send("invoke_customer_turn", self.args(turn))
        deadline = time.time() + 30
        while not self.provider.requests() and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.provider.requests()), 1)
        first.kill()
        self.provider.release("in-flight")

        second = self.tool()
        uncertain = ("error", "connector_provider_outcome_uncertain")
        self.assertEqual(second.call("recover_customer_turn", self.args(turn)), uncertain)
        self.assertEqual(second.call("invoke_customer_turn", self.args(turn)), uncertain)
        self.assertEqual(second.call("prepare_customer_turn", self.args(turn)), uncertain)
        self.assertEqual(len(self.provider.requests()), 1, "no second provider call after the restart")
        # Only a retirement without an expected checksum leaves the started state.
        self.assertEqual(second.call("retire_customer_turn", self.args(turn, expectedResponseChecksum=None)),
                         {"response_checksum_sha256": None})

    def test_killed_after_the_reply_was_recorded(self):
        turn = fresh(load("advisor-ascii.json"))
        first = self.tool()
        reply = first.call("invoke_question_advisor_turn", self.args(turn))
        self.assertIsInstance(reply, dict, reply)
        first.kill()

        second = self.tool()
        self.assertEqual(second.call("recover_question_advisor_turn", self.args(turn)), reply)
        self.assertEqual(second.call("invoke_question_advisor_turn", self.args(turn)), reply)
        self.assertEqual(len(self.provider.requests()), 1)

    def test_two_turns_run_at_once_and_a_third_operation_is_busy(self):
        turns = [fresh(load("customer-intake-owner.json")) for _ in range(3)]
        self.provider.script([{"hold": "gate"}, {"hold": "gate"}])
        tool = self.tool()
        running = [tool.send("invoke_customer_turn", self.args(t)) for t in turns[:2]]
        deadline = time.time() + 30
        while len(self.provider.requests()) < 2 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.provider.requests()), 2, "both turns reach the provider together")
        busy = ("error", "connector_runtime_busy")
        self.assertEqual(tool.call("invoke_customer_turn", self.args(turns[2])), busy)
        self.assertEqual(tool.call("prepare_question_advisor_turn", self.args(fresh(load("advisor-ascii.json")))), busy)
        self.assertEqual(tool.call("recover_customer_turn", self.args(turns[2])), busy)
        self.provider.release("gate")
        for call_id in running:
            self.assertTrue(tool.wait(call_id)["ok"])
        self.assertEqual(len(self.provider.requests()), 2, "the busy call sent nothing")
        self.assertIsNone(tool.call("recover_customer_turn", self.args(turns[2])), "it touched no journal")

    def test_kind_and_checksum_refusals(self):
        customer = fresh(load("customer-intake-owner.json"))
        advisor = fresh(load("advisor-ascii.json"))
        tool = self.tool()
        unavailable = ("error", "connector_interactive_runtime_unavailable")
        for command in ("invoke_customer_turn", "prepare_customer_turn", "recover_customer_turn",
                        "assert_customer_turn_absent", "assert_question_advisor_turn_absent"):
            turn = advisor if "advisor" in command else customer
            self.assertEqual(tool.call(command, dict(kind="fake_local", turn=turn)), unavailable, command)
        binding = ("error", "connector_advisor_binding_invalid")
        for command in ("recover_question_advisor_turn", "question_advisor_turn_retirement"):
            self.assertEqual(tool.call(command, dict(kind="fake_local", turn=advisor)), binding, command)
        # The advisor turn names "openai_api"; a kind that differs is refused.
        self.assertEqual(tool.call("recover_question_advisor_turn", dict(kind="codex_subscription", turn=advisor)),
                         binding)

        reply = tool.call("invoke_customer_turn", self.args(customer))
        self.assertIsInstance(reply, dict, reply)
        mismatch = ("error", "connector_delivery_checksum_mismatch")
        self.assertEqual(tool.call("retire_customer_turn", self.args(customer, expectedResponseChecksum="0" * 64)),
                         mismatch)
        self.assertEqual(tool.call("retire_customer_turn", self.args(customer, expectedResponseChecksum="A" * 64)),
                         ("error", "connector_journal_invalid"))
        refused = tool.call("retire_customer_turn", self.args(customer, expectedResponseChecksum=7))
        self.assertEqual(refused[0], "error")
        self.assertNotEqual(refused[1], "connector_runtime_busy")
        # Nothing was retired: the recorded reply is still there.
        self.assertEqual(tool.call("recover_customer_turn", self.args(customer)), reply)

    def test_codex_turns_without_a_runtime(self):
        turn = fresh(load("customer-intake-owner.json"))
        tool = self.tool()
        codex = dict(kind="codex_subscription", turn=turn)
        self.assertEqual(tool.call("prepare_customer_turn", codex), ("error", "connector_official_runtime_unavailable"))
        self.assertIsNone(tool.call("recover_customer_turn", codex), "preparing wrote no journal entry")
        self.assertEqual(tool.call("invoke_customer_turn", codex),
                         ("error", "connector_codex_cleanup_unconfirmed"))
        self.assertEqual(tool.call("invoke_customer_turn", codex), ("error", "connector_provider_outcome_uncertain"))
        self.assertEqual(self.provider.requests(), [])

    def test_completed_turn_needs_no_key_to_be_returned_again(self):
        turn = fresh(load("customer-intake-owner.json"))
        tool = self.tool()
        try:
            reply = tool.call("invoke_customer_turn", self.args(turn))
            self.assertIsInstance(reply, dict, reply)
            self.assertIsNone(tool.call("credential_delete", {"name": "openai-api-key"}))
            self.assertEqual(tool.call("invoke_customer_turn", self.args(turn)), reply)
            self.assertIsNone(tool.call("prepare_customer_turn", self.args(turn)))
            self.assertEqual(len(self.provider.requests()), 1)
            other = fresh(load("customer-intake-owner.json"))
            self.assertEqual(tool.call("prepare_customer_turn", self.args(other)),
                             ("error", "connector_credential_missing"))
        finally:
            tool.call("credential_set", {"name": "openai-api-key", "value": KEY})

    def test_blank_key_is_missing_and_leaves_an_invoked_turn_uncertain(self):
        turn = fresh(load("customer-intake-owner.json"))
        tool = self.tool()
        try:
            self.assertIsNone(tool.call("credential_set", {"name": "openai-api-key", "value": " \t\u3000 "}))
            missing = ("error", "connector_credential_missing")
            self.assertEqual(tool.call("prepare_customer_turn", self.args(turn)), missing)
            self.assertIsNone(tool.call("recover_customer_turn", self.args(turn)), "preparing wrote nothing")
            self.assertEqual(tool.call("invoke_customer_turn", self.args(turn)), missing)
            self.assertEqual(tool.call("invoke_customer_turn", self.args(turn)),
                             ("error", "connector_provider_outcome_uncertain"))
            self.assertEqual(self.provider.requests(), [])
        finally:
            tool.call("credential_set", {"name": "openai-api-key", "value": KEY})

    def test_provider_refusal_leaves_the_turn_uncertain(self):
        turn = fresh(load("customer-intake-owner.json"))
        self.provider.script([{"status": 429, "body": "{}"}])
        tool = self.tool()
        self.assertEqual(tool.call("invoke_customer_turn", self.args(turn)), ("error", "connector_rate_limited"))
        self.assertEqual(tool.call("invoke_customer_turn", self.args(turn)),
                         ("error", "connector_provider_outcome_uncertain"))
        self.assertEqual(len(self.provider.requests()), 1)

    def reply_body(self, turn, extra):
        """A valid Responses body with one more member given as JSON text."""
        return ('{"id":"resp_deep","model":%s,"output":[],"usage":{"input_tokens":1,"output_tokens":1},"x":%s}'
                % (json.dumps(turn["requested_model_identifier"]), extra))

    def test_deep_replies_up_to_the_limit_are_recorded_recovered_and_retired(self):
        # The body nests `depth` levels: itself, then depth - 1 arrays.
        for depth in (126, 127, 128):
            with self.subTest(depth=depth):
                turn = fresh(load("customer-intake-owner.json"))
                self.provider.script([{"status": 200, "body": self.reply_body(turn, "[" * (depth - 1) + "]" * (depth - 1))}])
                tool = self.tool()
                reply = tool.call("invoke_customer_turn", self.args(turn))
                if depth > 127:
                    self.assertEqual(reply, ("error", "connector_provider_response_invalid"))
                    self.assertEqual(tool.call("recover_customer_turn", self.args(turn)),
                                     ("error", "connector_provider_outcome_uncertain"))
                    self.assertEqual(tool.call("retire_customer_turn", self.args(turn, expectedResponseChecksum=None)),
                                     {"response_checksum_sha256": None})
                    continue
                self.assertIsInstance(reply, dict, reply)
                nested, levels = reply["content"]["x"], 2
                while nested:
                    nested, levels = nested[0], levels + 1
                self.assertEqual(levels, depth)
                self.assertEqual(tool.call("recover_customer_turn", self.args(turn)), reply)
                self.assertEqual(tool.call("invoke_customer_turn", self.args(turn)), reply)
                checksum = hashlib.sha256(typed_encoding(reply["content"]).encode()).hexdigest()
                self.assertEqual(tool.call("retire_customer_turn", self.args(turn, expectedResponseChecksum=checksum)),
                                 {"response_checksum_sha256": checksum})

    def test_minus_zero_in_a_reply_is_the_integer_zero(self):
        turn = fresh(load("customer-intake-owner.json"))
        self.provider.script([{"status": 200, "body": self.reply_body(turn, "[-0,-0.0]")}])
        tool = self.tool()
        call_id = tool.send("invoke_customer_turn", self.args(turn))
        self.assertTrue(tool.wait(call_id)["ok"])
        self.assertIn('"x":[0,-0.0]', tool.raw[call_id])

    def test_reply_without_a_response_checksum_is_refused_and_retirable(self):
        turn = fresh(load("customer-intake-owner.json"))
        self.provider.script([{"status": 200, "body": self.reply_body(turn, "123456789012345678")}])
        tool = self.tool()
        self.assertEqual(tool.call("invoke_customer_turn", self.args(turn)), ("error", "connector_turn_response_invalid"))
        uncertain = ("error", "connector_provider_outcome_uncertain")
        self.assertEqual(tool.call("recover_customer_turn", self.args(turn)), uncertain)
        self.assertEqual(tool.call("invoke_customer_turn", self.args(turn)), uncertain)
        self.assertEqual(tool.call("retire_customer_turn", self.args(turn, expectedResponseChecksum=None)),
                         {"response_checksum_sha256": None})
        self.assertEqual(len(self.provider.requests()), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
