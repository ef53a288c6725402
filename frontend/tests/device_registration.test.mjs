// The device registration record, its scope and its enrolment key.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";

import {
  deriveDeviceScope, deriveEnrollmentKey, deviceRegistrationStorageKey, legacyDeviceRegistrationStorageKey,
  parseDeviceRegistration, registrationUsesConnector, resolveStoredRegistration,
} from "../device/registration.js";

const sha256 = (text) => createHash("sha256").update(text, "utf8").digest("hex");
const SERVICE = "https://api.velmo.test";
const AUTH = "https://abcdefghij0123456789.supabase.co";
const USER = "6F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F";
const SCOPE = "a".repeat(64);

const base = {
  deviceScope: SCOPE,
  enrollmentKey: "desktop-enroll-" + "0".repeat(64),
  deviceId: "11111111-1111-4111-8111-111111111111",
  signingKeyId: "22222222-2222-4222-9222-222222222222",
  encryptionKeyId: "33333333-3333-4333-a333-333333333333",
};
const pending = { connectorKind: "openai_api", requestedModelIdentifier: "gpt-6.1-sol", sessionOpenKey: "open-key-1" };
const active = { executionSessionId: "44444444-4444-4444-b444-444444444444", connectorKind: "codex_subscription",
  requestedModelIdentifier: "gpt-6-astra", sessionOpenKey: "open-key-2" };

// A stored text padded (inside a dropped member) to exactly n characters.
function textOfLength(n) {
  const bare = JSON.stringify({ ...base, pad: "" });
  return JSON.stringify({ ...base, pad: "p".repeat(n - bare.length) });
}

test("scope and enrolment key, checked against Node's own SHA-256", async () => {
  const scope = await deriveDeviceScope(SERVICE, AUTH, USER);
  assert.equal(scope, sha256(`velmo-device-scope-v2\n${SERVICE}\n${AUTH}\n${USER.toLowerCase()}`));
  assert.equal(scope, await deriveDeviceScope(SERVICE, AUTH, USER.toLowerCase()));
  const key = await deriveEnrollmentKey(SERVICE, AUTH, USER, "c2lnbg==", "ZW5j");
  assert.equal(key, "desktop-enroll-" + sha256(`velmo-device-enrollment-v1\n${SERVICE}\n${AUTH}\n${USER}\nc2lnbg==\nZW5j`));
  assert.equal(key.length, 79);
  // The enrolment key keeps the user id's case; the scope does not.
  assert.notEqual(key, await deriveEnrollmentKey(SERVICE, AUTH, USER.toLowerCase(), "c2lnbg==", "ZW5j"));
  const config = { serviceOrigin: SERVICE, supabaseUrl: AUTH };
  assert.equal(deviceRegistrationStorageKey(config, USER), `velmo-device-registration-v2:${SERVICE}:${AUTH}:${USER}`);
  assert.equal(legacyDeviceRegistrationStorageKey(config, USER), `velmo-device-registration-v1:${SERVICE}:${USER}`);
});

