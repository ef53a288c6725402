// The browser harness: the built page in Debian's Chromium, driven by
// playwright-core, with the page's native side answered by velmo-page-relay
// (the host's own page bridge and the program's commands). Meant to run inside
// tests/peers/in_provider_namespace.sh, where the service and authentication
// host names reach loopback peers and Chromium trusts the throwaway CA.
//
// Environment: VELMO_PAGE_RELAY (the relay program), VELMO_DIST (the built
// page, served unchanged).
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { execFileSync } from "node:child_process";

import { ServiceProcess } from "../peers/service/client.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const frontendRequire = createRequire(join(here, "..", "..", "frontend", "package.json"));
const { chromium } = frontendRequire("playwright-core");

export const CHROMIUM = "/usr/bin/chromium";
// Every Playwright wait (waitForFunction, clicks, navigation) unless a call
// names its own: the steps are event-driven, so the wide limit costs nothing
// when they succeed and keeps a loaded machine's slow steps from failing.
export const WAIT_LIMIT_MS = 180_000;
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// The page's security policy exactly as the program serves it.
export function pagePolicy(relayPath = requiredEnv("VELMO_PAGE_RELAY")) {
  return execFileSync(relayPath, ["--print-policy"], { encoding: "utf8" }).trim();
}

const CONTENT_TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// Serves the built page from loopback as the program's asset origin does:
// the files unchanged, the policy on the document, the document for any
// unknown path.
export async function startPageServer(distDir = requiredEnv("VELMO_DIST"), policy = pagePolicy()) {
  const root = resolve(distDir);
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://page").pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root + "/") || path.endsWith("/")) file = join(root, "index.html");
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = join(root, "index.html");
      body = await readFile(file);
    }
    const type = CONTENT_TYPES[extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers);
    response.end(body);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, policy, close: () => new Promise((done) => server.close(done)) };
}

// One relay process: the page's messages in, envelopes and channel messages out.
export class Relay {
  constructor(relayPath = requiredEnv("VELMO_PAGE_RELAY"), programArgs = []) {
    this.child = spawn(relayPath, programArgs, { stdio: ["pipe", "pipe", "inherit"] });
    this.pending = new Map();
    this.nextId = 1;
    this.calls = [];
    this.exitRequests = [];
    this.onChannelMessage = () => {};
    this.exited = once(this.child, "exit");
    createInterface({ input: this.child.stdout }).on("line", (line) => this.#receive(line));
  }

  #receive(line) {
    const record = JSON.parse(line);
    if ("id" in record) {
      const resolveCall = this.pending.get(record.id);
      this.pending.delete(record.id);
      resolveCall?.(record.envelope);
    } else if ("channel" in record) {
      this.onChannelMessage(record.channel, record.message);
    } else if ("exit_requested" in record) {
      this.exitRequests.push(record.exit_requested);
    } else if ("window_closed" in record) {
      this.windowClosed = true;
    }
  }

  // Posts one page message; resolves with the envelope the page receives.
  post(message) {
    const id = this.nextId++;
    this.calls.push(message);
    return new Promise((resolveCall) => {
      this.pending.set(id, resolveCall);
      this.child.stdin.write(`${id} ${JSON.stringify(message)}\n`);
    });
  }

  // Calls a program command directly (the test's own look at native state).
  async invoke(cmd, args = {}) {
    const envelope = await this.post({ cmd, args });
    if (envelope.ok) return envelope.value;
    throw Object.assign(new Error(`${cmd} rejected: ${JSON.stringify(envelope.error)}`), { code: envelope.error });
  }

  // The window's close request, as the user's click on the close button.
  requestClose() {
    this.child.stdin.write("close\n");
  }

  callsOf(command) {
    return this.calls.filter((message) => message.cmd === command);
  }

  // Where each of the relay's threads stands, for a report on a call that
  // never came back; where gdb is missing or fails, a line saying so.
  threadStacks() {
    try {
      return execFileSync("gdb", ["-p", String(this.child.pid), "-batch", "-ex", "thread apply all bt"],
        { encoding: "utf8", timeout: 120_000, stdio: ["ignore", "pipe", "ignore"] });
    } catch (error) {
      return `no stacks: ${error.message}`;
    }
  }

