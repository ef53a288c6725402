// Starts the development service as its own process and talks to its control
// listener; for tests.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), "server.mjs");
// A control call is answered in milliseconds; one that takes this long will
// not be answered at all.
const CALL_LIMIT_MS = 30_000;
// Node writes a report asked for by signal from its event loop, so a report
// comes only once the loop turns, and it holds no JavaScript stack; the
// service's worker takes the stack also from a main thread that runs
// without a pause, within its own two-second limit.
const REPORT_LIMIT_MS = 15_000;
const STACK_LIMIT_MS = 6_000;
const REPORT_SIGNAL = "SIGUSR2";
// The kernel counts CPU time in these ticks a second for every process.
const USER_HZ = 100;
const STATES = { R: "running", S: "sleeping", D: "waiting in the kernel", T: "stopped", t: "stopped by a tracer", Z: "ended, not yet reaped", X: "dead", I: "idle" };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function readText(file) {
  try {
    return readFileSync(file, "utf8");
  } catch {
    return null;
  }
}

// The main thread's line of /proc: its state, CPU time in seconds and
// resident size in bytes.
function mainThreadStat(pid) {
  const text = readText(`/proc/${pid}/task/${pid}/stat`);
  if (text === null) return null;
  // The command name in parentheses may hold spaces: the fields follow its last ')'.
  const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
  return { state: fields[0], cpu: (Number(fields[11]) + Number(fields[12])) / USER_HZ, rss: Number(fields[21]) * 4096 };
}

// Polls for a file until it parses as JSON or the limit passes.
async function readJsonWithin(file, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    try {
      return JSON.parse(readFileSync(file, "utf8"));
    } catch {
      if (Date.now() >= end) return null;
    }
    await sleep(100);
  }
}

function describeReport(report, askedAt) {
  const writtenAt = Date.parse(report.header?.dumpEventTime ?? "");
  const counts = new Map();
  for (const handle of report.libuv ?? []) {
    if (handle.is_active) counts.set(handle.type, (counts.get(handle.type) ?? 0) + 1);
  }
  const handles = [...counts].map(([type, n]) => `${type} ${n}`).join(", ");
  const heap = report.javascriptHeap ?? {};
  const mb = (bytes) => Math.round(bytes / 2 ** 20);
  const stack = report.javascriptStack?.stack?.length ? `; JavaScript stack:\n  ${report.javascriptStack.stack.join("\n  ")}` : "";
  const when = Number.isNaN(writtenAt) ? "" : ` (written ${(Math.max(0, writtenAt - askedAt) / 1000).toFixed(1)} s after it was asked)`;
  return `its diagnostic report${when}: event loop handles ${handles || "none"}; `
    + `JavaScript heap ${mb(heap.usedMemory ?? 0)} MB used of ${mb(heap.memoryLimit ?? 0)} MB${stack}`;
}

export class ServiceProcess {
  // options.callLimitMs: how long a control call may wait for its answer.
  // options.nodeArgs: options for the service's Node, before its script.
  static async start(args = [], { callLimitMs = CALL_LIMIT_MS, nodeArgs = [] } = {}) {
    // Where the service writes its diagnostic report and the main thread's
    // stack when a call runs out; private to this user, gone with the service.
    const diagnostics = mkdtempSync(path.join(tmpdir(), "velmo-service-"));
    const child = spawn(process.execPath, [
      "--report-on-signal", `--report-signal=${REPORT_SIGNAL}`, `--report-directory=${diagnostics}`, "--report-filename=report.json",
      ...nodeArgs, SERVER, "--diagnostics", diagnostics, ...args,
    ], { stdio: ["pipe", "pipe", "inherit"] });
    child.once("exit", () => rmSync(diagnostics, { recursive: true, force: true }));
    const lines = createInterface({ input: child.stdout });
    const first = await new Promise((resolve, reject) => {
      child.once("exit", (code) => reject(new Error(`development service ended (${code}) before it was ready`)));
      lines.once("line", resolve);
    });
    return new ServiceProcess(child, JSON.parse(first), { callLimitMs, diagnostics });
  }

  constructor(child, ports, { callLimitMs = CALL_LIMIT_MS, diagnostics = null } = {}) {
    this.child = child;
    this.ports = ports;
    this.origin = ports.http_port === null ? null : `http://127.0.0.1:${ports.http_port}`;
    this.control = `http://127.0.0.1:${ports.control_port}`;
    this.callLimitMs = callLimitMs;
    this.diagnostics = diagnostics;
  }

