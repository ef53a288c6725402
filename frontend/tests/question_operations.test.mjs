// Question-check and case operations with an injected fetch: what each sends,
// the checks that stop a call before anything is sent, and the checks of the
// replies (the question echo, its checksum computed here with Node's own
// hash, the id binding, the session captured at the start).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";

import { ContractValidationError, pinnedContractChecksum } from "../contract/contract.js";
import { ServiceHttpError } from "../api/errors.js";
import { ServiceApiClient } from "../api/service_api_client.js";
import * as m from "./fixtures/contract_messages.mjs";

const BASE = "https://api.velmo.test";
const SESSION = "c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f";
const ASSESSMENT = m.ID;
const CASE = m.ID2;
const sha = (text) => createHash("sha256").update(text, "utf8").digest("hex");

// replies: one reply body per call, in order (the last one repeats); a
// function reply may wait.
function setUp(replies, { session = SESSION } = {}) {
  const requests = [];
  const queue = Array.isArray(replies) ? [...replies] : [replies];
  const fetch = async (url, init) => {
    requests.push({ url, ...init, json: init.body === undefined ? undefined : JSON.parse(init.body) });
    let reply = queue.length > 1 ? queue.shift() : queue[0];
    if (typeof reply === "function") reply = await reply();
    return new Response(JSON.stringify(reply), { status: 200, headers: { "X-VELMO-Desktop-Contract-SHA256": pinnedContractChecksum } });
  };
  const api = new ServiceApiClient(BASE, { accessToken: async () => "tok" }, { fetch });
  if (session) api.setExecutionSession(session);
  return { api, requests };
}

const status = (changes = {}) => ({ ...m.assessmentStatus(), question_checksum_sha256: sha(m.question().question), ...changes });
const code = (errorCode) => (error) => error instanceof ServiceHttpError && error.status === 0 && error.errorCode === errorCode;

