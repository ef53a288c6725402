// The service's own reading of device proofs: it rebuilds the digest object
// and the signed payload from what it received, with code of its own (never
// the page's), and checks the Ed25519 signature with Node's crypto against
// the signing key the device enrolled.
import { createHash, createPublicKey, verify } from "node:crypto";

const ED25519_SPKI_PREFIX = Buffer.from("302a300506032b6570032100", "hex");
const PROOF_CONTEXT = "velmo-device-proof-v1";

// Compact JSON with members sorted by key and every character above U+007F
// written as a \u escape: the text over which digests are taken.
export function digestText(value) {
  if (Array.isArray(value)) return `[${value.map(digestText).join(",")}]`;
  if (value !== null && typeof value === "object") {
    const keys = Object.keys(value).filter((k) => value[k] !== undefined).sort();
    return `{${keys.map((k) => `${escapeText(k)}:${digestText(value[k])}`).join(",")}}`;
  }
  if (typeof value === "string") return escapeText(value);
  return JSON.stringify(value);
}

function escapeText(text) {
  return JSON.stringify(text).replace(/[\u0080-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`);
}

export const sha256Hex = (text) => createHash("sha256").update(Buffer.from(text, "utf8")).digest("hex");

export function publicKeyFromBase64(text) {
  if (typeof text !== "string" || !/^[A-Za-z0-9+/]{43}=$/.test(text)) return null;
  const raw = Buffer.from(text, "base64");
  if (raw.length !== 32) return null;
  try {
    return createPublicKey({ key: Buffer.concat([ED25519_SPKI_PREFIX, raw]), format: "der", type: "spki" });
  } catch {
    return null;
  }
}

export function proofPayload(deviceId, counter, purpose, digest) {
  return Buffer.from([PROOF_CONTEXT, deviceId, String(counter), purpose, digest].join("\n"), "utf8");
}

// Checks a proof object against a device; returns null when it holds, else
// the refusal {status, code}. Counters must rise per device; a counter that
// is not above every counter seen before is a replay.
export function checkProof(device, proof, purpose, digestObject) {
  if (proof === null || typeof proof !== "object" || Array.isArray(proof)) return { status: 400, code: "DEVICE_PROOF_REQUIRED" };
  const keys = Object.keys(proof).sort().join(",");
  if (keys !== "counter,signature_b64" || !Number.isSafeInteger(proof.counter) || proof.counter < 1
      || typeof proof.signature_b64 !== "string" || !/^[A-Za-z0-9+/]{86}==$/.test(proof.signature_b64)) {
    return { status: 400, code: "DEVICE_PROOF_INVALID" };
  }
  const digest = sha256Hex(digestText(digestObject));
  const payload = proofPayload(device.device_id, proof.counter, purpose, digest);
  if (!verify(null, payload, device.signing_key, Buffer.from(proof.signature_b64, "base64"))) {
    return { status: 401, code: "DEVICE_PROOF_INVALID" };
  }
  if (proof.counter <= device.last_counter) return { status: 409, code: "DEVICE_PROOF_REPLAYED" };
  device.last_counter = proof.counter;
  return null;
}
