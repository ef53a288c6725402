#!/usr/bin/env python3
"""Recorded journeys as processes: the entry double runs the program's
start-up sequence and run-event hook over the in-memory host and serves page
calls from standard input. How a journey ends decides the exit code and the
files under <local data>/VELMO/."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from journey_pack import failure_file_pattern, receipt_file_bytes, valid_receipt, write_pack  # noqa: E402

DOUBLE = sys.argv.pop(1)


class Instance:
    def __init__(self, env, *arguments):
        self.process = subprocess.Popen([DOUBLE, *arguments], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.exit_requests = []

    def send(self, command, arguments=None):
        line = command if arguments is None else command + " " + json.dumps(arguments)
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def call(self, command, arguments=None, text=None):
        if text is None:
            self.send(command, arguments)
        else:
            self.process.stdin.write((command + " " + text + "\n").encode())
            self.process.stdin.flush()
        while True:
            answer = json.loads(self.process.stdout.readline())
            if "exit_requested" not in answer:
                return answer
            self.exit_requests.append(answer["exit_requested"])

    def end(self, close_input=True):
        if close_input:
            self.process.stdin.close()
        code = self.process.wait(timeout=30)
        self.late_answers = []
        for line in self.process.stdout.read().splitlines():
            answer = json.loads(line)
            if "exit_requested" in answer:
                self.exit_requests.append(answer["exit_requested"])
            else:
                self.late_answers.append(answer)
        self.process.stdout.close()
        self.process.stderr.close()
        if not close_input:
            self.process.stdin.close()
        return code, self.exit_requests


class JourneyProcessTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.data = os.path.join(self.scratch.name, "data")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.scratch.name,
                    "XDG_DATA_HOME": self.data}
        self.pack = os.path.join(self.scratch.name, "pack.json")
        self.receipt_file = os.path.join(self.data, "VELMO", "journey-receipt.json")
        self.failure_file = os.path.join(self.data, "VELMO", "journey-failure.json")

    def tearDown(self):
        self.scratch.cleanup()

    def start_with_pack(self):
        instance = Instance(self.env, "--journey", self.pack)
        deployment = instance.call("deployment_config")["value"]
        write_pack(self.pack, deployment)  # journey_config reads the file at each call
        answer = instance.call("journey_config")
        self.assertTrue(answer["ok"], answer)
        with open(self.pack) as written:
            self.assertEqual(answer["value"], json.load(written))
        return instance

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_a_receipt_then_a_successful_close_ends_with_code_0(self):
        instance = self.start_with_pack()
        self.assertEqual(instance.call("close_recorded_journey", {"successful": True}),
                         {"id": 3, "ok": False, "error": "journey_receipt_required"})
        answer = instance.call("record_journey_receipt", {"receipt": valid_receipt()})
        self.assertEqual(answer, {"id": 4, "ok": True, "value": self.receipt_file})
        # The close ends the process by itself; its answer may not come back.
        instance.send("close_recorded_journey", {"successful": True})
        code, exits = instance.end(close_input=False)
        self.assertEqual((code, exits), (0, [0]))
        self.assertIn(instance.late_answers, ([], [{"id": 5, "ok": True, "value": None}]))
        self.assertEqual(self.read(self.receipt_file), receipt_file_bytes(valid_receipt()))
        self.assertFalse(os.path.exists(self.failure_file))

    def test_an_exit_without_a_receipt_is_recorded_as_a_failure_with_code_1(self):
        for arguments in (("--journey", "pack.json"), ("--journey",), ("--journey", "a", "--journey", "b")):
            with self.subTest(arguments=arguments):
                if os.path.exists(self.failure_file):
                    os.remove(self.failure_file)
                instance = Instance(self.env, *arguments)
                before = int(time.time() * 1000)
                code, exits = instance.end()  # end of input: the window closes
                after = int(time.time() * 1000)
                self.assertEqual((code, exits), (1, [1]))
                found = failure_file_pattern("startup", "journey_receipt_missing_on_exit").match(
                    self.read(self.failure_file))
                self.assertIsNotNone(found, self.read(self.failure_file))
                self.assertTrue(before <= int(found.group(1)) <= after)

    def test_a_named_pipe_at_the_failure_records_temporary_name_does_not_hold_up_the_exit(self):
        os.makedirs(os.path.dirname(self.failure_file))
        os.mkfifo(self.failure_file + ".tmp")
        instance = Instance(self.env, "--journey", "pack.json")
        started = time.monotonic()
        code, exits = instance.end()  # the window closes: the hook tries to write the record
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual((code, exits), (1, [1]))
        self.assertFalse(os.path.exists(self.failure_file))

    def test_a_failed_journey_closes_with_code_1_and_only_its_own_record(self):
        instance = Instance(self.env, "--journey")
        answer = instance.call("record_journey_failure", {"stage": "startup", "errorCode": "journey_argument_invalid"})
        self.assertEqual(answer, {"id": 1, "ok": True, "value": self.failure_file})
        self.assertEqual(instance.call("record_journey_receipt", {"receipt": valid_receipt()}),
                         {"id": 2, "ok": False, "error": "journey_argument_invalid"})
        self.assertEqual(instance.call("open_external_https", {"url": "https://example.org/"}),
                         {"id": 3, "ok": False, "error": "external_open_forbidden_in_journey"})
        instance.send("close_recorded_journey", {"successful": False})
        code, exits = instance.end(close_input=False)
        self.assertEqual((code, exits), (1, [1]))
        self.assertIn(instance.late_answers, ([], [{"id": 4, "ok": True, "value": None}]))
        self.assertIsNotNone(failure_file_pattern("startup", "journey_argument_invalid").match(
            self.read(self.failure_file)))

    def test_outside_a_journey_nothing_is_recorded_and_the_exit_code_is_0(self):
        instance = Instance(self.env)
        self.assertEqual(instance.call("journey_config"), {"id": 1, "ok": True, "value": None})
        self.assertEqual(instance.call("record_journey_failure", {"stage": "startup", "errorCode": "x"}),
                         {"id": 2, "ok": False, "error": "journey_mode_required"})
        self.assertEqual(instance.call("close_recorded_journey", {"successful": False}),
                         {"id": 3, "ok": False, "error": "journey_mode_required"})
        # (A link that passes would start the desktop's real opener.)
        self.assertEqual(instance.call("open_external_https", {"url": "https://user@example.org/"}),
                         {"id": 4, "ok": False, "error": "external_url_invalid"})
        code, exits = instance.end()
        self.assertEqual((code, exits), (0, []))
        self.assertEqual(os.listdir(os.path.join(self.data, "VELMO")), ["runtime"])

    def test_receipt_arguments_the_reader_refuses_name_receipt_and_the_array_form_is_read(self):
        instance = self.start_with_pack()
        extra = dict(valid_receipt(), note="ninth")
        prefix = "invalid args `receipt` for command `record_journey_receipt`: "
        for arguments, reason in (({"receipt": None}, "null"), ({"receipt": extra}, "struct JourneyReceipt"),
                                  ({"receipt": list(valid_receipt().values()) + [1]},
                                   "struct JourneyReceipt with 8 elements"), ({}, "receipt")):
            with self.subTest(arguments=arguments):
                answer = instance.call("record_journey_receipt", arguments)
                self.assertFalse(answer["ok"])
                self.assertTrue(answer["error"].startswith(prefix), answer["error"])
                self.assertIn(reason, answer["error"][len(prefix):])
        # A member given twice, even with the same valid value.
        text = json.dumps({"receipt": valid_receipt()})
        repeated = text.replace('"case_id"', '"case_id": %s, "case_id"' % json.dumps(valid_receipt()["case_id"]))
        answer = instance.call("record_journey_receipt", text=repeated)
        self.assertEqual(answer["error"], prefix + "duplicate field `case_id` of struct JourneyReceipt")
        self.assertFalse(os.path.exists(self.receipt_file))
        answer = instance.call("record_journey_receipt", {"receipt": list(valid_receipt().values())})
        self.assertEqual(answer, {"id": 8, "ok": True, "value": self.receipt_file})
        self.assertEqual(self.read(self.receipt_file), receipt_file_bytes(valid_receipt()))
        os.remove(self.receipt_file)
        bad = dict(valid_receipt(), case_id="{0f8fad5b-d9cb-469f-a165-70867728950e}")
        self.assertEqual(instance.call("record_journey_receipt", {"receipt": bad})["error"], "journey_receipt_invalid")
        code, exits = instance.end()
        # A receipt was recorded: the window's close passes with code 0.
        self.assertEqual((code, exits), (0, []))
        self.assertFalse(os.path.exists(self.receipt_file))
        self.assertFalse(os.path.exists(self.failure_file))

    def test_exports_reach_the_documents_folder_byte_for_byte(self):
        documents = os.path.join(self.scratch.name, "Documents")
        os.mkdir(documents)
        content = "{\"caf\u00e9\": 1}\r\n"
        instance = Instance(self.env)
        answer = instance.call("export_memorandum", {"caseId": "req-42", "content": content})
        self.assertTrue(answer["ok"], answer)
        folder, name = os.path.split(answer["value"])
        self.assertEqual(folder, os.path.join(documents, "VELMO"))
        self.assertRegex(name, r"\AVELMO-req-42-[1-9][0-9]*\.json\Z")
        self.assertEqual(self.read(answer["value"]), content.encode())
        answer = instance.call("export_professional_memo",
                               {"caseId": "req-42", "revision": 7, "format": "html", "content": "<p>m</p>"})
        self.assertRegex(os.path.basename(answer["value"]), r"\AVELMO-memo-req-42-r7-[1-9][0-9]*\.html\Z")
        self.assertEqual(instance.call("export_memorandum", {"caseId": "../x", "content": "x"})["error"],
                         "export_invalid")
        self.assertEqual(instance.end()[0], 0)
        self.assertEqual(len(os.listdir(os.path.join(documents, "VELMO"))), 2)


    def test_an_export_makes_the_documents_folder_it_needs(self):
        instance = Instance(self.env)
        answer = instance.call("export_memorandum", {"caseId": "req-43", "content": "{}"})
        self.assertTrue(answer["ok"], answer)
        documents = os.path.join(self.scratch.name, "Documents")
        self.assertEqual(os.path.dirname(answer["value"]), os.path.join(documents, "VELMO"))
        self.assertEqual(self.read(answer["value"]), b"{}")
        for folder in (documents, os.path.join(documents, "VELMO")):
            self.assertEqual(os.stat(folder).st_mode & 0o7777, 0o700)
        self.assertEqual(instance.end()[0], 0)


if __name__ == "__main__":
    unittest.main()
