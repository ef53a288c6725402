// Encodings, digests, device proofs and result signatures: byte for byte.
import assert from "node:assert/strict";
import { createHash, generateKeyPairSync, sign, verify } from "node:crypto";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { deviceProofPayload, proofBodyDigest } from "../proofs/device_proof.js";
import { sha256Hex, typedChecksum } from "../proofs/digest.js";
import { canonicalJson, sortedJson, typedCanonicalText } from "../proofs/encoding.js";
import { resultSignaturePayloadV3, signTurnResult } from "../proofs/result_signature.js";

const vectors = JSON.parse(readFileSync(new URL("../../tests/vectors/typed-canonical-encoding.json", import.meta.url))).vectors;

test("typed canonical text matches every shared vector, refusals included", async () => {
  for (const vector of vectors) {
    const value = JSON.parse(vector.input);
    if (vector.refused) {
      assert.throws(() => typedCanonicalText(value), { message: "result number is outside the cross-runtime safe range" }, vector.name);
      continue;
    }
    assert.equal(typedCanonicalText(value), vector.encoding, vector.name);
    assert.equal(await typedChecksum(value), vector.sha256, vector.name);
  }
});

test("typed canonical text refuses what is not plain JSON", () => {
  const cases = [
    ["unpaired high surrogate", "a\ud800", "result string contains an unpaired surrogate"],
    ["unpaired low surrogate in a key", { "\udc00x": 1 }, "result string contains an unpaired surrogate"],
    ["a date object", { at: new Date(0) }, "result content is not plain JSON"],
    ["a map", new Map(), "result content is not plain JSON"],
    ["an undefined member", { a: undefined }, "result content is not a JSON value"],
    ["a big integer", [1n], "result content is not a JSON value"],
    ["a function", () => 1, "result content is not a JSON value"],
    ["not a number", Number.NaN, "result number is outside the cross-runtime safe range"],
  ];
  for (const [name, value, message] of cases) assert.throws(() => typedCanonicalText(value), { message }, name);
  assert.equal(typedCanonicalText(Object.assign(Object.create(null), { a: 1 })), "o1:s1:61d3ff0000000000000");
});

test("canonicalJson and sortedJson", () => {
  const cases = [
    // [value, canonicalJson (or an Error message), sortedJson]
    [{ b: 1, a: [true, null] }, '{"a":[true,null],"b":1}', '{"a":[true,null],"b":1}'],
    ["\u00e9\u{1F600}", '"\\u00e9\\ud83d\\ude00"', '"\u00e9\u{1F600}"'],
    [{ "\u00e9": "x" }, '{"\\u00e9":"x"}', '{"\u00e9":"x"}'],
    [{ a: undefined, b: [1e21, 1e-7, -0, 0.1] }, '{"b":[1e+21,1e-7,0,0.1]}', '{"b":[1e+21,1e-7,0,0.1]}'],
    ["q\"\\\b\t\n\f\r\u0001\ud800", '"q\\"\\\\\\b\\t\\n\\f\\r\\u0001\\ud800"', '"q\\"\\\\\\b\\t\\n\\f\\r\\u0001\\ud800"'],
    [[1, undefined], "value is not JSON serializable", "[1,null]"],
    [undefined, "value is not JSON serializable", "null"],
  ];
  for (const [value, canonical, sorted] of cases) {
    if (canonical === "value is not JSON serializable") assert.throws(() => canonicalJson(value), { message: canonical });
    else assert.equal(canonicalJson(value), canonical);
    assert.equal(sortedJson(value), sorted);
  }
  // Keys sort by UTF-16 code units here and by UTF-8 bytes in the typed encoding.
  const keys = { "\ue000": 1, "\u{1F600}": 2 };
  assert.equal(canonicalJson(keys), '{"\\ud83d\\ude00":2,"\\ue000":1}');
  assert.match(typedCanonicalText(keys), /^o2:s3:ee8080.*s4:f09f9880/);
});

test("sha256Hex encodes an unpaired surrogate as U+FFFD, as the platform's encoder does", async () => {
  const node = createHash("sha256").update(Buffer.from("a\ufffdb", "utf8")).digest("hex");
  assert.equal(await sha256Hex("a\ud800b"), node);
});

