#!/usr/bin/env python3
"""A loopback fake of the model provider, for tests.

It serves HTTPS with a throwaway certificate authority made at start-up (the
openssl command-line tool), answers the Responses endpoint (and Chat
Completions and Models, for the connector paths) from a script of replies, and
records every request it receives: method, path, headers as sent, body.

A second, plain-HTTP listener on loopback is the control channel the tests use:
  POST /script      body: a JSON array of reply specs, appended to the queue
  GET  /requests    the recorded requests as a JSON array
  POST /reset       empties the queue, the records and the holds
  POST /release     body: {"name": ...}, lets held replies of that name go
  GET  /health      "ok"

A reply plan (every member optional):
  status, reason          status line (default 200 OK)
  headers                 [[name, value], ...] extra header lines
  body                    text (UTF-8);  body_b64: bytes;  body_json: a value
  fill                    {"prefix": s, "byte": c, "total": n, "suffix": s}:
                          prefix, then c repeated, then suffix, n bytes in all
  framing                 "length" (default), "chunked" or "close"
  content_length          announce this length whatever the body is
  chunk_size              bytes per write (default 65536)
  delay_head              seconds before the status line
  delay_chunk             seconds between body writes
  truncate_after          send this many body bytes, then drop the connection
  drop                    true: close the connection without any answer
  hold                    a name: wait until released through /release
Without a queued plan, or with one that gives no body, the reply is a valid
document of the endpoint asked: a Responses document (usage 11 in / 7 out) or
a Chat Completions document (one choice stopped with the content
{"answer":"fake"}, usage 13 in / 5 out) for the model the request named, or
a Models document whose "id" is the model named in the path.

On start it prints one JSON line to standard output:
  {"port": P, "control_port": C, "ca_file": "...", "pid": N}
"""

import argparse
import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE_LOCK = threading.Lock()
QUEUE = []
RECORDS = []
HOLDS = {}  # name -> threading.Event


def make_pki(directory, names):
    """A throwaway CA and a server certificate for the given DNS names."""
    os.makedirs(directory, exist_ok=True)
    ca_key = os.path.join(directory, "ca.key")
    ca_crt = os.path.join(directory, "ca.crt")
    key = os.path.join(directory, "server.key")
    crt = os.path.join(directory, "server.crt")
    if os.path.exists(crt) and os.path.exists(ca_crt):
        return ca_crt, crt, key
    run = lambda *args: subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=velmo throwaway test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(directory, "server.csr")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + names[0])
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature\n")
        f.write("extendedKeyUsage=serverAuth\n")
        f.write("subjectAltName=" + ",".join("DNS:" + n for n in names) + ",IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "2", "-extfile", ext)
    return ca_crt, crt, key


ADVISOR_PURPOSE = "question-suitability-advisor-v1"


def default_reply(path, request_body):
    if path.startswith("/v1/models/"):
        model = urllib.parse.unquote(path[len("/v1/models/"):])
        return {"status": 200, "body_json": {"id": model, "object": "model", "owned_by": "fake-provider"}}
    model = "unknown-model"
    purpose = None
    try:
        document = json.loads(request_body)
        if isinstance(document, dict) and isinstance(document.get("model"), str):
            model = document["model"]
        if isinstance(document, dict) and isinstance(document.get("metadata"), dict):
            purpose = document["metadata"].get("velmo_purpose")
    except ValueError:
        pass
    # A question check's advisor gets the structured result its schema asks for.
    text = "{\"warn_user\":false,\"reasons\":[]}" if purpose == ADVISOR_PURPOSE else "{\"answer\":\"fake\"}"
    if path == "/v1/chat/completions":
        return {"status": 200, "body_json": {
            "id": "chatcmpl_fake_0001",
            "object": "chat.completion",
            "model": model,
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": "{\"answer\":\"fake\"}", "refusal": None}}],
            "usage": {"prompt_tokens": 13, "completion_tokens": 5, "total_tokens": 18},
        }}
    reply = {
        "id": "resp_fake_0001",
        "object": "response",
        "status": "completed",
        "model": model,
        "output": [{"type": "message", "role": "assistant",
                    "content": [{"type": "output_text", "text": text}]}],
        "usage": {"input_tokens": 11, "output_tokens": 7},
    }
    return {"status": 200, "body_json": reply}


