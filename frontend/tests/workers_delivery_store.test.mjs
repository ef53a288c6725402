// Delivery records: the state machine of one key, its guards against a
// foreign write, the caps, and records of another session.
import assert from "node:assert/strict";
import { test } from "node:test";

import { DeliveryStore, STORED_TEXT_LIMIT, deliveryIdentity, deliveryStorageKey } from "../workers/delivery_store.js";
import { FakeSealer, MemoryStorage, SIGNING_KEY_ID, turnCase } from "./support/worker_fakes.mjs";
import { VirtualClock } from "./support/virtual_clock.mjs";

const IDENTITY = deliveryIdentity({
  userId: "0e6d7c8b-9a0f-4e1d-8c2b-3a4f5e6d7c8b", deviceId: "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
  executionSessionId: "11111111-2222-4333-8444-555555555555", signingKeyId: SIGNING_KEY_ID, connectorKind: "openai_api",
});
const KEY = deliveryStorageKey("velmo-device-registration-v2:https://api.velmo.test:https://x.supabase.co:u", "responses_turn",
  IDENTITY.executionSessionId);

function setUp(identity = IDENTITY) {
  const storage = new MemoryStorage();
  const sealer = new FakeSealer();
  const clock = new VirtualClock();
  return { storage, sealer, clock, store: new DeliveryStore(storage, KEY, identity, sealer, "responses_turn", { clock }) };
}

const code = (expected) => (e) => e?.code === expected;

test("a record goes created, ready once, cleared; saving over it is refused and changes nothing", async () => {
  const { storage, store, clock } = setUp();
  const { claim } = turnCase("customer-research-owner");
  assert.equal(await store.load(), null);
  const record = await store.save(claim);
  assert.deepEqual(Object.keys(record), ["version", "identity", "claim", "claimedAt", "completedAt", "failure", "completionKey", "failureKey"]);
  assert.equal(record.claimedAt, clock.now());
  assert.match(record.completionKey, /^complete-[0-9a-f-]{36}$/);
  assert.match(record.failureKey, /^fail-[0-9a-f-]{36}$/);
  assert.ok(KEY.endsWith(`:customer-delivery:${IDENTITY.executionSessionId}`));
  const sealed = storage.getItem(KEY);
  await assert.rejects(store.save(claim), code("connector_delivery_pending"));
  assert.equal(storage.getItem(KEY), sealed);

  const ready = await store.markReady(record);
  assert.equal(ready.completedAt.length, 24);
  clock.time += 5_000;
  const writes = storage.getItem(KEY);
  assert.deepEqual(await store.markReady(ready), ready, "a repeat keeps the first completedAt");
  assert.equal(storage.getItem(KEY), writes);
  await assert.rejects(store.markFailed(ready, { code: "connector_x", providerCallConclusivelyAbsent: false }), code("connector_delivery_invalid"));
  await assert.rejects(store.clear(record), code("connector_delivery_invalid"), "the created record is no longer the stored one");
  assert.notEqual(storage.getItem(KEY), null);
  await store.clear(ready);
  assert.equal(storage.getItem(KEY), null);
});

test("failed records: the same failure repeats, another is refused, a failed record never becomes ready", async () => {
  const { store } = setUp();
  const record = await store.save(turnCase("customer-research-owner").claim);
  const failure = { code: "connector_runtime_busy", providerCallConclusivelyAbsent: true };
  const failed = await store.markFailed(record, failure);
  assert.deepEqual(await store.markFailed(failed, { providerCallConclusivelyAbsent: true, code: "connector_runtime_busy" }), failed);
  await assert.rejects(store.markFailed(failed, { ...failure, code: "connector_aborted" }), code("connector_delivery_invalid"));
  await assert.rejects(store.markReady(failed), code("connector_delivery_invalid"));
  await assert.rejects(store.markFailed(failed, { code: "Not A Code", providerCallConclusivelyAbsent: true }), code("connector_delivery_invalid"));
});

test("a write between read and write is detected and nothing is written", async () => {
  const { storage, sealer, store } = setUp();
  const record = await store.save(turnCase("customer-research-owner").claim);
  const other = new DeliveryStore(storage, KEY, IDENTITY, sealer);
  // The other writer changes the key while this store seals.
  const seal = sealer.seal.bind(sealer);
  sealer.seal = async (identity, value) => {
    const sealed = await seal(identity, value);
    sealer.seal = seal;
    await other.markReady(record);
    return sealed;
  };
  const theirs = () => storage.getItem(KEY);
  await assert.rejects(store.markFailed(record, { code: "connector_aborted", providerCallConclusivelyAbsent: true }),
    code("connector_delivery_invalid"));
  assert.notEqual((await store.load()).completedAt, null, "the other writer's record stays");
  const kept = theirs();
  await assert.rejects(store.clear(record), code("connector_delivery_invalid"));
  assert.equal(theirs(), kept);
});

test("stored texts: the cap, damage, a write that does not read back", async () => {
  const { storage, sealer, store } = setUp();
  storage.setItem(KEY, "x".repeat(STORED_TEXT_LIMIT + 1));
  await assert.rejects(store.load(), code("connector_delivery_invalid"));
  assert.equal(sealer.calls.length, 0, "no native call for an oversized text");
  storage.setItem(KEY, "");
  await assert.rejects(store.load(), code("connector_delivery_invalid"));
  storage.setItem(KEY, "garbage");
  await assert.rejects(store.load(), (e) => e === "connector_journal_invalid");
  assert.equal(storage.getItem(KEY), "garbage", "what cannot be read is never deleted");

  storage.removeItem(KEY);
  const dropping = setUp();
  dropping.storage.setItem = () => {};
  await assert.rejects(dropping.store.save(turnCase("customer-research-owner").claim), code("connector_delivery_write_failed"));
});

test("a record of another session, device or kind does not load", async () => {
  const { storage, store } = setUp();
  await store.save(turnCase("customer-research-owner").claim);
  const text = storage.getItem(KEY);
  // Under another identity the native open fails.
  const elsewhere = setUp({ ...IDENTITY, executionSessionId: "22222222-2222-4333-8444-555555555555" });
  elsewhere.storage.setItem(KEY, text);
  await assert.rejects(elsewhere.store.load(), (e) => e === "connector_delivery_authentication_failed");
  // Opened, but the identity inside differs, or the claim is of the other kind.
  const cases = [
    (v) => { v.identity.deviceId = "b1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"; },
    (v) => { v.identity.extra = "x"; },
    (v) => { v.claim.request_kind = "question_advisor"; },
    (v) => { v.claim.protocol_version = "v2"; },
    (v) => { v.claimedAt = 0; },
    (v) => { v.completedAt = "not a date"; },
    (v) => { v.completedAt = new Date(0).toISOString(); v.failure = { code: "connector_x", providerCallConclusivelyAbsent: true }; },
    (v) => { v.completionKey = "complete-XYZ"; },
    (v) => { v.extra = 1; },
  ];
  const original = await store.load();
  for (const change of cases) {
    const value = structuredClone(original);
    change(value);
    assert.throws(() => store.validate(value), code("connector_delivery_invalid"), change.toString());
  }
});
