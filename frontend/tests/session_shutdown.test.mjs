// The one shutdown of an execution session and the exits through it, against
// the development service over loopback: the decision table, the resolution
// of an unanswered open, the delivery guard, the close request, sign-out and
// device revocation.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";

import { randomUUID } from "node:crypto";

import { ServiceProcess } from "../../tests/peers/service/client.mjs";
import { setSignInHooks, watchSignedOut } from "../auth/signin.js";
import { invoke as hostInvoke } from "../page/host.js";
import { page } from "../page/state.js";
import { setQuestionCheckHooks } from "../question_check/screen.js";
import { QuestionAssessmentStore, questionAssessmentStorageKey } from "../question_check/store.js";
import { activateConnector } from "../session/activation.js";
import { removeStoredOpenAiKey, setSettingsHooks } from "../session/settings.js";
import {
  CLOSING_TEXT, cleanUpFailedJourney, decideSessionShutdown, installCloseRequestHook, revokeThisDevice, setShutdownHooks,
  shutdownExecutionSession, signOut,
} from "../session/shutdown.js";
import { resetPageState } from "../session/reset.js";
import { MODEL, USER, signedInPage, storeDelivery, storedRegistration } from "./support/session_page.mjs";
import { FakeSealer } from "./support/worker_fakes.mjs";

const A = "11111111-2222-4333-8444-555555555555";
const B = "22222222-2222-4333-8444-555555555555";

let service;
let setup;
let confirmAnswer;

before(async () => {
  service = await ServiceProcess.start();
});
after(() => service.stop());

beforeEach(async () => {
  setup = await signedInPage(service, { delete_device_credentials: async () => null, close_interactive_app: async () => null });
  confirmAnswer = true;
  setShutdownHooks({ confirm: () => confirmAnswer });
});

const invoke = (command, args) => setup.invoke(command, args);
const records = async (endpoint) => (await service.records()).filter((r) => r.endpoint === endpoint);
const sessions = async () => (await service.call("GET", "/state")).sessions;
const alertText = () => globalThis.document.getElementById("alert").textContent;

// An open session with its workers running, as activation leaves it.
async function activated() {
  await activateConnector("openai_api", "", MODEL, { invoke });
  return storedRegistration().activeSession;
}

const deliveryPending = (sessionId) => storeDelivery(sessionId, "customer-delivery", "sealed");

test("the shutdown decision: every row, tried from the top", () => {
  const active = (id, kind = "openai_api") => ({ executionSessionId: id, connectorKind: kind, requestedModelIdentifier: MODEL, sessionOpenKey: "k" });
  const pending = { connectorKind: "codex_subscription", requestedModelIdentifier: MODEL, sessionOpenKey: "session-open-x" };
  const rows = [
    [null, A, null, "EXECUTION_SESSION_STATE_CONFLICT"],
    [null, null, "openai_api", "EXECUTION_SESSION_STATE_CONFLICT"],
    [{ pendingSessionOpen: pending }, A, "openai_api", "EXECUTION_SESSION_STATE_CONFLICT"],
    [{ activeSession: active(B) }, A, "openai_api", "EXECUTION_SESSION_STATE_CONFLICT"],
    [{ activeSession: active(A, "codex_subscription") }, A, "openai_api", "EXECUTION_SESSION_STATE_CONFLICT"],
    [{ activeSession: active(A) }, A, "openai_api", { action: "revoke", executionSessionId: A, connectorKind: "openai_api" }],
    [null, A, "codex_subscription", { action: "revoke", executionSessionId: A, connectorKind: "codex_subscription" }],
    [{ activeSession: active(B), sessionOpenKeys: { openai_api: "legacy-key" } }, null, null,
      { action: "revoke", executionSessionId: B, connectorKind: "openai_api" }],
    [{ pendingSessionOpen: pending, sessionOpenKeys: { openai_api: "legacy-key" } }, null, null,
      { action: "resolve_pending", connectorKind: "codex_subscription", requestedModelIdentifier: MODEL, sessionOpenKey: "session-open-x" }],
    [{ sessionOpenKeys: { fake_local: "legacy-key" } }, null, null, "EXECUTION_SESSION_LEGACY_RECOVERY_REQUIRED"],
    [{ sessionOpenKeys: {} }, null, null, { action: "none" }],
    [null, null, null, { action: "none" }],
  ];
  for (const [registration, openId, kind, expected] of rows) {
    const name = JSON.stringify([registration, openId, kind]);
    const record = registration && { sessionOpenKeys: {}, ...registration };
    if (typeof expected === "string") assert.throws(() => decideSessionShutdown(record, openId, kind), { message: expected }, name);
    else assert.deepEqual(decideSessionShutdown(record, openId, kind), expected, name);
  }
});

