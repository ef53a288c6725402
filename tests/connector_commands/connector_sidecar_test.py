#!/usr/bin/env python3
"""The connector commands with kind "codex_subscription" through the
dispatcher (velmo-ipc), with the sidecar double placed beside the command
tool: invoke_connector's "run", connector_preflight's status run and
connector_capability_check's "capability" run.

  connector_sidecar_test.py <velmo-ipc> <sidecar double>
"""
import glob
import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

IPC, DOUBLE = sys.argv.pop(1), sys.argv.pop(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from ipc_e2e import Tool  # noqa: E402
from sidecar_double import SidecarFolder  # noqa: E402

MODEL = "gpt-6.1-sol"
KIND = "codex_subscription"
REPLY_MEMBERS = ["content", "input_tokens", "output_tokens", "served_provider_model_revision",
                 "provider_reported_model_identifier", "cost_known", "estimated_customer_cost", "currency"]


def invocation(protocol="v3", payload=None, timeout=30.0):
    task = {
        "system_contract": "Answer the VAT question as the schema says.",
        "payload": payload if payload is not None else {"question": "Is a sale of \u00e9clairs zero-rated?"},
        "response_schema_name": "vat_answer",
        "response_schema": {"type": "object"},
        "max_output_tokens": 2000,
        "timeout_seconds": timeout,
        "decoding_parameters": {"tools": "disabled", "reasoning_effort": "low", "prompt_cache_mode": "disabled"},
        "repair_feedback": None,
        "idempotency_key": "sidecar-task-0001",
    }
    return {"task": task, "requiredModelRevision": MODEL, "providerIdempotencyKey": None,
            "timeoutSeconds": timeout, "maxOutputTokens": 2000, "protocolVersion": protocol,
            "safetyIdentifier": "fedcba9876543210" * 4}


def reply(**changes):
    value = {"content": {"answer": "zero-rated"}, "input_tokens": 1_000_000, "output_tokens": 100_000,
             "served_provider_model_revision": None, "provider_reported_model_identifier": None,
             "cost_known": False, "estimated_customer_cost": None, "currency": None}
    value.update(changes)
    return json.dumps(value)


def failure(code, **more):
    return json.dumps(dict(error_code=code, **more))


def capability_receipt(**changes):
    value = {"schema_version": "velmo-codex-capability-receipt-v2", "runtime_transport": "customer_app_server",
             "requested_model_identifier": MODEL, "provider_reported_model_identifier": None,
             "tool_action_count": 0, "input_tokens": 40, "output_tokens": 3, "outcome": "passed",
             "sdk_version": "0.42.1", "codex_version": "codex-cli 0.42.1",
             "started_at": "2026-12-14T10:00:00Z", "completed_at": "2026-12-14T10:00:02Z",
             "request_contract_sha256": "A" * 64, "sidecar_only": "dropped"}
    value.update(changes)
    return json.dumps(value)


class SidecarConnector(unittest.TestCase):
    def setUp(self):
        self.folder = SidecarFolder(DOUBLE, IPC)
        self.home = tempfile.mkdtemp(prefix="velmo-connector-home-")
        env = {"HOME": self.home, "XDG_DATA_HOME": os.path.join(self.home, "data"),
               "XDG_CONFIG_HOME": os.path.join(self.home, "config")}
        self.data, self.config = env["XDG_DATA_HOME"], env["XDG_CONFIG_HOME"]
        self.tool = Tool(self.folder.program, env)

    def tearDown(self):
        self.tool.close()
        self.folder.assert_nothing_left()
        self.folder.__exit__(None, None, None)
        shutil.rmtree(self.home, ignore_errors=True)

    def alarms(self):
        return sorted(glob.glob(os.path.join(self.data, "VELMO", "security-alarms", "*.json")))

    def invoke(self, inv, timeout=60):
        return self.tool.call("invoke_connector", {"kind": KIND, "invocation": inv}, timeout)

    def test_run_reads_the_invocation_and_answers_with_the_reply(self):
        self.folder.scenario({"run": {"stdout": reply(), "exit_code": 0}})
        inv = invocation()
        answer = self.invoke(inv)
        self.assertEqual(list(answer), REPLY_MEMBERS)
        self.assertEqual(answer, json.loads(reply()))
        start = self.folder.records("start")
        self.assertEqual(len(start), 1)
        self.assertEqual(start[0]["argv"], [self.folder.sidecar, "run"])
        sent = bytes.fromhex(self.folder.records("stdin")[0]["hex"]).decode("utf-8")
        # The compact invocation in declaration order, floats with ".0", the
        # objects inside its JSON values sorted.
        for member in ("payload", "response_schema", "decoding_parameters"):
            inv["task"][member] = json.loads(json.dumps(inv["task"][member], sort_keys=True))
        self.assertEqual(sent, json.dumps(inv, separators=(",", ":"), ensure_ascii=False))

    def test_run_outcomes(self):
        cases = [
            ("array form", {"stdout": json.dumps(list(json.loads(reply()).values()))}, "reply"),
            ("cost known", {"stdout": reply(cost_known=True)}, "connector_sidecar_response_invalid"),
            ("currency", {"stdout": reply(currency="EUR")}, "connector_sidecar_response_invalid"),
            ("model named", {"stdout": reply(provider_reported_model_identifier=MODEL)},
             "connector_sidecar_response_invalid"),
            ("input over", {"stdout": reply(input_tokens=1_000_001)}, "connector_sidecar_response_invalid"),
            ("content array", {"stdout": reply(content=[])}, "connector_sidecar_response_invalid"),
            ("failure on success", {"stdout": failure("connector_codex_not_authenticated")},
             "connector_sidecar_response_invalid"),
            ("nothing on success", {"stdout": ""}, "connector_sidecar_response_invalid"),
            ("own code", {"stdout": failure("connector_codex_not_authenticated"), "exit_code": 1},
             "connector_codex_not_authenticated"),
            ("array report", {"stdout": json.dumps(["connector_codex_not_authenticated", None, None, None]),
                              "exit_code": 3}, "connector_codex_not_authenticated"),
            ("capital code", {"stdout": failure("Connector_codex_not_authenticated"), "exit_code": 1},
             "connector_sidecar_failed"),
            ("no report", {"exit_code": 1}, "connector_sidecar_failed"),
            ("killed", {"signal": 9}, "connector_sidecar_failed"),
            ("too much output", {"stdout_fill": 2_097_153}, "connector_response_too_large"),
            # Exactly the cap: the reply followed by white space.
            ("output at the cap", {"stdout": reply() + " " * (2_097_152 - len(reply()))}, "reply"),
        ]
        for name, behaviour, expected in cases:
            with self.subTest(name):
                self.folder.scenario({"run": behaviour})
                answer = self.invoke(invocation())
                if expected == "reply":
                    self.assertEqual(answer, json.loads(reply()))
                else:
                    self.assertEqual(answer, ("error", expected))
        self.assertEqual(self.alarms(), [])

    def test_a_rejected_tool_action_leaves_one_alarm(self):
        cases = [
            ({"event_type": "codex.exec:shell-1", "tool_action_count": 1, "filesystem_cleanup_failed": True},
             "codex.exec:shell-1", True),
            ({"event_type": "has space", "tool_action_count": 1}, "unknown_action_event", False),
            ({"event_type": "e" * 121, "tool_action_count": 1, "filesystem_cleanup_failed": False},
             "unknown_action_event", False),
            ({"tool_action_count": 1, "filesystem_cleanup_failed": None}, "unknown_action_event", False),
            ({"event_type": "codex.exec", "tool_action_count": 2}, None, None),
            ({"event_type": "codex.exec", "tool_action_count": 0}, None, None),
            ({"event_type": "codex.exec"}, None, None),
        ]
        for protocol in ("v2", "v3"):
            for report, event, cleanup in cases:
                with self.subTest(protocol=protocol, report=report):
                    before = set(self.alarms())
                    self.folder.scenario({"run": {"stdout": failure("connector_tool_action_rejected", **report),
                                                  "exit_code": 1}})
                    self.assertEqual(self.invoke(invocation(protocol)), ("error", "connector_tool_action_rejected"))
                    added = sorted(set(self.alarms()) - before)
                    if event is None:
                        self.assertEqual(added, [])
                        continue
                    self.assertEqual(len(added), 1)
                    with open(added[0], "rb") as f:
                        data = f.read()
                    record = json.loads(data)
                    self.assertEqual(record, {
                        "event_type": event, "filesystem_cleanup_failed": cleanup,
                        "outcome": "turn_aborted_no_partial_result_accepted", "protocol_version": protocol,
                        "recorded_at": record["recorded_at"], "requested_model_identifier": MODEL,
                        "schema_version": "velmo-tool-action-alarm-v1", "tool_action_count": 1})
                    millis, digest = re.fullmatch(r"(\d+)-([0-9a-f]{16})\.json", os.path.basename(added[0])).groups()
                    self.assertEqual(record["recorded_at"], "unix-ms:" + millis)
                    self.assertEqual(digest, hashlib.sha256(data).hexdigest()[:16])
                    self.assertNotIn(b"sidecar-task-0001", data)

    def test_a_sidecar_that_never_reads_or_answers_is_ended_at_the_limit(self):
        # The input is larger than a pipe holds, and the double never reads:
        # the write and the wait share the run's one deadline.
        self.folder.scenario({"run": {"read_stdin": False, "sleep_ms": 60_000}})
        inv = invocation(payload={"pad": "p" * 1_000_000}, timeout=0.5)
        started = time.monotonic()
        self.assertEqual(self.invoke(inv, timeout=30), ("error", "connector_sidecar_timeout"))
        self.assertLess(time.monotonic() - started, 15)
        # The permits came back: the next command runs.
        self.folder.scenario({"run": {"stdout": reply()}})
        self.assertEqual(self.invoke(invocation()), json.loads(reply()))

    def test_checks_and_lookup_come_in_their_order(self):
        bad = invocation()
        bad["safetyIdentifier"] = "X"
        self.folder.scenario({"run": {"stdout": reply()}})
        self.assertEqual(self.invoke(bad), ("error", "connector_task_contract_invalid"))
        self.assertEqual(self.folder.records("start"), [], "an invalid invocation starts no sidecar")
        os.remove(self.folder.sidecar)
        # Without a sidecar, the lookup is reported before the invocation is judged.
        self.assertEqual(self.invoke(bad), ("error", "connector_official_runtime_unavailable"))
        self.assertEqual(self.invoke(invocation()), ("error", "connector_official_runtime_unavailable"))

    def test_preflight_runs_the_status_check(self):
        cases = [({"exit_code": 0}, MODEL, None, 1),
                 ({"exit_code": 1}, MODEL, "connector_codex_not_authenticated", 1),
                 ({"exit_code": 0}, "not-a-model", "connector_model_not_reviewed", 0)]
        for behaviour, model, code, starts in cases:
            with self.subTest(behaviour=behaviour, model=model):
                before = len(self.folder.records("start"))
                self.folder.scenario({"status": behaviour})
                answer = self.tool.call("connector_preflight", {"kind": KIND, "requestedModelIdentifier": model})
                self.assertEqual(answer, None if code is None else ("error", code))
                new = self.folder.records("start")[before:]
                self.assertEqual(len(new), starts)
                if starts:
                    self.assertEqual(new[0]["argv"], [self.folder.sidecar, "status"])
        os.remove(self.folder.sidecar)
        self.assertEqual(self.tool.call("connector_preflight", {"kind": KIND, "requestedModelIdentifier": MODEL}),
                         ("error", "connector_official_runtime_unavailable"))

    def diagnostics(self):
        files = sorted(glob.glob(os.path.join(self.config, "VELMO", "codex-diagnostics-v1", "native-*.json")))
        with open(files[-1]) as f:
            return len(files), json.load(f)

    def capability(self, model=MODEL, assurance="reference"):
        return self.tool.call("connector_capability_check",
                              {"kind": KIND, "requestedModelIdentifier": model, "modelAssurance": assurance}, 60)

    def test_capability_run_becomes_a_stored_receipt(self):
        self.folder.scenario({"status": {"exit_code": 0},
                              "capability": {"stdout": capability_receipt(tool_action_count=3)}})
        receipt = self.capability()
        self.assertIsInstance(receipt, dict, receipt)
        starts = self.folder.records("start")
        self.assertEqual([s["argv"][1:] for s in starts], [["status"], ["capability", MODEL]])
        self.assertEqual(receipt["tool_action_count"], 3)
        self.assertEqual(receipt["connector_kind"], KIND)
        self.assertEqual(receipt["runtime_transport"], "customer_app_server")
        self.assertEqual(receipt["request_contract_sha256"], "A" * 64)
        self.assertIsNone(receipt["provider_reported_model_identifier"])
        self.assertNotIn("sidecar_only", receipt)
        self.assertEqual(len(receipt), 18)
        path = os.path.join(self.data, "VELMO", "capability-receipts", receipt["receipt_id"] + ".json")
        with open(path, "rb") as f:
            stored = json.loads(f.read())
        self.assertEqual(stored, receipt)
        payload = {k: v for k, v in stored.items() if k not in ("receipt_id", "receipt_payload_sha256")}
        digest = hashlib.sha256(json.dumps(payload, sort_keys=True, separators=(",", ":"),
                                           ensure_ascii=False).encode()).hexdigest()
        self.assertEqual(stored["receipt_payload_sha256"], digest)
        self.assertRegex(stored["receipt_id"], r"^\d+-codex_subscription-" + digest[:16] + "$")

        _, document = self.diagnostics()
        self.assertEqual([e["event"] for e in document["events"]],
                         ["native_start", "capability_start", "sidecar_started", "sidecar_closed", "capability_end"])
        self.assertEqual(document["binding"], {"purpose": "connector_capability", "requested_model_identifier": MODEL})
        events = {e["event"]: e["fields"] for e in document["events"]}
        self.assertEqual(events["sidecar_started"]["pid"], starts[1]["pid"])
        self.assertEqual(events["sidecar_closed"], {"sidecar_exit_code": 0})
        self.assertEqual(events["capability_end"], {"success": True})
        self.assertIsNone(document["first_failure"])

    def test_a_receipt_published_before_a_failed_folder_flush_is_returned(self):
        self.folder.scenario({"status": {"exit_code": 0}, "capability": {"stdout": capability_receipt()}})
        env = {"HOME": self.home, "XDG_DATA_HOME": self.data, "XDG_CONFIG_HOME": self.config}
        tool = Tool(self.folder.program, env, ["--fail-file-step=flush_folder"])
        try:
            receipt = tool.call("connector_capability_check",
                                {"kind": KIND, "requestedModelIdentifier": MODEL, "modelAssurance": "reference"}, 60)
        finally:
            tool.close()
        self.assertIsInstance(receipt, dict, receipt)
        path = os.path.join(self.data, "VELMO", "capability-receipts", receipt["receipt_id"] + ".json")
        with open(path, "rb") as f:
            self.assertEqual(json.loads(f.read()), receipt)

    def test_capability_failures_are_recorded(self):
        cases = [
            ("array", {"stdout": "[]"}, "connector_sidecar_response_invalid", True),
            ("not JSON", {"stdout": "passed"}, "connector_sidecar_response_invalid", True),
            ("empty object", {"stdout": "{}"}, "connector_capability_post_validation_failed", True),
            ("sdk unavailable", {"stdout": capability_receipt(sdk_version="unavailable")},
             "connector_capability_post_validation_failed", True),
            ("other model", {"stdout": capability_receipt(requested_model_identifier="gpt-6-astra")},
             "connector_capability_post_validation_failed", True),
            ("own code", {"stdout": failure("connector_codex_not_authenticated"), "exit_code": 2},
             "connector_codex_not_authenticated", True),
            ("too much", {"stdout_fill": 65_537}, "connector_response_too_large", False),
        ]
        receipts = os.path.join(self.data, "VELMO", "capability-receipts")
        for name, behaviour, code, closed in cases:
            with self.subTest(name):
                self.folder.scenario({"status": {"exit_code": 0}, "capability": behaviour})
                self.assertEqual(self.capability(), ("error", code))
                _, document = self.diagnostics()
                names = [e["event"] for e in document["events"]]
                self.assertEqual(names, ["native_start", "capability_start", "sidecar_started"] +
                                 (["sidecar_closed"] if closed else []) + ["capability_end"])
                self.assertEqual(document["events"][-1]["fields"], {"success": False})
                self.assertEqual(document["first_failure"]["code"], code)
        self.assertFalse(os.path.exists(receipts) and os.listdir(receipts), "no receipt for a failed check")

    def test_receipt_counts_are_digits_only(self):
        # Each count as the sidecar wrote it; only plain digits pass.
        forms = [("-0", "connector_capability_post_validation_failed"),
                 ("+0", "connector_sidecar_response_invalid"),  # not JSON
                 ("0.0", "connector_capability_post_validation_failed"),
                 ("1e0", "connector_capability_post_validation_failed"),
                 (str(2 ** 64), "connector_capability_post_validation_failed"),
                 ("0", None)]
        for member in ("tool_action_count", "input_tokens", "output_tokens"):
            for text, code in forms:
                with self.subTest(member=member, written=text):
                    stdout = capability_receipt(**{member: "COUNT"}).replace('"COUNT"', text)
                    self.folder.scenario({"status": {"exit_code": 0}, "capability": {"stdout": stdout}})
                    answer = self.capability()
                    if code is None:
                        self.assertIsInstance(answer, dict, answer)
                        self.assertEqual(json.dumps(answer[member]), "0")
                    else:
                        self.assertEqual(answer, ("error", code))

    def test_capability_refusals_before_the_run(self):
        self.folder.scenario({"status": {"exit_code": 1}, "capability": {"stdout": capability_receipt()}})
        self.assertEqual(self.capability(assurance="experimental"), ("error", "connector_model_assurance_invalid"))
        self.assertEqual(self.capability(), ("error", "connector_codex_not_authenticated"))
        self.assertEqual([s["argv"][1:] for s in self.folder.records("start")], [["status"]])
        self.assertFalse(os.path.exists(os.path.join(self.config, "VELMO", "codex-diagnostics-v1")),
                         "a refused check opens no diagnostics session")


if __name__ == "__main__":
    unittest.main(verbosity=2)
