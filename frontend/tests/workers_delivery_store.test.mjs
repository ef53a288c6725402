// Delivery records: the state machine of one key, its guards against a
// foreign write, the caps, and records of another session; stored in
// IndexedDB (the fake-indexeddb implementation) through the page's record
// storage.
import assert from "node:assert/strict";
import { test } from "node:test";
import { IDBFactory } from "fake-indexeddb";

import { IndexedRecordStorage } from "../page/record_storage.js";
import {
  DeliveryStore, STORED_TEXT_LIMIT, deliveryIdentity, deliveryRecordStored, deliveryStorageKey,
} from "../workers/delivery_store.js";
import { FakeSealer, SIGNING_KEY_ID, turnCase } from "./support/worker_fakes.mjs";
import { VirtualClock } from "./support/virtual_clock.mjs";

const IDENTITY = deliveryIdentity({
  userId: "0e6d7c8b-9a0f-4e1d-8c2b-3a4f5e6d7c8b", deviceId: "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
  executionSessionId: "11111111-2222-4333-8444-555555555555", signingKeyId: SIGNING_KEY_ID, connectorKind: "openai_api",
});
const KEY = deliveryStorageKey("velmo-device-registration-v2:https://api.velmo.test:https://x.supabase.co:u", "responses_turn",
  IDENTITY.executionSessionId);

// Stores a text under a key whatever is there (a foreign writer).
async function put(storage, key, text) {
  assert.equal(await storage.write(key, text, await storage.read(key)), true);
}

function setUp(identity = IDENTITY) {
  const factory = new IDBFactory();
  const storage = new IndexedRecordStorage(factory);
  const sealer = new FakeSealer();
  const clock = new VirtualClock();
  return { factory, storage, sealer, clock, store: new DeliveryStore(storage, KEY, identity, sealer, "responses_turn", { clock }) };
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
  const sealed = (await storage.read(KEY));
  await assert.rejects(store.save(claim), code("connector_delivery_pending"));
  assert.equal((await storage.read(KEY)), sealed);

  const ready = await store.markReady(record);
  assert.equal(ready.completedAt.length, 24);
  clock.time += 5_000;
  const writes = (await storage.read(KEY));
  assert.deepEqual(await store.markReady(ready), ready, "a repeat keeps the first completedAt");
  assert.equal((await storage.read(KEY)), writes);
  await assert.rejects(store.markFailed(ready, { code: "connector_x", providerCallConclusivelyAbsent: false }), code("connector_delivery_invalid"));
  await assert.rejects(store.clear(record), code("connector_delivery_invalid"), "the created record is no longer the stored one");
  assert.notEqual((await storage.read(KEY)), null);
  await store.clear(ready);
  assert.equal((await storage.read(KEY)), null);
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
  const theirs = () => storage.read(KEY);
  await assert.rejects(store.markFailed(record, { code: "connector_aborted", providerCallConclusivelyAbsent: true }),
    code("connector_delivery_invalid"));
  assert.notEqual((await store.load()).completedAt, null, "the other writer's record stays");
  const kept = await theirs();
  await assert.rejects(store.clear(record), code("connector_delivery_invalid"));
  assert.equal(await theirs(), kept);
});

test("two claims saved for one key at once: one is stored, the other is refused as pending", async () => {
  const { storage, store, sealer, clock } = setUp();
  const other = new DeliveryStore(storage, KEY, IDENTITY, sealer, "responses_turn", { clock });
  const [first, second] = [turnCase("customer-research-owner"), turnCase("customer-research-owner")];
  const outcomes = await Promise.allSettled([store.save(first.claim), other.save(second.claim)]);
  assert.deepEqual(outcomes.map((o) => o.status).sort(), ["fulfilled", "rejected"]);
  const refused = outcomes.find((o) => o.status === "rejected");
  assert.equal(refused.reason.code, "connector_delivery_pending");
  const kept = outcomes.find((o) => o.status === "fulfilled").value;
  assert.deepEqual(await store.load(), kept, "the stored record is the one whose save succeeded");
});

