// The question-check screen on a small document tree: the advisor panel's
// structure and locking, the submission's refusals, the product gate, and a
// whole check against the development service over loopback with the poll
// timer under the test's control.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, beforeEach, test } from "node:test";

import { page, resetAllPageStateForTests } from "../page/state.js";
import { MaxOwnerIntakeFlowError, requireCurrentProduct } from "../case/intake.js";
import { storedCurrentCaseId } from "../case/workspace.js";
import {
  detachQuestionCheckAfterWorkersEnded, discardQuestionCheck, quiesceQuestionCheck, recoverQuestionCheck, renderQuestionAdvisor, setQuestionCheckHooks, startQuestionCheck, submitQuestionForCheck,
} from "../question_check/screen.js";
import { ServiceProcess } from "../../tests/peers/service/client.mjs";
import { QuestionAssessmentStore, questionAssessmentStorageKey } from "../question_check/store.js";
import { miniDocument, texts } from "./support/mini_dom.mjs";
import { openServiceSession } from "./support/service_session.mjs";
import { FakeSealer, MemoryStorage } from "./support/worker_fakes.mjs";

const USER = "0d5f3c2b-1a4e-4b6c-9d8e-7f6a5b4c3d2e";
const REGISTRATION = "velmo-device-registration-v2:test";

function freshDocument() {
  globalThis.document = miniDocument([
    ["alert"], ["connection-status"], ["connection-confirmation"], ["case-panel"], ["connector-panel"],
    ["case-form", "form", "case-panel"], ["question", "textarea", "case-form"], ["submit", "button", "case-form"],
  ]);
  globalThis.localStorage = new MemoryStorage();
}

test("the advisor panel of each view, service texts as text", async (t) => {
  freshDocument();
  const cases = [
    ["checking", { kind: "checking" }, "Checking your question", ["PROGRESS"], ["Edit question", "Cancel check"]],
    ["warning", { kind: "warning", reasons: ["Two <b>supplies</b>", "Two countries"] }, "Consider splitting your question", ["UL"],
      ["Proceed anyway", "Edit question"]],
    ["unavailable", { kind: "unavailable" }, "Question check unavailable", [], ["Proceed without this check", "Edit question"]],
  ];
  for (const [name, view, title, extra, labels] of cases) {
    await t.test(name, () => {
      const container = document.createElement("div");
      const section = renderQuestionAdvisor(container, view, {});
      assert.deepEqual(container.children, [section]);
      assert.equal(section.tagName, "SECTION");
      assert.equal(section.className, "question-advisor");
      assert.equal(section.getAttribute("aria-labelledby"), "question-advisor-title");
      const [live, actions] = section.children;
      assert.deepEqual([live.getAttribute("role"), live.getAttribute("aria-live"), live.getAttribute("aria-atomic")], ["status", "polite", "true"]);
      assert.deepEqual(live.children.map((c) => c.tagName), ["H2", ...extra, "P"]);
      assert.equal(live.children[0].id, "question-advisor-title");
      assert.equal(live.children[0].textContent, title);
      assert.equal(actions.className, "actions");
      assert.deepEqual(actions.children.map((b) => [b.tagName, b.type, b.textContent]), labels.map((l) => ["BUTTON", "button", l]));
      if (name === "checking") assert.equal(live.children[1].getAttribute("aria-label"), "Checking your question");
      if (name === "warning") {
        assert.deepEqual(texts(live, "li"), ["Two <b>supplies</b>", "Two countries"]);
        assert.equal(live.querySelectorAll("b").length, 0);
        assert.match(live.children.at(-1).textContent, /VELMO will not be able to deliver a completed answer for this enquiry\./);
      }
    });
  }
});

test("a panel button locks the panel while its handler runs and reports a failure", async () => {
  freshDocument();
  const container = document.getElementById("case-panel");
  let release;
  const calls = [];
  const errors = [];
  const section = renderQuestionAdvisor(container, { kind: "warning", reasons: [] }, {
    proceed: () => { calls.push("proceed"); return new Promise((_, reject) => { release = () => reject(new Error("503:UNAVAILABLE")); }); },
    edit: () => calls.push("edit"),
    onError: (error) => errors.push(error.message),
  });
  const [proceed, edit] = section.querySelectorAll("button");
  const clicked = proceed.click();
  assert.deepEqual([proceed.disabled, edit.disabled], [true, true]);
  edit.disabled = false;
  await edit.click();
  assert.deepEqual(calls, ["proceed"], "a second click while one is handled does nothing");
  release();
  await clicked;
  assert.deepEqual(errors, ["503:UNAVAILABLE"]);
  assert.deepEqual([proceed.disabled, edit.disabled], [false, false]);
});