test("each operation sends its method, path, key, session header and body", async (t) => {
  const RECEIPT_AT = Date.UTC(2026, 0, 2, 3, 4, 5, 6);
  // [name, call, reply, method, url, key, session header, body, extra header]
  const cases = [
    ["create", (api) => api.createQuestionAssessment(m.question(), "advisor-create-1"), status(), "POST",
      `${BASE}/v3/question-assessments`, "advisor-create-1", SESSION, m.question()],
    ["find by create key (URL-encoded)", (api) => api.findQuestionAssessmentSubmission("advisor-create/1 ?&"), status(), "GET",
      `${BASE}/v3/question-assessments/by-submission/advisor-create%2F1%20%3F%26`, undefined, SESSION, undefined],
    ["status", (api) => api.questionAssessment(ASSESSMENT), status(), "GET", `${BASE}/v3/question-assessments/${ASSESSMENT}`,
      undefined, SESSION, undefined],
    ["reconcile", (api) => api.reconcileQuestionAssessment(ASSESSMENT, "advisor-reconcile-1"), status(), "POST",
      `${BASE}/v3/question-assessments/${ASSESSMENT}/reconcile`, "advisor-reconcile-1", SESSION, undefined],
    ["cancel", (api) => api.cancelQuestionAssessment(ASSESSMENT, true, "advisor-cancel-1"), status({ state: "cancelled" }), "POST",
      `${BASE}/v3/question-assessments/${ASSESSMENT}/cancel`, "advisor-cancel-1", SESSION, { edit_question: true }],
    ["decision", (api) => api.decideQuestionAssessment(ASSESSMENT, "proceed", "advisor-decision-1"), m.caseResponse(), "POST",
      `${BASE}/v3/question-assessments/${ASSESSMENT}/decision`, "advisor-decision-1", SESSION, { choice: "proceed" }],
    ["case list without cursor", (api) => api.listMaxOwnerCases(""), { items: [m.caseResponse()], next_before: null }, "GET",
      `${BASE}/v3/vat-research-cases?limit=20`, undefined, undefined, undefined],
    ["case list with cursor", (api) => api.listMaxOwnerCases("a b"), { items: [], next_before: null }, "GET",
      `${BASE}/v3/vat-research-cases?limit=20&before=a%20b`, undefined, undefined, undefined],
    ["case", (api) => api.maxOwnerCase(CASE), m.caseResponse(), "GET", `${BASE}/v3/vat-research-cases/${CASE}`, undefined, SESSION,
      undefined],
    ["intake message", (api) => api.submitMaxOwnerIntakeMessage(CASE, "It is B2B.", "max-owner-message-1"), m.caseResponse(), "POST",
      `${BASE}/v3/vat-research-cases/${CASE}/messages`, "max-owner-message-1", SESSION,
      { contract_version: "max-owner-intake-message-v2", text: "It is B2B." }],
    ["confirmation", (api) => api.confirmMaxOwnerUnderstanding(CASE, "a".repeat(64), "max-owner-confirm-1"), m.caseResponse(), "POST",
      `${BASE}/v3/vat-research-cases/${CASE}/confirm`, "max-owner-confirm-1", SESSION,
      { contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: "a".repeat(64) },
      ["X-VELMO-Desktop-Transport", "customer-invocation-channel-v1"]],
    ["cancel case", (api) => api.cancelMaxOwnerCase(CASE, "agentic-cancel-1"), m.caseResponse(), "POST",
      `${BASE}/v3/vat-research-cases/${CASE}/cancel`, "agentic-cancel-1", undefined, undefined],
    ["rendering receipt", (api) => api.recordMaxOwnerRenderingReceipt(CASE, "b".repeat(64), "rendering-receipt-1", RECEIPT_AT),
      m.caseResponse(), "POST", `${BASE}/v3/vat-research-cases/${CASE}/rendering-receipt`, "rendering-receipt-1", SESSION,
      { contract_version: "max-owner-memo-rendering-receipt-v2", final_content_sha256: "b".repeat(64),
        client_rendered_at: "2026-01-02T03:04:05.006Z" }],
  ];
  for (const [name, call, reply, method, url, key, sessionHeader, body, extra] of cases) {
    await t.test(name, async () => {
      const { api, requests } = setUp(reply);
      await call(api);
      assert.equal(requests.length, 1);
      const [sent] = requests;
      assert.equal(sent.method, method);
      assert.equal(sent.url, url);
      assert.equal(sent.headers["Idempotency-Key"], key);
      assert.equal(sent.headers["X-VELMO-Execution-Session"], sessionHeader);
      assert.equal(sent.headers.Authorization, "Bearer tok");
      assert.deepEqual(sent.json, body);
      if (extra) assert.equal(sent.headers[extra[0]], extra[1]);
    });
  }
});

