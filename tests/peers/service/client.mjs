// Starts the development service as its own process and talks to its control
// listener; for tests.
import { spawn } from "node:child_process";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), "server.mjs");

export class ServiceProcess {
  static async start(args = []) {
    const child = spawn(process.execPath, [SERVER, ...args], { stdio: ["pipe", "pipe", "inherit"] });
    const lines = createInterface({ input: child.stdout });
    const first = await new Promise((resolve, reject) => {
      child.once("exit", (code) => reject(new Error(`development service ended (${code}) before it was ready`)));
      lines.once("line", resolve);
    });
    return new ServiceProcess(child, JSON.parse(first));
  }

  constructor(child, ports) {
    this.child = child;
    this.ports = ports;
    this.origin = ports.http_port === null ? null : `http://127.0.0.1:${ports.http_port}`;
    this.control = `http://127.0.0.1:${ports.control_port}`;
  }

  async call(method, pathname, value) {
    const response = await fetch(this.control + pathname, {
      method,
      headers: value === undefined ? {} : { "Content-Type": "application/json" },
      body: value === undefined ? undefined : JSON.stringify(value),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`control ${pathname}: ${response.status} ${JSON.stringify(json)}`);
    return json;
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
