// The saved question check: what a valid pending check is, and the store's
// guards over one sealed entry (sizes, bindings, a second writer, overlap,
// an invalidated store). The sealer opens a text only under the identity it
// was sealed for, as the native one does.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  QuestionAssessmentStore, questionAssessmentStorageKey, validateSavedQuestionCheck,
} from "../question_check/store.js";
import { FakeSealer, MemoryStorage, SIGNING_KEY_ID } from "./support/worker_fakes.mjs";
import * as m from "./fixtures/contract_messages.mjs";

const U = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const IDENTITY = {
  userId: "0e6d7c8b-9a0f-4e1d-8c2b-3a4f5e6d7c8b", deviceId: "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
  executionSessionId: "11111111-2222-4333-8444-555555555555", signingKeyId: SIGNING_KEY_ID, connectorKind: "openai_api",
};
const KEY = questionAssessmentStorageKey("velmo-device-registration-v2:u", IDENTITY.executionSessionId);

const pending = (changes = {}) => ({
  question: m.question(), createKey: `advisor-create-${U}`, assessmentId: null, decision: null, cancellation: null, ...changes,
});
const withCode = (code) => (error) => error instanceof Error && error.message === code;

test("valid pending checks are copied; invalid ones refused", async (t) => {
  const valid = [
    ["fresh", pending()],
    ["with an assessment and a decision", pending({ assessmentId: U, decision: { choice: "proceed_without_check", key: `advisor-decision-${U}` } })],
    ["cancelled before the id was known", pending({ cancellation: { edit: true, key: `advisor-cancel-${U}` } })],
  ];
  for (const [name, value] of valid) {
    await t.test(name, () => {
      const copy = validateSavedQuestionCheck(value);
      assert.deepEqual(copy, value);
      assert.notEqual(copy.question, value.question);
      if (value.decision) assert.notEqual(copy.decision, value.decision);
    });
  }
  const invalid = [
    ["an array", [pending()]],
    ["an extra member", { ...pending(), note: null }],
    ["a missing member", (({ cancellation, ...rest }) => rest)(pending())],
    ["a question that is no question record", pending({ question: { ...m.question(), question: "" } })],
    ["an upper-case create key", pending({ createKey: `advisor-create-${U.toUpperCase()}` })],
    ["a create key of another step", pending({ createKey: `advisor-cancel-${U}` })],
    ["an upper-case assessment id", pending({ assessmentId: U.toUpperCase() })],
    ["a decision without an assessment id", pending({ decision: { choice: "proceed", key: `advisor-decision-${U}` } })],
    ["a decision and a cancellation", pending({ assessmentId: U, decision: { choice: "proceed", key: `advisor-decision-${U}` },
      cancellation: { edit: false, key: `advisor-cancel-${U}` } })],
    ["a choice outside the three", pending({ assessmentId: U, decision: { choice: "maybe", key: `advisor-decision-${U}` } })],
    ["a decision with an extra member", pending({ assessmentId: U, decision: { choice: "proceed", key: `advisor-decision-${U}`, at: 1 } })],
    ["an edit that is not a boolean", pending({ cancellation: { edit: "yes", key: `advisor-cancel-${U}` } })],
    ["a cancel key with a decision prefix", pending({ cancellation: { edit: false, key: `advisor-decision-${U}` } })],
  ];
  for (const [name, value] of invalid) {
    await t.test(name, () => assert.throws(() => validateSavedQuestionCheck(value), withCode("QUESTION_ASSESSMENT_SAVED_STATE_INVALID")));
  }
});

test("an identity with other members or values is refused", () => {
  for (const identity of [
    { ...IDENTITY, extra: 1 },
    { ...IDENTITY, deviceId: IDENTITY.deviceId.toUpperCase() },
    { ...IDENTITY, connectorKind: "local" },
    (({ signingKeyId, ...rest }) => rest)(IDENTITY),
  ]) {
    assert.throws(() => new QuestionAssessmentStore(new MemoryStorage(), KEY, identity, new FakeSealer()),
      withCode("QUESTION_ASSESSMENT_STORAGE_IDENTITY_INVALID"));
  }
});

