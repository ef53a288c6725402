// Service operations of devices, sessions, turns and channels, with an
// injected fetch and a recording device bridge: what each sends (method,
// path, query order, key, headers, body, proof digest) and how replies are
// checked.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";

import { pinnedContractChecksum } from "../contract/contract.js";
import { ContractValidationError } from "../contract/contract.js";
import { ServiceHttpError, isNotFound, isSessionReplacementAllowed } from "../api/errors.js";
import { ServiceApiClient } from "../api/service_api_client.js";
import * as m from "./fixtures/contract_messages.mjs";

const DEVICE = m.ID2;
const TASK = m.ID;
const SESSION = "c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f";

function recordingBridge({ failCounter = null } = {}) {
  let counter = 41;
  const payloads = [];
  return {
    payloads,
    accessToken: async () => "tok",
    async nextProofCounter() {
      if (failCounter) throw failCounter;
      counter += 1;
      return counter;
    },
    async signWithDeviceKey(bytes) {
      payloads.push(new TextDecoder().decode(bytes));
      return "S".repeat(86) + "==";
    },
  };
}

function setUp(replyBody, { status = 200, deviceBridge = recordingBridge() } = {}) {
  const requests = [];
  const fetch = async (url, init) => {
    requests.push({ url, ...init });
    return new Response(JSON.stringify(replyBody), { status, headers: { "X-VELMO-Desktop-Contract-SHA256": pinnedContractChecksum } });
  };
  const api = new ServiceApiClient("https://api.velmo.test", deviceBridge, { fetch });
  api.setExecutionSession(SESSION);
  return { api, requests, deviceBridge };
}

// The digest as the service computes it, from a hand-written sorted text.
const sha = (text) => createHash("sha256").update(text).digest("hex");

const BASE = "https://api.velmo.test";
const proof = { counter: 42, signature_b64: `${"S".repeat(86)}==` };
const step = { taskId: TASK, deviceId: DEVICE, attempt: 2, idempotencyKey: "k-1" };
const stepDigest = (action) => `{"action":"${action}","attempt":2,"device_id":"${DEVICE}","idempotency_key":"k-1","task_id":"${TASK}"}`;
const failure = { ...step, failureCode: "connector_provider_http_500", providerCallConclusivelyAbsent: false };
const failDigest = `{"action":"fail","attempt":2,"device_id":"${DEVICE}","failure_code":"connector_provider_http_500",`
  + `"idempotency_key":"k-1","provider_call_conclusively_absent":false,"task_id":"${TASK}"}`;
const claim = { deviceId: DEVICE, executionSessionId: SESSION, connectorKind: "openai_api", idempotencyKey: "claim-1" };
const claimDigest = `{"connector_kind":"openai_api","device_id":"${DEVICE}","execution_session_id":"${SESSION}","idempotency_key":"claim-1"}`;
const status = { ...m.deliveryStatus(), task_id: TASK, device_id: DEVICE, attempt: 2, execution_session_id: SESSION };
const statusQuery = { ...step, executionSessionId: SESSION };
const session = { execution_session_id: SESSION, requested_model_identifier: "gpt-6.1-sol", model_assurance: "reference", catalogue_version: "c" };
const turnToken = "t".repeat(64);
const lease = "lease token/1";

