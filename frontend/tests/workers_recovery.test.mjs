// Recovery of a record left by an earlier run, over fakes: the service's
// disposition, the journal's state and the record's state, and what must
// come of each combination.
import assert from "node:assert/strict";
import { test } from "node:test";

import { typedChecksum } from "../proofs/digest.js";
import { recoverCustomerDelivery } from "../workers/delivery.js";
import { httpError, replyFor, turnCase } from "./support/worker_fakes.mjs";
import { harness } from "./support/worker_harness.mjs";

// Leaves a record (created, ready or failed) and a journal entry as a crash would.
async function leftOver(h, { record: recordState = "created", journal = "absent", fixture = "customer-research-owner", claimChange } = {}) {
  const c = turnCase(fixture);
  claimChange?.(c);
  h.envelopes.set(c.ciphertext, c.text);
  let record = await h.context.deliveryStore.save(c.claim);
  if (recordState === "ready") record = await h.context.deliveryStore.markReady(record);
  if (recordState.startsWith("failed")) {
    record = await h.context.deliveryStore.markFailed(record, { code: "connector_rate_limited", providerCallConclusivelyAbsent: recordState === "failed-absent" });
  }
  const reply = replyFor(c.turn);
  if (journal === "started") h.journal.entries.set(h.journal.key(c.turn), { state: "started" });
  if (journal === "completed" || journal === "retired") h.journal.entries.set(h.journal.key(c.turn), { state: "completed", reply });
  if (journal === "retired") await h.journal.retire(c.turn, null);
  return { c, record, checksum: await typedChecksum(reply.content) };
}

const ROWS = [
  // [name, record, journal, disposition, outcome: code thrown or "completed", fail sent [code, absent], journal after, record kept]
  ["provider call not begun, pending", "created", "absent", "pending", "connector_recovered_before_provider_start",
    ["connector_recovered_before_provider_start", true], "absent", false],
  ["provider call not begun, closed", "created", "absent", "closed", "connector_delivery_closed", null, "retired", false],
  // Retired although nothing was recorded: no later invoke of the turn can call the provider.
  ["failed before the provider call, closed", "failed-absent", "absent", "closed", "connector_delivery_closed", null, "retired", false],
  ["provider call under way", "created", "started", "pending", "connector_provider_outcome_uncertain",
    ["connector_provider_outcome_uncertain", false], "retired", false],
  ["reply received, completion not confirmed", "created", "completed", "pending", "completed", null, "retired", false],
  ["ready, completion not confirmed", "ready", "completed", "pending", "completed", null, "retired", false],
  ["completion accepted, journal not retired", "ready", "completed", "recorded", "completed", null, "retired", false],
  ["journal retired, record not removed", "ready", "retired", "recorded", "completed", null, "retired", false],
  ["failure marked, fail not confirmed", "failed", "completed", "pending", "connector_rate_limited",
    ["connector_rate_limited", false], "retired", false],
  ["fail accepted, journal not settled", "failed", "completed", "closed", "connector_delivery_closed", null, "retired", false],
  ["recorded with another checksum", "ready", "completed", "recorded:other", "connector_delivery_checksum_mismatch", null, "completed", true],
  ["journal retired, service still pending", "ready", "retired", "pending", "connector_turn_retired", null, "retired", true],
  ["service recorded, journal holds no reply", "ready", "absent", "recorded", "connector_delivery_response_missing", null, "absent", true],
  ["ready but the journal holds nothing", "ready", "absent", "pending", "connector_delivery_response_missing", null, "absent", true],
];