test("an open session is revoked after its workers stop and the runtime closes; connecting again opens a new one", async () => {
  const first = await activated();
  assert.ok(page.workersDone, "workers running");
  setup.native.length = 0;
  await shutdownExecutionSession({ invoke });
  assert.deepEqual(setup.commands(), ["close_customer_runtime"]);
  assert.equal(page.workersDone, null);
  assert.equal(page.workerAbort, null);
  const [revoke] = await records("session_revoke");
  assert.match(revoke.headers["idempotency-key"], /^session-revoke-[0-9a-f-]{36}$/);
  assert.ok((await sessions()).find((s) => s.execution_session_id === first.executionSessionId).revoked);
  assert.equal(storedRegistration().activeSession, undefined);
  assert.equal(page.openExecutionSessionId, null);
  assert.equal(page.lastConnectorKind, "openai_api", "the end of a session keeps the last kind");

  // Connecting again while a session is open revokes it first; the same
  // selection then gets a new key and a fresh capability check.
  const second = await activated();
  setup.native.length = 0;
  const third = await activated();
  assert.notEqual(third.sessionOpenKey, second.sessionOpenKey);
  assert.ok(setup.commands().includes("connector_capability_check"));
  assert.ok((await sessions()).find((s) => s.execution_session_id === second.executionSessionId).revoked);
  page.workerAbort.abort();
  await page.workersDone;
});

test("records that cannot be read: the shutdown refuses after stopping the workers, and the session stays", async () => {
  const session = await activated();
  page.recordStorage.read = async () => { throw new Error("UnknownError"); };
  await assert.rejects(shutdownExecutionSession({ invoke }), { code: "connector_delivery_store_unavailable" });
  assert.equal(page.workerAbort, null, "the workers stopped");
  assert.deepEqual(await records("session_revoke"), []);
  assert.equal(storedRegistration().activeSession.executionSessionId, session.executionSessionId);
});

test("an unanswered open is resolved with its stored key; a 410 drops it without a revoke; a legacy key refuses", async () => {
  const cases = [
    ["answered", null, 1],
    ["gone", { status: 410, error_code: "EXECUTION_SESSION_REPLACEMENT_ALLOWED" }, 0],
  ];
  for (const [name, fault, revokes] of cases) {
    setup = await signedInPage(service);
    await service.fault({ endpoint: "session_open", status: 503, error_code: "UNAVAILABLE" });
    await assert.rejects(activated(), name);
    const key = storedRegistration().pendingSessionOpen.sessionOpenKey;
    if (fault) await service.fault({ endpoint: "session_open", ...fault });
    await shutdownExecutionSession({ invoke });
    const opens = (await records("session_open")).map((r) => r.headers["idempotency-key"]);
    assert.deepEqual(opens, [key, key], name);
    assert.equal((await records("session_revoke")).length, revokes, name);
    assert.equal(storedRegistration().pendingSessionOpen, undefined, name);
    if (revokes) assert.ok((await sessions()).every((s) => s.revoked), name);
  }
  const record = storedRegistration();
  record.sessionOpenKeys = { codex_subscription: "session-open-legacy-1" };
  globalThis.localStorage.setItem(page.registrationKey, JSON.stringify(record));
  page.deviceRegistration = record;
  await assert.rejects(shutdownExecutionSession({ invoke }), { message: "EXECUTION_SESSION_LEGACY_RECOVERY_REQUIRED" });
  await assert.rejects(signOut({ invoke }), { message: "EXECUTION_SESSION_LEGACY_RECOVERY_REQUIRED" });
});