// [operation, call, reply, method, url, key, session header sent, body, purpose, digest text]
const OPERATIONS = [
  ["enrollDevice", (api) => api.enrollDevice({ label: "VELMO desktop", signingPublicKeyB64: "s".repeat(44), encryptionPublicKeyB64: "e".repeat(44), idempotencyKey: "desktop-enroll-x" }),
    { device_id: m.ID, signing_key_id: m.ID, encryption_key_id: m.ID }, "POST", `${BASE}/v1/devices/enroll`, "desktop-enroll-x", false,
    { label: "VELMO desktop", signing_public_key_b64: "s".repeat(44), encryption_public_key_b64: "e".repeat(44) }, null, null],
  ["revokeDevice", (api) => api.revokeDevice({ deviceId: DEVICE, reason: "revoked by desktop user", idempotencyKey: "device-revoke-1" }),
    { ok: true }, "POST", `${BASE}/v1/devices/${DEVICE}/revoke`, "device-revoke-1", false, { reason: "revoked by desktop user", proof },
    "device-revoke", `{"device_id":"${DEVICE}","idempotency_key":"device-revoke-1","reason":"revoked by desktop user"}`],
  ["openExecutionSession", (api) => api.openExecutionSession({ deviceId: DEVICE, connectorKind: "codex_subscription", requestedModelIdentifier: "gpt-6-astra", idempotencyKey: "session-open-1" }),
    session, "POST", `${BASE}/v1/execution-sessions`, "session-open-1", false,
    { device_id: DEVICE, connector_kind: "codex_subscription", requested_model_identifier: "gpt-6-astra", proof }, "execution-session-open",
    `{"connector_kind":"codex_subscription","device_id":"${DEVICE}","idempotency_key":"session-open-1","requested_model_identifier":"gpt-6-astra"}`],
  ["revokeExecutionSession", (api) => api.revokeExecutionSession({ deviceId: DEVICE, executionSessionId: SESSION, idempotencyKey: "session-revoke-1" }),
    { ok: true }, "POST", `${BASE}/v1/execution-sessions/${SESSION}/revoke`, "session-revoke-1", false, { device_id: DEVICE, proof },
    "execution-session-revoke", `{"device_id":"${DEVICE}","execution_session_id":"${SESSION}","idempotency_key":"session-revoke-1"}`],
  ["claimTurn", (api) => api.claimTurn(claim), { task_id: null }, "POST", `${BASE}/v3/model-turns/claim`, "claim-1", false,
    { device_id: DEVICE, execution_session_id: SESSION, connector_kind: "openai_api", proof }, "responses-turn:task-claim", claimDigest],
  ["claimAdvisorTurn", (api) => api.claimAdvisorTurn(claim), { task_id: null }, "POST", `${BASE}/v3/question-advisor-turns/claim`, "claim-1", false,
    { device_id: DEVICE, execution_session_id: SESSION, connector_kind: "openai_api", proof }, "question-advisor:task-claim", claimDigest],
  ["heartbeatTurn", (api) => api.heartbeatTurn(step), { ok: true }, "POST", `${BASE}/v3/model-turns/${TASK}/heartbeat`, "k-1", false,
    { device_id: DEVICE, attempt: 2, proof }, "responses-turn:task-heartbeat", stepDigest("heartbeat")],
  ["heartbeatAdvisorTurn", (api) => api.heartbeatAdvisorTurn(step), { ok: true }, "POST", `${BASE}/v3/question-advisor-turns/${TASK}/heartbeat`, "k-1", false,
    { device_id: DEVICE, attempt: 2, proof }, "question-advisor:task-heartbeat", stepDigest("heartbeat")],
  ["markTurnProviderStarted", (api) => api.markTurnProviderStarted(step), { ok: true }, "POST", `${BASE}/v3/model-turns/${TASK}/provider-started`, "k-1", false,
    { device_id: DEVICE, attempt: 2, proof }, "responses-turn:task-provider-started", stepDigest("provider-started")],
  ["markAdvisorProviderStarted", (api) => api.markAdvisorProviderStarted(step), { ok: true }, "POST", `${BASE}/v3/question-advisor-turns/${TASK}/provider-started`, "k-1", false,
    { device_id: DEVICE, attempt: 2, proof }, "question-advisor:task-provider-started", stepDigest("provider-started")],
  ["failTurn", (api) => api.failTurn(failure), { ok: true }, "POST", `${BASE}/v3/model-turns/${TASK}/fail`, "k-1", false,
    { device_id: DEVICE, attempt: 2, failure_code: "connector_provider_http_500", provider_call_conclusively_absent: false, proof },
    "responses-turn:task-fail", failDigest],
  ["failAdvisorTurn", (api) => api.failAdvisorTurn(failure), { ok: true }, "POST", `${BASE}/v3/question-advisor-turns/${TASK}/fail`, "k-1", false,
    { device_id: DEVICE, attempt: 2, failure_code: "connector_provider_http_500", provider_call_conclusively_absent: false, proof },
    "question-advisor:task-fail", failDigest],
  ["customerDeliveryStatus", (api) => api.customerDeliveryStatus(statusQuery), status, "POST", `${BASE}/v3/model-turns/${TASK}/delivery-status`, "k-1", false,
    { device_id: DEVICE, attempt: 2, proof }, "responses-turn:task-delivery-status", stepDigest("delivery-status")],
  ["advisorDeliveryStatus", (api) => api.advisorDeliveryStatus(statusQuery), status, "POST", `${BASE}/v3/question-advisor-turns/${TASK}/delivery-status`, "k-1", false,
    { device_id: DEVICE, attempt: 2, proof }, "question-advisor:task-delivery-status", stepDigest("delivery-status")],
  ["completeTurn", (api) => api.completeTurn(m.signedResult(), "complete-1"), { ok: true }, "POST", `${BASE}/v3/model-turns/${m.ID}/complete`, "complete-1", false,
    m.signedResult(), null, null],
  ["completeAdvisorTurn", (api) => api.completeAdvisorTurn(m.signedResult(), "complete-2"), { ok: true }, "POST", `${BASE}/v3/question-advisor-turns/${m.ID}/complete`, "complete-2", false,
    m.signedResult(), null, null],
  ["claimInvocationChannel", (api) => api.claimInvocationChannel("openai_api", "channel-claim-1"), { status: "none" }, "POST",
    `${BASE}/v3/model-invocations/claim`, "channel-claim-1", true, { connector_kind: "openai_api" }, null, null],
  ["invocationPendingMessage", (api) => api.invocationPendingMessage(m.ID, lease, 0), { status: "none" }, "GET",
    `${BASE}/v3/model-invocations/${m.ID}/pending?lease_token=lease%20token%2F1&after_sequence=0`, null, true, undefined, null, null],
  ["markInvocationTurnStarted", (api) => api.markInvocationTurnStarted(m.ID, lease, turnToken, "channel-started-tttt"), { ok: true }, "POST",
    `${BASE}/v3/model-invocations/${m.ID}/turn-started?turn_token=${turnToken}&lease_token=lease%20token%2F1`, "channel-started-tttt", true, undefined, null, null],
  ["submitInvocationTurnResult", (api) => api.submitInvocationTurnResult(m.ID, lease, { any: "result" }, "channel-result-1"), { ok: true }, "POST",
    `${BASE}/v3/model-invocations/${m.ID}/turn-result?lease_token=lease%20token%2F1`, "channel-result-1", true, { any: "result" }, null, null],
  ["submitInvocationFailure", (api) => api.submitInvocationFailure(m.ID, lease, turnToken, "connector_x", "channel-failure-1"), { ok: true }, "POST",
    `${BASE}/v3/model-invocations/${m.ID}/failure?lease_token=lease%20token%2F1`, "channel-failure-1", true,
    { channel_id: m.ID, failure_code: "connector_x", turn_token: turnToken }, null, null],
  ["heartbeatInvocationChannel", (api) => api.heartbeatInvocationChannel(m.ID, lease, "channel-heartbeat-1"), { ok: true }, "POST",
    `${BASE}/v3/model-invocations/${m.ID}/heartbeat?lease_token=lease%20token%2F1`, "channel-heartbeat-1", true, undefined, null, null],
  ["releaseInvocationChannel", (api) => api.releaseInvocationChannel(m.ID, lease, "channel-release-1"), { ok: true }, "POST",
    `${BASE}/v3/model-invocations/${m.ID}/release?lease_token=lease%20token%2F1`, "channel-release-1", true, undefined, null, null],
];

