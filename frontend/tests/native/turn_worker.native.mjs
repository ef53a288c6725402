// The turn worker and the invocation channels on the real native commands
// (velmo-ipc: keyring, envelope, journal, provider calls) against the
// development service, which seals the turns and verifies every proof and
// result signature with its own code, and the fake provider under the
// provider's own host name. Run by ctest inside
// tests/peers/in_provider_namespace.sh, with VELMO_IPC naming the tool.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { runInvocationChannels } from "../../workers/channels.js";
import { recoverCustomerDelivery } from "../../workers/delivery.js";
import { runTurnWorkerLoop } from "../../workers/worker.js";
import { startWorkers } from "../../workers/reactions.js";
import { page, resetAllPageStateForTests } from "../../page/state.js";
import { fakeDocument } from "../support/fake_dom.mjs";
import {
  DroppableClock, FakeProvider, NativeRun, ServiceProcess, offerTurn, setUpSession, storedRecordCount, workerContext,
} from "./native_support.mjs";

const TOOL = process.env.VELMO_IPC;
if (!TOOL) throw new Error("VELMO_IPC must name the velmo-ipc command tool");

let service;
let provider;
let setup;

before(async () => {
  service = await ServiceProcess.start();
  provider = await FakeProvider.start();
  setup = await setUpSession(TOOL, service);
});

after(async () => {
  await provider?.stop();
  await service?.stop();
});

const isAbort = (e) => e?.name === "AbortError";
const task = (id) => service.call("GET", `/turns/${id}`);

// Runs the worker loop until it is idle once (then stops it), or until it ends.
async function runUntilIdle(context, controller) {
  const events = [];
  const onEvent = context.onEvent;
  context.onEvent = (event) => {
    events.push(event);
    onEvent(event);
    if (event.type === "idle") controller.abort();
  };
  const outcome = await runTurnWorkerLoop(context).then(() => null, (error) => error);
  return { outcome, events };
}

// Native commands of the run in call order, without the proof counter.
const nativeOrder = (run) => run.history.filter((c) => c !== "next_proof_counter");

test("a customer turn and an advisor turn go the whole road once each", async () => {
  const customer = await offerTurn(service, setup, "customer-research-owner");
  const advisor = await offerTurn(service, setup, "advisor-ascii");
  const run = new NativeRun(TOOL);
  const controller = new AbortController();
  let advisorWanted = false;
  const context = workerContext(setup, service, run, {
    signal: controller.signal,
    onEvent: (event) => {
      if (event.type === "completed" && event.taskId === customer.task_id) advisorWanted = true;
    },
  });
  context.advisorPending = () => advisorWanted;
  await service.clearRecords();
  const { outcome, events } = await runUntilIdle(context, controller);
  await run.close();
  assert.ok(isAbort(outcome), String(outcome));
  assert.deepEqual(events.map((e) => [e.type, e.taskId]), [["claimed", customer.task_id], ["completed", customer.task_id],
    ["claimed", advisor.task_id], ["completed", advisor.task_id], ["idle", undefined]]);

  const order = nativeOrder(run);
  const expected = ["seal_customer_delivery", "open_task_envelope", "prepare_customer_turn", "invoke_customer_turn",
    "sign_with_device_key", "retire_customer_turn", "open_customer_delivery"];
  const advisorExpected = expected.map((c) => c.replace("customer_turn", "question_advisor_turn"));
  let at = 0;
  for (const command of [...expected, ...advisorExpected]) {
    at = order.indexOf(command, at);
    assert.ok(at >= 0, `${command} in order: ${order.join(" ")}`);
  }
  for (const offered of [customer, advisor]) {
    const state = await task(offered.task_id);
    assert.equal(state.state, "accepted");
    assert.equal(state.results.length, 1);
    assert.equal(state.results[0].verified, true);
    assert.equal(state.disposition.disposition, "recorded");
    assert.equal((await provider.requestsFor(offered.turn.idempotency_key)).length, 1, "one provider request");
  }
  // The service's check is real: the accepted result with one changed value is refused.
  const accepted = (await task(customer.task_id)).results[0].result;
  const tampered = await fetch(`${service.origin}/v3/model-turns/${customer.task_id}/complete`, {
    method: "POST",
    headers: { Authorization: `Bearer ${setup.token}`, "Content-Type": "application/json", "Idempotency-Key": `complete-${crypto.randomUUID()}` },
    body: JSON.stringify({ ...accepted, usage: { ...accepted.usage, output_tokens: accepted.usage.output_tokens + 1 } }),
  });
  assert.deepEqual([tampered.status, (await tampered.json()).error_code], [401, "TURN_RESULT_SIGNATURE_INVALID"]);
  const endpoints = (await service.records()).map((r) => r.endpoint).filter((e) => e && !e.endsWith("_claim") && !e.endsWith("_complete"));
  assert.deepEqual(endpoints, ["responses_turn_provider_started", "question_advisor_provider_started"]);
  const completions = (await service.records()).filter((r) => r.endpoint?.endsWith("_complete")).map((r) => [r.endpoint, r.status]);
  assert.deepEqual(completions, [["responses_turn_complete", 200], ["question_advisor_complete", 200], ["responses_turn_complete", 401]]);
  assert.equal(await storedRecordCount(setup), 0, "records removed");
  const check = new NativeRun(TOOL);
  assert.deepEqual(await check.invoke("customer_turn_retirement", { kind: "openai_api", turn: customer.turn }),
    { response_checksum_sha256: (await task(customer.task_id)).response_checksum });
  await check.close();
});

