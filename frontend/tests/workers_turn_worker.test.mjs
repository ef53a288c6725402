// The turn worker over fakes of the service, the native journal and the
// envelope: the main road, the claim key, each failure with the outcome it
// reports, heartbeats, the kind switch and the waits.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ServiceHttpError } from "../api/errors.js";
import { typedChecksum } from "../proofs/digest.js";
import { ConnectorError, connectorFailureCode, isFinalServiceError } from "../workers/connector_error.js";
import { retryShortCall, retryUntilDeadline, terminalDeadline, parseContractDateTime } from "../workers/timing.js";
import { runTurnWorkerLoop } from "../workers/worker.js";
import { httpError, replyFor, turnCase } from "./support/worker_fakes.mjs";
import { abortAfterClaims, harness } from "./support/worker_harness.mjs";
import { VirtualClock } from "./support/virtual_clock.mjs";

const isAbort = (e) => e?.name === "AbortError";

test("a customer turn and an advisor turn go the main road; idle claims use new keys", async () => {
  const h = harness();
  const customer = h.offer(turnCase("customer-research-owner"));
  const advisor = turnCase("advisor-ascii");
  let advisorPending = false;
  h.context.advisorPending = () => advisorPending;
  // A question check becomes pending while the research turn runs.
  h.journal.providerHook = async () => {
    h.journal.providerHook = null;
    advisorPending = true;
    h.offer(advisor);
  };
  abortAfterClaims(h, 3);
  await assert.rejects(runTurnWorkerLoop(h.context), isAbort);

  assert.equal(h.journal.providerCalls, 2);
  assert.deepEqual(h.events.map((e) => e.type), ["claimed", "completed", "claimed", "completed", "idle"]);
  assert.deepEqual(h.events.filter((e) => e.type === "claimed").map((e) => e.taskId), [customer.claim.task_id, advisor.claim.task_id]);
  const operations = h.service.calls.map((c) => c.operation);
  assert.deepEqual(operations.filter((o) => o !== "delivery_status"),
    ["claim", "provider_started", "complete", "claim_advisor", "provider_started", "complete", "claim_advisor"]);
  // After each answered claim the key is new.
  const claimKeys = h.service.calls.filter((c) => c.operation.startsWith("claim")).map((c) => c.args.idempotencyKey);
  assert.equal(new Set(claimKeys).size, claimKeys.length);
  assert.ok(claimKeys.every((k) => /^claim-[0-9a-f-]{36}$/.test(k)));

  for (const [index, turnCaseDone] of [customer, advisor].entries()) {
    const { result, key } = h.service.of("complete")[index].args;
    assert.match(key, /^complete-/);
    assert.equal(result.task_id, turnCaseDone.claim.task_id);
    assert.equal(result.protocol_version, "v3");
    const entry = h.journal.state(turnCaseDone.turn);
    assert.equal(entry.state, "retired");
    assert.equal(entry.checksum, await typedChecksum(result.content));
  }
  assert.equal(h.storage.map.size, 0, "both records removed");
});

test("a failed claim call is repeated with the same key; a final one ends the worker", async () => {
  const h = harness();
  h.service.faults.claim = [httpError(503, "SERVICE_UNAVAILABLE"), httpError(0, "TRANSPORT_UNAVAILABLE"), httpError(403, "DEVICE_REVOKED")];
  await assert.rejects(runTurnWorkerLoop(h.context), (e) => e instanceof ServiceHttpError && e.message === "403:DEVICE_REVOKED");
  const keys = h.service.of("claim").map((c) => c.args.idempotencyKey);
  assert.equal(keys.length, 3);
  assert.equal(new Set(keys).size, 1);
  assert.deepEqual(h.events, [
    { type: "failed", code: "desktop_api_service_unavailable" },
    { type: "failed", code: "desktop_api_transport_unavailable" },
    { type: "failed", code: "desktop_api_device_revoked" },
  ]);
  assert.deepEqual(h.clock.waits, [750, 750]);
});

