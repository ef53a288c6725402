#!/usr/bin/python3
"""The time of each velmo-codex-sidecar mode, side by side with the bare Codex
command it wraps, against the fake provider (answers at once), so what is
measured is the Codex program's own start and the sidecar's work around it.
Runs alternate between the sidecar and its baseline; medians, their ratio and
difference are printed. Also prints the installed size of the sidecar and the
Codex binary beside it.

    bash tests/peers/in_provider_namespace.sh /usr/bin/python3 bench/sidecar_modes.py --build build [--runs 9]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
from ipc_e2e import Provider  # noqa: E402

SCHEMA = {"type": "object", "properties": {"answer": {"type": "string"}}, "required": ["answer"],
          "additionalProperties": False}
MODEL = "gpt-6.1-sol"


def sse(text):
    item = {"type": "message", "id": "m", "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": text, "annotations": []}]}
    response = {"id": "r", "object": "response", "status": "completed", "model": MODEL, "output": [item],
                "usage": {"input_tokens": 5, "output_tokens": 3, "total_tokens": 8}}
    events = [("response.created", {"type": "response.created", "response": dict(response, output=[])}),
              ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}),
              ("response.completed", {"type": "response.completed", "response": response})]
    body = "".join("event: %s\ndata: %s\n\n" % (n, json.dumps(d)) for n, d in events)
    return {"headers": [["Content-Type", "text/event-stream"]], "body": body}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sidecar, codex = os.path.join(build, "velmo-codex-sidecar"), os.path.join(build, "codex")
    scratch = tempfile.mkdtemp(prefix="velmo-sidecar-bench-")
    data = os.path.join(scratch, "data")
    account = os.path.join(data, "VELMO", "codex-sidecar", "account")
    os.makedirs(account, mode=0o700)
    env = {"PATH": "/usr/bin:/bin", "HOME": scratch, "XDG_DATA_HOME": data, "LANG": "C.UTF-8"}
    codex_env = dict(env, CODEX_HOME=account)
    provider = Provider()
    with open(os.path.join(account, "config.toml"), "w") as f:
        f.write('model_provider = "b"\n[model_providers.b]\nname = "b"\nbase_url = "https://api.openai.com/v1"\n'
                'wire_api = "responses"\nrequires_openai_auth = true\n')

    def sign_in():
        subprocess.run([codex, "login", "--with-api-key"], input=b"sk-bench\n", env=codex_env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def timed(argv, env_, data_in=None, reply=None, expect=0):
        if reply:
            provider.script([sse(reply)])
        started = time.perf_counter()
        done = subprocess.run(argv, input=data_in, env=env_, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              stdin=None if data_in is not None else subprocess.DEVNULL)
        elapsed = time.perf_counter() - started
        if done.returncode != expect:
            raise SystemExit("%s ended with %d: %r" % (argv[:3], done.returncode, done.stdout[:300]))
        return elapsed

    def login_until_link(argv, env_, from_stderr):
        started = time.perf_counter()
        p = subprocess.Popen(argv, env=env_, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT if from_stderr else subprocess.DEVNULL)
        for line in p.stdout:
            if b"https://auth.openai.com/oauth/authorize?" in line:
                break
        link = time.perf_counter() - started
        if from_stderr:
            p.terminate()
        else:
            p.stdin.write(b"cancel\n")
            p.stdin.flush()
        p.wait()
        p.stdout.close()
        p.stdin.close()
        return link, time.perf_counter() - started

    work = os.path.join(scratch, "work")
    os.makedirs(work)
    schema_file = os.path.join(scratch, "schema.json")
    with open(schema_file, "w") as f:
        json.dump(SCHEMA, f)
    invocation = json.dumps({"task": {"system_contract": "Answer.", "payload": {"q": "x"}, "response_schema_name": "a",
                                      "response_schema": SCHEMA, "max_output_tokens": 100, "timeout_seconds": 30.0,
                                      "decoding_parameters": {"tools": "disabled"}, "repair_feedback": None,
                                      "idempotency_key": "bench-0001"},
                             "requiredModelRevision": MODEL, "providerIdempotencyKey": None, "timeoutSeconds": 30.0,
                             "maxOutputTokens": 100, "protocolVersion": "v2", "safetyIdentifier": "0" * 64}).encode()
    bare_exec = [codex, "exec", "--json", "--skip-git-repo-check", "--ephemeral", "--model", MODEL,
                 "--output-schema", schema_file, "--cd", work, "-"]
    turn = {"invocation_id": "6f1c1a52-7d51-4a43-9b0a-2b3c4d5e6f70", "requested_model_identifier": MODEL,
            "timeout_seconds": 30, "body": {"model": MODEL, "instructions": "Answer.", "input": [{"role": "user", "content": "x"}],
                                            "tools": [], "text": {"format": {"type": "json_schema", "name": "a", "schema": SCHEMA, "strict": True}}}}
    runtime_input = "".join(json.dumps(r) + "\n" for r in (
        {"id": 1, "method": "prepare", "turn": turn}, {"id": 2, "method": "exchange", "turn": turn})).encode()

    rows = {}

    def add(name, ours, base=None):
        rows.setdefault(name, ([], []))
        rows[name][0].append(ours)
        if base is not None:
            rows[name][1].append(base)

    for _ in range(args.runs):
        add("status (not signed in)", timed([sidecar, "status"], env, expect=1),
            timed([codex, "login", "status"], codex_env, expect=1))
        link, whole = login_until_link([sidecar, "login"], env, False)
        base_link, _ = login_until_link([codex, "login"], dict(codex_env, BROWSER="true"), True)
        add("login: first link line", link, base_link)
        add("login: link, cancel and exit", whole)
        sign_in()
        add("status (signed in)", timed([sidecar, "status"], env), timed([codex, "login", "status"], codex_env))
        add("customer-home-prepare", timed([sidecar, "customer-home-prepare"], env))
        add("run", timed([sidecar, "run"], env, invocation, '{"answer":"x"}'),
            timed(bare_exec, codex_env, b"x", '{"answer":"x"}'))
        add("capability", timed([sidecar, "capability", MODEL], env, reply='{"ok":true}'),
            timed(bare_exec, codex_env, b"x", '{"answer":"x"}'))
        add("customer-runtime: prepare, exchange, close",
            timed([sidecar, "customer-runtime"], env, runtime_input, '{"answer":"x"}'),
            timed(bare_exec, codex_env, b"x", '{"answer":"x"}'))
        add("customer-home-clear", timed([sidecar, "customer-home-clear"], env))
        add("logout", timed([sidecar, "logout"], env), None)
        sign_in()
        add("logout (bare Codex baseline)", timed([codex, "logout"], codex_env))

    provider.stop()
    print("%-44s %12s %12s %7s %10s" % ("mode", "sidecar ms", "bare ms", "ratio", "diff ms"))
    for name, (ours, base) in rows.items():
        m = statistics.median(ours) * 1000
        if base:
            b = statistics.median(base) * 1000
            print("%-44s %12.1f %12.1f %7.2f %10.1f" % (name, m, b, m / b, m - b))
        else:
            print("%-44s %12.1f %12s %7s %10s" % (name, m, "-", "-", "-"))
    for path in (sidecar, codex):
        print("installed: %-24s %11d bytes" % (os.path.basename(path), os.path.getsize(path)))
    print("installed: both %30d bytes" % (os.path.getsize(sidecar) + os.path.getsize(codex)))
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
