// Connector activation through the page's service client against the
// development service over loopback, with the native commands answered in
// process (device proofs signed with Node's Ed25519): the choice between
// resuming, replacing and opening a session, the stored open key, the
// binding check of the opened session and its clean-up.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, beforeEach, test } from "node:test";

import { ServiceProcess } from "../../tests/peers/service/client.mjs";
import { invoke as hostInvoke } from "../page/host.js";
import { page, resetAllPageStateForTests } from "../page/state.js";
import { setQuestionCheckHooks } from "../question_check/screen.js";
import { QuestionAssessmentStore, questionAssessmentStorageKey } from "../question_check/store.js";
import { activateConnector, decideSessionOpen, runConnectFlow } from "../session/activation.js";
import { fakeDocument } from "./support/fake_dom.mjs";
import { MODEL, USER, signedInPage, storeDelivery, storedRegistration } from "./support/session_page.mjs";
import { FakeSealer } from "./support/worker_fakes.mjs";

const OTHER = "11111111-2222-4333-8444-555555555555";

let service;
let native;
let invoke;
let commands;
let receipt;

before(async () => {
  service = await ServiceProcess.start();
});
after(() => service.stop());

beforeEach(async () => {
  receipt = {};
  ({ invoke, native, commands } = await signedInPage(service, {
    connector_capability_check: async (args) => ({ requested_model_identifier: args.requestedModelIdentifier,
      model_assurance: args.modelAssurance, ...receipt }),
  }));
});

// One activation; its workers are stopped at once so that the next step
// of a test starts from a quiet page.
async function activate(key = "", model = MODEL, { untilClaimed = false } = {}) {
  try {
    await activateConnector("openai_api", key, model, { invoke });
    for (let i = 0; untilClaimed && i < 200 && (await records("responses_turn_claim")).length === 0; i += 1) {
      await new Promise((r) => setTimeout(r, 10));
    }
  } finally {
    page.workerAbort?.abort();
    await page.workersDone;
  }
}

const stored = storedRegistration;
const records = async (endpoint) => (await service.records()).filter((r) => r.endpoint === endpoint);
const openKeys = async () => (await records("session_open")).map((r) => r.headers["idempotency-key"]);
const failure = (promise) => promise.then(() => assert.fail("activation succeeded"), (error) => error.errorCode ?? error.message ?? error);
const KEY_FORM = /^session-open-[0-9a-f-]{36}$/;

test("the decision table: every row, tried from the top", () => {
  const active = (kind, model) => ({ executionSessionId: OTHER, connectorKind: kind, requestedModelIdentifier: model, sessionOpenKey: "k-a" });
  const pending = (kind, model) => ({ connectorKind: kind, requestedModelIdentifier: model, sessionOpenKey: "k-p" });
  const rows = [
    [{ activeSession: active("openai_api", MODEL), pendingSessionOpen: pending("codex_subscription", MODEL) },
      { action: "resume_active", executionSessionId: OTHER, sessionOpenKey: "k-a" }],
    [{ activeSession: active("openai_api", "gpt-6-astra") }, { action: "replace_active", activeSession: active("openai_api", "gpt-6-astra") }],
    [{ activeSession: active("codex_subscription", MODEL) }, { action: "replace_active", activeSession: active("codex_subscription", MODEL) }],
    [{ pendingSessionOpen: pending("openai_api", MODEL), sessionOpenKeys: { openai_api: "legacy" } },
      { action: "resume_pending", sessionOpenKey: "k-p" }],
    [{ pendingSessionOpen: pending("openai_api", "gpt-6-astra") },
      { action: "pending_selection_conflict", connectorKind: "openai_api", requestedModelIdentifier: "gpt-6-astra" }],
    [{ sessionOpenKeys: { codex_subscription: "c", openai_api: "legacy" } }, { action: "resume_legacy", sessionOpenKey: "legacy" }],
    [{ sessionOpenKeys: { fake_local: "f", codex_subscription: "c" } }, { action: "legacy_connector_conflict", connectorKind: "codex_subscription" }],
    [{ sessionOpenKeys: { openai_api: "" } }, { action: "new" }],
    [{ sessionOpenKeys: {} }, { action: "new" }],
  ];
  for (const [registration, expected] of rows) {
    assert.deepEqual(decideSessionOpen({ sessionOpenKeys: {}, ...registration }, "openai_api", MODEL), expected, JSON.stringify(registration));
  }
});

