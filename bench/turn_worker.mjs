#!/usr/bin/env node
// Turns through the page's worker against the real native side, the
// development service and the fake provider, side by side with the same
// number of bare native turns (prepare, invoke, retire straight through
// velmo-ipc, no page and no service) as the baseline. Prints the median per
// turn, split into invoke (native and provider), the other native calls, the
// service calls and the page's own work (the rest of the turn's wall time),
// and the ratio of the worker's median turn to the bare one.
//
//   tests/peers/in_provider_namespace.sh node bench/turn_worker.mjs --ipc build/tests/velmo-ipc [--turns 200]
//
// Run from the repository root; the page's contract modules must have been
// generated (npm test or node frontend/generate_contract.mjs).
import { performance } from "node:perf_hooks";

import { runTurnWorkerLoop } from "../frontend/workers/worker.js";
import {
  FakeProvider, NativeRun, ServiceProcess, offerTurn, setUpSession, workerContext,
} from "../frontend/tests/native/native_support.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const tool = option("--ipc");
const turns = Number(option("--turns", "200"));
if (!tool) throw new Error("--ipc names the velmo-ipc command tool");

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const sum = (map) => [...map.values()].reduce((a, b) => a + b, 0);

const service = await ServiceProcess.start();
const provider = await FakeProvider.start();
try {
  const setup = await setUpSession(tool, service);
  const offered = [];
  for (let i = 0; i < turns; i += 1) offered.push(await offerTurn(service, setup, "customer-research-owner"));

  // The worker: one split per completed turn, from the end of the one before.
  const run = new NativeRun(tool);
  const timing = { serviceMs: 0 };
  const controller = new AbortController();
  const rows = [];
  let mark = { at: performance.now(), invoke: 0, native: 0, service: 0 };
  const context = workerContext(setup, service, run, {
    signal: controller.signal,
    timing,
    onEvent: (event) => {
      if (event.type === "idle") controller.abort();
      if (event.type !== "completed") return;
      const now = { at: performance.now(), invoke: run.timings.get("invoke_customer_turn") ?? 0, native: sum(run.timings),
        service: timing.serviceMs };
      const total = now.at - mark.at;
      const invoke = now.invoke - mark.invoke;
      const native = now.native - mark.native - invoke;
      const serviceMs = now.service - mark.service;
      rows.push({ total, invoke, native, service: serviceMs, page: total - invoke - native - serviceMs });
      mark = now;
    },
  });
  await runTurnWorkerLoop(context).catch((error) => {
    if (error?.name !== "AbortError") throw error;
  });
  await run.close();
  const workerTimings = new Map(run.timings);
  if (rows.length !== turns) throw new Error(`${rows.length} of ${turns} turns completed`);

  // The baseline: the same kind of turn straight through the native commands.
  const bare = new NativeRun(tool);
  const bareTimes = [];
  for (let i = 0; i < turns; i += 1) {
    const { turn } = await offerTurn(service, setup, "customer-research-owner");
    const started = performance.now();
    await bare.invoke("prepare_customer_turn", { kind: "openai_api", turn });
    await bare.invoke("invoke_customer_turn", { kind: "openai_api", turn });
    await bare.invoke("retire_customer_turn", { kind: "openai_api", turn, expectedResponseChecksum: null });
    bareTimes.push(performance.now() - started);
  }
  await bare.close();

  const m = (key) => median(rows.map((row) => row[key]));
  const line = (label, value) => console.log(`${label.padEnd(34)} ${value.toFixed(2).padStart(9)} ms`);
  console.log(`${turns} turns through the worker (medians per turn):`);
  line("  whole turn", m("total"));
  line("  invoke (native and provider)", m("invoke"));
  line("  other native calls", m("native"));
  line("  service calls", m("service"));
  line("  the page's own work", m("page"));
  console.log("  native time per turn by command (means):");
  for (const [command, ms] of [...workerTimings].sort((a, b) => b[1] - a[1])) line(`    ${command}`, ms / turns);
  line("bare native turn (baseline)", median(bareTimes));
  console.log(`ratio worker / bare: ${(m("total") / median(bareTimes)).toFixed(2)}`);
} finally {
  await provider.stop();
  await service.stop();
}