def body_bytes(plan):
    if "body_b64" in plan:
        return base64.b64decode(plan["body_b64"])
    if "body_json" in plan:
        return json.dumps(plan["body_json"], separators=(",", ":")).encode()
    if "fill" in plan:
        fill = plan["fill"]
        prefix = fill.get("prefix", "").encode()
        suffix = fill.get("suffix", "").encode()
        middle = fill["total"] - len(prefix) - len(suffix)
        return prefix + fill.get("byte", " ").encode() * middle + suffix
    return plan.get("body", "").encode()


class ProviderHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-provider"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "path": self.path,
            # Header lines as received, bytes kept through latin-1.
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "body_b64": base64.b64encode(body).decode(),
            "at": time.time(),
        }
        with STATE_LOCK:
            RECORDS.append(record)
            plan = QUEUE.pop(0) if QUEUE else None
        if plan is None:
            plan = default_reply(self.path, body)
        elif not any(k in plan for k in ("body", "body_b64", "body_json", "fill", "drop")):
            # A plan that only shapes the answer (a hold, a delay) answers
            # with the default document.
            plan = dict(default_reply(self.path, body), **plan)
        self.answer(plan)

    do_POST = handle_any
    do_GET = handle_any
    do_PUT = handle_any

    def answer(self, plan):
        self.close_connection = True
        hold = plan.get("hold")
        if hold:
            with STATE_LOCK:
                event = HOLDS.setdefault(hold, threading.Event())
            event.wait(120)
        if plan.get("drop"):
            self.drop()
            return
        if plan.get("delay_head"):
            time.sleep(plan["delay_head"])
        payload = body_bytes(plan)
        framing = plan.get("framing", "length")
        lines = ["HTTP/1.1 %d %s" % (plan.get("status", 200), plan.get("reason", "OK"))]
        has_type = any(k.lower() == "content-type" for k, _ in plan.get("headers", []))
        if not has_type:
            lines.append("Content-Type: application/json")
        for name, value in plan.get("headers", []):
            lines.append("%s: %s" % (name, value))
        if "content_length" in plan:
            lines.append("Content-Length: %d" % plan["content_length"])
        elif framing == "length":
            lines.append("Content-Length: %d" % len(payload))
        elif framing == "chunked":
            lines.append("Transfer-Encoding: chunked")
        lines.append("Connection: close")
        try:
            self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
            self.wfile.flush()
            limit = plan.get("truncate_after")
            if limit is not None:
                payload = payload[:limit]
            step = plan.get("chunk_size", 65536)
            for offset in range(0, len(payload), step):
                piece = payload[offset:offset + step]
                if framing == "chunked" and limit is None:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    self.wfile.write(piece)
                self.wfile.flush()
                if plan.get("delay_chunk"):
                    time.sleep(plan["delay_chunk"])
            if limit is not None:
                self.drop()
                return
            if framing == "chunked":
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def drop(self):
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.connection.close()


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"null")

    def do_GET(self):
        if self.path == "/requests":
            with STATE_LOCK:
                self.reply(list(RECORDS))
        elif self.path == "/health":
            self.reply("ok")
        else:
            self.reply("not found", 404)

    def do_POST(self):
        value = self.read_json()
        if self.path == "/script":
            with STATE_LOCK:
                QUEUE.extend(value)
            self.reply(len(QUEUE))
        elif self.path == "/reset":
            with STATE_LOCK:
                QUEUE.clear()
                RECORDS.clear()
                for event in HOLDS.values():
                    event.set()
                HOLDS.clear()
            self.reply("ok")
        elif self.path == "/release":
            with STATE_LOCK:
                event = HOLDS.setdefault(value["name"], threading.Event())
            event.set()
            self.reply("ok")
        else:
            self.reply("not found", 404)


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, addr = super().get_request()
        sock.settimeout(30)
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped clients are part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--pki", required=True, help="folder for the throwaway CA and server certificate")
    parser.add_argument("--name", action="append", default=[],
                        help="DNS name of the server certificate (repeatable)")
    parser.add_argument("--make-pki-only", action="store_true",
                        help="make the CA and certificate, print the CA file, and end")
    args = parser.parse_args()
    names = args.name or ["api.openai.com", "provider.test", "localhost"]
    ca_file, cert, key = make_pki(args.pki, names)
    if args.make_pki_only:
        print(ca_file, flush=True)
        return

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    provider = TlsServer((args.host, args.port), ProviderHandler, context)
    control = ThreadingHTTPServer(("127.0.0.1", args.control_port), ControlHandler)
    control.daemon_threads = True
    for server in (provider, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": provider.server_address[1], "control_port": control.server_address[1],
                      "ca_file": ca_file, "pid": os.getpid()}), flush=True)
    try:
        # Ends when the test closes our standard input or kills us.
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
