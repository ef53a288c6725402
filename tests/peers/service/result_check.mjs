// The service's own check of a signed turn result: the typed canonical
// encoding of the content and usage, the nine-part payload and the device's
// Ed25519 signature, written here from the protocol text (never the page's
// code).
import { createHash, verify } from "node:crypto";

const LARGEST_SAFE = 2 ** 53 - 1;

function typedString(text, out) {
  if (/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(text)) throw new Error("unpaired surrogate");
  const bytes = Buffer.from(text, "utf8");
  out.push(`s${bytes.length}:${bytes.toString("hex")}`);
}

function typed(value, out) {
  if (value === null) out.push("n");
  else if (value === true) out.push("t");
  else if (value === false) out.push("f");
  else if (typeof value === "number") {
    if (!Number.isFinite(value) || (Number.isInteger(value) && Math.abs(value) > LARGEST_SAFE)) throw new Error("number out of range");
    const bytes = Buffer.alloc(8);
    bytes.writeDoubleBE(value === 0 ? 0 : value);
    out.push(`d${bytes.toString("hex")}`);
  } else if (typeof value === "string") typedString(value, out);
  else if (Array.isArray(value)) {
    out.push(`a${value.length}:`);
    for (const item of value) typed(item, out);
  } else {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a, "utf8"), Buffer.from(b, "utf8")));
    out.push(`o${keys.length}:`);
    for (const key of keys) {
      typedString(key, out);
      typed(value[key], out);
    }
  }
}

export function typedChecksum(value) {
  const out = [];
  typed(value, out);
  return createHash("sha256").update(out.join(""), "latin1").digest("hex");
}

// The signed bytes of a protocol v3 result.
export function resultPayload({ taskId, attempt, content, usage, requestedModel, reportedModel, assurance, protocolVersion }) {
  const reported = reportedModel === null
    ? Buffer.concat([Buffer.from([0]), Buffer.from("none")])
    : Buffer.concat([Buffer.from([1]), Buffer.from(reportedModel, "utf8")]);
  const parts = [Buffer.from("velmo-task-result-v3"), Buffer.from(taskId, "utf8"), Buffer.from(String(attempt)),
    Buffer.from(typedChecksum(content)), Buffer.from(typedChecksum(usage)), Buffer.from(requestedModel, "utf8"), reported,
    Buffer.from(assurance, "utf8"), Buffer.from(protocolVersion, "utf8")];
  const joined = [];
  parts.forEach((part, i) => {
    if (i > 0) joined.push(Buffer.from([0x0a]));
    joined.push(part);
  });
  return Buffer.concat(joined);
}

// True when the signature over the result's values is the device's.
export function signatureHolds(device, fields, signatureB64) {
  if (typeof signatureB64 !== "string" || !/^[A-Za-z0-9+/]{86}==$/.test(signatureB64)) return false;
  try {
    return verify(null, resultPayload(fields), device.signing_key, Buffer.from(signatureB64, "base64"));
  } catch {
    return false;
  }
}
