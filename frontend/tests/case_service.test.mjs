// The development service's research cases over loopback, driven by the
// page's real client with a device whose proofs and results Node's own
// Ed25519 signs: the intake script advances only on completed owner turns,
// the confirmation is bound to the latest understanding and the desktop
// transport, the list pages by cursor, and the rendering receipt's checksum
// from the page's code is the one the service computes with its own.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, test } from "node:test";

import { sha256Hex } from "../proofs/digest.js";
import { sortedJson } from "../proofs/encoding.js";
import { signTurnResult } from "../proofs/result_signature.js";
import { ServiceProcess } from "../../tests/peers/service/client.mjs";
import { SERVICE_TOKEN, openServiceSession } from "./support/service_session.mjs";

const USER = "3a9e1c2b-7d4f-4e6a-9b8c-1d2e3f4a5b6c";

let service;
let api;
let device;
let sessionId;
before(async () => {
  service = await ServiceProcess.start();
  ({ api, device, sessionId } = await openServiceSession(service, USER));
});
after(() => service.stop());

// A question check decided at once: the case it opens.
async function openCase(text) {
  await service.call("POST", "/question-assessments/plan", { outcome: "clear" });
  const question = { contract_version: "max-owner-memo-question-v2", question: text, answer_language: "en", as_of_date: null };
  const status = await api.createQuestionAssessment(question, `advisor-create-${randomUUID()}`);
  return api.decideQuestionAssessment(status.assessment_id, "automatic", `advisor-decision-${randomUUID()}`);
}

// Claims the waiting customer turns and completes each with a signed result.
async function runWorkerTurns() {
  let done = 0;
  for (;;) {
    const claim = await api.claimTurn({ deviceId: device.device_id, executionSessionId: sessionId, connectorKind: "openai_api",
      idempotencyKey: `turn-claim-${randomUUID()}` });
    if (claim === null) return done;
    const reply = { content: { answer: "fake" }, input_tokens: 11, output_tokens: 7, served_provider_model_revision: null,
      provider_reported_model_identifier: null, cost_known: false, estimated_customer_cost: null, currency: null };
    const result = await signTurnResult({ claimed: claim, deviceId: device.device_id, signingKeyId: device.signing_key_id, reply,
      shell: api.deviceBridge, completedAt: new Date().toISOString() });
    await api.completeTurn(result, `turn-complete-${randomUUID()}`);
    done += 1;
  }
}

const confirmRaw = (caseId, body, transport) => fetch(`${service.origin}/v3/vat-research-cases/${caseId}/confirm`, {
  method: "POST",
  headers: { Authorization: `Bearer ${SERVICE_TOKEN}`, "Content-Type": "application/json", "Idempotency-Key": `max-owner-confirm-${randomUUID()}`,
    "X-VELMO-Execution-Session": sessionId, ...(transport ? { "X-VELMO-Desktop-Transport": transport } : {}) },
  body: JSON.stringify(body),
});

test("the intake waits for each owner turn; a confirmation needs the latest checksum and the desktop transport", async () => {
  let record = await openCase("Is a tour package sold to a German client taxable in Malta?");
  assert.equal(record.intake.status, "awaiting_owner");
  assert.equal((await api.maxOwnerCase(record.case_id)).intake.status, "awaiting_owner", "no answer before the turn is done");
  assert.equal(await runWorkerTurns(), 1);
  record = await api.maxOwnerCase(record.case_id);
  assert.equal(record.intake.status, "awaiting_user");
  assert.equal(record.intake.latest_understanding_checksum_sha256, null, "a clarifying question first");

  record = await api.submitMaxOwnerIntakeMessage(record.case_id, "A private individual; everything is in Malta.",
    `max-owner-message-${randomUUID()}`);
  assert.equal(record.intake.status, "awaiting_owner");
  await runWorkerTurns();
  record = await api.maxOwnerCase(record.case_id);
  const understanding = record.intake.messages.at(-1);
  assert.equal(understanding.kind, "understanding");
  assert.equal(record.intake.latest_understanding_checksum_sha256, understanding.checksum_sha256);

  const body = { contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: understanding.checksum_sha256 };
  const refusals = [
    ["no transport header", body, null, 400, "DESKTOP_TRANSPORT_UNSUPPORTED"],
    ["another transport", body, "customer-turn-worker-v1", 400, "DESKTOP_TRANSPORT_UNSUPPORTED"],
    ["another checksum", { ...body, understanding_checksum_sha256: "0".repeat(64) }, "customer-invocation-channel-v1", 409,
      "UNDERSTANDING_CHECKSUM_MISMATCH"],
  ];
  for (const [name, sent, transport, status, code] of refusals) {
    const reply = await confirmRaw(record.case_id, sent, transport);
    assert.equal(reply.status, status, name);
    assert.equal((await reply.json()).error_code, code, name);
  }
  record = await api.confirmMaxOwnerUnderstanding(record.case_id, understanding.checksum_sha256, `max-owner-confirm-${randomUUID()}`);
  assert.equal(record.status, "queued");
  assert.equal(record.intake.status, "confirmed");
  const seen = await service.call("GET", `/cases/${record.case_id}`);
  assert.deepEqual(seen.confirmations.map((c) => [c.checksum, c.transport]),
    [[understanding.checksum_sha256, "customer-invocation-channel-v1"]]);
  // Research is offered to the worker and to a channel of the session.
  assert.deepEqual(seen.offered.slice(-2).map((o) => [o.kind, o.execution_session_id]), [["task", sessionId], ["channel", sessionId]]);
});