// Each failure of a claimed task: what is reported, how the journal is
// settled, and whether the record stays.
const FAILURES = [
  { name: "prepare refused as busy", set: (h) => { h.journal.failNext.prepare = "connector_runtime_busy"; },
    code: "connector_runtime_busy", absent: true, settle: "absent" },
  { name: "provider-started fails three times", set: (h) => {
    h.service.faults.provider_started = [0, 1, 2].map(() => httpError(503, "SERVICE_UNAVAILABLE"));
  }, code: "desktop_api_service_unavailable", absent: true, settle: "absent", waits: [250, 500] },
  { name: "provider-started refused finally", set: (h) => { h.service.faults.provider_started = [httpError(409, "TASK_LEASE_LOST")]; },
    code: "desktop_api_task_lease_lost", absent: true, settle: "absent" },
  { name: "the provider call fails", set: (h) => { h.journal.failNext.invoke = "connector_rate_limited"; },
    code: "connector_rate_limited", absent: false, settle: "retire", providerCalls: 0 },
  { name: "the reply fails its check", set: (h, c) => {
    h.journal.replies.set(c.turn.idempotency_key, { ...replyFor(c.turn), output_tokens: 8 });
  }, code: "connector_turn_usage_mismatch", absent: false, settle: "retire", providerCalls: 1 },
  { name: "a native code outside the connector family", set: (h) => { h.journal.failNext.prepare = "device_credentials_missing"; },
    code: "connector_execution_failed", absent: true, settle: "absent" },
  { name: "the claim's model differs from the session's", set: (h, c) => {
    c.claim.model_assurance = "experimental";
  }, code: "connector_task_session_binding_mismatch", absent: true, settle: "none" },
  // The payload check fails, so the turn cannot be reopened to settle the
  // journal; the provider was never reached, so no entry can exist and the
  // record is settled all the same.
  { name: "the payload fails its check", set: (h, c) => { h.envelopes.set(c.ciphertext, c.text.replace("gpt-6.1-sol", "gpt-6-astra")); },
    code: "connector_turn_session_binding_mismatch", absent: true, settle: "none" },
  { name: "the envelope does not open", set: (h, c) => { h.envelopes.delete(c.ciphertext); },
    code: "connector_execution_failed", absent: true, settle: "none" },
];

test("failures of a claimed task: code, provider outcome, journal settled, record removed, worker ended", async () => {
  for (const failure of FAILURES) {
    const h = harness();
    const c = h.offer(turnCase("customer-research-owner"));
    failure.set(h, c);
    await assert.rejects(runTurnWorkerLoop(h.context), (e) => e instanceof ConnectorError && e.code === failure.code, failure.name);
    const fails = h.service.of("fail");
    assert.equal(fails.length, 1, failure.name);
    assert.equal(fails[0].args.failureCode, failure.code, failure.name);
    assert.equal(fails[0].args.providerCallConclusivelyAbsent, failure.absent, failure.name);
    assert.match(fails[0].args.idempotencyKey, /^fail-/);
    const journalCalls = h.journal.calls.filter((name) => name === "absent" || name === "retire");
    assert.deepEqual(journalCalls, failure.settle === "none" ? [] : [failure.settle], failure.name);
    assert.equal(h.service.of("complete").length, 0, failure.name);
    assert.equal(h.signed.length, 0, `${failure.name}: nothing signed`);
    assert.equal(h.journal.providerCalls, failure.providerCalls ?? (failure.absent ? 0 : 1), failure.name);
    assert.equal(h.storage.map.size, 0, failure.name);
    assert.deepEqual(h.events.at(-1), { type: "failed", taskId: c.claim.task_id, code: failure.code }, failure.name);
    if (failure.waits) assert.deepEqual(h.clock.waits, failure.waits, failure.name);
  }
});

test("a failure after the reply is in hand sends nothing and keeps the record for recovery", async () => {
  const h = harness();
  const c = h.offer(turnCase("customer-research-owner"));
  h.service.faults.complete = [httpError(422, "TURN_RESULT_REJECTED")];
  await assert.rejects(runTurnWorkerLoop(h.context), { code: "desktop_api_turn_result_rejected" });
  assert.equal(h.service.of("fail").length, 0);
  const record = await h.context.deliveryStore.load();
  assert.notEqual(record.completedAt, null);
  assert.equal(h.journal.state(c.turn).state, "completed");
});