test("recovery by record, journal and disposition: no second provider call, the right end", async () => {
  for (const [name, recordState, journalState, disposition, outcome, failSent, journalAfter, kept] of ROWS) {
    const h = harness();
    const { c, record, checksum } = await leftOver(h, { record: recordState, journal: journalState });
    const [state, other] = disposition.split(":");
    h.service.status = { disposition: state, checksum: other ? "f".repeat(64) : checksum };
    const run = recoverCustomerDelivery(h.context);
    if (outcome === "completed") {
      await run;
      assert.deepEqual(h.events, [{ type: "completed", taskId: c.claim.task_id }], name);
    } else {
      await assert.rejects(run, { code: outcome }, name);
      assert.equal(h.events.length, 0, name);
    }
    assert.equal(h.journal.providerCalls, 0, name);
    const fails = h.service.of("fail").map((call) => [call.args.failureCode, call.args.providerCallConclusivelyAbsent]);
    assert.deepEqual(fails, failSent ? [failSent] : [], name);
    if (failSent) assert.equal(h.service.of("fail")[0].args.idempotencyKey, record.failureKey, name);
    assert.equal(h.journal.state(c.turn).state, journalAfter, name);
    if (journalAfter === "retired") await assert.rejects(h.journal.invoke(c.turn), (e) => e === "connector_turn_retired", name);
    assert.equal(h.storage.map.size, kept ? 1 : 0, name);
    // A completion uses the record's key and its completedAt, once set.
    const completes = h.service.of("complete");
    if (completes.length) {
      assert.equal(completes[0].args.key, record.completionKey, name);
      if (record.completedAt) assert.equal(completes[0].args.result.completed_at, record.completedAt, name);
    }
    assert.equal(h.service.of("delivery_status").length, 1, name);
    assert.match(h.service.of("delivery_status")[0].args.idempotencyKey, /^delivery-status-/);
  }
});

test("a record of another session, or of the other kind, fails before any service call", async () => {
  const h = harness();
  await leftOver(h);
  h.context.executionSessionId = "22222222-2222-4333-8444-555555555555";
  h.context.deliveryStore.identity = { ...h.context.deliveryStore.identity };
  await assert.rejects(recoverCustomerDelivery(h.context), { code: "connector_delivery_invalid" });
  assert.equal(h.service.calls.length, 0);
  assert.equal(h.storage.map.size, 1);
});

test("after the deadline a completion is tried once; a transient failure is thrown and the record stays", async () => {
  const h = harness();
  await leftOver(h, { record: "ready", journal: "completed", claimChange: (c) => { c.claim.expires_at = "2025-12-01T00:00:00Z"; } });
  h.service.status = { disposition: "pending" };
  h.service.faults.complete = [httpError(503, "SERVICE_UNAVAILABLE")];
  await assert.rejects(recoverCustomerDelivery(h.context), { status: 503 });
  assert.equal(h.service.of("complete").length, 1);
  assert.deepEqual(h.clock.waits, []);
  assert.equal(h.storage.map.size, 1);
});

test("a record whose turn cannot be reopened is settled when the provider was never reached", async () => {
  // The failure says the provider was not reached: no journal entry can
  // exist, so the fail is sent and the record removed without the journal.
  const h = harness();
  const { c } = await leftOver(h, { record: "failed-absent" });
  h.envelopes.delete(c.ciphertext);
  h.service.status = { disposition: "pending" };
  await assert.rejects(recoverCustomerDelivery(h.context), { code: "connector_rate_limited" });
  assert.equal(h.service.of("fail").length, 1);
  assert.equal(h.storage.map.size, 0);

  // Closed by the service: the same.
  const closed = harness();
  const left = await leftOver(closed, { record: "failed-absent" });
  closed.envelopes.delete(left.c.ciphertext);
  closed.service.status = { disposition: "closed" };
  await assert.rejects(recoverCustomerDelivery(closed.context), { code: "connector_delivery_closed" });
  assert.equal(closed.storage.map.size, 0);

  // The provider may have been reached: the record stays until it can be reopened.
  const reached = harness();
  const maybe = await leftOver(reached, { record: "failed", journal: "started" });
  reached.envelopes.delete(maybe.c.ciphertext);
  reached.service.status = { disposition: "pending" };
  await assert.rejects(recoverCustomerDelivery(reached.context), (e) => e === "envelope_open_failed");
  assert.equal(reached.storage.map.size, 1);
  assert.equal(reached.journal.state(maybe.c.turn).state, "started");
});
