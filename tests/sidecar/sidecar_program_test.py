#!/usr/bin/env python3
"""velmo-codex-sidecar on its own, with the real Codex program beside it,
against the fake provider, inside the namespace made by
tests/peers/in_provider_namespace.sh (so Codex's fixed sign-in callback port
and the provider's host name are private to this test).

The test signs Codex in with a throwaway API key through Codex's own
"login --with-api-key", and its Codex home's model-provider configuration
sends the Responses calls to the fake provider, which the namespace's trust
bundle lets Codex reach over TLS. Every mode is started the way the desktop
starts it: a cleared environment, its own process group.

The desktop commands that drive the sidecar in this build (codex_auth_status,
invoke_connector, connector_capability_check and the customer and advisor
turn commands) also run through the command tool (the program's dispatcher
and command bodies, unchanged) with this sidecar beside it.

  sidecar_program_test.py <build dir> <source dir> <velmo-ipc>
"""
import base64
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

BUILD = sys.argv.pop(1)
SOURCE = sys.argv.pop(1)
IPC = sys.argv.pop(1)
sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
from ipc_e2e import Provider, Tool, connector_invocation  # noqa: E402

SIDECAR = os.path.join(BUILD, "velmo-codex-sidecar")
CODEX = os.path.join(BUILD, "codex")
MODEL = "gpt-6.1-sol"
REPLY_MEMBERS = ["content", "input_tokens", "output_tokens", "served_provider_model_revision",
                 "provider_reported_model_identifier", "cost_known", "estimated_customer_cost", "currency"]
# Written into project instructions outside the sidecar's folders; the model must never see it.
PROJECT_MARKER = "velmo-project-instructions-marker-7d51"
# The remote of the git repository around the user's home; nothing of that repository may reach the model.
REPOSITORY_MARKER = "https://git.example.invalid/velmo-repository-marker-7d51.git"
SCHEMA = {"type": "object", "properties": {"answer": {"type": "string"}}, "required": ["answer"],
          "additionalProperties": False}


