// Enrolment through the page's service client against the development
// service over loopback: one enrolment key per key pair, the stored record,
// the legacy entry, and ids the stored record could not be read back with.
import assert from "node:assert/strict";
import { createHash, generateKeyPairSync } from "node:crypto";
import { after, before, beforeEach, test } from "node:test";

import { ServiceProcess } from "../../tests/peers/service/client.mjs";
import { ServiceApiClient } from "../api/service_api_client.js";
import { page, resetAllPageStateForTests } from "../page/state.js";
import { DeviceBridge } from "../device/device_bridge.js";
import { ensureDeviceEnrollment } from "../device/enrolment.js";
import { parseDeviceRegistration } from "../device/registration.js";
import { fakeDocument } from "./support/fake_dom.mjs";

const AUTH = "https://abcdefghij0123456789.supabase.co";
const USER = "0A1B2C3D-4E5F-4a6b-9c7d-8e9f0a1b2c3d";
const rawKey = (type) => generateKeyPairSync(type).publicKey.export({ format: "der", type: "spki" }).subarray(-32)
  .toString("base64");
const KEYS = { signing_public_key_b64: rawKey("ed25519"), encryption_public_key_b64: rawKey("x25519") };

class MemoryStorage {
  #entries = new Map();
  getItem(key) { return this.#entries.has(key) ? this.#entries.get(key) : null; }
  setItem(key, value) { this.#entries.set(key, String(value)); }
  removeItem(key) { this.#entries.delete(key); }
  keys() { return [...this.#entries.keys()]; }
}

let service;
let nativeCalls;

before(async () => {
  service = await ServiceProcess.start();
});
after(() => service.stop());

beforeEach(async () => {
  await service.reset();
  await service.seed({ tokens: { "token-u": USER.toLowerCase() } });
  resetAllPageStateForTests();
  globalThis.document = fakeDocument();
  globalThis.localStorage = new MemoryStorage();
  nativeCalls = [];
  const invoke = async (command, args) => {
    nativeCalls.push([command, args]);
    if (command === "device_public_keys") return KEYS;
    throw `unexpected ${command}`;
  };
  page.deploymentConfig = { serviceOrigin: service.origin, supabaseUrl: AUTH, supabaseAnonKey: "k" };
  page.deviceBridge = new DeviceBridge({ accessToken: async () => "token-u" }, invoke);
  page.apiClient = new ServiceApiClient(service.origin, page.deviceBridge);
});

const sha256 = (text) => createHash("sha256").update(text).digest("hex");

test("enrolling twice with one key pair sends one enrolment key and stores the record", async () => {
  const legacy = `velmo-device-registration-v1:${service.origin}:${USER}`;
  localStorage.setItem(legacy, "{}");
  const first = await ensureDeviceEnrollment(USER);
  const second = await ensureDeviceEnrollment(USER);

  const scope = sha256(`velmo-device-scope-v2\n${service.origin}\n${AUTH}\n${USER.toLowerCase()}`);
  const key = "desktop-enroll-" + sha256(["velmo-device-enrollment-v1", service.origin, AUTH, USER,
    KEYS.signing_public_key_b64, KEYS.encryption_public_key_b64].join("\n"));
  const enrolments = (await service.records()).filter((r) => r.endpoint === "enroll");
  assert.deepEqual(enrolments.map((r) => r.headers["idempotency-key"]), [key, key]);
  assert.deepEqual(JSON.parse(enrolments[0].body), { label: "VELMO desktop", ...KEYS });
  assert.equal(second.deviceId, first.deviceId);
  // The first call may create the key pair; the second finds the stored record.
  assert.deepEqual(nativeCalls.map(([, args]) => args), [{ scope, createIfMissing: true }, { scope, createIfMissing: false }]);

  const registrationKey = `velmo-device-registration-v2:${service.origin}:${AUTH}:${USER}`;
  const stored = parseDeviceRegistration(localStorage.getItem(registrationKey));
  assert.deepEqual(stored, { ...first, sessionOpenKeys: {} });
  assert.equal(stored.deviceScope, scope);
  assert.equal(localStorage.getItem(legacy), null);
  assert.equal(document.getElementById("revoke-device-button").hidden, false);
});

test("ids outside the stored record's form are refused before anything is stored", async () => {
  const v7 = "01890a5d-ac96-774b-bcce-b302099a8057";
  await service.fault({
    endpoint: "enroll",
    malformed: JSON.stringify({ device_id: v7, signing_key_id: v7, encryption_key_id: v7 }),
  });
  await assert.rejects(ensureDeviceEnrollment(USER),
    { status: 0, errorCode: "DEVICE_ENROLLMENT_RESPONSE_INVALID" });
  assert.deepEqual(localStorage.keys(), []);
  assert.equal(page.deviceRegistration, null);
});

test("a stored record of another key pair is refused before the enrolment call", async () => {
  await ensureDeviceEnrollment(USER);
  const registrationKey = `velmo-device-registration-v2:${service.origin}:${AUTH}:${USER}`;
  const text = localStorage.getItem(registrationKey);
  localStorage.setItem(registrationKey, text.replace(/desktop-enroll-[0-9a-f]{64}/, "desktop-enroll-" + "0".repeat(64)));
  await service.clearRecords();
  await assert.rejects(ensureDeviceEnrollment(USER), { message: "DEVICE_REGISTRATION_KEY_MISMATCH" });
  assert.deepEqual((await service.records()).filter((r) => r.endpoint === "enroll"), []);
});