test("a completion that keeps failing is retried 250, 500 ... 4,000 ms up to the deadline", async () => {
  const h = harness();
  const c = turnCase("customer-research-owner", { expiresAt: "2026-01-02T03:00:00Z" });
  // The deadline: expiry + 90 s (earlier than claim time + 300 s + 90 s).
  h.offer(c);
  h.service.faults.complete = Array.from({ length: 100 }, () => httpError(503, "SERVICE_UNAVAILABLE"));
  await assert.rejects(runTurnWorkerLoop(h.context), { code: "desktop_api_service_unavailable" });
  const waits = h.clock.waits.filter((ms) => ms !== 20_000);
  const total = waits.reduce((a, b) => a + b, 0);
  assert.deepEqual(waits.slice(0, 7), [250, 500, 1000, 2000, 4000, 4000, 4000]);
  assert.equal(total, 90_000, "the last wait ends exactly at the deadline");
  assert.equal((await h.context.deliveryStore.load()).failure, null, "the record stays ready");
});

test("heartbeats every 20 s during a long provider call; a failed one is shown and the turn completes", async () => {
  const h = harness();
  const c = h.offer(turnCase("customer-research-owner"));
  h.journal.providerHook = () => new Promise((resolve) => h.clock.setTimer(resolve, 65_000));
  h.service.faults.heartbeat = [httpError(200 + 203, "LEASE_EXPIRED")];
  abortAfterClaims(h, 2);
  await assert.rejects(runTurnWorkerLoop(h.context), isAbort);
  // The first heartbeat was refused finally: no more heartbeats, one event.
  assert.deepEqual(h.service.of("heartbeat").map((call) => call.args.idempotencyKey), [`${c.claim.task_id}-heartbeat-1`]);
  assert.deepEqual(h.events.map((e) => e.type), ["claimed", "failed", "completed", "idle"]);
  assert.equal(h.events[1].code, "desktop_api_lease_expired");

  const quiet = harness();
  const d = quiet.offer(turnCase("customer-research-owner"));
  quiet.journal.providerHook = () => new Promise((resolve) => quiet.clock.setTimer(resolve, 45_000));
  abortAfterClaims(quiet, 2);
  await assert.rejects(runTurnWorkerLoop(quiet.context), isAbort);
  assert.deepEqual(quiet.service.of("heartbeat").map((call) => call.args.idempotencyKey),
    [`${d.claim.task_id}-heartbeat-1`, `${d.claim.task_id}-heartbeat-2`]);
});

test("a stop during the provider-started retries reports connector_aborted, provider absent", async () => {
  const h = harness();
  h.offer(turnCase("customer-research-owner"));
  h.service.faults.provider_started = [httpError(503, "SERVICE_UNAVAILABLE"), httpError(503, "SERVICE_UNAVAILABLE")];
  h.service.hooks.provider_started = () => {
    if (h.service.of("provider_started").length === 2) h.controller.abort();
  };
  await assert.rejects(runTurnWorkerLoop(h.context), { code: "connector_aborted" });
  assert.deepEqual(h.service.of("fail").map((c) => [c.args.failureCode, c.args.providerCallConclusivelyAbsent]), [["connector_aborted", true]]);

  // A stop while the provider call runs: the turn still completes, no abort report.
  const late = harness();
  late.offer(turnCase("customer-research-owner"));
  late.journal.providerHook = () => late.controller.abort();
  await assert.rejects(runTurnWorkerLoop(late.context), isAbort);
  assert.equal(late.service.of("complete").length, 1);
  assert.equal(late.service.of("fail").length, 0);
});

test("claims that cannot be worked on end the worker with nothing sent for them", async () => {
  const cases = [
    ["no deadline", (c) => { c.claim.expires_at = "2026-02-30T00:00:00Z"; }, "connector_task_expiry_invalid"],
    ["a claim of the other kind", (c) => { c.claim.request_kind = "question_advisor"; }, "connector_task_session_binding_mismatch"],
  ];
  for (const [name, change, code] of cases) {
    const h = harness();
    const c = turnCase("customer-research-owner");
    change(c);
    h.envelopes.set(c.ciphertext, c.text);
    h.service.claims.responses_turn.push(c.claim);
    await assert.rejects(runTurnWorkerLoop(h.context), { code }, name);
    assert.deepEqual(h.service.calls.map((call) => call.operation), ["claim"], name);
    assert.equal(h.storage.map.size, 0, name);
  }
  const h = harness();
  h.context.authenticatedUserId = "not-a-user";
  await assert.rejects(runTurnWorkerLoop(h.context), { code: "connector_user_identity_invalid" });
  const s = harness();
  s.context.deliveryStore = null;
  await assert.rejects(runTurnWorkerLoop(s.context), { code: "connector_delivery_store_unavailable" });
});

