// The page's device bridge, proofs and service operations on the real native
// commands (velmo-ipc, with the real keyring) against the local development
// service, which checks every proof with Node's Ed25519.
//
// Run by ctest inside tests/peers/in_provider_namespace.sh, with VELMO_IPC
// naming the command tool.
import assert from "node:assert/strict";
import { createPublicKey, randomUUID, verify } from "node:crypto";
import { after, before, test } from "node:test";

import { ServiceHttpError, isSessionReplacementAllowed } from "../../api/errors.js";
import { ServiceApiClient } from "../../api/service_api_client.js";
import { DeviceBridge } from "../../device/device_bridge.js";
import { sha256Hex } from "../../proofs/digest.js";
import { resultSignaturePayloadV3, signTurnResult } from "../../proofs/result_signature.js";
import { typedChecksum } from "../../proofs/digest.js";
import { ServiceProcess } from "../../../tests/peers/service/client.mjs";
import { VelmoIpc } from "../../../tests/peers/velmo_ipc.mjs";

const TOOL = process.env.VELMO_IPC;
if (!TOOL) throw new Error("VELMO_IPC must name the velmo-ipc command tool");

const USER = randomUUID();
const TOKEN = `access-${randomUUID()}`;
let service;
let ipc;
let bridge;
let api;
let device;
let keys;

before(async () => {
  service = await ServiceProcess.start();
  await service.seed({ tokens: { [TOKEN]: USER } });
  ipc = VelmoIpc.start(TOOL);
  bridge = new DeviceBridge({ accessToken: async () => TOKEN }, (command, args) => ipc.invoke(command, args));
  api = new ServiceApiClient(service.origin, bridge);
  await api.assertBackendContractCompatible();
  const scope = await sha256Hex(`velmo-test-scope\n${USER}`);
  keys = await bridge.devicePublicKeys(scope, true);
  device = await api.enrollDevice({
    label: "VELMO desktop",
    signingPublicKeyB64: keys.signing_public_key_b64,
    encryptionPublicKeyB64: keys.encryption_public_key_b64,
    idempotencyKey: `desktop-enroll-${await sha256Hex(`${keys.signing_public_key_b64}\n${keys.encryption_public_key_b64}`)}`,
  });
});

after(async () => {
  await ipc?.close();
  await service?.stop();
});

const proofsOf = async (endpoint) => (await service.records())
  .filter((r) => r.endpoint === endpoint)
  .map((r) => ({ status: r.status, counter: JSON.parse(r.body).proof?.counter, replayed: r.replayed ?? false, record: r }));

test("a session opened, claimed on and revoked with proofs the service accepts", async () => {
  const openKey = `session-open-${randomUUID()}`;
  const opening = { deviceId: device.device_id, connectorKind: "openai_api", requestedModelIdentifier: "gpt-6.1-sol", idempotencyKey: openKey };
  const session = await api.openExecutionSession(opening);
  assert.deepEqual(Object.keys(session), ["execution_session_id", "requested_model_identifier", "model_assurance", "catalogue_version"]);
  assert.equal(session.model_assurance, "reference");

  // The repeat draws a new counter and is answered with the stored reply.
  assert.deepEqual(await api.openExecutionSession(opening), session);
  const opens = await proofsOf("session_open");
  assert.deepEqual(opens.map(({ status, counter, replayed }) => [status, counter, replayed]), [[200, 1, false], [200, 2, true]]);

  api.setExecutionSession(session.execution_session_id);
  const claim = { deviceId: device.device_id, executionSessionId: session.execution_session_id, connectorKind: "openai_api" };
  assert.equal(await api.claimTurn({ ...claim, idempotencyKey: `claim-${randomUUID()}` }), null);
  assert.equal(await api.claimAdvisorTurn({ ...claim, idempotencyKey: `claim-${randomUUID()}` }), null);
  assert.equal(await api.claimInvocationChannel("openai_api", `channel-claim-${randomUUID()}`), null);

  const revocation = { deviceId: device.device_id, executionSessionId: session.execution_session_id };
  assert.deepEqual(await api.revokeExecutionSession({ ...revocation, idempotencyKey: `session-revoke-${randomUUID()}` }),
    { execution_session_id: session.execution_session_id, revoked: true });
  await assert.rejects(api.revokeExecutionSession({ ...revocation, idempotencyKey: `session-revoke-${randomUUID()}` }),
    (e) => isSessionReplacementAllowed(e));
  const counters = (await service.records()).filter((r) => r.body.includes('"proof"')).map((r) => JSON.parse(r.body).proof.counter);
  assert.deepEqual(counters, counters.map((_, i) => i + 1), "one counter per proof, rising");
});

