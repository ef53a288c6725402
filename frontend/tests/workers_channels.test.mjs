// The invocation-channel runner over fakes: claiming with back-off and the
// give-up, the channel limit, duplicate claims, turns from the journal,
// failure reports and the failure-code mapping.
import assert from "node:assert/strict";
import { getEventListeners } from "node:events";
import { test } from "node:test";

import { ServiceHttpError } from "../api/errors.js";
import { typedChecksum } from "../proofs/digest.js";
import { channelClaimedTurn, channelFailureCode, runInvocationChannels } from "../workers/channels.js";
import { ConnectorError } from "../workers/connector_error.js";
import { httpError, replyFor, turnCase } from "./support/worker_fakes.mjs";
import { harness } from "./support/worker_harness.mjs";

let channelCount = 0;
function channel(h, turns, { role = "owner" } = {}) {
  channelCount += 1;
  const id = crypto.randomUUID();
  const claim = { channel_id: id, invocation_id: crypto.randomUUID(), case_id: crypto.randomUUID(), role, epoch: channelCount,
    lease_token: crypto.randomUUID(), lease_expires_at: "2026-01-02T04:00:00Z" };
  const messages = turns.map((entry, i) => {
    const c = typeof entry === "string" ? turnCase(entry) : entry;
    h.envelopes.set(c.ciphertext, c.text);
    return {
      message_id: crypto.randomUUID(), message_type: c.messageType ?? "turn_request", channel_id: id, epoch: claim.epoch,
      sequence: (i + 1) * 10, turn_token: `${i}`.repeat(1) + "t".repeat(63), payload_ciphertext_b64: c.ciphertext,
      profile_id: c.turn.profile_id, profile_version: c.turn.profile_version, requested_model_identifier: c.turn.requested_model_identifier,
      model_assurance: null, provider_idempotency_key: c.turn.idempotency_key, timeout_seconds: c.turn.timeout_seconds,
      max_output_tokens: c.turn.body.max_output_tokens, request_kind: "responses_turn", protocol_version: "v3", turnCase: c,
    };
  });
  h.service.pending.set(id, messages);
  return { claim, messages };
}

// Stops the runner once n channels have been released.
function stopWhenReleased(h, n = 1) {
  h.service.hooks.release = () => {
    if (h.service.of("release").length >= n) h.controller.abort();
  };
}
const withoutIdle = (events) => events.filter((e) => e.type !== "idle");

test("a channel's turns run in sequence, are signed, submitted and retired; the lease is released", async () => {
  const h = harness();
  const { claim, messages } = channel(h, ["customer-research-owner", "customer-intake-owner"]);
  h.service.channelClaims.push(claim);
  stopWhenReleased(h);
  await runInvocationChannels(h.context);

  assert.equal(h.journal.providerCalls, 2);
  assert.deepEqual(withoutIdle(h.events).map((e) => e.type), ["claimed", "completed", "completed"]);
  assert.equal(h.events[0].profileId, "owner");
  assert.deepEqual(h.service.of("pending").map((c) => c.args.after), [0, 10, 20]);
  const results = h.service.of("turn_result");
  assert.deepEqual(Object.keys(results[0].args.body), ["channel_id", "turn_token", "attempt", "device_id", "content", "usage",
    "requested_model_identifier", "provider_reported_model_identifier", "model_assurance", "signature", "signing_key_id"]);
  assert.deepEqual(results.map((r) => [r.args.body.attempt, r.args.key]),
    messages.map((m) => [m.sequence, `channel-result-${m.turn_token.slice(0, 24)}`]));
  assert.deepEqual(h.service.of("turn_started").map((c) => c.args.key), messages.map((m) => `channel-started-${m.turn_token.slice(0, 16)}`));
  for (const m of messages) assert.equal(h.journal.state(m.turnCase.turn).state, "retired");
  assert.deepEqual(h.service.of("release").map((c) => c.args.key), [`channel-release-${claim.channel_id}-${claim.epoch}`]);
  const claimKeys = h.service.of("channel_claim").map((c) => c.args.key);
  assert.ok(claimKeys.length >= 2);
  assert.equal(new Set(claimKeys).size, claimKeys.length, "a new key after every answered claim");
});

test("claims: no channel waits 750 ms; a transport failure is retried with the same key and reconnects", async () => {
  const h = harness();
  h.service.faults.channel_claim = [httpError(0, "TRANSPORT_UNAVAILABLE")];
  h.service.hooks.channel_claim = () => {
    if (h.service.of("channel_claim").length >= 3) h.controller.abort();
  };
  await runInvocationChannels(h.context);
  assert.deepEqual(h.events.map((e) => e.type), ["reconnecting", "reconnected", "idle"]);
  const keys = h.service.of("channel_claim").map((c) => c.args.key);
  assert.equal(keys[0], keys[1], "the failed claim is repeated with its key");
  assert.notEqual(keys[1], keys[2]);
  assert.deepEqual(h.clock.waits, [750, 750]);
});