test("a new key activates: stored, enrolled, checked, the open key stored before the open, the session active", async () => {
  let pendingAtOpen = null;
  const realOpen = page.apiClient.openExecutionSession.bind(page.apiClient);
  page.apiClient.openExecutionSession = (args) => {
    pendingAtOpen = stored().pendingSessionOpen;
    return realOpen(args);
  };
  await activate(`  sk-test-${"x".repeat(20)}  `, MODEL, { untilClaimed: true });

  assert.deepEqual(commands(), ["credential_set", "device_public_keys", "connector_preflight", "connector_capability_check"]);
  assert.deepEqual(native[0][1], { name: "openai-api-key", value: `sk-test-${"x".repeat(20)}` });
  const [key] = await openKeys();
  assert.match(key, KEY_FORM);
  assert.deepEqual(pendingAtOpen, { connectorKind: "openai_api", requestedModelIdentifier: MODEL, sessionOpenKey: key });
  const { sessions } = await service.call("GET", "/state");
  assert.equal(sessions.length, 1);
  const record = stored();
  assert.equal(record.pendingSessionOpen, undefined);
  assert.deepEqual(record.activeSession, {
    executionSessionId: sessions[0].execution_session_id, connectorKind: "openai_api", requestedModelIdentifier: MODEL,
    sessionOpenKey: key, modelAssurance: "reference", catalogueVersion: sessions[0].catalogue_version,
  });
  assert.equal(page.openExecutionSessionId, sessions[0].execution_session_id);
  assert.equal(page.sessionConnectorKind, "openai_api");
  // The workers claimed turns of this session on the service.
  assert.ok((await records("responses_turn_claim")).length >= 1, "the turn worker claimed");
});

test("a stored session is resumed with its own key and no capability check; a gone one is replaced at once", async () => {
  await activate();
  const first = stored().activeSession;
  page.openExecutionSessionId = null;
  native.length = 0;
  await activate();
  assert.equal(stored().activeSession.executionSessionId, first.executionSessionId);
  assert.ok(!commands().includes("connector_capability_check"));
  assert.deepEqual(await openKeys(), [first.sessionOpenKey, first.sessionOpenKey]);

  // The service revoked it meanwhile: 410 on the repeat, a fresh check, a new key, one more open.
  page.openExecutionSessionId = null;
  native.length = 0;
  await revokeOnService(first.executionSessionId);
  await activate();
  const keys = await openKeys();
  assert.equal(keys.length, 4);
  assert.equal(keys[2], first.sessionOpenKey);
  assert.match(keys[3], KEY_FORM);
  assert.notEqual(keys[3], first.sessionOpenKey);
  assert.ok(commands().includes("connector_capability_check"));
  assert.equal(stored().activeSession.sessionOpenKey, keys[3]);
  assert.notEqual(stored().activeSession.executionSessionId, first.executionSessionId);
});

// Revokes a session as the page does, through the client with its proof.
async function revokeOnService(executionSessionId) {
  await page.apiClient.revokeExecutionSession({ deviceId: stored().deviceId, executionSessionId, idempotencyKey: `r-${executionSessionId}` });
}

test("an open that fails keeps its stored key; the next activation repeats it", async () => {
  const cases = [
    ["new session answered 410", { status: 410, error_code: "EXECUTION_SESSION_REPLACEMENT_ALLOWED" }, "EXECUTION_SESSION_REPLACEMENT_ALLOWED"],
    ["409", { status: 409, error_code: "SESSION_OPEN_CONFLICT" }, "SESSION_OPEN_SELECTION_RECOVERY_REQUIRED"],
    ["reply failing its model", { reply: { execution_session_id: "x" } }, "EXECUTION_SESSION_RESPONSE_INVALID"],
    // A UUID the contract admits but the stored record could not be read back with.
    ["version 7 session id", { reply: { execution_session_id: "01890a5d-ac96-7cde-8f12-0123456789ab", requested_model_identifier: MODEL,
      model_assurance: "reference", catalogue_version: "2026-01" } }, "EXECUTION_SESSION_RESPONSE_INVALID"],
  ];
  for (const [name, fault, code] of cases) {
    ({ invoke, native, commands } = await signedInPage(service));
    await service.fault({ endpoint: "session_open", ...fault });
    assert.equal(await failure(activate()), code, name);
    const record = stored();
    assert.equal(record.activeSession, undefined, name);
    const [key] = await openKeys();
    assert.deepEqual(record.pendingSessionOpen, { connectorKind: "openai_api", requestedModelIdentifier: MODEL, sessionOpenKey: key }, name);
    assert.equal(page.openExecutionSessionId, null, name);
    await activate();
    assert.deepEqual(await openKeys(), [key, key], `${name}: the same key sent again`);
    assert.equal(stored().activeSession.sessionOpenKey, key, name);
  }
});

