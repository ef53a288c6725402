"""The loopback peers of the whole journey: the fake model provider and the
development service, each started as its own process on the addresses that
the namespace of tests/peers/in_provider_namespace.sh gives the provider,
service and authentication host names, with a client for its control
listener."""

import json
import os
import select
import subprocess
import time
import urllib.error
import urllib.request

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")


def _first_line(process, what, timeout=30.0):
    """The JSON line a peer prints once it listens."""
    fd = process.stdout.fileno()
    buffer = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in buffer:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            raise AssertionError(f"{what} did not report its ports within {timeout} s")
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError(f"{what} ended before it was ready (exit {process.wait()})")
        buffer += chunk
    return json.loads(buffer.split(b"\n", 1)[0])


class Control:
    """JSON calls to a peer's plain-HTTP control listener on loopback."""

    def __init__(self, port):
        self.origin = f"http://127.0.0.1:{port}"

    def call(self, method, path, value=None):
        data = None if value is None else json.dumps(value).encode()
        request = urllib.request.Request(self.origin + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"} if data else {})
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            raise AssertionError(f"control {method} {path}: {error.code} {error.read()!r}") from None


class Peer:
    def __init__(self, argv, what, log_path):
        self.what = what
        self.log = open(log_path, "wb")
        # The service ends when its standard input closes: the pipe stays open
        # for as long as this object lives.
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        self.ports = _first_line(self.process, what)
        self.control = Control(self.ports["control_port"])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def start_provider(log_dir):
    """The fake provider on port 443 of api.openai.com's loopback address."""
    return Peer(["/usr/bin/python3", os.path.join(PEERS, "fake_provider.py"),
                 "--pki", os.environ["VELMO_PROVIDER_PKI"], "--port", "443"],
                "the fake provider", os.path.join(log_dir, "provider.stderr.txt"))


class DevService(Peer):
    def __init__(self, log_dir):
        pki = os.environ["VELMO_PROVIDER_PKI"]
        super().__init__(["node", os.path.join(PEERS, "service", "server.mjs"),
                          "--https", "127.0.0.2:443", "--https", "127.0.0.3:443",
                          "--tls-cert", os.path.join(pki, "server.crt"), "--tls-key", os.path.join(pki, "server.key"),
                          "--origin", "velmo://app"],
                         "the development service", os.path.join(log_dir, "service.stderr.txt"))

    def call(self, method, path, value=None):
        return self.control.call(method, path, value)

    def records(self, endpoint=None):
        records = self.call("GET", "/records?since=0")
        return [r for r in records if endpoint is None or r["endpoint"] == endpoint]