test("requests refused before anything is sent", async (t) => {
  // [name, call, code, session set]
  const cases = [
    ["question not a question record", (api) => api.createQuestionAssessment({ ...m.question(), question: "" }, "k"),
      "QUESTION_ASSESSMENT_REQUEST_INVALID", true],
    ["question record with an extra member", (api) => api.createQuestionAssessment({ ...m.question(), tone: "x" }, "k"),
      "QUESTION_ASSESSMENT_REQUEST_INVALID", true],
    ["empty create key", (api) => api.findQuestionAssessmentSubmission(""), "QUESTION_ASSESSMENT_REQUEST_INVALID", true],
    ["create key of 201 characters", (api) => api.findQuestionAssessmentSubmission("k".repeat(201)),
      "QUESTION_ASSESSMENT_REQUEST_INVALID", true],
    ["id not a UUID, even without a session", (api) => api.questionAssessment("not-an-id"), "QUESTION_ASSESSMENT_REQUEST_INVALID", false],
    ["reconcile with a bad id", (api) => api.reconcileQuestionAssessment(`${ASSESSMENT}/x`, "k"), "QUESTION_ASSESSMENT_REQUEST_INVALID", true],
    ["cancel with a non-boolean edit", (api) => api.cancelQuestionAssessment(ASSESSMENT, "yes", "k"),
      "QUESTION_ASSESSMENT_REQUEST_INVALID", true],
    ["decision outside the choices", (api) => api.decideQuestionAssessment(ASSESSMENT, "maybe", "k"),
      "QUESTION_ASSESSMENT_REQUEST_INVALID", true],
    ["decision with a bad id", (api) => api.decideQuestionAssessment("x", "proceed", "k"), "QUESTION_ASSESSMENT_REQUEST_INVALID", false],
    ["assessment without a session", (api) => api.questionAssessment(ASSESSMENT), "CUSTOMER_EXECUTION_SESSION_REQUIRED", false],
    ["creation without a session", (api) => api.createQuestionAssessment(m.question(), "k"), "CUSTOMER_EXECUTION_SESSION_REQUIRED", false],
    ["intake message of 20,001 characters", (api) => api.submitMaxOwnerIntakeMessage(CASE, "x".repeat(20_001), "k"),
      "MAX_OWNER_INTAKE_MESSAGE_REQUEST_INVALID", true],
    ["intake message body checked before the session", (api) => api.submitMaxOwnerIntakeMessage(CASE, "", "k"),
      "MAX_OWNER_INTAKE_MESSAGE_REQUEST_INVALID", false],
    ["intake message without a session", (api) => api.submitMaxOwnerIntakeMessage(CASE, "text", "k"),
      "CUSTOMER_EXECUTION_SESSION_REQUIRED", false],
    ["confirmation with an upper-case checksum", (api) => api.confirmMaxOwnerUnderstanding(CASE, "A".repeat(64), "k"),
      "MAX_OWNER_INTAKE_CONFIRMATION_REQUEST_INVALID", true],
    ["receipt with an invalid time", (api) => api.recordMaxOwnerRenderingReceipt(CASE, "b".repeat(64), "k", Number.NaN),
      "MAX_OWNER_RENDERING_RECEIPT_INVALID", true],
    ["receipt with a short checksum", (api) => api.recordMaxOwnerRenderingReceipt(CASE, "b".repeat(63), "k", 0),
      "MAX_OWNER_RENDERING_RECEIPT_INVALID", true],
  ];
  for (const [name, call, errorCode, withSession] of cases) {
    await t.test(name, async () => {
      const { api, requests } = setUp(status(), { session: withSession ? SESSION : null });
      await assert.rejects(call(api), code(errorCode));
      assert.equal(requests.length, 0);
    });
  }
});

test("replies that fail their checks", async (t) => {
  const otherCase = { ...m.caseResponse(), status: "paused" };
  // [name, call, reply, check]
  const cases = [
    ["creation echo with one member more", (api) => api.createQuestionAssessment(m.question(), "k"),
      status({ question: { ...m.question(), extra: null } }), code("QUESTION_ASSESSMENT_BINDING_INVALID")],
    ["creation echo of another language", (api) => api.createQuestionAssessment(m.question(), "k"),
      status({ question: { ...m.question(), answer_language: "de" } }), code("QUESTION_ASSESSMENT_BINDING_INVALID")],
    ["creation echo with a date where null was sent", (api) => api.createQuestionAssessment(m.question(), "k"),
      status({ question: { ...m.question(), as_of_date: "2026-01-01" } }), code("QUESTION_ASSESSMENT_BINDING_INVALID")],
    ["creation checksum of another text", (api) => api.createQuestionAssessment(m.question(), "k"),
      status({ question_checksum_sha256: sha("Another question") }), code("QUESTION_ASSESSMENT_BINDING_INVALID")],
    ["status of another assessment", (api) => api.questionAssessment(ASSESSMENT), status({ assessment_id: m.ID2 }),
      code("QUESTION_ASSESSMENT_BINDING_INVALID")],
    ["status id in another letter case", (api) => api.reconcileQuestionAssessment(ASSESSMENT, "k"),
      status({ assessment_id: ASSESSMENT.toUpperCase() }), code("QUESTION_ASSESSMENT_BINDING_INVALID")],
    ["status that is not an assessment status", (api) => api.questionAssessment(ASSESSMENT), status({ state: "thinking" }),
      (error) => error instanceof ContractValidationError],
    ["decision reply that is not a case", (api) => api.decideQuestionAssessment(ASSESSMENT, "automatic", "k"), status(),
      code("MAX_OWNER_CASE_RESPONSE_INVALID")],
    ["case reply that is not a case", (api) => api.maxOwnerCase(CASE), { ...otherCase, status: 7 }, code("MAX_OWNER_CASE_RESPONSE_INVALID")],
    ["case list of 21 items", (api) => api.listMaxOwnerCases(), { items: Array(21).fill(m.caseResponse()), next_before: null },
      code("MAX_OWNER_CASE_LIST_INVALID")],
    ["case list cursor of 35 characters", (api) => api.listMaxOwnerCases(), { items: [], next_before: m.ID.slice(1) },
      code("MAX_OWNER_CASE_LIST_INVALID")],
    ["case list without a cursor member", (api) => api.listMaxOwnerCases(), { items: [] }, code("MAX_OWNER_CASE_LIST_INVALID")],
    ["case list with a bad item", (api) => api.listMaxOwnerCases(), { items: [m.caseResponse(), {}], next_before: null },
      code("MAX_OWNER_CASE_RESPONSE_INVALID")],
  ];
  for (const [name, call, reply, check] of cases) {
    await t.test(name, async () => {
      const { api } = setUp(reply);
      await assert.rejects(call(api), check);
    });
  }
});