function resetState() {
  const keep = { ...page };
  resetAllPageStateForTests();
  for (const name of ["deploymentConfig", "authClient", "deviceBridge", "apiClient", "publicAccountConfig", "registrationKey", "recordStorage"]) {
    page[name] = keep[name];
  }
}

test("an opened session that fails its binding is revoked and removed from the record", async () => {
  // A receipt whose assurance differs from the service's.
  receipt = { model_assurance: "experimental" };
  assert.equal(await failure(activate()), "CONNECTOR_SESSION_BINDING_INVALID");
  const revokes = await records("session_revoke");
  assert.equal(revokes.length, 1);
  assert.match(revokes[0].headers["idempotency-key"], /^session-revoke-activation-failed-[0-9a-f-]{36}$/);
  const record = stored();
  assert.equal(record.activeSession, undefined);
  assert.equal(record.pendingSessionOpen, undefined);
  assert.ok((await service.call("GET", "/state")).sessions.every((s) => s.revoked));

  // A stored active session whose key the service answers with another id;
  // the clean-up revoke itself refused: the record stays as it was.
  resetState();
  receipt = {};
  const before = JSON.stringify({ ...stored(), activeSession: { executionSessionId: OTHER, connectorKind: "openai_api",
    requestedModelIdentifier: MODEL, sessionOpenKey: "session-open-never-sent", modelAssurance: "reference", catalogueVersion: "c" } });
  localStorage.setItem(page.registrationKey, before);
  await service.fault({ endpoint: "session_revoke", status: 503, error_code: "SERVICE_UNAVAILABLE" });
  assert.equal(await failure(activate()), "CONNECTOR_SESSION_ACTIVATION_CLEANUP_FAILED");
  assert.equal(localStorage.getItem(page.registrationKey), before);
  assert.equal(page.openExecutionSessionId, null);
  assert.equal(await failure(activate()), "CONNECTOR_SESSION_BINDING_INVALID");
  assert.equal(stored().activeSession, undefined);
});

test("a failed write of the accepted session leaves memory as storage: the pending open, no session values", async () => {
  // Storage refuses the record that names the session; the clean-up revoke fails too.
  const real = localStorage;
  let refused = 0;
  globalThis.localStorage = {
    getItem: (key) => real.getItem(key),
    removeItem: (key) => real.removeItem(key),
    setItem: (key, value) => {
      if (key === page.registrationKey && value.includes("activeSession") && refused === 0) {
        refused += 1;
        throw new Error("QuotaExceededError");
      }
      real.setItem(key, value);
    },
  };
  await service.fault({ endpoint: "session_revoke", status: 503, error_code: "SERVICE_UNAVAILABLE" });
  const before = { model: page.sessionModelIdentifier, assurance: page.sessionModelAssurance, version: page.sessionCatalogueVersion };
  assert.equal(await failure(activate()), "CONNECTOR_SESSION_ACTIVATION_CLEANUP_FAILED");
  assert.equal(refused, 1);
  const kept = stored();
  assert.ok(kept.pendingSessionOpen, "storage keeps the pending open");
  assert.deepEqual(page.deviceRegistration, kept, "memory is what storage holds");
  assert.deepEqual({ model: page.sessionModelIdentifier, assurance: page.sessionModelAssurance, version: page.sessionCatalogueVersion },
    before);
  assert.equal(page.openExecutionSessionId, null);

  // The next activation resumes the pending open with its stored key.
  await activate();
  assert.deepEqual(await openKeys(), [kept.pendingSessionOpen.sessionOpenKey, kept.pendingSessionOpen.sessionOpenKey]);
  assert.equal(stored().activeSession.sessionOpenKey, kept.pendingSessionOpen.sessionOpenKey);
  assert.deepEqual(page.deviceRegistration, stored());
});

