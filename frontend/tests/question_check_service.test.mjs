// A question check end to end over loopback: the real client, flow and
// store against the development service, with a device whose proofs Node's
// own Ed25519 signs. The service's records show what reached it: keys,
// session header, the advisor turn queued for the check.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, test } from "node:test";

import { signTurnResult } from "../proofs/result_signature.js";
import { QuestionCheckFlow } from "../question_check/flow.js";
import { QuestionAssessmentStore, questionAssessmentStorageKey } from "../question_check/store.js";
import { ServiceProcess } from "../../tests/peers/service/client.mjs";
import { openServiceSession } from "./support/service_session.mjs";
import { FakeSealer, MemoryStorage } from "./support/worker_fakes.mjs";

const USER = "0d5f3c2b-1a4e-4b6c-9d8e-7f6a5b4c3d2e";

let service;
let api;
let identity;
before(async () => {
  service = await ServiceProcess.start();
  const opened = await openServiceSession(service, USER);
  const { device, sessionId } = opened;
  api = opened.api;
  identity = { userId: USER, deviceId: device.device_id, executionSessionId: sessionId, signingKeyId: device.signing_key_id,
    connectorKind: "openai_api" };
});
after(() => service.stop());

const question = (text) => ({ contract_version: "max-owner-memo-question-v2", question: text, answer_language: "en", as_of_date: null });

// The page's side of one check: the flow, its store, what the host was told.
async function pageCheck(storage) {
  const store = new QuestionAssessmentStore(storage, questionAssessmentStorageKey("reg", identity.executionSessionId), identity,
    new FakeSealer());
  const saved = await store.load();
  const seen = { statuses: [], cases: [], edited: [] };
  const flow = new QuestionCheckFlow({
    api,
    isCurrent: () => true,
    persist: (pending) => store.save(pending),
    status: (assessment, busy) => seen.statuses.push([assessment?.state ?? null, busy, assessment?.result?.reasons ?? null]),
    intake: async (caseResponse) => seen.cases.push(caseResponse),
    editing: (edited) => seen.edited.push(edited),
  });
  return { flow, store, saved, seen };
}

const assessmentRequests = async (since) => (await service.records(since)).filter((r) => r.path.startsWith("/v3/question-assessments"));

test("checking three times, then clear: reconciled until clear, decided automatically, the case handed on", async () => {
  await service.call("POST", "/question-assessments/plan", { checking: 3, outcome: "clear" });
  const storage = new MemoryStorage();
  const { flow, seen } = await pageCheck(storage);
  const since = (await service.records()).at(-1)?.seq ?? 0;
  await flow.begin(question("Is VAT due on consulting for a Dutch company?"));
  for (let i = 0; i < 3; i += 1) await flow.refresh();
  assert.equal(seen.cases.length, 1);
  assert.equal(storage.map.size, 0, "the record is removed once the case is handed on");

  const sent = await assessmentRequests(since);
  assert.deepEqual(sent.map((r) => `${r.method} ${r.path.replace(/[0-9a-f-]{36}/, "{id}")} ${r.status}`), [
    "POST /v3/question-assessments 200", "POST /v3/question-assessments/{id}/reconcile 200",
    "POST /v3/question-assessments/{id}/reconcile 200", "POST /v3/question-assessments/{id}/reconcile 200",
    "POST /v3/question-assessments/{id}/decision 200",
  ]);
  assert.ok(sent.every((r) => r.headers["x-velmo-execution-session"] === identity.executionSessionId));
  assert.match(sent[0].headers["idempotency-key"], /^advisor-create-[0-9a-f-]{36}$/);
  assert.equal(JSON.parse(sent[4].body).choice, "automatic");
  assert.deepEqual(seen.statuses.map(([state]) => state).filter((s, i, all) => s !== all[i - 1]), [null, "checking", "clear"]);

  const { items } = await service.call("GET", "/question-assessments");
  const assessment = items.find((a) => a.case_id === seen.cases[0].case_id);
  const turn = await service.call("GET", `/turns/${assessment.task_id}`);
  assert.equal(turn.kind, "question_advisor");
  assert.equal(turn.turn.assessment_id, assessment.assessment_id);
  assert.equal(JSON.parse(turn.turn.body.input[0].content).question, "Is VAT due on consulting for a Dutch company?");
});

test("a warning with two reasons: proceed sends proceed; a cancelled check gives the question back", async () => {
  await service.call("POST", "/question-assessments/plan", { outcome: "warning", reasons: ["Two supplies", "Two countries"] });
  const first = await pageCheck(new MemoryStorage());
  await first.flow.begin(question("Is VAT due in France and on my car?"));
  assert.deepEqual(first.seen.statuses.at(-1), ["warning", false, ["Two supplies", "Two countries"]]);
  await first.flow.proceed();
  assert.equal(first.seen.cases.length, 1);

  const second = await pageCheck(new MemoryStorage());
  await second.flow.begin(question("Is VAT due in Spain and on my boat?"));
  await second.flow.cancel(true);
  assert.deepEqual(second.seen.edited, [question("Is VAT due in Spain and on my boat?")]);
  const decisions = (await assessmentRequests(0)).filter((r) => r.path.endsWith("/decision")).map((r) => JSON.parse(r.body).choice);
  assert.equal(decisions.at(-1), "proceed");
});

