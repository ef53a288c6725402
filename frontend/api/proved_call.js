// A proof-bearing call: the digest of the request's identifying members and
// its Idempotency-Key, a device proof over it (a new counter every time, also
// for a repeat with the same key), then one JSON call. A failure of the
// counter or the signing ends the call before anything is sent.
import { buildDeviceProof, proofBodyDigest } from "../proofs/device_proof.js";
import { SHORT_TIME_LIMIT_MS } from "./transport_constants.js";

export async function provedCall(client, { path, purpose, deviceId, digest, body, idempotencyKey }) {
  const bodySha256 = await proofBodyDigest({ ...digest, idempotency_key: idempotencyKey });
  const proof = await buildDeviceProof(client.deviceBridge, deviceId, purpose, bodySha256);
  return client.requestJson("POST", path, { ...body, proof }, idempotencyKey, false, SHORT_TIME_LIMIT_MS);
}

export const pathId = (id) => encodeURIComponent(id);
