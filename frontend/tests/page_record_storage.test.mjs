// The page's record storage in IndexedDB (the fake-indexeddb implementation,
// looked at through the plain IndexedDB interface): conditional changes, a
// restart, and the move of records an earlier version kept in local storage.
import assert from "node:assert/strict";
import { test } from "node:test";
import { IDBFactory, IDBObjectStore } from "fake-indexeddb";

import { IndexedRecordStorage, RecordStorageError } from "../page/record_storage.js";
import { isDeliveryStorageKey } from "../workers/delivery_store.js";
import { indexedRecords } from "./support/worker_fakes.mjs";

const REGISTRATION = "velmo-device-registration-v2:https://api.velmo.test:https://x.supabase.co:0e6d7c8b-9a0f-4e1d-8c2b-3a4f5e6d7c8b";
const SESSION = "11111111-2222-4333-8444-555555555555";
const CUSTOMER = `${REGISTRATION}:customer-delivery:${SESSION}`;
const ADVISOR = `${REGISTRATION}:advisor-delivery:${SESSION}`;

// Local storage with its enumeration, as the web platform has it.
class LocalStorage {
  constructor(entries = {}) { this.map = new Map(Object.entries(entries)); }
  get length() { return this.map.size; }
  key(i) { return [...this.map.keys()][i] ?? null; }
  getItem(key) { return this.map.has(key) ? this.map.get(key) : null; }
  setItem(key, value) { this.map.set(key, String(value)); }
  removeItem(key) { this.map.delete(key); }
}

// Every put of the fake database throws as a full disk would, while `body` runs.
async function withFullDisk(body) {
  const put = IDBObjectStore.prototype.put;
  IDBObjectStore.prototype.put = function full() {
    throw new DOMException("the quota is used up", "QuotaExceededError");
  };
  try {
    return await body();
  } finally {
    IDBObjectStore.prototype.put = put;
  }
}

test("changes happen only over the expected text, and are there after a restart", async () => {
  const factory = new IDBFactory();
  const storage = new IndexedRecordStorage(factory);
  assert.equal(await storage.read(CUSTOMER), null);
  assert.equal(await storage.write(CUSTOMER, "first", "something"), false, "no entry is not the one expected");
  assert.equal(await storage.write(CUSTOMER, "first", null), true);
  assert.equal(await storage.write(CUSTOMER, "second", null), false, "an entry is there");
  assert.equal(await storage.write(CUSTOMER, "second", "other"), false);
  assert.equal(await storage.remove(CUSTOMER, "other"), false);
  assert.deepEqual(await indexedRecords(factory), new Map([[CUSTOMER, "first"]]));
  assert.equal(await storage.write(CUSTOMER, "second", "first"), true);
  await assert.rejects(storage.write(ADVISOR, 42, null), "only texts are stored");

  const restarted = new IndexedRecordStorage(factory);
  assert.equal(await restarted.read(CUSTOMER), "second");
  assert.equal(await restarted.remove(CUSTOMER, "second"), true);
  assert.equal(await storage.read(CUSTOMER), null);
  assert.deepEqual(await indexedRecords(factory), new Map());
});

test("guarded changes of one key started at once: exactly one wins over the same expected text", async () => {
  // Each pair starts both changes before either has settled; the check and the
  // change of each must be one transaction, or both see the expected text.
  const cases = [
    ["two writes over no entry", null, [["write", "A"], ["write", "B"]]],
    ["two writes over a text", "old", [["write", "A"], ["write", "B"]]],
    ["a write and a removal over a text", "old", [["write", "A"], ["remove", null]]],
    ["two removals over a text", "old", [["remove", null], ["remove", null]]],
  ];
  for (const [name, stored, changes] of cases) {
    const factory = new IDBFactory();
    const storage = new IndexedRecordStorage(factory);
    if (stored !== null) assert.equal(await storage.write(CUSTOMER, stored, null), true, name);
    const outcomes = await Promise.all(changes.map(([kind, text]) => (kind === "write"
      ? storage.write(CUSTOMER, text, stored) : storage.remove(CUSTOMER, stored))));
    assert.equal(outcomes.filter(Boolean).length, 1, `${name}: ${outcomes}`);
    const [kind, text] = changes[outcomes.indexOf(true)];
    const expected = kind === "write" ? new Map([[CUSTOMER, text]]) : new Map();
    assert.deepEqual(await indexedRecords(factory), expected, name);
    // Two separate storages over one database (two pages of the origin) as well.
    if (stored === null) {
      const other = new IndexedRecordStorage(factory);
      await storage.remove(CUSTOMER, text);
      const apart = await Promise.all([storage.write(CUSTOMER, "A", null), other.write(CUSTOMER, "B", null)]);
      assert.equal(apart.filter(Boolean).length, 1, `${name}, two connections: ${apart}`);
    }
  }
});