test("another selection: a conflicting pending or legacy open refuses, an active session of another model is revoked first", async () => {
  await activate();
  const record = stored();
  const first = record.activeSession;
  const conflicts = [
    [{ pendingSessionOpen: { connectorKind: "openai_api", requestedModelIdentifier: "gpt-6-astra", sessionOpenKey: "session-open-pending-1" } },
      "PENDING_SESSION_REQUIRES_OPENAI_API_GPT_6_ASTRA"],
    [{ sessionOpenKeys: { codex_subscription: "session-open-legacy-1" } }, "LEGACY_SESSION_REQUIRES_CODEX_SUBSCRIPTION"],
  ];
  for (const [members, code] of conflicts) {
    resetState();
    const { activeSession: _a, ...rest } = record;
    const text = JSON.stringify({ ...rest, sessionOpenKeys: {}, ...members });
    localStorage.setItem(page.registrationKey, text);
    assert.equal(await failure(activate()), code);
    assert.equal(localStorage.getItem(page.registrationKey), text, code);
  }
  resetState();
  localStorage.setItem(page.registrationKey, JSON.stringify(record));
  await activate("", "gpt-6-astra");
  const revokes = await records("session_revoke");
  assert.equal(revokes.length, 1);
  assert.match(revokes[0].headers["idempotency-key"], /^session-revoke-selection-change-[0-9a-f-]{36}$/);
  assert.match(revokes[0].path, new RegExp(first.executionSessionId));
  assert.equal(stored().activeSession.requestedModelIdentifier, "gpt-6-astra");
});

test("the connect flow: the Codex sign-in checked, a missing one completed in the browser, a pending delivery skips both", async () => {
  const rows = [
    ["codex signed in", "codex_subscription", false, async () => "connected", null,
      ["Checking your Codex sign-in…", "Checking your selected model and preparing your connection…"], true],
    ["codex signed out, browser sign-in", "codex_subscription", false, async () => { throw "connector_codex_not_authenticated"; }, "connected",
      ["Checking your Codex sign-in…", "Complete your ChatGPT sign-in in the authentication window.",
        "Checking your selected model and preparing your connection…"], true],
    ["another status failure", "codex_subscription", false, async () => { throw new Error("connector_runtime_busy"); }, null,
      ["Checking your Codex sign-in…"], "connector_runtime_busy"],
    ["login not confirmed", "codex_subscription", false, async () => { throw "connector_codex_not_authenticated"; }, "pending",
      ["Checking your Codex sign-in…", "Complete your ChatGPT sign-in in the authentication window."], "CODEX_LOGIN_NOT_CONFIRMED"],
    ["pending delivery", "codex_subscription", true, async () => { throw new Error("not asked"); }, null,
      ["Restoring your saved delivery using its original connection…"], true],
    ["openai", "openai_api", false, async () => { throw new Error("not asked"); }, null,
      ["Checking your selected model and preparing your connection…"], true],
  ];
  for (const [name, kind, hasPendingDelivery, authStatus, loginAnswer, progressTexts, outcome] of rows) {
    const shown = [];
    let activated = false;
    const run = runConnectFlow(kind, {
      hasPendingDelivery, authStatus, login: async () => loginAnswer, activate: async () => { activated = true; },
      progress: (text) => shown.push(text),
    });
    if (outcome === true) await run;
    else await assert.rejects(run, (error) => (error.message ?? error) === outcome, name);
    assert.deepEqual(shown, progressTexts, name);
    assert.equal(activated, outcome === true, name);
  }
});

test("unfinished work of the stored session: only its own selection, with a known assurance, may go on", async () => {
  await activate();
  const record = stored();
  const id = record.activeSession.executionSessionId;
  const rows = [
    ["customer delivery, another model", "customer-delivery", "gpt-6-astra", {}, "CUSTOMER_DELIVERY_REQUIRES_ORIGINAL_SESSION"],
    ["advisor delivery, another model", "advisor-delivery", "gpt-6-astra", {}, "QUESTION_ASSESSMENT_REQUIRES_ORIGINAL_SESSION"],
    ["customer delivery of a record without its assurance", "customer-delivery", MODEL, { modelAssurance: undefined },
      "CUSTOMER_DELIVERY_SESSION_BINDING_INVALID"],
    // Its own selection goes on with the recovery, which reads the saved
    // delivery from that kind's own store.
    ["unreadable customer delivery, its own selection", "customer-delivery", MODEL, {}, "connector_journal_invalid"],
    ["unreadable advisor delivery, its own selection", "advisor-delivery", MODEL, {}, "connector_journal_invalid"],
  ];
  const sealer = new FakeSealer();
  const realInvoke = invoke;
  invoke = (command, args) => (command === "open_customer_delivery" ? sealer.open(args.identity, args.ciphertext)
    : realInvoke(command, args));
  for (const [name, part, model, activeChanges, code] of rows) {
    resetState();
    localStorage.map.clear();
    for (const other of ["customer-delivery", "advisor-delivery"]) await storeDelivery(id, other, null);
    const text = JSON.stringify({ ...record, activeSession: { ...record.activeSession, ...activeChanges } });
    localStorage.setItem(page.registrationKey, text);
    await storeDelivery(id, part, "unfinished");
    const opensBefore = (await openKeys()).length;
    assert.equal(await failure(activate("", model)), code, name);
    assert.equal((await openKeys()).length, opensBefore, `${name}: nothing opened`);
    assert.equal(localStorage.getItem(page.registrationKey), text, `${name}: the record untouched`);
    assert.equal(page.openExecutionSessionId, null, name);
  }
});