test("stored texts the parser accepts and refuses", () => {
  const cases = [
    ["the five fixed members", JSON.stringify(base), true],
    ["exactly 8,192 characters", textOfLength(8192), true],
    ["8,193 characters", textOfLength(8193), false],
    ["absent", null, false],
    ["not JSON", "{", false],
    ["an array", JSON.stringify([base]), false],
    ["null", "null", false],
    ["scope in upper case", JSON.stringify({ ...base, deviceScope: "A".repeat(64) }), false],
    ["enrolment key of 7 characters", JSON.stringify({ ...base, enrollmentKey: "k".repeat(7) }), false],
    ["upper-case UUIDs", JSON.stringify({ ...base, deviceId: base.deviceId.toUpperCase().replace("4111-8111", "4111-B111") }), true],
    ["UUID version 0", JSON.stringify({ ...base, deviceId: "11111111-1111-0111-8111-111111111111" }), false],
    ["UUID version 6", JSON.stringify({ ...base, deviceId: "11111111-1111-6111-8111-111111111111" }), false],
    ["UUID version 7", JSON.stringify({ ...base, signingKeyId: "11111111-1111-7111-8111-111111111111" }), false],
    ["UUID variant c", JSON.stringify({ ...base, encryptionKeyId: "11111111-1111-4111-c111-111111111111" }), false],
    ["UUID with a urn prefix", JSON.stringify({ ...base, deviceId: "urn:uuid:" + base.deviceId }), false],
    ["session open keys", JSON.stringify({ ...base, sessionOpenKeys: { openai_api: "12345678" } }), true],
    ["session open key of an unknown kind", JSON.stringify({ ...base, sessionOpenKeys: { other: "12345678" } }), false],
    ["session open key too short", JSON.stringify({ ...base, sessionOpenKeys: { openai_api: "1234567" } }), false],
    ["a pending open", JSON.stringify({ ...base, pendingSessionOpen: pending }), true],
    ["a pending open with a bad model", JSON.stringify({ ...base, pendingSessionOpen: { ...pending, requestedModelIdentifier: "gpt 6" } }), false],
    ["an active session", JSON.stringify({ ...base, activeSession: active }), true],
    ["an active fake_local session", JSON.stringify({ ...base, activeSession: { ...active, connectorKind: "fake_local" } }), true],
    ["an active session with assurance and version", JSON.stringify({ ...base, activeSession: { ...active, modelAssurance: "experimental", catalogueVersion: "velmo-model-catalogue-1.4" } }), true],
    ["an active session with a bad assurance", JSON.stringify({ ...base, activeSession: { ...active, modelAssurance: "gold" } }), false],
    ["a catalogue version with a control character", JSON.stringify({ ...base, activeSession: { ...active, catalogueVersion: "v\u0007" } }), false],
    ["both a pending open and an active session", JSON.stringify({ ...base, pendingSessionOpen: pending, activeSession: active }), false],
    // Members that are not texts are refused, not turned into text.
    ["a pending open with a numeric model", JSON.stringify({ ...base, pendingSessionOpen: { ...pending, requestedModelIdentifier: 5 } }), false],
    ["a pending open with a boolean model", JSON.stringify({ ...base, pendingSessionOpen: { ...pending, requestedModelIdentifier: true } }), false],
    ["an active session with a numeric model", JSON.stringify({ ...base, activeSession: { ...active, requestedModelIdentifier: 61 } }), false],
    ["an active session with a boolean model", JSON.stringify({ ...base, activeSession: { ...active, requestedModelIdentifier: false } }), false],
    ["an active session with a model in an array", JSON.stringify({ ...base, activeSession: { ...active, requestedModelIdentifier: ["gpt-6-astra"] } }), false],
    ["a numeric session open key", JSON.stringify({ ...base, pendingSessionOpen: { ...pending, sessionOpenKey: 123456789 } }), false],
    ["a connector kind in an array", JSON.stringify({ ...base, pendingSessionOpen: { ...pending, connectorKind: ["openai_api"] } }), false],
    ["a numeric catalogue version", JSON.stringify({ ...base, activeSession: { ...active, catalogueVersion: 14 } }), false],
    ["a numeric device id", JSON.stringify({ ...base, deviceId: 11111111 }), false],
  ];
  for (const [name, text, accepted] of cases) assert.equal(parseDeviceRegistration(text) !== null, accepted, name);
});

test("a parsed record is a copy of the known members only", () => {
  const record = parseDeviceRegistration(JSON.stringify({ ...base, extra: 1, activeSession: { ...active, extra: 2 } }));
  assert.deepEqual(record, { ...base, sessionOpenKeys: {}, activeSession: active });
  assert.equal(registrationUsesConnector(record, "codex_subscription"), true);
  assert.equal(registrationUsesConnector(record, "openai_api"), false);
  assert.equal(registrationUsesConnector(null, "openai_api"), false);
});

test("resolving the stored record against this device's scope", () => {
  assert.throws(() => resolveStoredRegistration(null, "A".repeat(64)), { message: "DEVICE_SCOPE_INVALID" });
  assert.deepEqual(resolveStoredRegistration(null, SCOPE), { registration: null, createIfMissing: true });
  assert.throws(() => resolveStoredRegistration("{}", SCOPE), { message: "DEVICE_REGISTRATION_INVALID" });
  assert.throws(() => resolveStoredRegistration(JSON.stringify({ ...base, pendingSessionOpen: { ...pending, requestedModelIdentifier: 6 } }), SCOPE),
    { message: "DEVICE_REGISTRATION_INVALID" });
  assert.throws(() => resolveStoredRegistration(JSON.stringify(base), "b".repeat(64)),
    { message: "DEVICE_REGISTRATION_SCOPE_CONFLICT" });
  const resolved = resolveStoredRegistration(JSON.stringify(base), SCOPE);
  assert.equal(resolved.createIfMissing, false);
  assert.equal(resolved.registration.deviceId, base.deviceId);
});
