#!/usr/bin/env python3
"""A keyring item that is found but whose secret cannot be read is a store
failure, never an absent entry (absence makes callers create new keys over
the stored ones). The command tool runs against a stand-in Secret Service on
a private D-Bus session (run inside dbus-run-session) that finds the item and
then refuses its secret.

  dbus-run-session -- python3 unreadable_secret_test.py <velmo-ipc>
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stand_in_secret_service import ITEM_PATH, StandInSecretService  # noqa: E402


class UnreadableSecretTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = StandInSecretService()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def call(self, line):
        with tempfile.TemporaryDirectory() as scratch:
            env = {"PATH": "/usr/bin:/bin", "HOME": scratch, "XDG_DATA_HOME": os.path.join(scratch, "data"),
                   "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]}
            done = subprocess.run([TOOL], input=(line + "\n").encode(), capture_output=True, env=env, timeout=60)
        self.assertEqual(done.returncode, 0, done)
        answers = [json.loads(text) for text in done.stdout.decode().splitlines()]
        return [answer for answer in answers if answer.get("id") == 1][0]

    def test_a_found_item_whose_secret_is_refused_is_a_store_failure(self):
        get = 'credential_get {"name": "supabase-auth:sb-auth-token"}'
        # The stand-in serves: where it finds nothing, the entry is absent.
        self.service.items_found = False
        self.assertEqual(self.call(get), {"id": 1, "ok": True, "value": None})

        self.service.items_found = True
        for answer in ("refused", "denied", "other_session"):
            with self.subTest(secret=answer):
                self.service.secret_answer = answer
                before = len(self.service.recorded())
                self.assertEqual(self.call(get), {"id": 1, "ok": False, "error": "credential_store_unavailable"})
                self.assertIn((ITEM_PATH, "GetSecret"), self.service.recorded()[before:],
                              "the item was found and its secret asked for")


if __name__ == "__main__":
    unittest.main()