test("the close request: a pending delivery is shown and the app still closes; two requests run one shutdown; a failed close retries", async () => {
  const session = await activated();
  await deliveryPending(session.executionSessionId);
  let handler;
  let closeFailures = ["connector_codex_cleanup_unconfirmed"];
  const closes = [];
  const closeInvoke = async (command, args) => {
    if (command === "close_interactive_app") {
      closes.push(alertText());
      if (closeFailures.length) throw closeFailures.shift();
      return null;
    }
    return invoke(command, args);
  };
  await installCloseRequestHook({ listen: async (h) => { handler = h; }, invoke: closeInvoke });
  setup.native.length = 0;
  const first = handler();
  assert.equal(alertText(), CLOSING_TEXT);
  assert.equal(handler(), null, "a second request while closing is only prevented");
  await first;
  const runtimeCloses = () => setup.commands().filter((c) => c === "close_customer_runtime").length;
  assert.equal(runtimeCloses(), 1, "one shutdown");
  assert.deepEqual(closes, ["CUSTOMER_DELIVERY_PENDING"], "the close still asked for, after the refusal was shown");
  assert.equal(alertText(), "connector_codex_cleanup_unconfirmed", "the failed close keeps the window with its error");
  assert.equal((await records("session_revoke")).length, 0);
  assert.equal(storedRegistration().activeSession.executionSessionId, session.executionSessionId);

  closeFailures = [];
  await handler();
  assert.equal(closes.length, 2, "the next request runs the whole sequence again");
  assert.equal(runtimeCloses(), 2);
});

test("sign-out revokes the session and keeps the registration; an unconfirmed sign-out keeps the user signed in", async () => {
  const signOuts = [];
  let stillSignedIn = true;
  page.authClient = {
    getSession: async () => ({ data: { session: stillSignedIn ? { user: { id: USER } } : null }, error: null }),
    signOut: async (options) => { signOuts.push(options); return { error: null }; },
  };
  const session = await activated();
  await assert.rejects(signOut({ invoke }), { message: "SIGN_OUT_NOT_CONFIRMED" });
  assert.equal(page.signOutRequested, false);
  assert.notEqual(page.registrationKey, null, "no reset");
  const key = page.registrationKey;

  stillSignedIn = false;
  await signOut({ invoke });
  assert.deepEqual(signOuts, [{ scope: "local" }, { scope: "local" }]);
  assert.ok((await sessions()).find((s) => s.execution_session_id === session.executionSessionId).revoked);
  const kept = JSON.parse(globalThis.localStorage.getItem(key));
  assert.equal(kept.activeSession, undefined);
  assert.ok(kept.deviceId, "the registration stays");
  assert.equal(page.registrationKey, null);
  assert.equal(page.lastConnectorKind, null);
  assert.equal(page.signOutRequested, true);
  assert.equal(globalThis.document.getElementById("connection-status").textContent, "Not connected");
});

test("device revocation: declined changes nothing; accepted or unknown to the service, the keys and record go", async () => {
  await activated();
  setup.native.length = 0;
  confirmAnswer = false;
  await revokeThisDevice({ invoke });
  assert.deepEqual(setup.commands(), []);
  assert.equal((await records("device_revoke")).length + (await records("session_revoke")).length, 0);

  const cases = [["accepted", null], ["not found", { status: 404, error_code: "NOT_FOUND" }]];
  for (const [name, fault] of cases) {
    if (name !== "accepted") {
      setup = await signedInPage(service, { delete_device_credentials: async () => null });
      await activated();
    }
    confirmAnswer = true;
    const { deviceScope } = storedRegistration();
    const key = page.registrationKey;
    if (fault) {
      await service.fault({ endpoint: "session_revoke", ...fault });
      await service.fault({ endpoint: "device_revoke", ...fault });
    }
    setup.native.length = 0;
    await revokeThisDevice({ invoke: setup.invoke });
    assert.deepEqual(setup.native.filter(([c]) => c === "delete_device_credentials"), [["delete_device_credentials", { scope: deviceScope }]], name);
    assert.equal(globalThis.localStorage.getItem(key), null, name);
    assert.equal(page.deviceRegistration, null, name);
    assert.equal(globalThis.document.getElementById("alert").textContent, "Device revoked and local device keys removed.", name);
    const [revoke] = await records("device_revoke");
    assert.match(revoke.headers["idempotency-key"], /^device-revoke-[0-9a-f-]{36}$/, name);
    if (!fault) assert.equal((await service.call("GET", "/state")).devices[0].revoked, true, name);
  }
});

test("the page reset drops the session's question check and its view", async () => {
  await activated();
  const context = page.questionCheck;
  assert.ok(context, "activation started the session's question check");
  await shutdownExecutionSession({ invoke });
  assert.equal(page.questionCheck, null, "the shutdown settled and dropped it");
  await activated();
  assert.ok(page.questionCheck);
  page.workerAbort.abort();
  await page.workersDone;
  resetPageState();
  assert.equal(page.questionCheck, null);
  assert.equal(page.deviceRegistration, null);
});