test("a channel turn is run, signed and recorded once; the lease released", async () => {
  const offered = await service.call("POST", "/channels/offer", {
    execution_session_id: setup.session.execution_session_id, fixtures: ["customer-intake-owner"],
  });
  const run = new NativeRun(TOOL);
  const controller = new AbortController();
  const events = [];
  const context = workerContext(setup, service, run, { signal: controller.signal, onEvent: (e) => events.push(e) });
  const channelOutcome = runInvocationChannels(context);
  // Stopped once the channel is released.
  for (let i = 0; i < 400; i += 1) {
    const state = await service.call("GET", `/channels/${offered.channel_id}`);
    if (state.releases > 0) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  controller.abort();
  await channelOutcome;
  await run.close();
  const state = await service.call("GET", `/channels/${offered.channel_id}`);
  const [message] = state.messages;
  assert.equal(message.result.verified, true);
  assert.equal(message.started, 1);
  assert.deepEqual(state.failures, []);
  assert.equal(state.releases, 1);
  assert.deepEqual(events.filter((e) => e.type !== "idle").map((e) => e.type), ["claimed", "completed"]);
  const results = (await service.records()).filter((r) => r.endpoint === "channel_turn_result");
  assert.equal(results.length, 1, "the reply recorded once");
  assert.equal((await provider.requestsFor(offered.messages[0].turn.idempotency_key)).length, 1);
});

// Each row: where the first run is stopped, what the service and the
// provider do meanwhile, and what recovery after the restart must end with.
const ROWS = [
  { name: "claim answered, record not yet written", killWhen: (c) => c === "seal_customer_delivery",
    outcome: "idle", state: "leased", fails: [], providerRequests: 0 },
  { name: "record written, provider call not begun", killWhen: (c) => c === "prepare_customer_turn",
    outcome: "connector_recovered_before_provider_start", state: "rejected",
    fails: [["connector_recovered_before_provider_start", true]], providerRequests: 0, journal: "absent" },
  { name: "record written, provider call not begun; the service closed the attempt", killWhen: (c) => c === "prepare_customer_turn",
    closed: true, outcome: "connector_delivery_closed", state: "leased", fails: [], providerRequests: 0, journal: "retired" },
  { name: "provider call under way", holdProvider: true, outcome: "connector_provider_outcome_uncertain", state: "rejected",
    fails: [["connector_provider_outcome_uncertain", false]], providerRequests: 1, journal: "retired" },
  { name: "reply received, completion not confirmed",
    killWhen: (c, h) => c === "open_customer_delivery" && h.includes("invoke_customer_turn"),
    outcome: "idle", state: "accepted", fails: [], providerRequests: 1, journal: "retired" },
  { name: "completion accepted, journal not retired", killWhen: (c) => c === "retire_customer_turn",
    outcome: "idle", state: "accepted", fails: [], providerRequests: 1, journal: "retired" },
  { name: "journal retired, record not removed",
    killWhen: (c, h) => c === "open_customer_delivery" && h.includes("retire_customer_turn"),
    outcome: "idle", state: "accepted", fails: [], providerRequests: 1, journal: "retired" },
  { name: "failure marked, fail not confirmed", providerFails: true, failFault: true,
    killWhen: (c, h) => c === "next_proof_counter" && h.filter((x) => x === "seal_customer_delivery").length === 2
      && h.slice(h.lastIndexOf("seal_customer_delivery")).filter((x) => x === "next_proof_counter").length === 1,
    outcome: "failure", state: "rejected", failsSameKey: true, providerRequests: 1, journal: "retired" },
  { name: "fail accepted, journal or record not settled", providerFails: true,
    killWhen: (c, h) => c === "retire_customer_turn",
    outcome: "connector_delivery_closed", state: "rejected", providerRequests: 1, journal: "retired" },
];

async function journalState(turn) {
  const run = new NativeRun(TOOL);
  try {
    const retired = await run.invoke("customer_turn_retirement", { kind: "openai_api", turn });
    if (retired !== null) return "retired";
    await run.invoke("assert_customer_turn_absent", { kind: "openai_api", turn });
    return "absent";
  } catch (code) {
    return code;
  } finally {
    await run.close();
  }
}

test("restarts at each step: velmo-ipc killed and the worker dropped, then recovery on the same keyring, journal and storage", async () => {
  for (const row of ROWS) {
    const offered = await offerTurn(service, setup, "customer-research-owner");
    const key = offered.turn.idempotency_key;
    if (row.providerFails) await provider.script([{ status: 400, body_json: { error: { message: "refused", type: "invalid_request_error" } } }]);
    if (row.holdProvider) await provider.script([{ hold: `row-${offered.task_id}` }]);
    if (row.failFault) await service.fault({ endpoint: "responses_turn_fail", status: 503, persist: true });

    const first = new NativeRun(TOOL, { killWhen: row.killWhen ?? (() => false) });
    const clock = new DroppableClock();
    const dropped = new AbortController();
    const firstRun = runTurnWorkerLoop(workerContext(setup, service, first, { clock, signal: dropped.signal })).catch((e) => e);
    if (row.holdProvider) {
      for (let i = 0; i < 400 && (await provider.requestsFor(key)).length === 0; i += 1) await new Promise((r) => setTimeout(r, 25));
      await first.kill();
    }
    await Promise.race([first.killed, firstRun.then(() => { throw new Error(`${row.name}: the first run ended before its kill`); })]);
    clock.drop();
    if (row.holdProvider) await provider.release(`row-${offered.task_id}`);
    if (row.failFault) await service.clearFaults();
    if (row.closed) await service.call("POST", `/turns/${offered.task_id}/disposition`, { disposition: "closed", reason: "attempt_released" });
    const failedBefore = (await task(offered.task_id)).failures.map((f) => f.failure_code);

    const second = new NativeRun(TOOL);
    const controller = new AbortController();
    const { outcome } = await runUntilIdle(workerContext(setup, service, second, { signal: controller.signal }), controller);
    await second.close();

    const state = await task(offered.task_id);
    if (row.outcome === "idle") assert.ok(isAbort(outcome), `${row.name}: ${String(outcome)}`);
    else if (row.outcome === "failure") assert.equal(outcome?.code, failedBefore[0] ?? state.failures[0]?.failure_code, row.name);
    else assert.equal(outcome?.code, row.outcome, row.name);
    assert.equal(state.state, row.state, row.name);
    if (row.fails) assert.deepEqual(state.failures.map((f) => [f.failure_code, f.provider_call_conclusively_absent]), row.fails, row.name);
    if (row.failsSameKey) {
      const keys = (await service.records()).filter((r) => r.endpoint === "responses_turn_fail" && r.path.includes(offered.task_id))
        .map((r) => r.headers["idempotency-key"]);
      assert.ok(keys.length >= 2 && new Set(keys).size === 1, `${row.name}: the fail repeated with the record's key`);
    }
    if (row.state === "accepted") assert.equal(state.results.length, 1, row.name);
    assert.equal((await provider.requestsFor(key)).length, row.providerRequests, `${row.name}: provider requests`);
    if (row.journal) assert.equal(await journalState(offered.turn), row.journal, row.name);
    assert.equal(await storedRecordCount(setup), 0, `${row.name}: record removed`);
  }
});

test("the worker and two channel turns against two permits: the third is refused busy and the connector stops", async () => {
  resetAllPageStateForTests();
  globalThis.document = fakeDocument(["alert", "connection-status", "diagnostics-button", "execution-summary"]);
  page.openExecutionSessionId = setup.session.execution_session_id;
  const hold = `permits-${Date.now()}`;
  await provider.script([{ hold }, { hold }]);
  const channels = await Promise.all([0, 1].map(() => service.call("POST", "/channels/offer", {
    execution_session_id: setup.session.execution_session_id, fixtures: ["customer-research-owner"],
  })));
  const run = new NativeRun(TOOL);
  // The runtime close is the native one; its body comes with the Codex
  // runtime, so its outcome decides which text is shown.
  let closeOutcome = null;
  const invoke = (command, args) => run.invoke(command, args).then(
    (value) => { if (command === "close_customer_runtime") closeOutcome = { ok: true }; return value; },
    (error) => { if (command === "close_customer_runtime") closeOutcome = { ok: false, error }; throw error; },
  );
  const started = startWorkers((signal) => workerContext(setup, service, run, { signal }), { invoke });
  // Both channel turns hold a permit inside the provider call.
  const keys = channels.map((c) => c.messages[0].turn.idempotency_key);
  for (let i = 0; i < 400; i += 1) {
    const seen = await Promise.all(keys.map((k) => provider.requestsFor(k)));
    if (seen.every((list) => list.length === 1)) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  const offered = await offerTurn(service, setup, "customer-research-owner");
  for (let i = 0; i < 400 && (await task(offered.task_id)).failures.length === 0; i += 1) await new Promise((r) => setTimeout(r, 25));
  await provider.release(hold);
  await started.done;
  await page.actionQueue.run(() => null);
  await run.close();

  assert.deepEqual((await task(offered.task_id)).failures.map((f) => [f.failure_code, f.provider_call_conclusively_absent]),
    [["connector_runtime_busy", true]]);
  for (const channel of channels) {
    const state = await service.call("GET", `/channels/${channel.channel_id}`);
    assert.equal(state.messages[0].result?.verified, true, "the running channel turns finish");
  }
  assert.equal(started.controller.signal.aborted, true);
  const alert = globalThis.document.getElementById("alert").textContent;
  assert.ok(run.history.includes("close_customer_runtime"));
  if (closeOutcome.ok) assert.match(alert, /^The local connector stopped \(connector_runtime_busy\)/);
  else assert.match(alert, new RegExp(`^The local connector stopped, but process cleanup was not confirmed \\(${closeOutcome.error}\\)`));

  // The absence check after the fail needs a permit too; while the channel
  // turns held both it was refused, so the record stays with its failure
  // and the next start settles it.
  const again = new NativeRun(TOOL);
  const context = workerContext(setup, service, again, { signal: new AbortController().signal });
  const left = await context.deliveryStore.load();
  if (left !== null) {
    assert.deepEqual(left.failure, { code: "connector_runtime_busy", providerCallConclusivelyAbsent: true });
    await assert.rejects(recoverCustomerDelivery(context), { code: "connector_delivery_closed" });
  }
  await again.close();
  assert.equal(await storedRecordCount(setup), 0);
});