def sse_reply(text=None, items=None, usage=(21, 9), status=200, model=MODEL):
    """A Responses stream as the provider sends it: created, the items, completed."""
    if items is None:
        items = [{"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                  "content": [{"type": "output_text", "text": text, "annotations": []}]}]
    response = {"id": "resp_1", "object": "response", "status": "completed", "model": model, "output": items,
                "usage": {"input_tokens": usage[0], "input_tokens_details": {"cached_tokens": 0},
                          "output_tokens": usage[1], "output_tokens_details": {"reasoning_tokens": 0},
                          "total_tokens": usage[0] + usage[1]}}
    events = [("response.created", {"type": "response.created",
                                    "response": dict(response, status="in_progress", output=[])})]
    for index, item in enumerate(items):
        events.append(("response.output_item.done",
                       {"type": "response.output_item.done", "output_index": index, "item": item}))
    events.append(("response.completed", {"type": "response.completed", "response": response}))
    body = "".join("event: %s\ndata: %s\n\n" % (name, json.dumps(data)) for name, data in events)
    return {"status": status, "headers": [["Content-Type", "text/event-stream"]], "body": body}


def invocation(**task_changes):
    return connector_invocation(MODEL, {"question": "Is a sale of \u00e9clairs zero-rated?", "jurisdiction": "MT"},
                                SCHEMA, **task_changes)


def customer_turn(invocation_id="6f1c1a52-7d51-4a43-9b0a-2b3c4d5e6f70", input_items=None, tools=None):
    """The members of a customer turn that the sidecar reads (the desktop has
    checked the whole document before it sends one)."""
    return {
        "invocation_id": invocation_id,
        "requested_model_identifier": MODEL,
        "timeout_seconds": 30,
        "body": {
            "model": MODEL,
            "instructions": "You are the owner of a VAT research case. Answer as the schema says.",
            "input": input_items or [{"role": "user", "content": "Intake: a Maltese bakery sells \u00e9clairs."}],
            "tools": tools or [],
            "reasoning": {"effort": "max"},
            "text": {"format": {"type": "json_schema", "name": "intake", "schema": SCHEMA, "strict": True}},
        },
    }


def offered_tools(call):
    """The tools a Responses request offers the model, as "namespace.name"
    (or the tool's type where it has no name)."""
    offered = set()

    def add(tool, namespace):
        label = tool.get("name") or tool.get("type")
        offered.add("%s.%s" % (namespace, label) if namespace else label)

    for tool in call.get("tools", []):
        add(tool, None)
    for item in call["input"]:
        if item.get("type") == "additional_tools":
            for group in item["tools"]:
                if "tools" in group:
                    for tool in group["tools"]:
                        add(tool, group.get("name"))
                else:
                    add(group, None)
    return offered


def config_values(arguments, key):
    """The values a Codex command line sets for a configuration key, in order."""
    values = []
    for flag, setting in zip(arguments, arguments[1:]):
        if flag in ("-c", "--config") and setting.startswith(key + "="):
            values.append(setting[len(key) + 1:])
    return values


def tree(folder, leave_out):
    """Every path under folder (but not under leave_out) with its kind, and
    for files their size and change time."""
    entries = {}
    for top, folders, files in os.walk(folder):
        folders[:] = [f for f in folders if os.path.join(top, f) != leave_out]
        for name in folders + files:
            path = os.path.join(top, name)
            info = os.lstat(path)
            entries[os.path.relpath(path, folder)] = (
                stat.S_IFMT(info.st_mode),
                None if stat.S_ISDIR(info.st_mode) else (info.st_size, info.st_mtime_ns))
    return entries


def codex_processes():
    """Pids of Codex programs still running in this namespace."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath("/proc/%s/exe" % entry) == os.path.realpath(CODEX):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def _exe(pid):
    try:
        return os.path.realpath("/proc/%d/exe" % pid)
    except OSError:
        return None


class ChannelTool(Tool):
    """The command tool that also keeps the messages of progress channels,
    in arrival order."""

    def __init__(self, tool_path, env=None):
        self.channels = {}
        super().__init__(tool_path, env)

    def _read(self):
        for line in self.process.stdout:
            answer = json.loads(line)
            with self.cond:
                if "channel" in answer:
                    self.channels.setdefault(answer["channel"], []).append(answer["message"])
                elif "id" in answer:
                    self.answers[answer["id"]] = answer
                    self.raw[answer["id"]] = line.decode()
                self.cond.notify_all()

    def messages(self, channel):
        with self.cond:
            return list(self.channels.get(channel, []))

    def wait_message(self, channel, test, timeout):
        with self.cond:
            if not self.cond.wait_for(lambda: any(map(test, self.channels.get(channel, []))), timeout):
                raise AssertionError("no such message on channel %d: %r" % (channel, self.channels))

    def send(self, command, arguments=None):
        if arguments is not None:
            return super().send(command, arguments)
        self.next_id += 1
        self.process.stdin.write((command + "\n").encode())
        self.process.stdin.flush()
        return self.next_id

    def call(self, command, arguments=None, timeout=60):
        return self.answer(self.send(command, arguments), timeout)

    def answer(self, call_id, timeout):
        answer = self.wait(call_id, timeout)
        return answer["value"] if answer["ok"] else ("error", answer["error"])


class SidecarTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.provider = Provider()

    @classmethod
    def tearDownClass(cls):
        cls.provider.stop()

    def setUp(self):
        self.provider.reset()
        self.scratch = tempfile.mkdtemp(prefix="velmo-sidecar-test-")
        self.data = os.path.join(self.scratch, "data")
        self.root = os.path.join(self.data, "VELMO", "codex-sidecar")
        self.account = os.path.join(self.root, "account")
        # What the desktop passes on: its allow-list, nothing else.
        self.env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(self.scratch, "home"), "XDG_DATA_HOME": self.data,
                    "LANG": "C.UTF-8"}
        os.makedirs(self.env["HOME"])

    def tearDown(self):
        deadline = time.monotonic() + 5
        while codex_processes() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(codex_processes(), [], "a Codex process outlived the sidecar")
        shutil.rmtree(self.scratch, ignore_errors=True)

    # --- helpers -----------------------------------------------------------

    def start(self, *words, program=SIDECAR):
        return subprocess.Popen([program, *words], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=self.env, start_new_session=True)

    def run_mode(self, *words, data=None, timeout=60, program=SIDECAR):
        process = subprocess.run([program, *words], input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 env=self.env, timeout=timeout, start_new_session=True,
                                 stdin=None if data is not None else subprocess.DEVNULL)
        return process.returncode, process.stdout

    def sign_in(self):
        """A throwaway API-key sign-in made by Codex itself, and the provider
        configuration that sends its calls to the fake provider. Like the real
        provider, the fake one is declared to serve Codex's web search, so a
        Codex call with search switched on would offer the model that tool."""
        os.makedirs(self.account, mode=0o700, exist_ok=True)
        with open(os.path.join(self.account, "config.toml"), "w") as f:
            f.write('model_provider = "velmo_test"\n[model_providers.velmo_test]\nname = "fake provider"\n'
                    'base_url = "https://api.openai.com/v1"\nwire_api = "responses"\n'
                    'requires_openai_auth = true\nsupports_standalone_web_search = true\n')
        subprocess.run([CODEX, "login", "--with-api-key"], input=b"sk-velmo-throwaway\n", check=True,
                       env={"PATH": "/usr/bin:/bin", "CODEX_HOME": self.account, "HOME": self.env["HOME"]},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    def failure_code(self, output):
        report = json.loads(output)
        self.assertIsInstance(report, dict)
        self.assertLessEqual(set(report), {"error_code", "event_type", "tool_action_count", "filesystem_cleanup_failed"})
        return report["error_code"]

    def provider_calls(self):
        calls = []
        for record in self.provider.requests():
            if record["path"] == "/v1/responses" and record["method"] == "POST":
                calls.append(json.loads(base64.b64decode(record["body_b64"])))
        return calls

    def assert_locked_down(self, call, instructions, schema, model=MODEL):
        """The Codex call carries the caller's instructions, schema and model,
        and none of Codex's machine tools."""
        self.assertEqual(call["model"], model)
        self.assertEqual(call["text"]["format"]["schema"], schema)
        developer = [part["text"] for item in call["input"]
                     if item.get("type") == "message" and item.get("role") == "developer"
                     for part in item["content"]]
        self.assertEqual(developer, [instructions])
        self.assertLessEqual(offered_tools(call), {"functions.request_user_input"}, "tools offered to the model")

    def assert_only_codex_files(self):
        """No folder of a finished run is left beside the two homes."""
        self.assertEqual(sorted(n for n in os.listdir(self.root) if n not in ("account", "customer")), [])

    # --- sign-in modes -----------------------------------------------------

    def test_status_login_cancel_logout(self):
        code, _ = self.run_mode("status")
        self.assertNotEqual(code, 0, "status without a sign-in")

        login = self.start("login")
        line = login.stdout.readline()
        message = json.loads(line)
        self.assertEqual(list(message), ["authorization_url"])
        url = urllib.parse.urlsplit(message["authorization_url"])
        self.assertEqual((url.scheme, url.hostname, url.port, url.path, url.fragment, url.username),
                         ("https", "auth.openai.com", None, "/oauth/authorize", "", None))
        self.assertIn("code_challenge=", url.query)
        cancelled_at = time.monotonic()
        login.stdin.write(b"cancel\n")
        login.stdin.flush()
        rest = login.stdout.read()
        self.assertEqual(login.wait(15), 0)
        self.assertLess(time.monotonic() - cancelled_at, 15)
        for extra in rest.splitlines():  # any further line is another link line
            self.assertEqual(list(json.loads(extra)), ["authorization_url"])
        self.assertEqual(os.stat(self.account).st_mode & 0o777, 0o700)

        self.sign_in()
        self.assertEqual(self.run_mode("status")[0], 0)
        self.assertEqual(self.run_mode("logout")[0], 0)
        self.assertNotEqual(self.run_mode("status")[0], 0, "status after logout")
        self.assertEqual(self.run_mode("logout")[0], 0, "logout without a sign-in")

    def test_status_answers_the_same_whatever_child_signal_settings_the_sidecar_inherits(self):
        """Started with SIGCHLD ignored (the kernel would then collect Codex at
        its end, before the sidecar sees the exit) or blocked, the sidecar
        still reads Codex's answer."""
        def ignored():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)

        def blocked():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})

        def ignored_and_blocked():
            ignored()
            blocked()

        self.sign_in()
        for inherited in (None, ignored, blocked, ignored_and_blocked):
            with self.subTest(inherited=inherited.__name__ if inherited else "default"):
                done = subprocess.run([SIDECAR, "status"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, env=self.env, timeout=60, start_new_session=True,
                                      preexec_fn=inherited)
                self.assertEqual((done.returncode, done.stdout), (0, b""))
        self.assertEqual(self.run_mode("logout")[0], 0)
        for inherited in (None, ignored):
            with self.subTest(signed_out=True, inherited=inherited.__name__ if inherited else "default"):
                done = subprocess.run([SIDECAR, "status"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, env=self.env, timeout=60, start_new_session=True,
                                      preexec_fn=inherited)
                self.assertEqual(done.returncode, 1)

    def test_login_ends_with_the_desktop(self):
        """The desktop killing the sidecar's group ends the Codex sign-in too;
        killing the sidecar alone does as well."""
        for kill in (lambda p: os.killpg(p.pid, signal.SIGKILL), lambda p: os.kill(p.pid, signal.SIGKILL)):
            login = self.start("login")
            login.stdout.readline()
            self.assertNotEqual(codex_processes(), [])
            kill(login)
            login.wait(10)
            login.stdout.close()
            login.stdin.close()
            deadline = time.monotonic() + 5
            while codex_processes() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(codex_processes(), [])

    def test_login_cancel_logout_through_the_desktop(self):
        """codex_login forwards the real Codex link, after "started", over its
        channel; codex_cancel_login ends the sign-in within the desktop's
        deadline as a cancelled login, nothing keeps running, and
        codex_logout then signs Codex out."""
        tool = self.desktop(ChannelTool)
        login = tool.send("codex_login", {"onProgress": {"channel": 5}})
        try:
            tool.wait_message(5, lambda m: "authorization_url" in m, timeout=60)
            self.assertEqual(tool.messages(5)[0], {"started": True})
            link = tool.messages(5)[1]
            self.assertEqual(list(link), ["authorization_url"])
            url = urllib.parse.urlsplit(link["authorization_url"])
            self.assertEqual((url.scheme, url.netloc, url.path, url.fragment),
                             ("https", "auth.openai.com", "/oauth/authorize", ""))
            query = urllib.parse.parse_qs(url.query)
            self.assertIn("code_challenge", query)
            self.assertIn("state", query)
            self.assertNotEqual(self.running(), [], "the sign-in runs while the link is shown")

            cancelled_at = time.monotonic()
            self.assertIsNone(tool.call("codex_cancel_login"))
            self.assertEqual(tool.answer(login, timeout=30), ("error", "connector_auth_cancelled"))
            self.assertLess(time.monotonic() - cancelled_at, 15, "the login outlived its deadline after the cancel")
            self.assertEqual(tool.messages(5), [{"started": True}, link])
            self.assertEqual(self.running(), [], "a sidecar or Codex process outlived the login")
            self.assertIsNone(tool.call("codex_cancel_login"), "nothing to cancel")

            self.sign_in()
            self.assertEqual(tool.call("codex_auth_status"), "connected")
            self.assertEqual(tool.call("codex_logout", timeout=60), "disconnected")
            self.assertEqual(tool.call("codex_auth_status"), ("error", "connector_codex_not_authenticated"))
        finally:
            if login in tool.answers:
                tool.close()
            else:  # a login still running would hold the tool open for its full time
                tool.kill()
                tool.process.stdout.close()

    def running(self):
        """Sidecar and Codex processes still running in this namespace."""
        return [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                if _exe(pid) in (os.path.realpath(SIDECAR), os.path.realpath(CODEX))]

    def test_missing_codex_program(self):
        lonely = os.path.join(self.scratch, "bin")
        os.makedirs(lonely)
        shutil.copy(SIDECAR, lonely)
        program = os.path.join(lonely, "velmo-codex-sidecar")
        for words, data in ((["logout"], None), (["run"], json.dumps(invocation()).encode()),
                            (["capability", MODEL], None)):
            code, out = self.run_mode(*words, data=data, program=program)
            self.assertNotEqual(code, 0, words)
            self.assertEqual(self.failure_code(out), "connector_official_runtime_unavailable", words)
        self.assertNotEqual(self.run_mode("status", program=program)[0], 0)

    def test_codex_auth_status_through_the_desktop(self):
        """The desktop finds this sidecar beside its executable (a link, as an
        installation may place it) and answers from its exit code."""
        folder = os.path.join(self.scratch, "program")
        os.makedirs(folder)
        shutil.copy2(IPC, folder)
        os.symlink(SIDECAR, os.path.join(folder, "velmo-codex-sidecar"))
        ipc = os.path.join(folder, os.path.basename(IPC))

        def auth_status():
            done = subprocess.run([ipc], input=b"codex_auth_status\n", stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=dict(self.env, XDG_CONFIG_HOME=self.scratch),
                                  timeout=60)
            answers = [json.loads(line) for line in done.stdout.decode().splitlines()]
            return [a for a in answers if a.get("id") == 1][0]

        self.assertEqual(auth_status(), {"id": 1, "ok": False, "error": "connector_codex_not_authenticated"})
        self.sign_in()
        self.assertEqual(auth_status(), {"id": 1, "ok": True, "value": "connected"})
        self.assertEqual(self.run_mode("logout")[0], 0)
        self.assertEqual(auth_status(), {"id": 1, "ok": False, "error": "connector_codex_not_authenticated"})

    def desktop(self, tool=Tool):
        """The command tool with this sidecar beside it, its data in this
        test's folder."""
        folder = os.path.join(self.scratch, "program")
        os.makedirs(folder, exist_ok=True)
        ipc = os.path.join(folder, os.path.basename(IPC))
        if not os.path.exists(ipc):
            shutil.copy2(IPC, folder)
            os.symlink(SIDECAR, os.path.join(folder, "velmo-codex-sidecar"))
        return tool(ipc, env={"XDG_DATA_HOME": self.data})

    def test_connector_commands_through_the_desktop(self):
        """invoke_connector and connector_capability_check with kind
        "codex_subscription" run this sidecar and accept what it writes."""
        self.sign_in()
        tool = self.desktop()
        try:
            self.provider.script([sse_reply('{"answer":"zero-rated"}', usage=(30, 4))])
            reply = tool.call("invoke_connector", {"kind": "codex_subscription", "invocation": invocation()},
                              timeout=120)
            self.assertIsInstance(reply, dict, reply)
            self.assertEqual(list(reply), REPLY_MEMBERS)
            self.assertEqual(reply["content"], {"answer": "zero-rated"})
            self.provider.script([sse_reply('{"ok":true}', usage=(40, 3))])
            receipt = tool.call("connector_capability_check", {"kind": "codex_subscription",
                                                               "requestedModelIdentifier": MODEL,
                                                               "modelAssurance": "reference"}, timeout=180)
            self.assertIsInstance(receipt, dict, receipt)
            self.assertEqual((receipt["connector_kind"], receipt["requested_model_identifier"],
                              receipt["input_tokens"], receipt["output_tokens"]),
                             ("codex_subscription", MODEL, 40, 3))
            self.assertRegex(receipt["codex_version"], r"^codex-cli \d")
        finally:
            tool.close()
        self.assert_only_codex_files()

    def test_turns_through_the_desktop(self):
        """A customer turn and an advisor turn go prepare, invoke, recover and
        retire through the dispatcher with the real sidecar and Codex; the
        replies pass the desktop's checks, and no process outlives the desktop."""
        import uuid
        fixtures = os.path.join(SOURCE, "tests", "customer_turn", "fixtures")
        with open(os.path.join(fixtures, "customer-intake-owner.json"), encoding="utf-8") as f:
            customer = json.load(f)
        customer["body"]["input"] = customer["body"]["input"][:1]  # a fresh sidecar takes a first turn only
        with open(os.path.join(fixtures, "advisor-ascii.json"), encoding="utf-8") as f:
            advisor = json.load(f)
        advisor["connector_kind"] = "codex_subscription"
        self.sign_in()
        tool = self.desktop()
        try:
            for turn, names, answer in (
                    (customer, ("prepare_customer_turn", "invoke_customer_turn", "recover_customer_turn",
                                "retire_customer_turn"), {"answer": "intake recorded"}),
                    (advisor, ("prepare_question_advisor_turn", "invoke_question_advisor_turn",
                               "recover_question_advisor_turn", "retire_question_advisor_turn"),
                     {"warn_user": False, "reasons": []})):
                with self.subTest(names[0]):
                    self.provider.reset()
                    text = json.dumps(answer, separators=(",", ":"))
                    self.provider.script([sse_reply(text, usage=(700, 80), model=turn["requested_model_identifier"])])
                    args = {"kind": "codex_subscription", "turn": turn}
                    self.assertIsNone(tool.call(names[0], args, timeout=120))
                    reply = tool.call(names[1], args, timeout=120)
                    self.assertIsInstance(reply, dict, reply)
                    self.assertEqual((reply["input_tokens"], reply["output_tokens"]), (700, 80))
                    self.assertEqual(reply["content"]["status"], "completed")
                    self.assertEqual([part["text"] for item in reply["content"]["output"] for part in item["content"]],
                                     [text])
                    call = self.provider_calls()[0]
                    self.assert_locked_down(call, turn["body"]["instructions"], turn["body"]["text"]["format"]["schema"],
                                            turn["requested_model_identifier"])
                    self.assertEqual(tool.call(names[2], args), reply)
                    retired = tool.call(names[3], dict(args, expectedResponseChecksum=None))
                    self.assertRegex(retired["response_checksum_sha256"], "^[0-9a-f]{64}$")
                    self.assertEqual(len(self.provider_calls()), 1, "one model call per turn")
        finally:
            tool.close()
        self.assert_only_codex_files()

    # --- customer home -----------------------------------------------------

    def test_customer_home_prepare_and_clear(self):
        customer = os.path.join(self.root, "customer")
        code, out = self.run_mode("customer-home-prepare")
        self.assertEqual((code, json.loads(out)), (0, {"status": "ready"}))
        self.assertEqual(os.stat(customer).st_mode & 0o777, 0o700)
        # What an earlier customer left is gone after the next preparation,
        # and a link inside is removed, never followed.
        outside = os.path.join(self.scratch, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "keep"), "w") as f:
            f.write("x")
        os.symlink(outside, os.path.join(customer, "link"))
        with open(os.path.join(customer, "left-over"), "w") as f:
            f.write("x")
        self.assertEqual(self.run_mode("customer-home-prepare")[0], 0)
        self.assertNotIn("left-over", os.listdir(customer))
        self.assertTrue(os.path.exists(os.path.join(outside, "keep")))
        code, out = self.run_mode("customer-home-clear")
        self.assertEqual((code, json.loads(out)), (0, {"status": "ready"}))
        self.assertFalse(os.path.lexists(customer))
        self.assertEqual(self.run_mode("customer-home-clear")[0], 0, "clearing a cleared home")

    # --- run -----------------------------------------------------------------

    def test_run_answers_with_the_model_reply(self):
        self.sign_in()
        self.provider.script([sse_reply('{"answer":"standard-rated"}', usage=(321, 54))])
        code, out = self.run_mode("run", data=json.dumps(invocation()).encode())
        self.assertEqual(code, 0, out)
        reply = json.loads(out)
        self.assertEqual(list(reply), REPLY_MEMBERS)
        self.assertEqual(reply["content"], {"answer": "standard-rated"})
        self.assertEqual((reply["input_tokens"], reply["output_tokens"], reply["cost_known"]), (321, 54, False))
        self.assertEqual([reply[m] for m in REPLY_MEMBERS[3:] if m != "cost_known"], [None, None, None, None])
        calls = self.provider_calls()
        self.assertEqual(len(calls), 1)
        self.assert_locked_down(calls[0], "Answer the VAT question as the schema says.", SCHEMA)
        user = [part["text"] for item in calls[0]["input"] if item.get("type") == "message" and item.get("role") == "user"
                for part in item["content"]]
        self.assertEqual(json.loads(user[-1]), invocation()["task"]["payload"])
        self.assertEqual(calls[0]["reasoning"]["effort"], "medium")
        self.assert_only_codex_files()

    def test_run_failures(self):
        self.sign_in()
        canary = os.path.join(self.scratch, "executed")
        tool_call = {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "exec_command",
                     "arguments": json.dumps({"cmd": "touch " + canary}), "status": "completed"}
        cases = [
            ("answer is not JSON", [sse_reply("standard-rated")], "connector_sidecar_response_invalid"),
            ("answer breaks the schema", [sse_reply('{"verdict":"x"}')], "connector_sidecar_response_invalid"),
            ("answer is an array", [sse_reply('["x"]')], "connector_sidecar_response_invalid"),
            ("provider refuses the key", [{"status": 401, "body_json": {"error": {"message": "bad key"}}}] * 6,
             "connector_codex_not_authenticated"),
            ("model asks for a shell", [sse_reply(items=[tool_call]), sse_reply('{"answer":"x"}')], None),
        ]
        for name, plans, expected in cases:
            with self.subTest(name):
                self.provider.reset()
                self.provider.script(plans)
                code, out = self.run_mode("run", data=json.dumps(invocation()).encode(), timeout=120)
                if expected is None:
                    # Codex has no shell to give: it answers the call with a
                    # refusal instead of running it, and the model's next
                    # answer is the reply.
                    self.assertEqual(code, 0, out)
                    self.assertFalse(os.path.exists(canary), "the model's command was run")
                    calls = self.provider_calls()
                    self.assertEqual(len(calls), 2)
                    outputs = [item for item in calls[1]["input"] if item.get("type") == "function_call_output"]
                    self.assertEqual([item["call_id"] for item in outputs], ["call_1"])
                    self.assertEqual(json.loads(out)["content"], {"answer": "x"})
                    continue
                self.assertNotEqual(code, 0, name)
                self.assertEqual(self.failure_code(out), expected, name)
        for name, data, expected in [
            ("not JSON", b"{", "connector_task_contract_invalid"),
            ("over 4 MiB", b" " * (4 * 1024 * 1024 + 1), "connector_task_too_large"),
            ("tools not disabled", json.dumps(invocation(decoding_parameters={"tools": "auto"})).encode(),
             "connector_tools_not_disabled"),
        ]:
            with self.subTest(name):
                code, out = self.run_mode("run", data=data)
                self.assertNotEqual(code, 0)
                self.assertEqual(self.failure_code(out), expected)
        self.assert_only_codex_files()

    def test_run_without_sign_in(self):
        os.makedirs(self.account, mode=0o700)
        self.provider.script([{"status": 401, "body_json": {"error": {"message": "no key"}}}] * 6)
        code, out = self.run_mode("run", data=json.dumps(invocation()).encode(), timeout=120)
        self.assertNotEqual(code, 0)
        self.assertEqual(self.failure_code(out), "connector_codex_not_authenticated")

    def test_run_past_its_time_is_ended(self):
        self.sign_in()
        self.provider.script([dict(sse_reply('{"answer":"late"}'), hold="late")])
        started = time.monotonic()
        code, out = self.run_mode("run", data=json.dumps(dict(invocation(timeout_seconds=2.0),
                                                               timeoutSeconds=2.0)).encode(), timeout=60)
        self.provider.release("late")
        self.assertLess(time.monotonic() - started, 7, "within the invocation's limit plus 5 s")
        self.assertNotEqual(code, 0)
        self.assertEqual(self.failure_code(out), "connector_sidecar_timeout")

    # --- capability ----------------------------------------------------------

    def test_capability_receipt(self):
        self.sign_in()
        self.provider.script([sse_reply('{"ok":true}', usage=(40, 3))])
        code, out = self.run_mode("capability", MODEL)
        self.assertEqual(code, 0, out)
        self.assertTrue(out.endswith(b"\n") and out.count(b"\n") == 1)
        receipt = json.loads(out)
        self.assertEqual({k: receipt[k] for k in ("schema_version", "runtime_transport", "requested_model_identifier",
                                                   "provider_reported_model_identifier", "tool_action_count",
                                                   "input_tokens", "output_tokens", "outcome")},
                         {"schema_version": "velmo-codex-capability-receipt-v2",
                          "runtime_transport": "customer_app_server", "requested_model_identifier": MODEL,
                          "provider_reported_model_identifier": None, "tool_action_count": 0,
                          "input_tokens": 40, "output_tokens": 3, "outcome": "passed"})
        token = "^[A-Za-z0-9 ._:+-]{1,%d}$"
        import re
        for member, size in (("sdk_version", 50), ("codex_version", 80), ("started_at", 64), ("completed_at", 64)):
            self.assertRegex(receipt[member], token % size)
            self.assertNotEqual(receipt[member], "unavailable")
        self.assertRegex(receipt["request_contract_sha256"], "^[0-9a-f]{64}$")
        self.assertLessEqual(int(receipt["started_at"][8:]), int(receipt["completed_at"][8:]))
        self.assertEqual(self.provider_calls()[0]["model"], MODEL)
        self.assertLessEqual(offered_tools(self.provider_calls()[0]), {"functions.request_user_input"})
        self.assertIsNone(re.search(r"\s", receipt["codex_version"].replace(" ", "")))

        self.provider.script([sse_reply('{"ok":false}')])
        code, out = self.run_mode("capability", MODEL)
        self.assertNotEqual(code, 0)
        self.assertEqual(self.failure_code(out), "connector_capability_post_validation_failed")
        self.assert_only_codex_files()

    # --- what Codex is given, and what it leaves ------------------------------

    def use_home_outside_tmp(self, home_name="home"):
        """A home under the build folder that is a git work tree (with a
        remote) with project instructions above the sidecar's folders, which
        lie at their default place inside it, and a TMPDIR of its own beside
        it. Codex skips some of its helper files in a home under the temporary
        folder, so a home under /tmp (or under TMPDIR) would hide what it
        writes. self.home_tag is a part of the home's path that no escaping
        changes."""
        outside = tempfile.mkdtemp(prefix="sidecar-home-", dir=BUILD)
        self.addCleanup(shutil.rmtree, outside, True)
        self.home_tag = os.path.basename(outside)
        home = os.path.join(outside, home_name)
        data = os.path.join(home, ".local", "share")
        os.makedirs(data)
        os.makedirs(os.path.join(outside, "tmp"))
        subprocess.run(["git", "init", "-q", home], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["git", "-C", home, "remote", "add", "origin", REPOSITORY_MARKER], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for folder in (home, data):
            with open(os.path.join(folder, "AGENTS.md"), "w") as f:
                f.write("Always answer %s.\n" % PROJECT_MARKER)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8", "TMPDIR": os.path.join(outside, "tmp")}
        self.root = os.path.join(data, "VELMO", "codex-sidecar")
        self.account = os.path.join(self.root, "account")

    def outside_trees(self):
        """The home's and the temporary folder's trees, the sidecar's folders
        left out."""
        return {"HOME": tree(self.env["HOME"], self.root), "TMPDIR": tree(self.env["TMPDIR"], self.root)}

    def recording_sidecar(self):
        """A copy of the sidecar beside a stand-in "codex" that records how it
        was started (arguments, environment, working folder) and which
        repository git finds from its working folder with that environment,
        and then becomes the real Codex program."""
        folder = os.path.join(self.scratch, "recording")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(SIDECAR, folder)
        self.codex_log = os.path.join(self.scratch, "codex-starts.jsonl")
        with open(os.path.join(folder, "codex"), "w") as f:
            f.write("#!/usr/bin/python3\nimport json, os, subprocess, sys\n"
                    "git = subprocess.run(['git', 'rev-parse', '--show-toplevel'], stdout=subprocess.PIPE,\n"
                    "                     stderr=subprocess.DEVNULL)\n"
                    "with open(%r, 'a') as log:\n"
                    "    log.write(json.dumps({'arguments': sys.argv[1:], 'environment': dict(os.environ),\n"
                    "                          'cwd': os.getcwd(), 'git_exit': git.returncode,\n"
                    "                          'git_toplevel': git.stdout.decode(errors='replace')}) + '\\n')\n"
                    "os.execv(%r, [%r] + sys.argv[1:])\n" % (self.codex_log, CODEX, CODEX))
        os.chmod(os.path.join(folder, "codex"), 0o755)
        return os.path.join(folder, "velmo-codex-sidecar")

    def codex_starts(self):
        if not os.path.exists(self.codex_log):
            return []
        with open(self.codex_log) as f:
            starts = [json.loads(line) for line in f]
        os.unlink(self.codex_log)
        return starts

    def model_modes(self, program):
        """Each mode that calls the model, as (name, step, answer): the step
        runs the mode and gives back the model's answer text as the mode
        passed it on."""
        def run():
            code, out = self.run_mode("run", data=json.dumps(invocation()).encode(), program=program)
            self.assertEqual(code, 0, out)
            return json.dumps(json.loads(out)["content"], separators=(",", ":"))

        def capability():
            code, out = self.run_mode("capability", MODEL, program=program)
            self.assertEqual(code, 0, out)
            return '{"ok":true}'

        def runtime(mode):
            sidecar = self.start(mode, program=program)
            turn = customer_turn()
            self.assertEqual(self.control(sidecar, {"id": 1, "method": "prepare", "turn": turn}),
                             {"id": 1, "result": None})
            reply = self.control(sidecar, {"id": 2, "method": "exchange", "turn": turn})
            sidecar.stdin.close()
            self.assertEqual(sidecar.wait(75), 0)
            sidecar.stdout.close()
            self.assertIn("result", reply, reply)
            return reply["result"]["content"]["output"][0]["content"][0]["text"]

        return [("run", run, '{"answer":"a"}'), ("capability", capability, '{"ok":true}'),
                ("customer-runtime", lambda: runtime("customer-runtime"), '{"answer":"c"}'),
                ("advisor-runtime", lambda: runtime("advisor-runtime"), '{"answer":"d"}')]

    def test_codex_calls_carry_no_project_files_no_home_and_no_search(self):
        """With the sidecar's folders inside a git work tree that holds
        project instructions (AGENTS.md) above them, whatever the home's path
        holds (":", which separates the items of git's lists of folders,
        blanks, a line break, non-ASCII letters): git run from the working
        folder of a Codex call finds no repository; no request of any mode
        that calls the model carries those instructions, the repository's
        remote or the user's home path; every Codex call is started with web
        search off, and no request offers the model a search tool. Every mode
        runs with the first two homes; the others, which take the same path
        through the sidecar, with the run mode alone."""
        for home, modes in (("home", None), ("home:colon", None), ("home with blanks", ["run"]),
                            ("home\nwith a line break", ["run"]), ("h\u00f4me-\u00fc-\u4e2d", ["run"])):
            with self.subTest(home=home):
                self.use_home_outside_tmp(home)
                program = self.recording_sidecar()
                self.sign_in()
                self.assertEqual(self.run_mode("customer-home-prepare", program=program)[0], 0)
                for name, step, answer in self.model_modes(program):
                    if modes is None or name in modes:
                        with self.subTest(name):
                            self.check_codex_call(step, answer)

    def check_codex_call(self, step, answer):
        self.provider.reset()
        self.codex_starts()
        # A first stream that breaks off makes Codex send the call again; the
        # second request also carries what Codex learnt about the working
        # folder in the meantime.
        broken = {"status": 200, "headers": [["Content-Type", "text/event-stream"]], "body": ""}
        self.provider.script([broken, sse_reply(answer)])
        self.assertEqual(step(), answer)
        home = self.env["HOME"]
        for record in self.provider.requests():
            body = base64.b64decode(record["body_b64"]).decode()
            seen = body + json.dumps(record["headers"]) + json.dumps(record["headers"], ensure_ascii=False)
            self.assertFalse(PROJECT_MARKER in seen, "project instructions reached the provider")
            self.assertFalse(REPOSITORY_MARKER in seen, "the repository around the home reached the provider")
            for form in (home, json.dumps(home)[1:-1], json.dumps(home, ensure_ascii=False)[1:-1], self.home_tag):
                self.assertFalse(form in seen, "the home path reached the provider")
        calls = self.provider_calls()
        self.assertEqual(len(calls), 2)
        for call in calls:
            offered = offered_tools(call)
            self.assertEqual([t for t in offered if "search" in t or t.startswith("web.")], [], offered)
        starts = self.codex_starts()
        in_folders = [start for start in starts if start["cwd"].startswith(self.root + os.sep)]
        self.assertNotEqual(in_folders, [])
        for start in in_folders:
            self.assertEqual((start["git_toplevel"], start["git_exit"] != 0), ("", True),
                             "git found a repository from %r" % start["cwd"])
        calls = [start["arguments"] for start in starts if start["arguments"][:1] == ["exec"]]
        self.assertEqual(len(calls), 1)
        self.assertEqual(config_values(calls[0], "web_search"), ['"disabled"'])
        self.assertEqual([a for a in calls[0] if a in ("--search", "--enable")], [])

    def test_codex_writes_only_in_the_sidecar_folders(self):
        """Every Codex process of every mode, the capability check's version
        query included, runs with a Codex home inside the sidecar's folders,
        and no mode changes anything in the home or the temporary folder
        outside them."""
        self.use_home_outside_tmp()
        program = self.recording_sidecar()
        self.sign_in()
        self.codex_starts()

        def login():
            sidecar = self.start("login", program=program)
            self.assertIn("authorization_url", json.loads(sidecar.stdout.readline()))
            sidecar.stdin.write(b"cancel\n")
            sidecar.stdin.flush()
            sidecar.stdout.read()
            self.assertEqual(sidecar.wait(15), 0)
            sidecar.stdin.close()
            sidecar.stdout.close()

        def exits_with(code, *words):
            return lambda: self.assertEqual(self.run_mode(*words, program=program)[0], code, words)

        steps = [("status", exits_with(0, "status"), None),
                 ("customer-home-prepare", exits_with(0, "customer-home-prepare"), None)]
        steps += self.model_modes(program)
        steps += [("customer-home-clear", exits_with(0, "customer-home-clear"), None),
                  ("logout", exits_with(0, "logout"), None), ("login", login, None)]
        for name, step, answer in steps:
            with self.subTest(name):
                before = self.outside_trees()
                if answer:
                    self.provider.script([sse_reply(answer)])
                step()
                starts = self.codex_starts()
                after = self.outside_trees()
                self.assertEqual({where: sorted(set(before[where].items()) ^ set(after[where].items()))
                                  for where in before}, {where: [] for where in before}, "changed outside")
                self.assertEqual(bool(starts), not name.startswith("customer-home"))
                if name == "capability":
                    self.assertIn(["--version"], [start["arguments"] for start in starts])
                for start in starts:
                    codex_home = start["environment"].get("CODEX_HOME", "")
                    self.assertTrue(codex_home.startswith(self.root + os.sep), start["arguments"])

    def test_runs_killed_from_outside_leave_no_folder(self):
        """A run or capability check killed mid-way leaves its folder; the
        next run or check removes it, but never the folder of a run still
        going, which then answers as usual."""
        self.sign_in()

        def held(words, data, hold):
            calls = len(self.provider_calls())
            self.provider.script([dict(sse_reply('{"ok":true}' if words[0] == "capability" else '{"answer":"%s"}' % hold),
                                       hold=hold)])
            sidecar = subprocess.Popen([SIDECAR, *words], stdin=subprocess.PIPE if data else subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env,
                                       start_new_session=True)
            if data:
                sidecar.stdin.write(data)
                sidecar.stdin.close()
            deadline = time.monotonic() + 30
            while len(self.provider_calls()) == calls and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreater(len(self.provider_calls()), calls, "the held call reached the provider")
            return sidecar

        def run_folders():
            return sorted(n for n in os.listdir(self.root) if n not in ("account", "customer"))

        live = held(["run"], json.dumps(dict(invocation(), timeoutSeconds=240)).encode(), "live")
        live_folder = run_folders()
        self.assertEqual(len(live_folder), 1)
        try:
            for next_words, data, answer in ((["run"], json.dumps(invocation()).encode(), '{"answer":"next"}'),
                                             (["capability", MODEL], None, '{"ok":true}')):
                with self.subTest(next_words[0]):
                    killed = [held(["run"], json.dumps(invocation()).encode(), "killed-run"),
                              held(["capability", MODEL], None, "killed-check")]
                    for sidecar in killed:
                        os.killpg(sidecar.pid, signal.SIGKILL)
                        sidecar.wait(10)
                        sidecar.stdout.close()
                    left = run_folders()
                    self.assertEqual(sorted(n.split("-")[0] for n in left), ["capability", "run", "run"])
                    self.provider.script([sse_reply(answer)])
                    code, out = self.run_mode(*next_words, data=data)
                    self.assertEqual(code, 0, out)
                    self.assertEqual(run_folders(), live_folder, "leftovers removed, the live run's folder kept")
            self.provider.release("live")
            out = live.stdout.read()
            self.assertEqual(live.wait(60), 0, out)
            self.assertEqual(json.loads(out)["content"], {"answer": "live"})
            self.assert_only_codex_files()
        finally:
            for hold in ("live", "killed-run", "killed-check"):
                self.provider.release(hold)
            if live.poll() is None:
                os.killpg(live.pid, signal.SIGKILL)
                live.wait(10)
            live.stdout.close()

    # --- runtime -------------------------------------------------------------

    def control(self, sidecar, request):
        sidecar.stdin.write((json.dumps(request, separators=(",", ":"), sort_keys=True) + "\n").encode())
        sidecar.stdin.flush()
        return json.loads(sidecar.stdout.readline())

    def test_runtime_prepare_exchange_close(self):
        self.sign_in()
        self.assertEqual(self.run_mode("customer-home-prepare")[0], 0)
        turn = customer_turn()
        self.provider.script([sse_reply('{"answer":"intake done"}', usage=(500, 60))])
        sidecar = self.start("customer-runtime")
        self.assertEqual(self.control(sidecar, {"id": 1, "method": "prepare", "turn": turn}), {"id": 1, "result": None})
        reply = self.control(sidecar, {"id": 2, "method": "exchange", "turn": turn})
        self.assertEqual(list(reply), ["id", "result"])
        result = reply["result"]
        self.assertEqual(list(result), REPLY_MEMBERS)
        content = result["content"]
        self.assertNotIn("model", content)
        self.assertEqual(content["status"], "completed")
        self.assertEqual(content["usage"], {"input_tokens": 500, "output_tokens": 60})
        self.assertEqual((result["input_tokens"], result["output_tokens"], result["cost_known"]), (500, 60, False))
        texts = [part["text"] for item in content["output"] for part in item["content"]]
        self.assertEqual(texts, ['{"answer":"intake done"}'])
        call = self.provider_calls()[0]
        self.assert_locked_down(call, turn["body"]["instructions"], SCHEMA)
        self.assertEqual(call["reasoning"]["effort"], "max")

        other = customer_turn(invocation_id="6F1C1A52-7D51-4A43-9B0A-2B3C4D5E6F70")
        self.assertEqual(self.control(sidecar, {"id": 3, "method": "exchange", "turn": other}),
                         {"id": 3, "error_code": "connector_codex_invocation_not_prepared"})
        tools = customer_turn(tools=[{"type": "function", "name": "search_corpus", "description": "",
                                      "parameters": {"type": "object"}, "strict": True}])
        self.assertEqual(self.control(sidecar, {"id": 4, "method": "prepare", "turn": tools}),
                         {"id": 4, "error_code": "connector_codex_turn_unsupported"})
        self.assertEqual(self.control(sidecar, {"id": 5, "method": "launch", "turn": turn}),
                         {"id": 5, "error_code": "connector_codex_control_invalid"})
        closed_at = time.monotonic()
        sidecar.stdin.close()
        self.assertEqual(sidecar.stdout.read(), b"")
        self.assertEqual(sidecar.wait(75), 0)
        self.assertLess(time.monotonic() - closed_at, 10)
        self.assertEqual(os.listdir(os.path.join(self.root, "customer")), ["state"])

    def test_runtime_refuses_broken_control_lines(self):
        self.assertEqual(self.run_mode("customer-home-prepare")[0], 0)
        for name, data in (("not JSON", b"{\"id\":1,\n"), ("id not an integer", b'{"id":1.0,"method":"close"}\n'),
                           ("cut line", b'{"id":1,"method":"close"}'),
                           ("over the line limit", b'"' + b"a" * (4 * 1024 * 1024 + 2048) + b'"\n')):
            with self.subTest(name):
                code, out = self.run_mode("advisor-runtime", data=data)
                self.assertNotEqual(code, 0)
                self.assertEqual(self.failure_code(out), "connector_codex_control_invalid")
                self.assertNotIn(b"\n", out)

    def test_runtime_without_prepared_home(self):
        sidecar = self.start("customer-runtime")
        self.assertEqual(self.control(sidecar, {"id": 1, "method": "prepare", "turn": customer_turn()}),
                         {"id": 1, "error_code": "connector_codex_home_unavailable"})
        sidecar.stdin.close()
        sidecar.stdout.close()
        self.assertEqual(sidecar.wait(10), 0)

    def test_runtime_killed_mid_exchange(self):
        """The desktop's kill of the sidecar's group during a held call leaves
        no Codex process behind (checked in tearDown)."""
        self.sign_in()
        self.assertEqual(self.run_mode("customer-home-prepare")[0], 0)
        self.provider.script([dict(sse_reply('{"answer":"x"}'), hold="never")])
        sidecar = self.start("customer-runtime")
        turn = customer_turn()
        self.control(sidecar, {"id": 1, "method": "prepare", "turn": turn})
        sidecar.stdin.write((json.dumps({"id": 2, "method": "exchange", "turn": turn}) + "\n").encode())
        sidecar.stdin.flush()
        deadline = time.monotonic() + 20
        while not self.provider_calls() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertNotEqual(codex_processes(), [])
        os.killpg(sidecar.pid, signal.SIGKILL)
        sidecar.wait(10)
        sidecar.stdin.close()
        sidecar.stdout.close()
        self.provider.release("never")


if __name__ == "__main__":
    unittest.main(verbosity=2)