test("a check is kept across stores, removed, and an absent entry loads as none", async () => {
  const storage = new MemoryStorage();
  const sealer = new FakeSealer();
  const store = new QuestionAssessmentStore(storage, KEY, IDENTITY, sealer);
  assert.equal(await store.load(), null);
  await store.save(null);
  assert.equal(storage.getItem(KEY), null);
  await store.save(pending({ assessmentId: U }));
  assert.ok(KEY.endsWith(`:question-assessment:${IDENTITY.executionSessionId}`));

  const restored = new QuestionAssessmentStore(storage, KEY, IDENTITY, sealer);
  assert.deepEqual(await restored.load(), pending({ assessmentId: U }));
  await restored.save(null);
  assert.equal(storage.getItem(KEY), null);
});

test("save before a successful load is refused", async () => {
  const storage = new MemoryStorage();
  const store = new QuestionAssessmentStore(storage, KEY, IDENTITY, new FakeSealer());
  await assert.rejects(store.save(pending()), withCode("QUESTION_ASSESSMENT_STORAGE_NOT_LOADED"));
  assert.equal(storage.getItem(KEY), null);
});

// A sealer whose texts are padded to an exact length.
class PaddingSealer extends FakeSealer {
  constructor(length) { super(); this.length = length; }
  async seal(identity, value) {
    const text = await super.seal(identity, value);
    return text + "=".repeat(this.length - text.length);
  }
  async open(identity, text) { return super.open(identity, text.replace(/=+$/, "")); }
}

test("sealed texts up to 256,000 characters are written and read; one more is refused both ways", async () => {
  const storage = new MemoryStorage();
  const fits = new QuestionAssessmentStore(storage, KEY, IDENTITY, new PaddingSealer(256_000));
  await fits.load();
  await fits.save(pending());
  assert.equal(storage.getItem(KEY).length, 256_000);
  assert.deepEqual(await new QuestionAssessmentStore(storage, KEY, IDENTITY, new PaddingSealer(256_000)).load(), pending());

  const over = new QuestionAssessmentStore(storage, KEY, IDENTITY, new PaddingSealer(256_001));
  await over.load();
  const before = storage.getItem(KEY);
  await assert.rejects(over.save(pending({ assessmentId: U })), withCode("QUESTION_ASSESSMENT_STORAGE_INVALID"));
  assert.equal(storage.getItem(KEY), before);

  storage.setItem(KEY, before + "=");
  const reader = new QuestionAssessmentStore(storage, KEY, IDENTITY, new PaddingSealer(256_000));
  await assert.rejects(reader.load(), withCode("QUESTION_ASSESSMENT_STORAGE_INVALID"));
  await assert.rejects(reader.save(null), withCode("QUESTION_ASSESSMENT_STORAGE_NOT_LOADED"));
  assert.equal(storage.getItem(KEY), before + "=");
});

test("entries that are not this identity's record are refused and left in place", async (t) => {
  const other = { ...IDENTITY, executionSessionId: "22222222-3333-4444-8555-666666666666" };
  const sealed = (identity, record) => new FakeSealer().seal(identity, record);
  const record = (changes = {}) => ({ purpose: "question-assessment-ui-v1", identity: IDENTITY, pending: pending(), ...changes });
  // A sealer that opens any text, as if the native check had let it through.
  const lenient = { seal: (i, v) => new FakeSealer().seal(i, v), open: async (i, text) => JSON.parse(Buffer.from(text.slice(7), "base64")).value };
  const cases = [
    ["sealed for another session", await sealed(other, record({ identity: other })), new FakeSealer(),
      (e) => e === "connector_delivery_authentication_failed"],
    ["opened but naming another session", await sealed(other, record({ identity: other })), lenient,
      withCode("QUESTION_ASSESSMENT_STORAGE_BINDING_INVALID")],
    ["another purpose", await sealed(IDENTITY, record({ purpose: "delivery" })), new FakeSealer(),
      withCode("QUESTION_ASSESSMENT_STORAGE_BINDING_INVALID")],
    ["an extra member", await sealed(IDENTITY, { ...record(), note: 1 }), new FakeSealer(),
      withCode("QUESTION_ASSESSMENT_STORAGE_BINDING_INVALID")],
    ["not an object", await sealed(IDENTITY, [record()]), new FakeSealer(), withCode("QUESTION_ASSESSMENT_STORAGE_INVALID")],
    ["a tampered pending check", await sealed(IDENTITY, record({ pending: { ...pending(), assessmentId: "x" } })), new FakeSealer(),
      withCode("QUESTION_ASSESSMENT_SAVED_STATE_INVALID")],
    ["an empty text", "", new FakeSealer(), withCode("QUESTION_ASSESSMENT_STORAGE_INVALID")],
  ];
  for (const [name, text, cipher, check] of cases) {
    await t.test(name, async () => {
      const storage = new MemoryStorage();
      storage.setItem(KEY, text);
      const store = new QuestionAssessmentStore(storage, KEY, IDENTITY, cipher);
      await assert.rejects(store.load(), check);
      assert.equal(storage.getItem(KEY), text);
      await assert.rejects(store.save(null), withCode("QUESTION_ASSESSMENT_STORAGE_NOT_LOADED"));
    });
  }
});