test("the stop signal keeps no listener from a wait that has ended", async () => {
  const h = harness();
  const counts = [];
  h.service.hooks.channel_claim = () => {
    counts.push(getEventListeners(h.context.signal, "abort").length);
    if (counts.length >= 200) h.controller.abort();
  };
  await runInvocationChannels(h.context);
  assert.equal(h.clock.waits.filter((ms) => ms === 750).length, 199, "an idle wait after every empty claim");
  assert.deepEqual([...new Set(counts)], [0], "no listener is left between waits, after one or 199 of them");
});

test("transient claim failures back off 750 ... 5,000 ms and give up 60 s after the first with its error", async () => {
  const h = harness();
  const first = httpError(503, "FIRST");
  h.service.faults.channel_claim = [first, ...Array.from({ length: 40 }, () => httpError(502, "LATER"))];
  await assert.rejects(runInvocationChannels(h.context), (e) => e === first);
  assert.deepEqual(h.clock.waits.slice(0, 6), [750, 1500, 3000, 5000, 5000, 5000]);
  assert.equal(h.clock.waits.reduce((a, b) => a + b, 0), 60_000);
  assert.ok(h.events.every((e) => e.type === "reconnecting"));

  const final = harness();
  final.service.faults.channel_claim = [httpError(400, "CHANNEL_CLAIM_INVALID")];
  await assert.rejects(runInvocationChannels(final.context), { status: 400 });
  assert.deepEqual(final.clock.waits, []);
  const invalid = harness();
  invalid.service.faults.channel_claim = [httpError(0, "CHANNEL_CLAIM_RESPONSE_INVALID")];
  await assert.rejects(runInvocationChannels(invalid.context), { errorCode: "CHANNEL_CLAIM_RESPONSE_INVALID" });
});

test("two channels run at once, the third claim waits; a duplicate id is released and ends the runner", async () => {
  const h = harness();
  const a = channel(h, ["customer-research-owner"]);
  const b = channel(h, ["customer-intake-owner"]);
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  h.service.hooks.pending = (args) => (args.channelId === a.claim.channel_id && args.after === 0 ? held : undefined);
  h.service.channelClaims.push(a.claim, b.claim, { ...a.claim, lease_token: crypto.randomUUID(), epoch: 99 });
  h.service.hooks.turn_result = (args) => {
    // b is done while a still waits: only now may the third claim go out.
    if (args.channelId === b.claim.channel_id) {
      assert.equal(h.service.of("channel_claim").length, 2);
    }
  };
  h.service.hooks.release = (args) => {
    if (args.channelId === b.claim.channel_id) setTimeout(release, 20);
  };
  await assert.rejects(runInvocationChannels(h.context), { code: "connector_channel_duplicate_claim" });
  const releases = h.service.of("release").map((c) => c.args);
  assert.deepEqual(releases.map((r) => r.key), [`channel-release-${b.claim.channel_id}-${b.claim.epoch}`,
    `channel-release-${a.claim.channel_id}-99`, `channel-release-${a.claim.channel_id}-${a.claim.epoch}`]);
  assert.notEqual(releases[1].lease, a.claim.lease_token, "the duplicate's own lease is released");
  assert.equal(h.journal.providerCalls, 2, "the running channel finished first");
});

// One failing turn per case: whether it is reported, with which code, and the event.
const TURN_FAILURES = [
  ["a message of another type", (h, m) => { m.message_type = "control"; }, null, "connector_channel_message_unsupported"],
  ["the turn is already retired", async (h, m) => {
    h.journal.entries.set(h.journal.key(m.turnCase.turn), { state: "retired", checksum: null });
  }, "connector_turn_retired", "connector_turn_retired"],
  ["the native invoke is busy", (h) => { h.journal.failNext.invoke = "connector_runtime_busy"; }, "connector_runtime_busy",
    "connector_runtime_busy"],
  ["the provider outcome is uncertain", (h, m) => { h.journal.entries.set(h.journal.key(m.turnCase.turn), { state: "started" }); },
    "connector_provider_outcome_uncertain", "connector_provider_outcome_uncertain"],
  ["prepare fails outside the connector family", (h) => { h.journal.failNext.prepare = "device_credentials_missing"; },
    "connector_channel_execution_failed", "connector_channel_execution_failed"],
  ["the payload fails its check", (h, m) => { m.provider_idempotency_key = "another-key"; }, null,
    "connector_turn_session_binding_mismatch"],
  ["turn-started refused by the service", (h) => { h.service.faults.turn_started = [httpError(409, "LEASE_LOST")]; }, null,
    "connector_channel_execution_failed"],
  ["the retirement's checksum differs", (h) => {
    h.context.runtime.retireTurn = async () => ({ response_checksum_sha256: "0".repeat(64) });
  }, null, "connector_delivery_checksum_mismatch"],
];