// A session whose question check the service is still working on, saved as
// an earlier run left it and resumed by activation, with its workers running
// and the check's cancel about to be refused as an expired sign-in would be.
// Gives the check's store, the session id and the workers' controller.
async function sessionWithUnsettledCheck(name, sealer) {
  const { activeSession, deviceId, signingKeyId } = storedRegistration();
  const sessionId = activeSession.executionSessionId;
  await service.call("POST", "/question-assessments/plan", { checking: 50 });
  const question = { contract_version: "max-owner-memo-question-v2", question: "Is VAT due on a coaching session?",
    answer_language: "en", as_of_date: null };
  const createKey = `advisor-create-${randomUUID()}`;
  const created = await page.apiClient.createQuestionAssessment(question, createKey);
  // The program ends without a shutdown: the session stays open.
  page.workerAbort.abort();
  await page.workersDone;
  page.apiClient.setExecutionSession(null);
  page.openExecutionSessionId = null;
  page.sessionConnectorKind = null;
  const store = new QuestionAssessmentStore(localStorage, questionAssessmentStorageKey(page.registrationKey, sessionId),
    { userId: USER, deviceId, executionSessionId: sessionId, signingKeyId, connectorKind: "openai_api" }, sealer);
  await store.load();
  await store.save({ question, createKey, assessmentId: created.assessment_id, decision: null, cancellation: null });
  // The worker leaves the check's advisor turn alone (its claims are refused).
  await service.fault({ endpoint: "question_advisor_claim", status: 503, error_code: "SERVICE_UNAVAILABLE", persist: true });
  await activateConnector("openai_api", "", MODEL, { invoke });
  assert.equal(page.openExecutionSessionId, sessionId, name);
  assert.equal(page.questionCheck?.pending, true, `${name}: the check is pending`);
  const controller = page.workerAbort;
  assert.ok(controller && page.workersDone, `${name}: workers running`);
  await service.fault({ endpoint: "question_assessment_cancel", status: 401, error_code: "AUTH_SESSION_EXPIRED" });
  return { store, sessionId, controller };
}

