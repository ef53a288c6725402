#!/usr/bin/env python3
"""The connector commands end to end: invoke_connector, connector_preflight
and connector_capability_check through the command tool (the program's
dispatcher and command bodies, unchanged) against the fake provider reached
under the provider's real host name, in the namespace made by
tests/peers/in_provider_namespace.sh. Receipt and alarm files are checked with
Python's own JSON and SHA-256.

  connector_e2e_test.py <velmo-ipc> <source dir>
"""
import base64
import copy
import glob
import hashlib
import json
import os
import re
import shutil
import sys
import time
import unittest
import uuid

TOOL = sys.argv.pop(1)
SOURCE = sys.argv.pop(1)
sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
from ipc_e2e import Provider, Tool, connector_invocation  # noqa: E402

KEY = "sk-connector key \u00e9"
MODEL = "gpt-6.1-sol"            # "reference" in the shipped catalogue
EXPERIMENTAL = "claude-opus-5"   # "experimental"
REPLY_MEMBERS = ["content", "input_tokens", "output_tokens", "served_provider_model_revision",
                 "provider_reported_model_identifier", "cost_known", "estimated_customer_cost", "currency"]
DATA = os.environ.get("XDG_DATA_HOME", "")
ALARMS = os.path.join(DATA, "VELMO", "security-alarms")
RECEIPTS = os.path.join(DATA, "VELMO", "capability-receipts")


def invocation(protocol="v3", **task_changes):
    return connector_invocation(MODEL, {"question": "Is a sale of \u00e9clairs zero-rated?", "jurisdiction": "MT",
                                        "b": [1, 2.5]},
                                {"type": "object", "properties": {"answer": {"type": "string"}}},
                                protocol, **task_changes)


def with_envelope(inv, **changes):
    inv = copy.deepcopy(inv)
    inv.update(changes)
    return inv