test("a second store loaded before the first one's save cannot write over it", async () => {
  const storage = new MemoryStorage();
  const sealer = new FakeSealer();
  const first = new QuestionAssessmentStore(storage, KEY, IDENTITY, sealer);
  const second = new QuestionAssessmentStore(storage, KEY, IDENTITY, sealer);
  await first.load();
  await second.load();
  await first.save(pending());
  const written = storage.getItem(KEY);
  await assert.rejects(second.save(null), withCode("QUESTION_ASSESSMENT_STORAGE_CHANGED"));
  await assert.rejects(second.save(pending({ assessmentId: U })), withCode("QUESTION_ASSESSMENT_STORAGE_CHANGED"));
  assert.equal(storage.getItem(KEY), written);
  assert.deepEqual(await second.load(), pending(), "a reload adopts the other writer's state");
  await second.save(null);
});

test("an entry written while the seal call runs is not overwritten", async () => {
  const storage = new MemoryStorage();
  const sealer = new FakeSealer();
  const store = new QuestionAssessmentStore(storage, KEY, IDENTITY, {
    open: (i, t) => sealer.open(i, t),
    seal: async (i, v) => { storage.setItem(KEY, "foreign"); return sealer.seal(i, v); },
  });
  await store.load();
  await assert.rejects(store.save(pending()), withCode("QUESTION_ASSESSMENT_STORAGE_CHANGED"));
  assert.equal(storage.getItem(KEY), "foreign");
});

test("overlapping operations are refused, not queued; the first completes", async () => {
  const storage = new MemoryStorage();
  const sealer = new FakeSealer();
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const store = new QuestionAssessmentStore(storage, KEY, IDENTITY, {
    open: (i, t) => sealer.open(i, t),
    seal: async (i, v) => { await gate; return sealer.seal(i, v); },
  });
  await store.load();
  const first = store.save(pending());
  await assert.rejects(store.save(pending({ assessmentId: U })), withCode("QUESTION_ASSESSMENT_STORAGE_BUSY"));
  await assert.rejects(store.load(), withCode("QUESTION_ASSESSMENT_STORAGE_BUSY"));
  await assert.rejects(store.save({ bad: true }), withCode("QUESTION_ASSESSMENT_SAVED_STATE_INVALID"), "validation comes first");
  release();
  await first;
  assert.deepEqual(await new QuestionAssessmentStore(storage, KEY, IDENTITY, sealer).load(), pending());
});

test("an invalidated store refuses everything, idle or not", async () => {
  const storage = new MemoryStorage();
  const store = new QuestionAssessmentStore(storage, KEY, IDENTITY, new FakeSealer());
  await store.load();
  await store.save(pending());
  const written = storage.getItem(KEY);
  store.invalidate();
  await assert.rejects(store.load(), withCode("QUESTION_ASSESSMENT_STORAGE_SESSION_CHANGED"));
  await assert.rejects(store.save(null), withCode("QUESTION_ASSESSMENT_STORAGE_SESSION_CHANGED"));
  assert.equal(storage.getItem(KEY), written);
});