test("stored texts: the cap, damage, a write that does not read back", async () => {
  const { storage, sealer, store } = setUp();
  await put(storage, KEY, "x".repeat(STORED_TEXT_LIMIT + 1));
  await assert.rejects(store.load(), code("connector_delivery_invalid"));
  assert.equal(sealer.calls.length, 0, "no native call for an oversized text");
  await put(storage, KEY, "");
  await assert.rejects(store.load(), code("connector_delivery_invalid"));
  await put(storage, KEY, "garbage");
  await assert.rejects(store.load(), (e) => e === "connector_journal_invalid");
  assert.equal((await storage.read(KEY)), "garbage", "what cannot be read is never deleted");

  // A write that claims success but stored nothing; a write the database refuses.
  const dropping = setUp();
  dropping.storage.write = async () => true;
  await assert.rejects(dropping.store.save(turnCase("customer-research-owner").claim), code("connector_delivery_write_failed"));
  const refused = setUp();
  refused.storage.write = async () => { throw new Error("QuotaExceededError"); };
  await assert.rejects(refused.store.save(turnCase("customer-research-owner").claim), code("connector_delivery_write_failed"));
});

test("a record of another session, device or kind does not load", async () => {
  const { storage, store } = setUp();
  await store.save(turnCase("customer-research-owner").claim);
  const text = (await storage.read(KEY));
  // Under another identity the native open fails.
  const elsewhere = setUp({ ...IDENTITY, executionSessionId: "22222222-2222-4333-8444-555555555555" });
  await put(elsewhere.storage, KEY, text);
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

test("a record at the contract's largest claim is stored, survives a restart and is cleared; one past is refused", async () => {
  const { factory, storage, sealer, store } = setUp();
  const largest = turnCase("customer-research-owner").claim;
  // The largest ciphertext the claim's contract model allows.
  largest.ciphertext_b64 = "A".repeat(5_592_408);
  const record = await store.save(largest);
  const sealed = await storage.read(KEY);
  assert.ok(sealed.length > 7_000_000 && sealed.length <= STORED_TEXT_LIMIT, `${sealed.length} characters`);
  // A restart: the page's storage opened again over the same database.
  const reopened = new DeliveryStore(new IndexedRecordStorage(factory), KEY, IDENTITY, sealer);
  assert.deepEqual(await reopened.load(), record);
  await reopened.clear(await reopened.markReady(record));
  assert.equal(await storage.read(KEY), null);

  const past = structuredClone(largest);
  past.ciphertext_b64 += "AAAA";
  const calls = sealer.calls.length;
  await assert.rejects(store.save(past), code("connector_delivery_invalid"));
  assert.equal(sealer.calls.length, calls, "refused before sealing");
  // A sealed text over the stored limit is refused and nothing is written.
  sealer.seal = async () => "x".repeat(STORED_TEXT_LIMIT + 1);
  await assert.rejects(store.save(largest), code("connector_delivery_invalid"));
  assert.equal(await storage.read(KEY), null);
});

test("a storage that cannot be read: every operation fails as unavailable and nothing is written", async () => {
  const { storage, store } = setUp();
  const record = await store.save(turnCase("customer-research-owner").claim);
  const stored = await storage.read(KEY);
  const read = storage.read.bind(storage);
  storage.read = async () => { throw new Error("UnknownError"); };
  await assert.rejects(store.load(), code("connector_delivery_store_unavailable"));
  await assert.rejects(store.markReady(record), code("connector_delivery_store_unavailable"));
  await assert.rejects(deliveryRecordStored(storage, KEY), code("connector_delivery_store_unavailable"));
  await assert.rejects(deliveryRecordStored(null, KEY), code("connector_delivery_store_unavailable"));
  storage.read = read;
  assert.equal(await storage.read(KEY), stored);
  assert.equal(await deliveryRecordStored(storage, KEY), true);
});