def compact(value):
    """The compact, key-sorted text with non-ASCII characters as UTF-8."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def chat_reply(model=MODEL, finish="stop", message=None, usage=None, **more):
    if message is None:
        message = {"role": "assistant", "content": "{\"answer\":\"zero-rated\"}", "refusal": None}
    reply = {"id": "chatcmpl_1", "object": "chat.completion", "model": model,
             "choices": [{"index": 0, "finish_reason": finish, "message": message}],
             "usage": usage if usage is not None else {"prompt_tokens": 40, "completion_tokens": 9}}
    reply.update(more)
    return {"status": 200, "body_json": reply}


def alarm_files():
    return sorted(glob.glob(os.path.join(ALARMS, "*.json")))


class ConnectorCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.provider = Provider()
        cls.tool = Tool(TOOL)
        cls.set_key(KEY)

    @classmethod
    def tearDownClass(cls):
        cls.tool.close()
        cls.provider.stop()

    @classmethod
    def set_key(cls, value):
        if value is None:
            assert cls.tool.call("credential_delete", {"name": "openai-api-key"}) is None
        else:
            assert cls.tool.call("credential_set", {"name": "openai-api-key", "value": value}) is None

    def setUp(self):
        self.provider.reset()
        self.set_key(KEY)

    def invoke(self, inv, kind="openai_api", timeout=60):
        return self.tool.call("invoke_connector", {"kind": kind, "invocation": inv}, timeout)

    # ---------------------------------------------------------------- invoke

    def test_invocation_reaches_chat_completions_and_comes_back_as_a_reply(self):
        for protocol, filled, empty in (("v3", "provider_reported_model_identifier", "served_provider_model_revision"),
                                        ("v2", "served_provider_model_revision", "provider_reported_model_identifier")):
            with self.subTest(protocol=protocol):
                self.provider.reset()
                inv = invocation(protocol)
                answer = self.tool.wait(self.tool.send("invoke_connector", {"kind": "openai_api", "invocation": inv}))
                self.assertTrue(answer["ok"], answer)
                reply = answer["value"]
                self.assertEqual(list(reply), REPLY_MEMBERS)
                self.assertEqual(reply["content"], {"answer": "fake"})
                self.assertEqual((reply["input_tokens"], reply["output_tokens"]), (13, 5))
                self.assertEqual(reply[filled], MODEL)
                self.assertIsNone(reply[empty])
                self.assertIs(reply["cost_known"], False)
                self.assertIsNone(reply["estimated_customer_cost"])
                self.assertIsNone(reply["currency"])

                seen = self.provider.requests()
                self.assertEqual(len(seen), 1)
                request = seen[0]
                self.assertEqual((request["method"], request["path"]), ("POST", "/v1/chat/completions"))
                headers = {k.lower(): v for k, v in request["headers"]}
                self.assertEqual(headers["host"], "api.openai.com")
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(headers["idempotency-key"], "connector-task-0001")
                self.assertEqual(headers["authorization"].encode("latin-1").decode("utf-8"), "Bearer " + KEY)

    def test_request_body_follows_the_decoding_parameters(self):
        v3 = invocation("v3")
        v3_repair = invocation("v3", repair_feedback=["$.answer: required", "caf\u00e9 \"quoted\""])
        v2_plain = invocation("v2", decoding_parameters={"tools": "disabled"})
        v2_numeric_effort = invocation("v2", decoding_parameters={"tools": "disabled", "reasoning_effort": 3,
                                                                  "temperature": 1})
        v2_empty_repair = invocation("v2", decoding_parameters={"tools": "disabled", "prompt_cache_mode": "on"},
                                     repair_feedback=[])
        cases = [
            (v3, {"reasoning_effort": "medium", "prompt_cache_options": {"mode": "explicit"}}, None),
            (v3_repair, {"reasoning_effort": "medium", "prompt_cache_options": {"mode": "explicit"}},
             v3_repair["task"]["repair_feedback"]),
            (v2_plain, {"temperature": 0.0}, None),
            (v2_numeric_effort, {"temperature": 0.0}, None),
            (v2_empty_repair, {"temperature": 0.0}, []),
        ]
        for inv, decoding, repair in cases:
            with self.subTest(decoding=inv["task"]["decoding_parameters"], repair=repair):
                self.provider.reset()
                self.assertIsInstance(self.invoke(inv), dict)
                task = inv["task"]
                messages = [{"role": "system", "content": task["system_contract"]},
                            {"role": "user", "content": compact(task["payload"])}]
                if repair is not None:
                    messages.append({"role": "user", "content": compact({"schema_validation_errors": repair})})
                expected = {"model": MODEL, "store": False, "safety_identifier": inv["safetyIdentifier"],
                            "messages": messages,
                            "response_format": {"type": "json_schema", "json_schema": {
                                "name": task["response_schema_name"], "schema": task["response_schema"],
                                "strict": True}}}
                expected.update(decoding)
                sent = base64.b64decode(self.provider.requests()[0]["body_b64"]).decode("utf-8")
                # Byte for byte the text Python's own writer gives: sorted,
                # compact, UTF-8, 0.0 for the temperature, no token limit.
                self.assertEqual(sent, compact(expected))

    def test_reply_table(self):
        big_ok = {"status": 200, "fill": {"prefix": json.dumps(chat_reply()["body_json"])[:-1] + ",\"pad\":\"",
                                          "byte": "x", "total": 2_097_152, "suffix": "\"}"}}
        content = lambda text: {"role": "assistant", "content": text, "refusal": None}  # noqa: E731
        cases = [
            ("valid", chat_reply(), None),
            ("dated model", chat_reply(model=MODEL + "-2024-02-29"), None),
            ("no such date", chat_reply(model=MODEL + "-2026-02-29"), "connector_wrong_model_revision"),
            ("other model", chat_reply(model="gpt-6-astra"), "connector_wrong_model_revision"),
            ("model missing", chat_reply(model=None), "connector_provider_response_invalid"),
            ("302", {"status": 302, "reason": "Found", "headers": [["Location", "/v1/elsewhere"]], "body": ""},
             "connector_redirect_refused"),
            ("429", {"status": 429, "body": "{}"}, "connector_rate_limited"),
            ("404", {"status": 404, "body": "{}"}, "connector_provider_http_404"),
            ("500", {"status": 500, "body": "{}"}, "connector_provider_http_500"),
            ("204 empty", {"status": 204, "body": ""}, "connector_provider_response_invalid"),
            ("not JSON", {"status": 200, "body": "<html>"}, "connector_provider_response_invalid"),
            ("array", {"status": 200, "body_json": [chat_reply()["body_json"]]}, "connector_provider_response_invalid"),
            ("two choices", {"status": 200, "body_json": dict(chat_reply()["body_json"], choices=[
                chat_reply()["body_json"]["choices"][0]] * 2)}, "connector_provider_response_invalid"),
            ("no choice", {"status": 200, "body_json": dict(chat_reply()["body_json"], choices=[])},
             "connector_provider_response_invalid"),
            ("string choice", {"status": 200, "body_json": dict(chat_reply()["body_json"], choices=["stop"])},
             "connector_provider_response_invalid"),
            ("length", chat_reply(finish="length"), "connector_output_incomplete"),
            ("content_filter", chat_reply(finish="content_filter"), "connector_response_refused"),
            ("unknown finish", chat_reply(finish="paused"), "connector_provider_response_invalid"),
            ("finish not text", chat_reply(finish=1), "connector_provider_response_invalid"),
            ("empty refusal", chat_reply(message={"content": "{}", "refusal": ""}), "connector_response_refused"),
            ("nulls pass", chat_reply(message={"content": "{}", "refusal": None, "tool_calls": None,
                                               "function_call": None}), None),
            ("message not object", chat_reply(message="hi"), "connector_provider_response_invalid"),
            ("content array", chat_reply(message=content("[1]")), "connector_structured_response_invalid"),
            ("content not JSON", chat_reply(message=content("zero-rated")), "connector_structured_response_invalid"),
            ("content null", chat_reply(message=content(None)), "connector_provider_response_invalid"),
            ("content padded", chat_reply(message=content("  \n{\"a\":1}\t ")), None),
            ("token ceilings", chat_reply(usage={"prompt_tokens": 1_000_000, "completion_tokens": 100_000}), None),
            ("input over", chat_reply(usage={"prompt_tokens": 1_000_001, "completion_tokens": 1}),
             "connector_invalid_input_tokens"),
            ("output over", chat_reply(usage={"prompt_tokens": 1, "completion_tokens": 100_001}),
             "connector_output_token_limit_exceeded"),
            ("count as float", chat_reply(usage={"prompt_tokens": 1, "completion_tokens": 12.0}),
             "connector_provider_response_invalid"),
            ("usage missing", chat_reply(usage=[]), "connector_provider_response_invalid"),
            ("announced too large", {"status": 200, "content_length": 2_097_153, "body": ""},
             "connector_response_too_large"),
            ("chunked too large", {"status": 200, "framing": "chunked",
                                   "fill": {"byte": " ", "total": 2_097_153}}, "connector_response_too_large"),
            ("exactly the cap", big_ok, None),
            ("truncated", dict(chat_reply(), truncate_after=20), "connector_transport_failed"),
            ("dropped", {"drop": True}, "connector_transport_failed"),
        ]
        for name, plan, code in cases:
            with self.subTest(name):
                self.provider.reset()
                self.provider.script([plan])
                answer = self.invoke(invocation())
                if code is None:
                    self.assertIsInstance(answer, dict, answer)
                    self.assertEqual(list(answer), REPLY_MEMBERS)
                else:
                    self.assertEqual(answer, ("error", code))
                # One call, no retry, no redirect followed.
                self.assertEqual(len(self.provider.requests()), 1)

    def test_content_up_to_the_depth_limit_comes_back_whole(self):
        # The content nests `depth` levels: itself, then depth - 1 objects.
        for depth in (126, 127, 128):
            with self.subTest(depth=depth):
                self.provider.reset()
                text = '{"a":' * (depth - 1) + "{}" + "}" * (depth - 1)
                self.provider.script([chat_reply(message={"role": "assistant", "content": text, "refusal": None})])
                answer = self.invoke(invocation())
                self.assertEqual(len(self.provider.requests()), 1)
                if depth > 127:
                    self.assertEqual(answer, ("error", "connector_structured_response_invalid"))
                    continue
                self.assertIsInstance(answer, dict, answer)
                self.assertEqual(list(answer), REPLY_MEMBERS)
                nested, levels = answer["content"], 1
                while nested:
                    nested, levels = nested["a"], levels + 1
                self.assertEqual(levels, depth)
                self.assertEqual((answer["input_tokens"], answer["output_tokens"]), (40, 9))

    def test_a_stalled_provider_ends_at_the_invocation_time_limit(self):
        inv = invocation(timeout_seconds=1.0)
        inv["timeoutSeconds"] = 1.0
        for plan in ({"delay_head": 5}, dict(chat_reply(), delay_chunk=5, chunk_size=10)):
            with self.subTest(plan=list(plan)):
                self.provider.reset()
                self.provider.script([plan])
                self.assertEqual(self.invoke(inv), ("error", "connector_transport_failed"))

    def test_rejected_tool_actions_leave_one_alarm_each(self):
        cases = [chat_reply(finish="tool_calls"), chat_reply(finish="function_call"),
                 chat_reply(message={"content": None, "refusal": None, "tool_calls": []})]
        for protocol in ("v2", "v3"):
            for plan in cases:
                with self.subTest(protocol=protocol, plan=plan["body_json"]["choices"][0]):
                    before = set(alarm_files())
                    self.provider.script([plan])
                    self.assertEqual(self.invoke(invocation(protocol)), ("error", "connector_tool_action_rejected"))
                    added = sorted(set(alarm_files()) - before)
                    self.assertEqual(len(added), 1)
                    with open(added[0], "rb") as f:
                        data = f.read()
                    record = json.loads(data)
                    self.assertEqual(record, {
                        "event_type": "provider_tool_action", "filesystem_cleanup_failed": False,
                        "outcome": "turn_aborted_no_partial_result_accepted", "protocol_version": protocol,
                        "recorded_at": record["recorded_at"], "requested_model_identifier": MODEL,
                        "schema_version": "velmo-tool-action-alarm-v1", "tool_action_count": 1})
                    self.assertEqual(data.decode(), json.dumps(record, indent=2, sort_keys=True))
                    millis, digest = re.fullmatch(r"(\d+)-([0-9a-f]{16})\.json", os.path.basename(added[0])).groups()
                    self.assertEqual(record["recorded_at"], "unix-ms:" + millis)
                    self.assertEqual(digest, hashlib.sha256(data).hexdigest()[:16])
                    # Neither the invocation's text nor the key is in it.
                    for secret in ("connector-task-0001", "VAT", "sk-connector"):
                        self.assertNotIn(secret.encode(), data)

    def test_an_unwritable_alarm_folder_does_not_change_the_answer(self):
        shutil.rmtree(ALARMS, ignore_errors=True)
        os.makedirs(os.path.dirname(ALARMS), exist_ok=True)
        with open(ALARMS, "w") as f:
            f.write("not a folder")
        try:
            self.provider.script([chat_reply(finish="tool_calls")])
            self.assertEqual(self.invoke(invocation()), ("error", "connector_tool_action_rejected"))
        finally:
            os.remove(ALARMS)

    def test_invocation_checks_come_before_the_key_and_the_request(self):
        inv = invocation()
        too_long = with_envelope(inv, timeoutSeconds=600.0000001)
        too_long["task"]["timeout_seconds"] = 600.0000001
        cases = [
            ("kind", "fake_local", inv, "connector_kind_forbidden"),
            ("kind case", "OpenAI_api", inv, "connector_kind_forbidden"),
            ("model", "openai_api", with_envelope(inv, requiredModelRevision="gpt-6.1-sol-2026-01-01"),
             "connector_task_contract_invalid"),
            ("time", "openai_api", too_long, "connector_task_contract_invalid"),
            ("tokens", "openai_api", with_envelope(inv, maxOutputTokens=2001), "connector_task_contract_invalid"),
            ("safety id", "openai_api", with_envelope(inv, safetyIdentifier="A" * 64), "connector_task_contract_invalid"),
            ("tools", "openai_api", invocation("v2", decoding_parameters={"tools": True}),
             "connector_tools_not_disabled"),
            ("v3 extra", "openai_api", invocation(decoding_parameters={
                "tools": "disabled", "reasoning_effort": "low", "prompt_cache_mode": "disabled", "temperature": 1}),
             "connector_decoding_parameters_unsupported"),
            ("v2 effort max", "openai_api", invocation("v2", decoding_parameters={
                "tools": "disabled", "reasoning_effort": "max"}), "connector_reasoning_effort_unsupported"),
            ("key case", "openai_api", with_envelope(inv, providerIdempotencyKey="Connector-task-0001"),
             "connector_idempotency_mismatch"),
            ("key absent", "openai_api", with_envelope(inv, providerIdempotencyKey=None),
             "connector_idempotency_missing"),
            ("feedback", "openai_api", invocation(repair_feedback=["x" * 201]), "connector_task_contract_invalid"),
        ]
        for name, kind, case, code in cases:
            with self.subTest(name):
                self.assertEqual(self.invoke(case, kind), ("error", code))
        self.assertEqual(self.provider.requests(), [])

        # Without a key: a bad invocation is still reported as such; a good
        # one has no key to send.
        self.set_key(None)
        self.assertEqual(self.invoke(with_envelope(inv, maxOutputTokens=2001)),
                         ("error", "connector_task_contract_invalid"))
        self.assertEqual(self.invoke(inv), ("error", "connector_credential_missing"))
        for blank_or_bad, code in (("   ", "connector_credential_missing"),
                                   ("sk-line\nfeed", "connector_credential_invalid")):
            self.set_key(blank_or_bad)
            self.assertEqual(self.invoke(inv), ("error", code))
        # A key with a line feed is refused even before the missing
        # idempotency key is noticed.
        self.assertEqual(self.invoke(with_envelope(inv, providerIdempotencyKey=None)),
                         ("error", "connector_credential_invalid"))
        self.assertEqual(self.provider.requests(), [])

    def test_the_size_limit_is_judged_on_the_compact_text(self):
        inv = invocation()
        inv["task"]["payload"] = {"pad": ""}
        base = len(json.dumps(inv, separators=(",", ":"), ensure_ascii=False).encode())
        at_limit = copy.deepcopy(inv)
        at_limit["task"]["payload"]["pad"] = "p" * (4_194_304 - base)
        over = copy.deepcopy(inv)
        over["task"]["payload"]["pad"] = "p" * (4_194_305 - base)
        over["requiredModelRevision"] = "not-a-model"  # too large is reported before any other rule
        self.assertEqual(len(json.dumps(at_limit, separators=(",", ":"), ensure_ascii=False).encode()), 4_194_304)
        self.assertIsInstance(self.invoke(at_limit), dict)
        self.assertEqual(self.invoke(over), ("error", "connector_task_too_large"))
        self.assertEqual(len(self.provider.requests()), 1)

    def test_the_argument_is_read_as_a_record(self):
        inv = invocation()
        order = ["task", "requiredModelRevision", "providerIdempotencyKey", "timeoutSeconds", "maxOutputTokens",
                 "protocolVersion", "safetyIdentifier"]
        task_order = ["system_contract", "payload", "response_schema_name", "response_schema", "max_output_tokens",
                      "timeout_seconds", "decoding_parameters", "repair_feedback", "idempotency_key"]
        as_array = [inv[k] for k in order]
        as_array[0] = [inv["task"][k] for k in task_order]
        self.assertIsInstance(self.invoke(as_array), dict)

        without_feedback = copy.deepcopy(inv)
        del without_feedback["task"]["repair_feedback"]
        del without_feedback["providerIdempotencyKey"]
        self.assertEqual(self.invoke(without_feedback), ("error", "connector_idempotency_missing"))

        bad = {
            "null": None,
            "a string": "invocation",
            "missing member": {k: v for k, v in inv.items() if k != "safetyIdentifier"},
            "unknown member": dict(inv, extra=1),
            "six elements": as_array[:6],
            "eight elements": as_array + [None],
            "tokens as float": with_envelope(inv, maxOutputTokens=2000.0),
            "negative tokens": with_envelope(inv, maxOutputTokens=-1),
            "timeout as text": with_envelope(inv, timeoutSeconds="30"),
            "decoding not a map": invocation(decoding_parameters=["tools"]),
            "feedback item not text": invocation(repair_feedback=[1]),
            "task missing key": with_envelope(inv, task={k: v for k, v in inv["task"].items()
                                                         if k != "idempotency_key"}),
        }
        for name, value in bad.items():
            with self.subTest(name):
                answer = self.invoke(value)
                self.assertEqual(answer[0], "error")
                self.assertTrue(answer[1].startswith("invalid args `invocation` for command `invoke_connector`"),
                                answer)
        self.assertIn("safetyIdentifier", self.invoke(bad["missing member"])[1])
        self.assertIn("with 7 elements", self.invoke(bad["six elements"])[1])
        self.assertEqual(len(self.provider.requests()), 1)

    # ------------------------------------------------------------- preflight

    def test_preflight_table(self):
        cases = [
            ("openai_api", MODEL, KEY, None),
            ("openai_api", EXPERIMENTAL, KEY, None),
            ("openai_api", MODEL, "  spaced key  ", None),
            ("openai_api", MODEL, "   ", "connector_credential_missing"),
            ("openai_api", MODEL, None, "connector_credential_missing"),
            ("openai_api", "gpt-6.1-sol-2025-01-01", KEY, "connector_model_not_reviewed"),
            ("fake_local", MODEL, KEY, "connector_kind_forbidden"),
            ("fake_local", "no-such-model", KEY, "connector_model_not_reviewed"),
            ("OpenAI_api", MODEL, KEY, "connector_kind_forbidden"),
            ("Codex_subscription", MODEL, KEY, "connector_kind_forbidden"),
        ]
        for kind, model, key, code in cases:
            with self.subTest(kind=kind, model=model, key=key):
                self.set_key(key)
                answer = self.tool.call("connector_preflight", {"kind": kind, "requestedModelIdentifier": model})
                self.assertEqual(answer, None if code is None else ("error", code))
        for arguments in ({"kind": "openai_api"}, {"kind": "openai_api", "requestedModelIdentifier": 5}):
            answer = self.tool.call("connector_preflight", arguments)
            self.assertTrue(answer[1].startswith("invalid args `requestedModelIdentifier`"), answer)
        self.assertEqual(self.provider.requests(), [], "a preflight never calls the provider")

    def test_exclusive_commands_wait_for_running_turns_and_hold_off_new_ones(self):
        with open(os.path.join(SOURCE, "tests", "customer_turn", "fixtures", "customer-intake-owner.json"),
                  encoding="utf-8") as f:
            fixture = json.load(f)
        turns = []
        for _ in range(3):
            turn = dict(fixture)
            turn["execution_session_id"] = str(uuid.uuid4())
            turns.append(turn)
        self.provider.script([{"hold": "turns"}, {"hold": "turns"}])
        held = [self.tool.send("invoke_customer_turn", {"kind": "openai_api", "turn": t}) for t in turns[:2]]
        deadline = time.time() + 30
        while len(self.provider.requests()) < 2 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.provider.requests()), 2)

        waiting = [self.tool.send("connector_preflight", {"kind": "openai_api", "requestedModelIdentifier": MODEL}),
                   self.tool.send("invoke_connector", {"kind": "openai_api", "invocation": invocation()}),
                   self.tool.send("connector_capability_check", {"kind": "fake_local",
                                                                 "requestedModelIdentifier": MODEL,
                                                                 "modelAssurance": "reference"})]
        time.sleep(0.5)
        with self.tool.cond:
            self.assertFalse(any(call in self.tool.answers for call in waiting), "they wait for the turns")
        # While they wait, a new turn operation is refused at once.
        self.assertEqual(self.tool.call("prepare_customer_turn", {"kind": "openai_api", "turn": turns[2]}),
                         ("error", "connector_runtime_busy"))
        self.provider.release("turns")
        for call in held:
            self.assertTrue(self.tool.wait(call)["ok"])
        self.assertIsNone(self.tool.wait(waiting[0])["value"])
        self.assertEqual(list(self.tool.wait(waiting[1])["value"]), REPLY_MEMBERS)
        self.assertEqual(self.tool.wait(waiting[2])["error"], "connector_kind_forbidden")
        self.assertIsNone(self.tool.call("prepare_customer_turn", {"kind": "openai_api", "turn": turns[2]}))

    # ------------------------------------------------------------ capability

    def capability(self, kind="openai_api", model=MODEL, assurance="reference"):
        return self.tool.call("connector_capability_check",
                              {"kind": kind, "requestedModelIdentifier": model, "modelAssurance": assurance})

    def test_capability_check_stores_the_receipt_it_returns(self):
        receipt = self.capability()
        self.assertIsInstance(receipt, dict, receipt)
        seen = self.provider.requests()
        self.assertEqual(len(seen), 1)
        self.assertEqual((seen[0]["method"], seen[0]["path"]), ("GET", "/v1/models/" + MODEL))
        headers = {k.lower(): v for k, v in seen[0]["headers"]}
        self.assertEqual(headers["authorization"].encode("latin-1").decode("utf-8"), "Bearer " + KEY)
        self.assertNotIn("idempotency-key", headers)
        self.assertEqual(seen[0]["body_b64"], "")

        path = os.path.join(RECEIPTS, receipt["receipt_id"] + ".json")
        with open(path, "rb") as f:
            data = f.read()
        stored = json.loads(data)
        self.assertEqual(stored, receipt)
        self.assertEqual(data.decode(), json.dumps(stored, indent=2, sort_keys=True, ensure_ascii=False))
        self.assertEqual(verify_receipt(data, "openai_api", MODEL), stored)
        self.assertEqual(stored["request_contract_sha256"],
                         hashlib.sha256(("GET /v1/models/" + MODEL).encode()).hexdigest())
        self.assertEqual({k: stored[k] for k in ("schema_version", "connector_kind", "requested_model_identifier",
                                                 "provider_reported_model_identifier", "model_assurance",
                                                 "app_version", "sdk_version", "codex_version", "input_tokens",
                                                 "output_tokens", "tool_action_count", "outcome")},
                         {"schema_version": "velmo-capability-receipt-v1", "connector_kind": "openai_api",
                          "requested_model_identifier": MODEL, "provider_reported_model_identifier": MODEL,
                          "model_assurance": "reference", "app_version": "0.1.43", "sdk_version": None,
                          "codex_version": None, "input_tokens": None, "output_tokens": None,
                          "tool_action_count": 0, "outcome": "passed"})
        self.assertEqual(len(stored), 17)
        started = int(stored["started_at"].removeprefix("unix-ms:"))
        completed = int(stored["completed_at"].removeprefix("unix-ms:"))
        self.assertLessEqual(started, completed)

        # The id's time is the write time, after the check's completion.
        self.assertLessEqual(completed, int(stored["receipt_id"].split("-")[0]))

        # A check of another model writes a receipt of its own beside the
        # first, which stays as it was: its checksum and id bind the model and
        # the assurance.
        other = self.capability(model=EXPERIMENTAL, assurance="experimental")
        self.assertIsInstance(other, dict, other)
        other_path = os.path.join(RECEIPTS, other["receipt_id"] + ".json")
        self.assertNotEqual(other_path, path)
        with open(other_path, "rb") as f:
            self.assertEqual(verify_receipt(f.read(), "openai_api", EXPERIMENTAL), other)
        self.assertEqual((other["requested_model_identifier"], other["model_assurance"]), (EXPERIMENTAL, "experimental"))
        self.assertNotEqual(other["receipt_payload_sha256"], stored["receipt_payload_sha256"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_capability_receipts_are_not_written_through_a_link(self):
        elsewhere = os.path.join(DATA, "elsewhere")
        os.makedirs(elsewhere, exist_ok=True)
        shutil.rmtree(RECEIPTS, ignore_errors=True)
        os.makedirs(os.path.dirname(RECEIPTS), exist_ok=True)
        os.symlink(elsewhere, RECEIPTS)
        try:
            self.assertEqual(self.capability(), ("error", "capability_receipt_write_failed"))
            self.assertEqual(os.listdir(elsewhere), [])
        finally:
            os.remove(RECEIPTS)

    def test_capability_table(self):
        cases = [
            ("dated id", {"status": 200, "body_json": {"id": MODEL + "-2025-03-01"}}, {}, None),
            ("no such date", {"status": 200, "body_json": {"id": MODEL + "-2025-02-30"}}, {},
             "connector_wrong_model_revision"),
            ("other model", {"status": 200, "body_json": {"id": "gpt-6-astra"}}, {}, "connector_wrong_model_revision"),
            ("no id", {"status": 200, "body_json": {"object": "model"}}, {}, "connector_provider_response_invalid"),
            ("id not text", {"status": 200, "body_json": {"id": 7}}, {}, "connector_provider_response_invalid"),
            ("array", {"status": 200, "body_json": [{"id": MODEL}]}, {}, "connector_provider_response_invalid"),
            ("not JSON", {"status": 200, "body": "ok"}, {}, "connector_provider_response_invalid"),
            ("301", {"status": 301, "headers": [["Location", "/v1/models/other"]], "body": ""}, {},
             "connector_redirect_refused"),
            ("404", {"status": 404, "body": "{}"}, {}, "connector_provider_http_404"),
            ("429", {"status": 429, "body": "{}"}, {}, "connector_provider_http_429"),
            ("too large", {"status": 200, "content_length": 2_097_153, "body": ""}, {},
             "connector_response_too_large"),
            ("experimental", None, {"model": EXPERIMENTAL, "assurance": "experimental"}, None),
        ]
        for name, plan, args, code in cases:
            with self.subTest(name):
                self.provider.reset()
                if plan is not None:
                    self.provider.script([plan])
                answer = self.capability(**args)
                if code is None:
                    self.assertIsInstance(answer, dict, answer)
                    self.assertEqual(answer["model_assurance"], args.get("assurance", "reference"))
                    self.assertTrue(os.path.exists(os.path.join(RECEIPTS, answer["receipt_id"] + ".json")))
                else:
                    self.assertEqual(answer, ("error", code))
                self.assertEqual(len(self.provider.requests()), 1)

    def test_capability_refusals_before_any_request(self):
        before = sorted(os.listdir(RECEIPTS)) if os.path.isdir(RECEIPTS) else []
        cases = [
            ({"assurance": "experimental"}, KEY, "connector_model_assurance_invalid"),
            ({"model": EXPERIMENTAL, "assurance": "reference"}, KEY, "connector_model_assurance_invalid"),
            ({"model": "no-such-model"}, KEY, "connector_model_assurance_invalid"),
            ({"kind": "fake_local"}, KEY, "connector_kind_forbidden"),
            ({}, None, "connector_credential_missing"),
            ({}, "  ", "connector_credential_missing"),
            ({}, "sk-line\nfeed", "connector_credential_invalid"),
        ]
        for args, key, code in cases:
            with self.subTest(args=args, key=key):
                self.set_key(key)
                self.assertEqual(self.capability(**args), ("error", code))
        self.assertEqual(self.provider.requests(), [])
        after = sorted(os.listdir(RECEIPTS)) if os.path.isdir(RECEIPTS) else []
        self.assertEqual(after, before, "a failed check writes no receipt")


def verify_receipt(data, kind, model):
    """The receipt in a capability-receipt file when it is whole and
    unchanged and of the given kind and model; None otherwise. Written from
    the file format alone, with Python's own JSON and SHA-256."""
    try:
        receipt = json.loads(data)
    except ValueError:
        return None
    if not isinstance(receipt, dict):
        return None
    payload = {k: v for k, v in receipt.items() if k not in ("receipt_id", "receipt_payload_sha256")}
    digest = hashlib.sha256(compact(payload).encode()).hexdigest()
    if receipt.get("receipt_payload_sha256") != digest:
        return None
    match = re.fullmatch(r"(\d+)-(openai_api|codex_subscription)-([0-9a-f]{16})", str(receipt.get("receipt_id")))
    if not match or match.group(3) != digest[:16] or match.group(2) != kind:
        return None
    if receipt.get("connector_kind") != kind or receipt.get("requested_model_identifier") != model:
        return None
    return receipt


if __name__ == "__main__":
    unittest.main(verbosity=2)