// Polls a condition; the limit is wide, for a loaded machine.
async function until(condition, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) assert.fail(`timed out waiting: ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

const advisorClaims = async () => (await records("question_advisor_claim")).length;
const CONNECTED = `OpenAI API · Connected · Model: ${MODEL}`;

test("a pending check whose cancel is refused: an exit that keeps the user signed in leaves the workers running and the runtime open", async (t) => {
  const sealer = new FakeSealer();
  setQuestionCheckHooks({
    invoke: (command, { identity, value, ciphertext }) => (command === "seal_customer_delivery"
      ? sealer.seal(identity, value) : sealer.open(identity, ciphertext)),
    setTimer: () => null,
    clearTimer: () => {},
  });
  t.after(() => setQuestionCheckHooks({ invoke: hostInvoke, setTimer: (action, ms) => setTimeout(action, ms),
    clearTimer: (timer) => clearTimeout(timer) }));
  setSettingsHooks({ confirm: () => true });
  const exits = [
    ["sign-out", () => signOut({ invoke })],
    ["device revocation", () => revokeThisDevice({ invoke })],
    ["connecting again", () => activateConnector("openai_api", "", MODEL, { invoke })],
    ["removing the stored key", () => removeStoredOpenAiKey({ invoke })],
  ];
  for (const [name, exit] of exits) {
    setup = await signedInPage(service, { close_customer_runtime: async () => null, credential_delete: async () => null });
    let signedIn = true;
    page.authClient = {
      getSession: async () => ({ data: { session: signedIn ? { user: { id: USER } } : null }, error: null }),
      signOut: async () => { signedIn = false; return { error: null }; },
    };
    await activated();
    const { store, sessionId, controller } = await sessionWithUnsettledCheck(name, sealer);

    setup.native.length = 0;
    await assert.rejects(exit(), { message: "401:AUTH_SESSION_EXPIRED" }, name);
    assert.equal((await records("question_assessment_cancel")).length, 1, `${name}: the cancel was tried`);
    assert.deepEqual(setup.commands(), [], `${name}: the runtime stays open`);
    assert.equal(controller.signal.aborted, false, `${name}: the workers were not told to stop`);
    assert.equal(page.workerAbort, controller, name);
    assert.ok(page.workersDone, `${name}: the workers run on`);
    const claimed = await advisorClaims();
    await until(async () => (await advisorClaims()) >= claimed + 2, `${name}: the workers go on claiming`);
    assert.equal(globalThis.document.getElementById("execution-summary").textContent, CONNECTED, `${name}: the header`);
    assert.equal(page.openExecutionSessionId, sessionId, name);
    assert.equal(page.signOutRequested, false, name);
    assert.equal(storedRegistration().activeSession.executionSessionId, sessionId, `${name}: the session stays`);
    assert.equal((await records("session_revoke")).length, 0, `${name}: the unsettled check keeps the session`);
    assert.ok(await store.load(), `${name}: the unsettled check stays saved for the session`);
    if (name === "sign-out") {
      // Signing out again settles the check with a new key and ends the session.
      await signOut({ invoke });
      const cancels = (await records("question_assessment_cancel")).map((r) => r.headers["idempotency-key"]);
      assert.equal(cancels.length, 2, name);
      assert.notEqual(cancels[0], cancels[1], name);
      assert.equal(controller.signal.aborted, true, name);
      assert.equal(await store.load(), null, `${name}: the settled check is removed`);
      assert.ok((await sessions()).find((s) => s.execution_session_id === sessionId).revoked, name);
    } else {
      await shutdownExecutionSession({ invoke });
      assert.equal(controller.signal.aborted, true, name);
    }
    await service.clearFaults();
  }
});

test("a pending check whose cancel is refused: the session end and the failed-journey clean-up stop the workers and close the runtime before the reset", async (t) => {
  const sealer = new FakeSealer();
  setQuestionCheckHooks({
    invoke: (command, { identity, value, ciphertext }) => (command === "seal_customer_delivery"
      ? sealer.seal(identity, value) : sealer.open(identity, ciphertext)),
    setTimer: () => null,
    clearTimer: () => {},
  });
  t.after(() => setQuestionCheckHooks({ invoke: hostInvoke, setTimer: (action, ms) => setTimeout(action, ms),
    clearTimer: (timer) => clearTimeout(timer) }));
  let listener = null;
  const ends = [
    ["session end", async () => {
      listener("SIGNED_OUT");
      await page.actionQueue.run(() => {});
    }],
    ["failed-journey clean-up", () => cleanUpFailedJourney({ invoke })],
  ];
  for (const [name, end] of ends) {
    setup = await signedInPage(service, { close_customer_runtime: async () => null, delete_device_credentials: async () => null });
    let signedIn = true;
    page.authClient = {
      getSession: async () => ({ data: { session: signedIn ? { user: { id: USER } } : null }, error: null }),
      signOut: async () => { signedIn = false; return { error: null }; },
      onAuthStateChange: (callback) => { listener = callback; },
    };
    // The start-up's hook: the shutdown itself, with the options the session end gives.
    setSignInHooks({ shutdownExecutionSession: (options) => shutdownExecutionSession({ ...options, invoke }) });
    watchSignedOut();
    await activated();
    const { store, controller } = await sessionWithUnsettledCheck(name, sealer);
    let ended = false;
    page.workersDone.then(() => { ended = true; });

    setup.native.length = 0;
    await end();
    assert.equal((await records("question_assessment_cancel")).length, 1, `${name}: the cancel was tried`);
    assert.equal(controller.signal.aborted, true, `${name}: the workers were told to stop`);
    assert.equal(ended, true, `${name}: and have ended`);
    assert.deepEqual(setup.commands().slice(0, 1), ["close_customer_runtime"], `${name}: the runtime closed`);
    assert.deepEqual([page.workerAbort, page.workersDone, page.registrationKey], [null, null, null], `${name}: the page was reset`);
    // No worker claims for the session the page no longer holds.
    const claimed = (await service.records()).filter((r) => /_claim$/.test(r.endpoint ?? "")).length;
    await new Promise((r) => setTimeout(r, 2_000));
    assert.equal((await service.records()).filter((r) => /_claim$/.test(r.endpoint ?? "")).length, claimed, `${name}: no claim after`);
    assert.equal((await records("session_revoke")).length, 0, `${name}: the unsettled check keeps the session`);
    assert.ok(await store.load(), `${name}: the unsettled check stays saved for the session`);
    await service.clearFaults();
  }
});