  async call(method, pathname, value) {
    let response;
    let json;
    try {
      response = await fetch(this.control + pathname, {
        method,
        headers: value === undefined ? {} : { "Content-Type": "application/json" },
        body: value === undefined ? undefined : JSON.stringify(value),
        signal: AbortSignal.timeout(this.callLimitMs),
      });
      json = await response.json();
    } catch (error) {
      if (error?.name !== "TimeoutError") throw error;
      throw new Error(`control ${method} ${pathname}: no answer within ${this.callLimitMs / 1000} s; ${await this.#whereItStands()}`);
    }
    if (!response.ok) throw new Error(`control ${pathname}: ${response.status} ${JSON.stringify(json)}`);
    return json;
  }

  // Where the service's process stands, for a call it left unanswered: the
  // main thread's state and its CPU time read twice a second apart (busy or
  // waiting), its kernel wait channel, the JavaScript it runs and its
  // diagnostic report.
  async #whereItStands() {
    const { pid } = this.child;
    const ended = () => this.child.exitCode !== null || this.child.signalCode !== null;
    if (ended()) return `the development service (pid ${pid}) has ended (${this.child.exitCode ?? this.child.signalCode})`;
    const first = mainThreadStat(pid);
    await sleep(1000);
    const second = mainThreadStat(pid);
    const wchan = readText(`/proc/${pid}/wchan`);
    if (first === null || second === null || ended()) return `the development service (pid ${pid}) has ended`;
    const share = Math.round((second.cpu - first.cpu) * 100);
    const lines = [`the development service (pid ${pid}): main thread ${second.state} (${STATES[second.state] ?? "?"}), `
      + `CPU time ${first.cpu.toFixed(2)} s, then ${second.cpu.toFixed(2)} s a second later: `
      + `on a CPU ${share}% of that second, `
      + `kernel wait channel "${wchan ?? "?"}", resident ${Math.round(second.rss / 2 ** 20)} MB`];
    if ("TtZX".includes(second.state)) {
      lines.push(`${STATES[second.state]}: it writes no stack or report until it is continued`);
      return lines.join("\n");
    }
    lines.push(...(await Promise.all([this.#stack(), this.#report()])));
    return lines.join("\n");
  }

  // The main thread's JavaScript stack, from the service's worker.
  async #stack() {
    const answer = path.join(this.diagnostics, "stack.json");
    rmSync(answer, { force: true });
    writeFileSync(path.join(this.diagnostics, "stack-request"), "");
    const stack = await readJsonWithin(answer, STACK_LIMIT_MS);
    if (stack === null) return `no JavaScript stack within ${STACK_LIMIT_MS / 1000} s`;
    if (stack.error) return `no JavaScript stack: ${stack.error}`;
    if (stack.frames === null) return "its JavaScript stack: none, the main thread runs no JavaScript (it waits in its event loop)";
    return `its JavaScript stack:\n  ${stack.frames.join("\n  ")}`;
  }

  async #report() {
    const file = path.join(this.diagnostics, "report.json");
    rmSync(file, { force: true });
    const askedAt = Date.now();
    this.child.kill(REPORT_SIGNAL);
    const report = await readJsonWithin(file, REPORT_LIMIT_MS);
    if (report === null) return `no diagnostic report within ${REPORT_LIMIT_MS / 1000} s: its event loop has not turned`;
    return describeReport(report, askedAt);
  }

  seed(value) { return this.call("POST", "/seed", value); }
  fault(value) { return this.call("POST", "/faults", value); }
  // Lets the answers held by a `hold` fault on this endpoint go on; resolves
  // with how many there were.
  async release(endpoint) { return (await this.call("POST", "/faults/release", { endpoint })).released; }
  clearFaults() { return this.call("POST", "/faults/clear", {}); }
  records(since = 0) { return this.call("GET", `/records?since=${since}`); }
  clearRecords() { return this.call("POST", "/records/clear", {}); }
  state() { return this.call("GET", "/state"); }
  reset() { return this.call("POST", "/reset", {}); }

  async stop() {
    if (this.child.exitCode !== null) return;
    const ended = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.kill("SIGTERM");
    await ended;
  }
}