test("device proof payload: five lines, no final line feed; counter from 1", async () => {
  const digest = await proofBodyDigest({ device_id: "d", idempotency_key: "k", reason: "r" });
  assert.equal(digest, createHash("sha256").update('{"device_id":"d","idempotency_key":"k","reason":"r"}').digest("hex"));
  const payload = deviceProofPayload({ deviceId: "dev", counter: 7, purpose: "device-revoke", bodySha256: digest });
  assert.equal(new TextDecoder().decode(payload), `velmo-device-proof-v1\ndev\n7\ndevice-revoke\n${digest}`);
  for (const counter of [0, -1, Number.NaN]) {
    assert.throws(() => deviceProofPayload({ deviceId: "dev", counter, purpose: "p", bodySha256: digest }),
      { message: "device proof counter must be >= 1" });
  }
});

const checksumA = "a".repeat(64);
const checksumB = "b".repeat(64);
const payloadFields = {
  taskId: "t", attempt: 2, responseChecksumSha256: checksumA, usageChecksumSha256: checksumB,
  requestedModelIdentifier: "gpt-6.1-sol", modelAssurance: "reference", protocolVersion: "v3",
};

test("result payload: nine parts; a missing reported model differs from one called none", () => {
  const text = (bytes) => Buffer.from(bytes).toString("latin1");
  const none = resultSignaturePayloadV3({ ...payloadFields, providerReportedModelIdentifier: null });
  const named = resultSignaturePayloadV3({ ...payloadFields, providerReportedModelIdentifier: "none" });
  const head = `velmo-task-result-v3\nt\n2\n${checksumA}\n${checksumB}\ngpt-6.1-sol\n`;
  assert.equal(text(none), `${head}\x00none\nreference\nv3`);
  assert.equal(text(named), `${head}\x01none\nreference\nv3`);
  const parts = ["velmo-task-result-v3", "t", "2", checksumA, checksumB, "gpt-6.1-sol", "\x00none", "reference", "v3"];
  assert.equal(none.length, parts.reduce((n, p) => n + p.length, 0) + 8);
});

const claimed = {
  task_id: "5b0f3a1e-9c2d-4e8f-a1b2-c3d4e5f60718", attempt: 3, requested_model_identifier: "gpt-6.1-sol",
  model_assurance: "reference", protocol_version: "v3",
};
const reply = {
  content: { answer: "x", sources: [{ b: 1, a: 2 }] }, input_tokens: 10, output_tokens: 20,
  served_provider_model_revision: null, provider_reported_model_identifier: "gpt-6.1-sol-2026-01-02",
  cost_known: false, estimated_customer_cost: null, currency: null,
};

test("signTurnResult signs what a verifier rebuilds, and member order inside content does not matter", async () => {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const signed = [];
  const shell = { signWithDeviceKey: async (bytes) => { signed.push(bytes); return sign(null, bytes, privateKey).toString("base64"); } };
  const args = { claimed, deviceId: "d", signingKeyId: "k", shell, completedAt: "2026-01-02T03:04:05.678Z" };
  const result = await signTurnResult({ ...args, reply });
  assert.deepEqual(Object.keys(result), ["task_id", "attempt", "device_id", "content", "usage", "requested_model_identifier",
    "provider_reported_model_identifier", "model_assurance", "protocol_version", "signature", "signing_key_id", "completed_at"]);
  assert.deepEqual(result.usage, { input_tokens: 10, output_tokens: 20, served_provider_model_revision: null, cost_known: false,
    estimated_customer_cost: null, currency: null });
  assert.equal(result.completed_at, "2026-01-02T03:04:05.678Z");
  const rebuilt = resultSignaturePayloadV3({
    ...payloadFields, taskId: claimed.task_id, attempt: 3, providerReportedModelIdentifier: "gpt-6.1-sol-2026-01-02",
    responseChecksumSha256: await typedChecksum({ sources: [{ a: 2, b: 1 }], answer: "x" }),
    usageChecksumSha256: await typedChecksum(result.usage),
  });
  assert.ok(verify(null, rebuilt, publicKey, Buffer.from(result.signature, "base64")));

  const reordered = await signTurnResult({ ...args, reply: { ...reply, content: { sources: [{ a: 2, b: 1 }], answer: "x" } } });
  assert.deepEqual(signed[1], signed[0]);
  assert.equal(reordered.signature, result.signature);

  const unsigned = signed.length;
  await assert.rejects(signTurnResult({ ...args, reply: { ...reply, content: { text: "\ud800" } } }),
    { message: "result string contains an unpaired surrogate" });
  assert.equal(signed.length, unsigned);
  const now = await signTurnResult({ ...args, completedAt: undefined, reply });
  assert.match(now.completed_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
});
