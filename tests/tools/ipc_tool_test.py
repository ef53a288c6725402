#!/usr/bin/env python3
"""Drives velmo-ipc as a separate process: the same dispatcher and command
bodies as the window, one call per line in, one answer per line out."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from journey_pack import receipt_file_bytes, valid_receipt  # noqa: E402

TOOL = sys.argv.pop(1)


def run_tool(lines, *arguments, env=None):
    done = subprocess.run([TOOL, *arguments], input="".join(l + "\n" for l in lines).encode(),
                          capture_output=True, timeout=60, env=env)
    assert done.returncode == 0, done
    answers = [json.loads(line) for line in done.stdout.decode().splitlines()]
    return answers, done.stderr


def by_id(answers):
    return {a["id"]: a for a in answers if "id" in a}


class CommandToolTest(unittest.TestCase):
    def test_journey_mode_follows_the_tools_own_command_line(self):
        cases = [
            ((), {"ok": True, "value": False}),
            (("--journey", "pack.json"), {"ok": True, "value": True}),
            (("--journey", "-"), {"ok": True, "value": True}),
            (("--journey",), {"ok": False, "error": "journey_argument_invalid"}),
            (("--journey", "a", "--journey", "b"), {"ok": False, "error": "journey_argument_invalid"}),
            (("--journey=a",), {"ok": True, "value": False}),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                answers, _ = run_tool(["journey_mode_requested {}"], *arguments)
                self.assertEqual(answers, [dict(id=1, **expected)])

    def test_deployment_config_answers_with_the_three_members_in_order(self):
        done = subprocess.run([TOOL], input=b"deployment_config\n", capture_output=True, timeout=60)
        line = done.stdout.decode().splitlines()[0]
        answer = json.loads(line)
        self.assertEqual(answer["id"], 1)
        self.assertTrue(answer["ok"], answer)
        value_text = line[line.index('"value":') + len('"value":'):-1]
        self.assertTrue(value_text.startswith('{"serviceOrigin":"https://'), value_text)
        self.assertEqual(list(answer["value"]), ["serviceOrigin", "supabaseUrl", "supabaseAnonKey"])
        self.assertNotIn(" ", value_text)
        self.assertTrue(answer["value"]["supabaseUrl"].startswith("https://"))
        self.assertTrue(answer["value"]["supabaseAnonKey"].startswith("sb_publishable_"))

    def test_every_call_is_answered_once_async_included(self):
        lines = [
            "codex_auth_status",
            "journey_mode_requested",
            "prepare_customer_turn {\"kind\":\"openai_api\"}",
            "Credential_get {\"name\":\"x\"}",
            "codex_login {\"onProgress\":{\"channel\":4}}",
            "export_professional_memo {\"caseId\":\"c\",\"revision\":1.0,\"format\":\"json\",\"content\":\"x\"}",
            "",
            "journey_mode_requested {not json",
        ]
        answers, stderr = run_tool(lines)
        ids = by_id(answers)
        self.assertEqual(sorted(ids), [1, 2, 3, 4, 5, 6, 7])
        self.assertEqual(len([a for a in answers if "id" in a]), 7)
        # A body failure is the bare code string.
        self.assertFalse(ids[1]["ok"])
        self.assertRegex(ids[1]["error"], r"^[a-z0-9_]+$")
        self.assertEqual(ids[2], {"id": 2, "ok": True, "value": False})
        # The task of an asynchronous command reads its own arguments.
        self.assertIn("`turn`", ids[3]["error"])
        self.assertIn("`prepare_customer_turn`", ids[3]["error"])
        self.assertEqual(ids[4], {"id": 4, "ok": False, "error": "command Credential_get not found"})
        self.assertIn("`revision`", ids[6]["error"])
        self.assertIn("tool_error", ids[7])
        self.assertEqual(stderr, b"")

    def test_deeply_nested_arguments_are_refused_not_a_crash(self):
        depth = 300000
        deep = "[" * depth + "]" * depth
        answers, _ = run_tool(['seal_customer_delivery {"identity":%s,"value":1}' % deep, "journey_mode_requested"])
        ids = by_id(answers)
        self.assertFalse(ids[1]["ok"])
        self.assertIn("`identity`", ids[1]["error"])
        self.assertEqual(ids[2]["value"], False)

    def test_arguments_are_read_strictly_like_the_pages(self):
        answers, _ = run_tool([
            'credential_get {"name":"supabase-auth:x"}\0junk',  # text behind a NUL byte
            'credential_get {"name":"\\udc00"}',  # an unpaired surrogate
            'credential_get {"name":"supabase-auth:x","name":7}',  # the last repeated member counts
            'export_professional_memo {"caseId":"c","revision":-0,"format":"json","content":"x"}',
            'export_professional_memo {"caseId":"c","revision":-0.0,"format":"json","content":"x"}',
        ])
        ids = by_id(answers)
        self.assertIn("tool_error", ids[1])
        self.assertIn("tool_error", ids[2])
        self.assertIn("`name`", ids[3]["error"])
        # "-0" is the integer zero for an unsigned argument; "-0.0" is not one.
        self.assertNotIn("`revision`", json.dumps(ids[4]))
        self.assertIn("`revision`", ids[5]["error"])

    def test_records_refuse_a_repeated_member_while_values_inside_keep_the_last(self):
        task = {"system_contract": "c", "payload": {"q": "PAYLOAD"}, "response_schema_name": "n",
                "response_schema": {}, "max_output_tokens": 5, "timeout_seconds": 2.0,
                "decoding_parameters": {"tools": "disabled"}, "repair_feedback": None, "idempotency_key": "task-key-1"}
        invocation = json.dumps({"task": task, "requiredModelRevision": "gpt-6.1-sol", "providerIdempotencyKey": None,
                                 "timeoutSeconds": 2.0, "maxOutputTokens": 5, "protocolVersion": "v2",
                                 "safetyIdentifier": "b" * 64})
        cases = [
            ("the invocation's own member", invocation.replace('"protocolVersion"', '"protocolVersion":"v3","protocolVersion"'),
             "duplicate field `protocolVersion`"),
            ("a member of its task", invocation.replace('"system_contract"', '"system_contract":"c","system_contract"'),
             "duplicate field `system_contract`"),
            # Inside a JSON value of the record the last occurrence counts, as
            # in every JSON value argument; the call reaches the body.
            ("a member inside the payload", invocation.replace('"PAYLOAD"', '"x","q":"y"'), None),
        ]
        answers, _ = run_tool(['invoke_connector {"kind":"fake_local","invocation":%s}' % text for _, text, _ in cases])
        ids = by_id(answers)
        for number, (name, _, reason) in enumerate(cases, 1):
            with self.subTest(name):
                if reason is None:
                    self.assertEqual(ids[number]["error"], "connector_kind_forbidden")
                else:
                    self.assertIn("`invocation`", ids[number]["error"])
                    self.assertIn(reason, ids[number]["error"])

    def scratch_env(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch.name,
               "XDG_DATA_HOME": os.path.join(scratch.name, "data"),
               "XDG_CONFIG_HOME": os.path.join(scratch.name, "config")}
        return scratch.name, env

    def test_a_failed_folder_flush_after_the_rename_does_not_fail_a_published_file(self):
        home, env = self.scratch_env()
        os.mkdir(os.path.join(home, "Documents"))
        answers, _ = run_tool([
            "record_journey_receipt " + json.dumps({"receipt": valid_receipt()}),
            'export_memorandum {"caseId":"req-7","content":"{\\"a\\":1}"}',
            'close_recorded_journey {"successful":true}',
        ], "--fail-file-step=flush_folder", "--journey", "pack.json", env=env)
        ids = by_id(answers)
        receipt = os.path.join(home, "data", "VELMO", "journey-receipt.json")
        self.assertEqual(ids[1], {"id": 1, "ok": True, "value": receipt})
        with open(receipt, "rb") as f:
            self.assertEqual(f.read(), receipt_file_bytes(valid_receipt()))
        self.assertTrue(ids[2]["ok"], ids[2])
        with open(ids[2]["value"], "rb") as f:
            self.assertEqual(f.read(), b'{"a":1}')
        # The receipt counts as recorded: the successful close ends with 0.
        self.assertEqual(ids[3], {"id": 3, "ok": True, "value": None})
        self.assertIn({"exit_requested": 0}, answers)

    def test_a_named_pipe_at_a_temporary_name_is_refused_at_once(self):
        home, env = self.scratch_env()
        velmo = os.path.join(home, "data", "VELMO")
        os.makedirs(velmo)
        for name in ("journey-receipt.json.tmp", "journey-failure.json.tmp"):
            os.mkfifo(os.path.join(velmo, name))
        # One pipe also has a reader: opening it for writing would not block,
        # writing into it would.
        reader = os.open(os.path.join(velmo, "journey-failure.json.tmp"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        started = time.monotonic()
        answers, _ = run_tool([
            "record_journey_receipt " + json.dumps({"receipt": valid_receipt()}),
            'record_journey_failure {"stage":"startup","errorCode":"x"}',
            "journey_mode_requested",
        ], "--journey", "pack.json", env=env)
        self.assertLess(time.monotonic() - started, 20)
        ids = by_id(answers)
        self.assertEqual(ids[1]["error"], "journey_receipt_write_failed")
        self.assertEqual(ids[2]["error"], "journey_receipt_write_failed")
        self.assertEqual(ids[3]["value"], True)
        self.assertEqual(sorted(os.listdir(velmo)), ["journey-failure.json.tmp", "journey-receipt.json.tmp"])

    def test_help_describes_the_line_format(self):
        done = subprocess.run([TOOL, "--help"], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0)
        self.assertIn(b'{"id":<n>,"ok":true,"value":', done.stdout)


if __name__ == "__main__":
    unittest.main()