test("each operation sends its request, key, headers and proof", async () => {
  for (const [name, call, reply, method, url, key, sessionHeader, body, purpose, digestText] of OPERATIONS) {
    const { api, requests, deviceBridge } = setUp(reply);
    await call(api);
    assert.equal(requests.length, 1, name);
    const [request] = requests;
    assert.equal(request.method, method, name);
    assert.equal(request.url, url, name);
    assert.equal(request.headers["Idempotency-Key"], key ?? undefined, name);
    assert.equal(request.headers["X-VELMO-Execution-Session"], sessionHeader ? SESSION : undefined, name);
    assert.equal(request.headers.Authorization, "Bearer tok", name);
    assert.deepEqual(request.body === undefined ? undefined : JSON.parse(request.body), body, name);
    if (purpose) {
      assert.deepEqual(deviceBridge.payloads, [`velmo-device-proof-v1\n${DEVICE}\n42\n${purpose}\n${sha(digestText)}`], name);
    } else {
      assert.deepEqual(deviceBridge.payloads, [], `${name} carries no proof`);
    }
  }
});

test("a repeated heartbeat keeps its key and digest and draws a new counter", async () => {
  const { api, requests, deviceBridge } = setUp({ ok: true });
  await api.heartbeatTurn(step);
  await api.heartbeatTurn(step);
  assert.deepEqual(requests.map((r) => r.headers["Idempotency-Key"]), ["k-1", "k-1"]);
  assert.deepEqual(requests.map((r) => JSON.parse(r.body).proof.counter), [42, 43]);
  const lines = deviceBridge.payloads.map((p) => p.split("\n"));
  assert.equal(lines[0][4], lines[1][4]);
});

test("a failed counter or signature sends nothing and passes unchanged", async () => {
  const { api, requests } = setUp({ ok: true }, { deviceBridge: recordingBridge({ failCounter: "device_credentials_missing" }) });
  await assert.rejects(api.openExecutionSession({ deviceId: DEVICE, connectorKind: "openai_api", requestedModelIdentifier: "gpt-6.1-sol", idempotencyKey: "s" }),
    (e) => e === "device_credentials_missing");
  assert.equal(requests.length, 0);
});