  async close() {
    this.child.stdin.end();
    await this.exited;
  }
}

// The page's message handler, as the host's injected script provides it.
// Defined before any page script runs; CSP does not apply to it.
const BRIDGE_SCRIPT = `
  (() => {
    const post = (message) => globalThis.__velmoRelayPost(message);
    Object.defineProperty(globalThis, "webkit", {
      value: Object.freeze({ messageHandlers: Object.freeze({ velmo: Object.freeze({ postMessage: post }) }) }),
      configurable: false,
    });
    document.addEventListener("securitypolicyviolation", (event) => {
      globalThis.__velmoRelayViolation(event.violatedDirective + " " + event.blockedURI);
    });
  })();
`;

// A browser with a fresh profile; pages opened through it are wired to a relay.
export class Browser {
  static async launch() {
    const profile = await mkdtemp(join(tmpdir(), "velmo-chromium-"));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_FLAGS,
      ignoreDefaultArgs: ["--enable-automation"],
      viewport: { width: 1100, height: 760 },
    });
    context.setDefaultTimeout(WAIT_LIMIT_MS);
    context.setDefaultNavigationTimeout(WAIT_LIMIT_MS);
    return new Browser(context, profile);
  }

  constructor(context, profile) {
    this.context = context;
    this.profile = profile;
    // Console errors, page errors and policy violations of every page.
    this.problems = [];
    // HTTP statuses a scenario provokes on purpose: the browser reports each
    // failed load on the console, and only these are not problems.
    this.expectedStatuses = new Set();
    this.expectedPageErrors = new Set();
  }

  expectFailedLoads(...statuses) {
    for (const status of statuses) this.expectedStatuses.add(status);
  }

  // An uncaught error a scenario provokes on purpose, by its exact message.
  expectPageError(message) {
    this.expectedPageErrors.add(message);
  }

  // The problems so far, and a fresh start for the next scenario.
  takeProblems() {
    this.expectedStatuses.clear();
    this.expectedPageErrors.clear();
    return this.problems.splice(0);
  }

  async open(url, relay) {
    const page = this.context.pages()[0] ?? (await this.context.newPage());
    await page.exposeBinding("__velmoRelayPost", (_source, message) => relay.post(message));
    await page.exposeBinding("__velmoRelayViolation", (_source, text) => {
      this.problems.push(`policy violation: ${text}`);
    });
    await page.addInitScript(BRIDGE_SCRIPT);
    page.on("console", (message) => {
      if (message.type() !== "error") return;
      const failedLoad = /^Failed to load resource: the server responded with a status of (\d+)/.exec(message.text());
      if (failedLoad && this.expectedStatuses.has(Number(failedLoad[1]))) return;
      this.problems.push(`console error: ${message.text()}`);
    });
    page.on("pageerror", (error) => {
      if (!this.expectedPageErrors.has(error.message)) this.problems.push(`page error: ${error.message}`);
    });
    relay.onChannelMessage = (channel, message) => {
      page
        .evaluate(([id, body]) => globalThis.__velmo_ipc__?.deliver(id, body), [channel, message])
        .catch((error) => this.problems.push(`channel delivery failed: ${error.message}`));
    };
    await page.goto(url);
    return page;
  }

  async close() {
    await this.context.close();
    await rm(this.profile, { recursive: true, force: true });
  }
}

// The development service on the addresses the namespace gives the service
// and authentication names, admitting the page's origin.
export function startDevService(pageOrigin) {
  const pki = requiredEnv("VELMO_PROVIDER_PKI");
  return ServiceProcess.start([
    "--https", "127.0.0.2:443", "--https", "127.0.0.3:443",
    "--tls-cert", `${pki}/server.crt`, "--tls-key", `${pki}/server.key`,
    "--origin", pageOrigin,
  ]);
}
