// Device proofs: the page builds the exact bytes, the native side counts and
// signs them (through the DeviceBridge), and the service rebuilds them from
// the request it receives.
import { protocol } from "../contract/contract.js";
import { canonicalJson } from "./encoding.js";
import { sha256Hex } from "./digest.js";

const encoder = new TextEncoder();

// The digest of a proved request: SHA-256 of canonicalJson of its digest
// object (the request's identifying members and its Idempotency-Key).
export function proofBodyDigest(members) {
  return sha256Hex(canonicalJson(members));
}

// Five lines joined by line feeds, none at the end: context, device id,
// counter, purpose, body digest.
export function deviceProofPayload({ deviceId, counter, purpose, bodySha256 }) {
  if (!(counter >= 1)) throw new Error("device proof counter must be >= 1");
  return encoder.encode([protocol.device_proof_context, deviceId, String(counter), purpose, bodySha256].join("\n"));
}

// Draws the next counter (used up whether or not the request is then sent),
// signs the payload and gives the request's `proof` member.
export async function buildDeviceProof(deviceBridge, deviceId, purpose, bodySha256) {
  const counter = await deviceBridge.nextProofCounter();
  const payload = deviceProofPayload({ deviceId, counter, purpose, bodySha256 });
  const signature = await deviceBridge.signWithDeviceKey(payload);
  return { counter, signature_b64: signature };
}