test("a write the database refuses rejects and leaves the entry as it was", async () => {
  const factory = new IDBFactory();
  const storage = new IndexedRecordStorage(factory);
  await storage.write(CUSTOMER, "kept", null);
  await withFullDisk(() => assert.rejects(storage.write(CUSTOMER, "x".repeat(1000), "kept"), RecordStorageError));
  assert.equal(await storage.read(CUSTOMER), "kept");
});

test("records in local storage move on the first opening; the local copy goes only once the move has committed", async () => {
  const others = { [REGISTRATION]: "{\"deviceId\":\"d\"}", [`${REGISTRATION}:question-assessment:${SESSION}`]: "sealed-check",
    "velmo-case-workspace-v2:x": "{}", [`velmo-device-registration-v1:x:${SESSION}`]: "old" };
  const legacy = new LocalStorage({ ...others, [CUSTOMER]: "sealed-customer", [ADVISOR]: "sealed-advisor" });
  const factory = new IDBFactory();

  // The database refuses the move: nothing leaves local storage, and no
  // operation answers as if the records were not there.
  const failing = new IndexedRecordStorage(factory, { legacy, moves: isDeliveryStorageKey });
  await withFullDisk(async () => {
    await assert.rejects(failing.ready());
    await assert.rejects(failing.read(CUSTOMER));
  });
  assert.equal(legacy.getItem(CUSTOMER), "sealed-customer");
  assert.equal(legacy.getItem(ADVISOR), "sealed-advisor");

  // The next operation tries again and moves both.
  assert.equal(await failing.read(CUSTOMER), "sealed-customer");
  assert.equal(await failing.read(ADVISOR), "sealed-advisor");
  assert.deepEqual(Object.fromEntries(legacy.map), others, "everything else stays in local storage");

  // A local copy beside a record already moved (and changed since) is an
  // outdated one: the moved record stays, the copy goes.
  assert.equal(await failing.write(CUSTOMER, "sealed-customer-ready", "sealed-customer"), true);
  legacy.setItem(CUSTOMER, "sealed-customer");
  const restarted = new IndexedRecordStorage(factory, { legacy, moves: isDeliveryStorageKey });
  assert.equal(await restarted.read(CUSTOMER), "sealed-customer-ready");
  assert.equal(legacy.getItem(CUSTOMER), null);
  assert.deepEqual(await indexedRecords(factory),
    new Map([[ADVISOR, "sealed-advisor"], [CUSTOMER, "sealed-customer-ready"]]));
});

test("a database that does not open fails the operation; a later one opens it", async () => {
  const factory = new IDBFactory();
  let refuse = true;
  const flaky = { open: (...args) => { if (refuse) throw new DOMException("not now", "UnknownError"); return factory.open(...args); } };
  const storage = new IndexedRecordStorage(flaky);
  await assert.rejects(storage.read(CUSTOMER), RecordStorageError);
  refuse = false;
  assert.equal(await storage.write(CUSTOMER, "text", null), true);
  assert.equal(await storage.read(CUSTOMER), "text");
});

test("the keys that move are the delivery records' own", () => {
  const cases = [
    [CUSTOMER, true], [ADVISOR, true],
    [`${REGISTRATION}:question-assessment:${SESSION}`, false],
    [REGISTRATION, false],
    [`velmo-device-registration-v1:x:u:customer-delivery:${SESSION}`, false],
    [`${CUSTOMER}:extra`, false],
    ["velmo-case-workspace-v2:a:customer-delivery:b", false],
  ];
  for (const [key, moves] of cases) assert.equal(isDeliveryStorageKey(key), moves, key);
});