test("a restart after a lost creation reply re-sends the saved create key and finds the same check", async () => {
  await service.call("POST", "/question-assessments/plan", { checking: 5 });
  await service.fault({ endpoint: "question_assessment_create", status: 503, error_code: "SERVICE_UNAVAILABLE" });
  const storage = new MemoryStorage();
  const before = await pageCheck(storage);
  await assert.rejects(before.flow.begin(question("Is VAT due on a gift card?")), (e) => e.status === 503);

  const after = await pageCheck(storage);
  assert.equal(after.saved.assessmentId, null);
  await after.flow.resume(after.saved);
  const creations = (await assessmentRequests(0)).filter((r) => r.path === "/v3/question-assessments"
    && r.headers["idempotency-key"] === after.saved.createKey);
  assert.deepEqual(creations.map((r) => r.status), [503, 200]);
  const reloaded = await new QuestionAssessmentStore(storage, after.store.key, identity, new FakeSealer()).load();
  assert.notEqual(reloaded.assessmentId, null);
  const found = await api.findQuestionAssessmentSubmission(after.saved.createKey);
  assert.equal(found.assessment_id, reloaded.assessmentId);
});

test("a decision saved before a restart is sent again with its key while the check is proceeded", async () => {
  await service.call("POST", "/question-assessments/plan", { outcome: "warning", reasons: ["Two questions"] });
  const storage = new MemoryStorage();
  const page = await pageCheck(storage);
  await page.flow.begin(question("Is VAT due on an e-book and a course?"));
  // The page wrote its decision and sent it; the service acted, then the page ended before the answer arrived.
  const saved = page.flow.snapshot();
  const decisionKey = `advisor-decision-${randomUUID()}`;
  await api.decideQuestionAssessment(saved.assessmentId, "proceed", decisionKey);
  page.flow.detach();
  const store = new QuestionAssessmentStore(storage, page.store.key, identity, new FakeSealer());
  await store.load();
  await store.save({ ...saved, decision: { choice: "proceed", key: decisionKey } });

  const restarted = await pageCheck(storage);
  await restarted.flow.resume(restarted.saved);
  assert.equal(restarted.seen.cases.length, 1);
  const sent = (await assessmentRequests(0)).filter((r) => r.path.endsWith("/decision") && r.headers["idempotency-key"] === decisionKey);
  assert.deepEqual(sent.map((r) => [r.status, r.replayed === true]), [[200, false], [200, true]]);
  assert.equal(storage.map.size, 0);
});

test("the check follows its advisor turn: claimed, answered with a warning, completed with a signed result", async () => {
  await service.call("POST", "/question-assessments/plan", {});
  const page = await pageCheck(new MemoryStorage());
  await page.flow.begin(question("Is VAT due on a sale of land and of a car?"));
  await page.flow.refresh();
  assert.equal(page.seen.statuses.at(-1)[0], "checking", "no answer before the turn is done");

  // The turns of earlier checks in this file are queued before this one's.
  const { items } = await service.call("GET", "/question-assessments");
  const taskId = items.find((a) => a.assessment_id === page.flow.snapshot().assessmentId).task_id;
  let claim;
  do {
    claim = await api.claimAdvisorTurn({ deviceId: identity.deviceId, executionSessionId: identity.executionSessionId,
      connectorKind: "openai_api", idempotencyKey: `advisor-claim-${randomUUID()}` });
  } while (claim !== null && claim.task_id !== taskId);
  assert.equal(claim.request_kind, "question_advisor");
  const advice = { warn_user: true, reasons: ["Land and a car are two supplies", "Two dates"] };
  const reply = {
    content: { object: "response", status: "completed",
      output: [{ type: "message", role: "assistant", content: [{ type: "output_text", text: JSON.stringify(advice) }] }] },
    input_tokens: 11, output_tokens: 7, served_provider_model_revision: null, provider_reported_model_identifier: null,
    cost_known: false, estimated_customer_cost: null, currency: null,
  };
  const result = await signTurnResult({ claimed: claim, deviceId: identity.deviceId, signingKeyId: identity.signingKeyId, reply,
    shell: api.deviceBridge, completedAt: new Date().toISOString() });
  await api.completeAdvisorTurn(result, `complete-${randomUUID()}`);

  await page.flow.refresh();
  assert.deepEqual(page.seen.statuses.at(-1), ["warning", false, advice.reasons]);
});
