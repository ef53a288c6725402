#!/usr/bin/env node
// Starts the local development service and prints its ports as one JSON
// line: {"http_port", "https_port", "control_port"} (a port is null when that
// listener was not asked for). Ends on SIGTERM/SIGINT or when standard input
// closes.
//
//   server.mjs [--http HOST:PORT] [--https HOST:PORT --tls-cert FILE --tls-key FILE]
//              [--control HOST:PORT] [--origin ORIGIN]... [--contract FILE]
//              [--diagnostics FOLDER]
//
// Defaults: --http 127.0.0.1:0, --control 127.0.0.1:0, --origin velmo://app.
// With --diagnostics, a file named stack-request made in FOLDER has the main
// thread's JavaScript stack written to FOLDER/stack.json (see
// main_thread_stack.mjs), also while the main thread answers no one.
import { readFileSync } from "node:fs";
import { Worker } from "node:worker_threads";

import { DEFAULT_CONTRACT, DevService } from "./service.mjs";

function parseAddress(text, option) {
  const m = /^(\[[^\]]+\]|[^:]+):(\d+)$/.exec(text ?? "");
  if (!m) throw new Error(`${option} needs HOST:PORT`);
  return { host: m[1].replace(/^\[|\]$/g, ""), port: Number(m[2]) };
}

function parseArguments(argv) {
  const options = { http: [], https: [], origins: [], control: { host: "127.0.0.1", port: 0 }, contract: DEFAULT_CONTRACT };
  for (let i = 0; i < argv.length; i += 1) {
    const option = argv[i];
    const value = argv[i + 1];
    i += 1;
    switch (option) {
      case "--http": options.http.push(parseAddress(value, option)); break;
      case "--https": options.https.push(parseAddress(value, option)); break;
      case "--control": options.control = parseAddress(value, option); break;
      case "--tls-cert": options.cert = value; break;
      case "--tls-key": options.key = value; break;
      case "--origin": options.origins.push(value); break;
      case "--contract": options.contract = value; break;
      case "--diagnostics": options.diagnostics = value; break;
      default: throw new Error(`unknown option ${option}`);
    }
  }
  if (!options.http.length && !options.https.length) options.http.push({ host: "127.0.0.1", port: 0 });
  if (!options.origins.length) options.origins.push("velmo://app");
  return options;
}

const options = parseArguments(process.argv.slice(2));
if (options.diagnostics) {
  new Worker(new URL("./main_thread_stack.mjs", import.meta.url), { workerData: { folder: options.diagnostics } }).unref();
}
const service = new DevService({ contractPath: options.contract, origins: options.origins });
const tls = options.cert ? { cert: readFileSync(options.cert), key: readFileSync(options.key) } : null;
const ports = await service.listen({ http: options.http, https: options.https, tls, control: options.control });
process.stdout.write(`${JSON.stringify({
  http_port: ports.http[0] ?? null,
  https_port: ports.https[0] ?? null,
  control_port: ports.control,
  http_ports: ports.http,
  https_ports: ports.https,
})}\n`);

const stop = async () => {
  await service.close();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
process.stdin.on("end", stop);
process.stdin.resume();
