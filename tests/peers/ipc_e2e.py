"""Helpers of the end-to-end tests that drive the command tool (the program's
dispatcher and command bodies, unchanged) against the fake provider, inside
the namespace made by in_provider_namespace.sh."""
import json
import os
import signal
import subprocess
import threading
import urllib.request

PEERS = os.path.dirname(os.path.abspath(__file__))

# Proxy settings the program must ignore: the proxy does not exist.
PROXY_ENV = {"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
             "ALL_PROXY": "http://127.0.0.1:9", "http_proxy": "http://127.0.0.1:9"}


def connector_invocation(model, payload, response_schema, protocol="v3", **task_changes):
    """An invoke_connector invocation for one VAT question, with the task's
    members changed as given."""
    task = {
        "system_contract": "Answer the VAT question as the schema says.",
        "payload": payload,
        "response_schema_name": "vat_answer",
        "response_schema": response_schema,
        "max_output_tokens": 2000,
        "timeout_seconds": 30.0,
        "decoding_parameters": {"tools": "disabled", "reasoning_effort": "medium", "prompt_cache_mode": "disabled"},
        "repair_feedback": None,
        "idempotency_key": "connector-task-0001",
    }
    task.update(task_changes)
    return {"task": task, "requiredModelRevision": model, "providerIdempotencyKey": task["idempotency_key"],
            "timeoutSeconds": 30.0, "maxOutputTokens": 2000, "protocolVersion": protocol,
            "safetyIdentifier": "0123456789abcdef" * 4}


class Provider:
    """The fake provider on port 443 of the namespace, and its control channel."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(PEERS, "fake_provider.py"), "--pki", os.environ["VELMO_PROVIDER_PKI"],
             "--port", "443"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = json.loads(self.process.stdout.readline())
        self.control = "http://127.0.0.1:%d" % ready["control_port"]

    def call(self, method, path, value=None):
        data = None if method == "GET" else json.dumps(value).encode()
        request = urllib.request.Request(self.control + path, data=data, method=method)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=30) as answer:
            return json.loads(answer.read())

    def script(self, replies):
        self.call("POST", "/script", replies)

    def requests(self):
        return self.call("GET", "/requests")

    def reset(self):
        self.call("POST", "/reset", None)

    def release(self, name):
        self.call("POST", "/release", {"name": name})

    def stop(self):
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


class Tool:
    """One run of the command tool, driven a line at a time."""

    def __init__(self, tool_path, env=None, args=()):
        env = dict(os.environ, **PROXY_ENV, **(env or {}))
        self.process = subprocess.Popen([tool_path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.answers = {}
        self.raw = {}
        self.next_id = 0
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            answer = json.loads(line)
            if "id" in answer:
                with self.cond:
                    self.answers[answer["id"]] = answer
                    self.raw[answer["id"]] = line.decode()
                    self.cond.notify_all()

    def send(self, command, arguments):
        self.next_id += 1
        self.process.stdin.write((command + " " + json.dumps(arguments, ensure_ascii=False) + "\n").encode())
        self.process.stdin.flush()
        return self.next_id

    def wait(self, call_id, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: call_id in self.answers, timeout):
                raise AssertionError("no answer to call %d" % call_id)
            return self.answers[call_id]

    def call(self, command, arguments, timeout=60):
        """The resolved value, or ("error", rejection)."""
        answer = self.wait(self.send(command, arguments), timeout)
        return answer["value"] if answer["ok"] else ("error", answer["error"])

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.process.stdin.close()

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(60)
        self.process.stdout.close()