test("a saved question check of a session that cannot be resumed: the recovery screen through a client of that session, nothing opened", async (t) => {
  const sealer = new FakeSealer();
  setQuestionCheckHooks({ invoke: (command, { identity, value, ciphertext }) => (command === "seal_customer_delivery"
    ? sealer.seal(identity, value) : sealer.open(identity, ciphertext)) });
  t.after(() => setQuestionCheckHooks({ invoke: hostInvoke }));
  await activate();
  const { deviceId, signingKeyId, activeSession } = stored();
  const sessionId = activeSession.executionSessionId;
  // A check of that session whose creation was answered; it is still checking.
  await service.call("POST", "/question-assessments/plan", { checking: 50 });
  const question = { contract_version: "max-owner-memo-question-v2", question: "Is VAT due on a coaching session?",
    answer_language: "en", as_of_date: null };
  const createKey = `advisor-create-${randomUUID()}`;
  const created = await page.apiClient.createQuestionAssessment(question, createKey);
  const checkStore = () => new QuestionAssessmentStore(localStorage, questionAssessmentStorageKey(page.registrationKey, sessionId),
    { userId: USER, deviceId, executionSessionId: sessionId, signingKeyId, connectorKind: "openai_api" }, sealer);
  const saveCheck = async (assessmentId) => {
    const store = checkStore();
    await store.load();
    await store.save({ question, createKey, assessmentId, decision: null, cancellation: null });
  };
  const realInvoke = invoke;
  let refusePreflight = false;
  invoke = (command, args) => (command === "connector_preflight" && refusePreflight
    ? Promise.reject("connector_model_unavailable") : realInvoke(command, args));

  const rows = [
    // name, model, what goes wrong, saved assessment id, the lookup, opens sent
    ["another model", "gpt-6-astra", async () => {}, created.assessment_id, `/v3/question-assessments/${created.assessment_id}`, []],
    ["another model, creation unanswered", "gpt-6-astra", async () => {}, null,
      `/v3/question-assessments/by-submission/${createKey}`, []],
    ["the preflight refused", MODEL, async () => { refusePreflight = true; }, created.assessment_id,
      `/v3/question-assessments/${created.assessment_id}`, []],
    ["the session gone", MODEL, () => service.fault({ endpoint: "session_open", status: 410, error_code: "EXECUTION_SESSION_REPLACEMENT_ALLOWED" }),
      created.assessment_id, `/v3/question-assessments/${created.assessment_id}`, [activeSession.sessionOpenKey]],
  ];
  for (const [name, model, breakIt, assessmentId, lookup, opens] of rows) {
    // A restarted page: nothing open, the record and the saved check in storage.
    resetState();
    page.apiClient.setExecutionSession(null);
    globalThis.document = fakeDocument();
    refusePreflight = false;
    await saveCheck(assessmentId);
    await service.clearRecords();
    await breakIt();
    await activate("", model);

    assert.equal(page.openExecutionSessionId, null, name);
    assert.equal(page.workerAbort, null, `${name}: no workers`);
    assert.equal(page.apiClient.executionSessionId, null, `${name}: the page's own client names no session`);
    assert.deepEqual(await openKeys(), opens, name);
    assert.deepEqual(await records("session_revoke"), [], name);
    assert.deepEqual(stored().activeSession, activeSession, `${name}: the record keeps its session`);
    // The lookup carried the saved session's header although the page's client has none.
    const calls = (await service.records()).filter((r) => r.path.startsWith("/v3/question-assessments"));
    assert.deepEqual(calls.map((r) => [r.method, r.path, r.headers["x-velmo-execution-session"], r.status]),
      [["GET", lookup, sessionId, 200]], name);
    const container = document.getElementById("question-advisor");
    assert.deepEqual(container.children.map((c) => c.textContent), ["Question check unavailable",
      "The original AI connection is unavailable. You can close this check and keep your question before reconnecting.",
      "Cancel check and keep question"], name);
    assert.equal(document.getElementById("connection-status").textContent, "Question check unavailable", name);
    // The check stays saved, with the id the lookup by its create key found.
    assert.equal((await checkStore().load()).assessmentId, created.assessment_id, name);
  }
});