test("a creation whose echo matches in every member is returned", async () => {
  const question = { ...m.question(), question: "Zählt die Lieferung — ja? 🙂", as_of_date: "2026-03-01", answer_language: "de-AT" };
  const { api } = setUp(status({ question, question_checksum_sha256: sha(question.question) }));
  const reply = await api.createQuestionAssessment(question, "k");
  assert.deepEqual(reply.question, question);
});

test("a case list cursor of any version digit and either case is accepted", async () => {
  const cursor = "3F2504E0-4F89-01D3-9A0C-0305E82C3301";
  const { api } = setUp({ items: [m.caseResponse()], next_before: cursor });
  assert.deepEqual(await api.listMaxOwnerCases(), { items: [m.caseResponse()], next_before: cursor });
});

test("an assessment reply arriving after the session changed is dropped, even for the same id", async (t) => {
  for (const [name, change] of [["same id", (api) => api.setExecutionSession(SESSION)], ["session ended", (api) => api.setExecutionSession(null)]]) {
    await t.test(name, async () => {
      let release;
      const gate = new Promise((resolve) => { release = resolve; });
      const { api, requests } = setUp(async () => { await gate; return status(); });
      const pending = api.reconcileQuestionAssessment(ASSESSMENT, "advisor-reconcile-1");
      await new Promise((resolve) => setImmediate(resolve));
      assert.equal(requests.length, 1);
      change(api);
      release();
      await assert.rejects(pending, code("QUESTION_ASSESSMENT_SESSION_CHANGED"));
    });
  }
  await t.test("the header carries the id captured at the start", async () => {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    const { api, requests } = setUp(async () => { await gate; return status(); });
    const pending = api.questionAssessment(ASSESSMENT);
    api.setExecutionSession(m.ID2);
    release();
    await assert.rejects(pending, code("QUESTION_ASSESSMENT_SESSION_CHANGED"));
    assert.equal(requests[0].headers["X-VELMO-Execution-Session"], SESSION);
  });
});

test("an error reply reports the service's code, not a session change", async () => {
  const api = new ServiceApiClient(BASE, { accessToken: async () => "tok" }, {
    fetch: async () => new Response(JSON.stringify({ error_code: "ASSESSMENT_EXPIRED" }), { status: 410 }),
  });
  api.setExecutionSession(SESSION);
  await assert.rejects(api.questionAssessment(ASSESSMENT), (e) => e instanceof ServiceHttpError && e.status === 410
    && e.errorCode === "ASSESSMENT_EXPIRED");
});