test("reply checks", async () => {
  const claimed = m.claimedCustomerTurn();
  const advisorClaimed = { ...claimed, request_kind: "question_advisor" };
  const cases = [
    ["no task", (api) => api.claimTurn(claim), { task_id: null }, null],
    ["claimed turn", (api) => api.claimTurn(claim), claimed, claimed],
    ["claimed advisor turn", (api) => api.claimAdvisorTurn(claim), advisorClaimed, advisorClaimed],
    ["no task with a member more", (api) => api.claimTurn(claim), { task_id: null, attempt: 1 }, "0:CLAIM_RESPONSE_INVALID"],
    ["claimed turn of v2", (api) => api.claimTurn(claim), { ...claimed, protocol_version: "v2" }, "0:CLAIM_RESPONSE_INVALID"],
    ["advisor turn to claimTurn", (api) => api.claimTurn(claim), advisorClaimed, "0:CLAIM_RESPONSE_INVALID"],
    ["status recorded", (api) => api.customerDeliveryStatus(statusQuery), status, status],
    ["status closed, delivery open", (api) => api.customerDeliveryStatus(statusQuery),
      { ...status, disposition: "closed", reason: "delivery_open", response_checksum_sha256: null }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["status recorded without checksum", (api) => api.customerDeliveryStatus(statusQuery),
      { ...status, response_checksum_sha256: null }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["status pending with a checksum", (api) => api.customerDeliveryStatus(statusQuery),
      { ...status, disposition: "pending", reason: "delivery_open" }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["status closed, superseded", (api) => api.advisorDeliveryStatus(statusQuery),
      { ...status, disposition: "closed", reason: "attempt_superseded", response_checksum_sha256: null }, "same"],
    ["status of the client's own session, not the query's", (api) => api.customerDeliveryStatus({ ...statusQuery, executionSessionId: m.ID }),
      status, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["status of another attempt", (api) => api.customerDeliveryStatus(statusQuery), { ...status, attempt: 3 }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["status without checksum member", (api) => api.customerDeliveryStatus(statusQuery),
      (({ response_checksum_sha256: _, ...rest }) => rest)(status), "BACKEND_CONTRACT_INVALID"],
    ["session reply with a member more", (api) => api.openExecutionSession({ ...claim, requestedModelIdentifier: "gpt-6.1-sol" }),
      { ...session, extra: 1 }, "0:EXECUTION_SESSION_RESPONSE_INVALID"],
    ["enrol reply without encryption key id", (api) => api.enrollDevice({ idempotencyKey: "e" }),
      { device_id: m.ID, signing_key_id: m.ID }, "0:DEVICE_ENROLLMENT_RESPONSE_INVALID"],
    ["channel claimed", (api) => api.claimInvocationChannel("openai_api", "c"),
      { channel_id: m.ID, invocation_id: m.ID, case_id: m.ID, role: "preparer", epoch: 3, lease_token: m.ID2, lease_expires_at: "2026-01-01T00:00:00Z" }, "same"],
    ["channel claim of neither kind", (api) => api.claimInvocationChannel("openai_api", "c"), { channel_id: m.ID }, "0:CHANNEL_CLAIM_RESPONSE_INVALID"],
    ["pending message of neither kind", (api) => api.invocationPendingMessage(m.ID, "l", 4), { message_id: m.ID }, "0:CHANNEL_PENDING_RESPONSE_INVALID"],
  ];
  for (const [name, call, reply, expected] of cases) {
    const { api } = setUp(reply);
    const outcome = call(api);
    if (typeof expected === "string" && expected !== "same") {
      await assert.rejects(outcome, (e) => e.message === expected
        && (expected === "BACKEND_CONTRACT_INVALID" ? e instanceof ContractValidationError : e instanceof ServiceHttpError), name);
    } else {
      assert.deepEqual(await outcome, expected === "same" ? reply : expected, name);
    }
  }
});

test("an invalid result is refused before anything is sent", async () => {
  const { api, requests } = setUp({ ok: true });
  const { completed_at: _, ...withoutTime } = m.signedResult();
  await assert.rejects(api.completeTurn(withoutTime, "k"), (e) => e.message === "0:TURN_RESULT_INVALID");
  await assert.rejects(api.completeAdvisorTurn({ ...m.signedResult(), protocol_version: "v2" }, "k"), (e) => e.message === "0:TURN_RESULT_INVALID");
  assert.equal(requests.length, 0);
});

test("error predicates", () => {
  const cases = [
    [new ServiceHttpError(410, "EXECUTION_SESSION_REPLACEMENT_ALLOWED"), true, false],
    [new ServiceHttpError(409, "EXECUTION_SESSION_REPLACEMENT_ALLOWED"), false, false],
    [new ServiceHttpError(404, "NOT_FOUND"), false, true],
    [new ServiceHttpError(404, "HTTP_ERROR"), false, false],
    [Object.assign(new Error("404:NOT_FOUND"), { status: 404, errorCode: "NOT_FOUND" }), false, false],
    ["NOT_FOUND", false, false],
  ];
  for (const [error, replaced, notFound] of cases) {
    assert.equal(isSessionReplacementAllowed(error), replaced, String(error.message ?? error));
    assert.equal(isNotFound(error), notFound, String(error.message ?? error));
  }
});