test("failure codes: the worker's mapping and which service errors are final", () => {
  const cases = [
    [new ConnectorError("connector_x"), "connector_x"],
    [new ServiceHttpError(0, "TRANSPORT_UNAVAILABLE"), "desktop_api_transport_unavailable"],
    [new ServiceHttpError(409, "Lease_Lost"), "desktop_api_lease_lost"],
    [new DOMException("Aborted", "AbortError"), "connector_aborted"],
    [new Error("connector_provider_http_502"), "connector_provider_http_502"],
    ["connector_runtime_busy", "connector_runtime_busy"],
    ["envelope_invalid", "connector_execution_failed"],
    ["connector_UPPER", "connector_execution_failed"],
    [`connector_${"a".repeat(181)}`, "connector_execution_failed"],
    [42, "connector_execution_failed"],
  ];
  for (const [error, code] of cases) assert.equal(connectorFailureCode(error), code, String(error));
  const finals = [[400, true], [403, true], [404, true], [408, false], [425, false], [429, false], [499, true], [500, false], [0, false]];
  for (const [status, final] of finals) assert.equal(isFinalServiceError(new ServiceHttpError(status, "X")), final, String(status));
  assert.equal(isFinalServiceError(new Error("400:X")), false);
});

test("retry waits: 250/500 for short calls; the deadline wait is not cut by an abort", async () => {
  const clock = new VirtualClock();
  let tries = 0;
  const failing = async () => {
    tries += 1;
    throw httpError(503);
  };
  await assert.rejects(retryShortCall(failing, new AbortController().signal, clock), { status: 503 });
  assert.equal(tries, 3);
  assert.deepEqual(clock.waits, [250, 500]);
  tries = 0;
  await assert.rejects(retryShortCall(async () => {
    tries += 1;
    throw httpError(404);
  }, undefined, clock), { status: 404 });
  assert.equal(tries, 1, "a final error is not retried");

  const deadlineClock = new VirtualClock();
  const aborted = new AbortController();
  aborted.abort();
  const start = deadlineClock.now();
  await assert.rejects(retryUntilDeadline(failing, start + 10_000, 250, deadlineClock), { status: 503 });
  assert.deepEqual(deadlineClock.waits, [250, 500, 1000, 2000, 4000, 2250]);
  assert.equal(deadlineClock.now(), start + 10_000);
});

test("deadlines: expiry by the contract's date-time grammar, or the time limit, plus the grace", () => {
  const start = Date.UTC(2026, 0, 2, 3, 0, 0);
  const claim = (expires_at, timeout_seconds = 300) => ({ expires_at, timeout_seconds });
  const cases = [
    ["2026-01-02T03:01:00Z", start + 60_000 + 90_000],
    ["2026-01-02t03:01:00z", start + 60_000 + 90_000],
    ["2026-01-02 03:01:00.5Z", start + 60_500 + 90_000],
    ["2026-01-02T04:01:00+01", start + 60_000 + 90_000],
    ["2026-01-02T02:31:00-0030", start + 60_000 + 90_000],
    ["2026-01-02T03:01:00.123456+00:00", start + 60_123 + 90_000],
    ["2027-01-01T00:00:00Z", start + 300_000 + 90_000],
  ];
  for (const [text, expected] of cases) assert.equal(terminalDeadline(claim(text), 90_000, start), expected, text);
  assert.equal(terminalDeadline(claim("2030-01-01T00:00:00Z", 0.0001), 0, start), start + 1);
  for (const bad of ["2026-02-29T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:01:00", "2026-01-02", "Fri, 02 Jan 2026 03:01:00 GMT"]) {
    assert.throws(() => terminalDeadline(claim(bad), 90_000, start), { code: "connector_task_expiry_invalid" }, bad);
  }
  assert.throws(() => terminalDeadline(claim("2026-01-02T03:01:00Z", null), 0, start), { code: "connector_task_expiry_invalid" });
  assert.equal(parseContractDateTime("0001-01-01T00:00:00Z"), Date.UTC(2000, 0, 1) - 730_119 * 86_400_000);
  assert.equal(parseContractDateTime("2016-12-31T23:59:60Z"), Date.UTC(2017, 0, 1));
});