test("failed channel turns: reported where the runner says, channel released, runner goes on", async () => {
  for (const [name, set, reported, code] of TURN_FAILURES) {
    const h = harness();
    const { claim, messages } = channel(h, ["customer-research-owner"]);
    await set(h, messages[0]);
    h.service.channelClaims.push(claim);
    // Stopped by the first claim after the failed channel was released.
    let claimedAfter = false;
    h.service.hooks.channel_claim = () => {
      if (h.service.of("release").length > 0) {
        claimedAfter = true;
        h.controller.abort();
      }
    };
    await runInvocationChannels(h.context);
    assert.ok(claimedAfter, `${name}: the runner goes on claiming`);
    const reports = h.service.of("failure").map((c) => [c.args.code, c.args.key]);
    assert.deepEqual(reports, reported ? [[reported, `channel-failure-${messages[0].turn_token.slice(0, 24)}`]] : [], name);
    assert.deepEqual(h.events.filter((e) => e.type === "failed"), [{ type: "failed", taskId: claim.channel_id, code }], name);
    assert.equal(h.service.of("release").length, 1, name);
    if (code === "connector_delivery_checksum_mismatch") assert.equal(h.service.of("turn_result").length, 1, name);
  }
});

test("a reply recorded in the journal is delivered without a provider call", async () => {
  const h = harness();
  const { claim, messages } = channel(h, ["customer-research-owner"]);
  const { turn } = messages[0].turnCase;
  const reply = replyFor(turn);
  h.journal.entries.set(h.journal.key(turn), { state: "completed", reply });
  h.service.channelClaims.push(claim);
  stopWhenReleased(h);
  await runInvocationChannels(h.context);
  assert.equal(h.journal.providerCalls, 0);
  assert.deepEqual(h.service.of("turn_started").map((c) => c.args.key), [`channel-started-${messages[0].turn_token.slice(0, 16)}`]);
  assert.deepEqual(h.service.of("turn_result")[0].args.body.content, reply.content);
  assert.deepEqual(h.journal.state(turn), { state: "retired", checksum: await typedChecksum(reply.content) });
});

test("a heartbeat failure during the provider call ends the channel after the call, with no report", async () => {
  const h = harness();
  const { claim } = channel(h, ["customer-research-owner"]);
  h.journal.providerHook = () => new Promise((resolve) => h.clock.setTimer(resolve, 30_000));
  h.service.faults.channel_heartbeat = [httpError(503, "SERVICE_UNAVAILABLE")];
  h.service.channelClaims.push(claim);
  stopWhenReleased(h);
  await runInvocationChannels(h.context);
  assert.equal(h.journal.providerCalls, 1);
  assert.equal(h.service.of("failure").length, 0);
  assert.equal(h.service.of("turn_result").length, 0);
  assert.deepEqual(h.service.of("channel_heartbeat").map((c) => c.args.key), [`channel-heartbeat-${claim.channel_id}-${claim.epoch}-1`]);
  assert.equal(h.events.find((e) => e.type === "failed").code, "connector_channel_execution_failed");
});

test("a stop while a poll is in flight: the message is not run and the channel is released", async () => {
  const h = harness();
  const { claim } = channel(h, ["customer-research-owner"]);
  h.service.hooks.pending = () => h.controller.abort();
  h.service.channelClaims.push(claim);
  await runInvocationChannels(h.context);
  assert.equal(h.journal.calls.length, 0);
  assert.equal(h.service.of("release").length, 1);
  assert.equal(h.events.at(-1).type, "failed");
});

test("the runtime must offer the customer-turn operations; the claimed-turn view and failure codes", async () => {
  const h = harness();
  delete h.context.runtime.recoverTurn;
  await assert.rejects(runInvocationChannels(h.context), { code: "connector_interactive_runtime_unavailable" });
  assert.equal(h.service.calls.length, 0);

  const view = channelClaimedTurn({ channel_id: "c", sequence: 4, profile_id: null, profile_version: null, requested_model_identifier: null,
    model_assurance: null, provider_idempotency_key: undefined, max_output_tokens: null, timeout_seconds: null });
  assert.deepEqual(view, { request_kind: "responses_turn", task_id: "c", attempt: 4, profile_id: "", profile_version: "",
    requested_model_identifier: "", required_provider_model_revision: "", model_assurance: "reference", protocol_version: "v3",
    provider_idempotency_key: null, max_output_tokens: 0, timeout_seconds: 0 });
  assert.equal(channelClaimedTurn({ model_assurance: "experimental" }).model_assurance, "experimental");
  const codes = [
    [new ConnectorError("connector_x"), "connector_x"],
    [new ServiceHttpError(503, "connector_looks_like_one"), "connector_channel_execution_failed"],
    ["connector_runtime_busy", "connector_runtime_busy"],
    [new Error("connector_provider_http_500"), "connector_provider_http_500"],
    ["envelope_invalid", "connector_channel_execution_failed"],
    [new DOMException("Aborted", "AbortError"), "connector_channel_execution_failed"],
  ];
  for (const [error, code] of codes) assert.equal(channelFailureCode(error), code, String(error));
});