test("the service refuses a replayed counter and a proof over another request", async () => {
  const [first] = await proofsOf("session_open");
  const send = (body) => fetch(`${service.origin}/v1/execution-sessions`, {
    method: "POST",
    headers: { Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json", "Idempotency-Key": first.record.headers["idempotency-key"] },
    body,
  }).then(async (r) => [r.status, (await r.json()).error_code]);
  assert.deepEqual(await send(first.record.body), [409, "DEVICE_PROOF_REPLAYED"]);
  const altered = { ...JSON.parse(first.record.body), requested_model_identifier: "gpt-6-astra" };
  assert.deepEqual(await send(JSON.stringify(altered)), [401, "DEVICE_PROOF_INVALID"]);
});

test("a result signed by the device key verifies against the enrolled key", async () => {
  const claimed = { task_id: randomUUID(), attempt: 1, requested_model_identifier: "gpt-6.1-sol", model_assurance: "reference", protocol_version: "v3" };
  const reply = { content: { answer: "\u00e9", n: [1, 0.5] }, input_tokens: 3, output_tokens: 4, served_provider_model_revision: null,
    provider_reported_model_identifier: null, cost_known: false, estimated_customer_cost: null, currency: null };
  const result = await signTurnResult({ claimed, deviceId: device.device_id, signingKeyId: device.signing_key_id, reply, shell: bridge });
  const payload = resultSignaturePayloadV3({
    taskId: claimed.task_id, attempt: 1, responseChecksumSha256: await typedChecksum(reply.content),
    usageChecksumSha256: await typedChecksum(result.usage), requestedModelIdentifier: "gpt-6.1-sol",
    providerReportedModelIdentifier: null, modelAssurance: "reference", protocolVersion: "v3",
  });
  const key = createPublicKey({
    key: Buffer.concat([Buffer.from("302a300506032b6570032100", "hex"), Buffer.from(keys.signing_public_key_b64, "base64")]),
    format: "der", type: "spki",
  });
  assert.ok(verify(null, payload, key, Buffer.from(result.signature, "base64")));
  assert.equal(result.signature.length, 88);
});

test("native rejections pass as bare codes and nothing is sent", async () => {
  const unscoped = new DeviceBridge({ accessToken: async () => TOKEN }, (command, args) => ipc.invoke(command, args));
  const noScope = new ServiceApiClient(service.origin, unscoped);
  const before = (await service.records()).length;
  const claim = { deviceId: device.device_id, executionSessionId: randomUUID(), connectorKind: "openai_api", idempotencyKey: "claim-x" };
  await assert.rejects(noScope.claimTurn(claim), (e) => e instanceof Error && e.message === "DEVICE_SCOPE_UNAVAILABLE");
  await assert.rejects(unscoped.devicePublicKeys("A".repeat(64), false), { message: "DEVICE_SCOPE_INVALID" });

  const other = await sha256Hex(`another scope ${randomUUID()}`);
  await assert.rejects(unscoped.devicePublicKeys(other, false), (e) => e === "device_credentials_missing");
  // The scope stays set although the command failed.
  await assert.rejects(noScope.claimTurn(claim), (e) => e === "device_credentials_missing");
  assert.equal((await service.records()).length, before);
});

test("the device is revoked with its proof; afterwards its proofs are refused", async () => {
  assert.deepEqual(await api.revokeDevice({ deviceId: device.device_id, reason: "revoked by desktop user", idempotencyKey: `device-revoke-${randomUUID()}` }),
    { device_id: device.device_id, revoked: true });
  await assert.rejects(api.revokeDevice({ deviceId: device.device_id, reason: "again", idempotencyKey: `device-revoke-${randomUUID()}` }),
    (e) => e instanceof ServiceHttpError && e.status === 403 && e.errorCode === "DEVICE_REVOKED");
});