test("the current product must be switched on", () => {
  for (const config of [null, {}, { max_owner_memo_enabled: "true" }, { max_owner_memo_enabled: 1 }]) {
    assert.throws(() => requireCurrentProduct(config), (e) => e instanceof MaxOwnerIntakeFlowError && e.code === "CUSTOMER_V2_UNAVAILABLE"
      && e.message === "CUSTOMER_V2_UNAVAILABLE" && e.name === "MaxOwnerIntakeFlowError");
  }
  requireCurrentProduct({ max_owner_memo_enabled: true });
});

describeAgainstService();

function describeAgainstService() {
  let service;
  let api;
  let device;
  let sessionId;
  const timers = [];
  const sealer = new FakeSealer();
  before(async () => {
    service = await ServiceProcess.start();
    ({ api, device, sessionId } = await openServiceSession(service, USER));
    setQuestionCheckHooks({
      invoke: (command, { identity, value, ciphertext }) => (command === "seal_customer_delivery"
        ? sealer.seal(identity, value) : sealer.open(identity, ciphertext)),
      setTimer: (action, ms) => { const timer = { action, ms }; timers.push(timer); return timer; },
      clearTimer: (timer) => { timer.cleared = true; },
    });
  });
  after(() => service.stop());
  beforeEach(() => {
    freshDocument();
    resetAllPageStateForTests();
    Object.assign(page, {
      apiClient: api, openExecutionSessionId: sessionId, workerAbort: new AbortController(),
      deviceRegistration: { deviceId: device.device_id, signingKeyId: device.signing_key_id },
    });
    timers.length = 0;
  });

  // Fires the one live poll timer and waits for the step it starts.
  async function firePoll() {
    const live = timers.filter((t) => !t.cleared && !t.fired);
    assert.equal(live.length, 1);
    assert.equal(live[0].ms, 1_000);
    live[0].fired = true;
    live[0].action();
    await settle();
  }
  // Until the check's step has ended: a new poll timer, a handed-on case or a returned question.
  const settle = async (done = () => timers.some((t) => !t.cleared && !t.fired) || page.currentCase !== null
    || document.getElementById("case-form").hidden === false) => {
    for (let waited = 0; !done() && waited < 5_000; waited += 5) await new Promise((r) => setTimeout(r, 5));
  };
  const panel = () => document.getElementById("question-advisor");

  test("refusals of a submission", async () => {
    await assert.rejects(submitQuestionForCheck("A question"), /CUSTOMER_EXECUTION_SESSION_REQUIRED/);
    await startQuestionCheck(REGISTRATION, USER, sessionId, "openai_api");
    await assert.rejects(submitQuestionForCheck("ab "), /QUESTION_REQUIRED/);
    await service.call("POST", "/question-assessments/plan", { checking: 50 });
    await submitQuestionForCheck("Is VAT due on a training course?");
    await assert.rejects(submitQuestionForCheck("Another question"), /QUESTION_ASSESSMENT_ALREADY_PENDING/);
    page.workerAbort.abort();
    await assert.rejects(submitQuestionForCheck("Another question"), /CUSTOMER_EXECUTION_SESSION_REQUIRED/);
    discardQuestionCheck();
  });

  test("checking three times then clear: polled 1,000 ms after each step, the case handed on", async () => {
    await service.call("POST", "/question-assessments/plan", { checking: 3, outcome: "clear" });
    await startQuestionCheck(REGISTRATION, USER, sessionId, "openai_api");
    await submitQuestionForCheck("  Is VAT due on a seminar in Valletta?  ");
    assert.equal(document.getElementById("connection-status").textContent, "Checking your question");
    assert.equal(panel().hidden, false);
    assert.equal(document.getElementById("case-form").hidden, true);
    assert.equal(panel().querySelector("progress").getAttribute("aria-label"), "Checking your question");
    await firePoll();
    await firePoll();
    await firePoll();
    await settle(() => page.currentCase !== null);
    assert.equal(timers.filter((t) => !t.cleared && !t.fired).length, 0);
    assert.equal(page.checkedQuestionText, "Is VAT due on a seminar in Valletta?");
    assert.equal(page.currentCase.contract_version, "public-max-owner-vat-memo-v3");
    assert.deepEqual([panel().hidden, document.getElementById("case-form").hidden], [true, false]);
    assert.equal(localStorage.map.size, 0);
    discardQuestionCheck();
  });

  test("a warning: reasons listed, buttons disabled while proceed runs; cancel check gives the question back", async () => {
    await service.call("POST", "/question-assessments/plan", { outcome: "warning", reasons: ["Two supplies", "Two countries"] });
    await startQuestionCheck(REGISTRATION, USER, sessionId, "openai_api");
    await submitQuestionForCheck("Is VAT due in France and on my car?");
    assert.deepEqual(texts(panel(), "li"), ["Two supplies", "Two countries"]);
    assert.equal(document.getElementById("connection-status").textContent, "Your question");
    const proceed = panel().querySelectorAll("button")[0];
    assert.equal(proceed.textContent, "Proceed anyway");
    const clicked = proceed.click();
    await new Promise((r) => setImmediate(r));
    assert.ok(panel().querySelectorAll("button").every((b) => b.disabled), "the panel is locked while the decision runs");
    await clicked;
    await settle(() => page.currentCase !== null);
    assert.notEqual(page.currentCase, null);

    page.currentCase = null;
    await service.call("POST", "/question-assessments/plan", { checking: 50 });
    await submitQuestionForCheck("Is VAT due in Spain and on my boat?");
    const cancel = panel().querySelectorAll("button").find((b) => b.textContent === "Cancel check");
    await cancel.click();
    await settle(() => document.getElementById("case-form").hidden === false);
    assert.equal(document.getElementById("question").value, "Is VAT due in Spain and on my boat?");
    assert.deepEqual([panel().hidden, document.getElementById("case-form").hidden], [true, false]);
    assert.equal(page.currentCase, null);
    discardQuestionCheck();
  });

  test("a check whose first save fails gives the question form back with the typed text and the failure", async (t) => {
    await service.call("POST", "/question-assessments/plan", { checking: 50 });
    // The native side refuses to seal the check's first record.
    let sealRefused = true;
    const sealing = (command, { identity, value, ciphertext }) => (command === "seal_customer_delivery"
      ? sealer.seal(identity, value) : sealer.open(identity, ciphertext));
    setQuestionCheckHooks({ invoke: async (command, args) => {
      if (command === "seal_customer_delivery" && sealRefused) throw "credential_store_unavailable";
      return sealing(command, args);
    } });
    t.after(() => setQuestionCheckHooks({ invoke: sealing }));
    await startQuestionCheck(REGISTRATION, USER, sessionId, "openai_api");
    const typed = "  Is VAT due on a yacht charter?  ";
    document.getElementById("question").value = typed;
    const since = (await service.records()).at(-1)?.seq ?? 0;
    await submitQuestionForCheck(typed);
    assert.deepEqual([document.getElementById("case-form").hidden, panel().hidden], [false, true]);
    assert.equal(document.getElementById("question").value, typed);
    assert.deepEqual([document.getElementById("alert").textContent, document.getElementById("alert").getAttribute("data-tone")],
      ["credential_store_unavailable", "error"]);
    assert.equal(document.getElementById("case-panel").hidden, false);
    assert.deepEqual((await service.records(since)).filter((r) => r.path.startsWith("/v3/question-assessments")), []);
    assert.equal(localStorage.map.size, 0);

    // Sealing works again: the same question can be sent.
    sealRefused = false;
    await submitQuestionForCheck(typed);
    assert.equal(panel().hidden, false);
    assert.equal(localStorage.map.size, 1);
    assert.equal(page.questionCheck.flow.snapshot().question.question, typed.trim());
    discardQuestionCheck();
  });

  test("shutdown during a check sends one advisor-shutdown cancellation and removes the record", async () => {
    await service.call("POST", "/question-assessments/plan", { checking: 50 });
    await startQuestionCheck(REGISTRATION, USER, sessionId, "openai_api");
    await submitQuestionForCheck("Is VAT due on a conference ticket?");
    assert.equal(localStorage.map.size, 1);
    const since = (await service.records()).at(-1).seq;
    await quiesceQuestionCheck();
    const sent = (await service.records(since)).filter((r) => r.path.startsWith("/v3/question-assessments"));
    assert.deepEqual(sent.map((r) => r.path.split("/").at(-1)), ["cancel"]);
    assert.match(sent[0].headers["idempotency-key"], /^advisor-shutdown-[0-9a-f-]{36}$/);
    assert.deepEqual(JSON.parse(sent[0].body), { edit_question: false });
    assert.equal(localStorage.map.size, 0);
    assert.equal(page.questionCheck, null);
  });

  test("a failed poll shows the error screen; the restore resumes the saved check by its id", async () => {
    await service.call("POST", "/question-assessments/plan", { checking: 1, outcome: "warning", reasons: ["Two questions"] });
    await startQuestionCheck(REGISTRATION, USER, sessionId, "openai_api");
    await submitQuestionForCheck("Is VAT due on a voucher and a refund?");
    await service.fault({ endpoint: "question_assessment_reconcile", status: 503, error_code: "SERVICE_UNAVAILABLE" });
    timers.filter((t) => !t.cleared && !t.fired)[0].fired = true;
    timers.at(-1).action();
    await settle(() => document.getElementById("alert").textContent !== "");
    assert.equal(document.getElementById("alert").textContent, "503:SERVICE_UNAVAILABLE");
    const restore = panel().querySelectorAll("button")[0];
    assert.equal(restore.textContent, "Restore question check");
    const since = (await service.records()).at(-1).seq;
    await restore.click();
    await settle();
    const sent = (await service.records(since)).filter((r) => r.path.startsWith("/v3/question-assessments"));
    assert.deepEqual(sent.map((r) => r.method), ["GET"], "the restore asks for the status by the saved id");
    assert.equal(sent[0].path, `/v3/question-assessments/${page.questionCheck.flow.snapshot().assessmentId}`);
    await firePoll();
    assert.deepEqual(texts(panel(), "li"), ["Two questions"], "the check goes on with a new flow");
    discardQuestionCheck();
  });

  test("lost connection keeps the record and offers Reconnect; recovery of a proceeded check saves its enquiry", async () => {
    await service.call("POST", "/question-assessments/plan", { outcome: "proceeded" });
    page.caseWorkspaceKey = "velmo-case-workspace:test";
    await startQuestionCheck(REGISTRATION, USER, sessionId, "openai_api");
    await submitQuestionForCheck("Is VAT due on a hotel booking for staff?");
    const saved = page.questionCheck.flow.snapshot();
    // The decision reached the service; its answer never reached the page.
    const opened = await api.decideQuestionAssessment(saved.assessmentId, "proceed", `advisor-decision-${randomUUID()}`);

    detachQuestionCheckAfterWorkersEnded();
    assert.equal(page.questionCheck, null);
    assert.deepEqual(texts(panel(), "h2"), ["Question check unavailable"]);
    assert.deepEqual(texts(panel(), "button"), ["Reconnect"]);
    assert.equal(localStorage.map.size, 1, "the saved check stays for the next activation");

    Object.assign(page, { openExecutionSessionId: null, deviceBridge: api.deviceBridge });
    page.deviceRegistration.activeSession = { executionSessionId: sessionId, connectorKind: "openai_api" };
    await recoverQuestionCheck(REGISTRATION, USER);
    const recover = panel().querySelectorAll("button")[0];
    assert.equal(recover.textContent, "Recover enquiry");
    await recover.click();
    assert.equal(storedCurrentCaseId(), opened.case_id);
    assert.equal(document.getElementById("alert").textContent, "Your enquiry is saved. Reconnect to open it.");
    assert.equal(document.getElementById("connection-status").textContent, "Reconnect to continue");
    assert.equal(document.getElementById("question").value, "Is VAT due on a hotel booking for staff?");
    assert.equal(document.getElementById("connector-panel").hidden, false);
    assert.equal(localStorage.getItem(`${page.caseWorkspaceKey}:agentic-memo-max-owner-v2`), opened.case_id);
    assert.equal([...localStorage.map.keys()].filter((k) => k.includes(":question-assessment:")).length, 0);
  });

  test("recovery needs the original session", async () => {
    page.deviceRegistration.activeSession = { executionSessionId: sessionId, connectorKind: "fake_local" };
    await assert.rejects(recoverQuestionCheck(REGISTRATION, USER), /QUESTION_ASSESSMENT_REQUIRES_ORIGINAL_SESSION/);
    page.deviceRegistration.activeSession = { executionSessionId: sessionId, connectorKind: "openai_api" };
    Object.assign(page, { openExecutionSessionId: null, deviceBridge: api.deviceBridge });
    await assert.rejects(recoverQuestionCheck(REGISTRATION, USER), /QUESTION_ASSESSMENT_SAVED_STATE_INVALID/);
  });

  test("recovery of a check still running cancels it under its own key, or refuses a record about another question", async (t) => {
    const leaveCheck = async (text) => {
      await service.call("POST", "/question-assessments/plan", { checking: 50 });
      await startQuestionCheck(REGISTRATION, USER, sessionId, "openai_api");
      await submitQuestionForCheck(text);
      const saved = page.questionCheck.flow.snapshot();
      detachQuestionCheckAfterWorkersEnded();
      Object.assign(page, { openExecutionSessionId: null, deviceBridge: api.deviceBridge });
      page.deviceRegistration.activeSession = { executionSessionId: sessionId, connectorKind: "openai_api" };
      return saved;
    };
    await t.test("cancelled and kept", async () => {
      const saved = await leaveCheck("Is VAT due on a webinar series?");
      await recoverQuestionCheck(REGISTRATION, USER);
      const button = panel().querySelectorAll("button")[0];
      assert.equal(button.textContent, "Cancel check and keep question");
      const since = (await service.records()).at(-1).seq;
      await button.click();
      const sent = (await service.records(since)).filter((r) => r.path.startsWith("/v3/question-assessments"));
      assert.deepEqual(sent.map((r) => r.path), [`/v3/question-assessments/${saved.assessmentId}/cancel`]);
      assert.match(sent[0].headers["idempotency-key"], /^advisor-disconnected-cancel-[0-9a-f-]{36}$/);
      assert.equal(sent[0].headers["x-velmo-execution-session"], sessionId);
      assert.deepEqual(JSON.parse(sent[0].body), { edit_question: true });
      assert.equal(document.getElementById("alert").textContent, "Your question is saved. Reconnect before submitting it again.");
      assert.equal(document.getElementById("question").value, "Is VAT due on a webinar series?");
      assert.equal(localStorage.map.size, 0);
    });
    await t.test("clicked three times while the queue is busy: one cancellation", async () => {
      const saved = await leaveCheck("Is VAT due on a cookery class?");
      await recoverQuestionCheck(REGISTRATION, USER);
      const button = panel().querySelectorAll("button")[0];
      let release;
      const holding = page.actionQueue.run(() => new Promise((resolve) => { release = resolve; }));
      const since = (await service.records()).at(-1).seq;
      const clicks = [button.click(), button.click(), button.click()];
      const disabledWhileQueued = button.disabled;
      release();
      await holding;
      await Promise.all(clicks);
      const sent = (await service.records(since)).filter((r) => r.path.startsWith("/v3/question-assessments"));
      assert.deepEqual(sent.map((r) => r.path), [`/v3/question-assessments/${saved.assessmentId}/cancel`]);
      assert.equal(disabledWhileQueued, true);
      assert.equal(document.getElementById("alert").textContent, "Your question is saved. Reconnect before submitting it again.");
    });
    await t.test("a saved question the service does not know", async () => {
      const saved = await leaveCheck("Is VAT due on a wine tasting?");
      const identity = { userId: USER, deviceId: device.device_id, executionSessionId: sessionId, signingKeyId: device.signing_key_id,
        connectorKind: "openai_api" };
      const store = new QuestionAssessmentStore(localStorage, questionAssessmentStorageKey(REGISTRATION, sessionId), identity, sealer);
      await store.load();
      await store.save({ ...saved, question: { ...saved.question, question: "Is VAT due on a beer tasting?" } });
      const stored = localStorage.getItem(store.key);
      await recoverQuestionCheck(REGISTRATION, USER);
      assert.match(texts(panel(), "p")[0], /^The saved check could not be verified\./);
      assert.equal(document.getElementById("alert").textContent, "QUESTION_ASSESSMENT_BINDING_INVALID");
      assert.equal(panel().querySelectorAll("button").length, 0);
      assert.equal(localStorage.getItem(store.key), stored, "the record is kept");
      localStorage.map.clear();
    });
  });
}