test("a failure planned for the intake fails the case with its code and guidance", async () => {
  const code = "connector_codex_usage_output_limit_0000123_100";
  await service.call("POST", "/cases/plan", { failure: { at: "intake", code }, retry_guidance: "Ask a shorter question." });
  const opened = await openCase("Is VAT due on a gift voucher?");
  await runWorkerTurns();
  const record = await api.maxOwnerCase(opened.case_id);
  assert.deepEqual([record.status, record.intake.status, record.failure_code, record.retry_guidance],
    ["failed", "failed", code, "Ask a shorter question."]);
  await service.call("POST", "/cases/plan", {});

  // A turn the device reports as failed fails the case with the device's code.
  const reported = await openCase("Is VAT due on a gift card?");
  const claim = await api.claimTurn({ deviceId: device.device_id, executionSessionId: sessionId, connectorKind: "openai_api",
    idempotencyKey: `turn-claim-${randomUUID()}` });
  await api.failTurn({ taskId: claim.task_id, deviceId: device.device_id, attempt: claim.attempt,
    failureCode: "connector_provider_failed", providerCallConclusivelyAbsent: false, idempotencyKey: `turn-fail-${randomUUID()}` });
  const failed = await api.maxOwnerCase(reported.case_id);
  assert.deepEqual([failed.status, failed.intake.status, failed.failure_code], ["failed", "failed", "connector_provider_failed"]);

  const cancelled = await openCase("Is VAT due on a deposit?");
  api.setExecutionSession(null);
  try {
    const answer = await api.cancelMaxOwnerCase(cancelled.case_id, `agentic-cancel-${randomUUID()}`);
    assert.deepEqual([answer.status, answer.intake.status], ["cancelled", "cancelled"]);
  } finally {
    api.setExecutionSession(sessionId);
  }
});

test("saved cases page by 20 with a cursor; a receipt carries the checksum the service computes itself", async () => {
  const { case_ids: saved } = await service.call("POST", "/cases/saved", { user_id: USER, count: 45 });
  const pages = [];
  let before;
  do {
    const page = await api.listMaxOwnerCases(before);
    pages.push(page.items.map((item) => item.case_id));
    before = page.next_before;
    if (before !== null) assert.equal(before, page.items.at(-1).case_id);
  } while (before !== null);
  const listed = pages.flat();
  assert.deepEqual(pages.map((p) => p.length), [20, 20, 9], "four cases of the earlier tests come first");
  assert.deepEqual(listed.slice(-45), saved, "saved cases newest first, each once");

  const completed = await api.maxOwnerCase(saved[0]);
  const checksum = await sha256Hex(sortedJson(completed.answer));
  assert.equal(checksum, (await service.call("GET", `/cases/${saved[0]}`)).answer_checksum);
  api.setExecutionSession(null);
  try {
    await api.recordMaxOwnerRenderingReceipt(saved[0], checksum, `rendering-receipt-${randomUUID()}`, Date.now());
    await assert.rejects(api.recordMaxOwnerRenderingReceipt(saved[0], "f".repeat(64), `rendering-receipt-${randomUUID()}`, Date.now()),
      (error) => error.status === 409 && error.errorCode === "RENDERING_RECEIPT_CHECKSUM_MISMATCH");
  } finally {
    api.setExecutionSession(sessionId);
  }
  const receipts = (await service.call("GET", `/cases/${saved[0]}`)).receipts;
  assert.deepEqual(receipts.map((r) => r.matches), [true, false]);
});
