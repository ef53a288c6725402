// A signed-in page over the development service for the session tests: the
// page's real service client and device bridge, with the native commands
// answered in process (device proofs signed with Node's Ed25519) and every
// native call recorded.
import { generateKeyPairSync, sign } from "node:crypto";
import { IDBFactory } from "fake-indexeddb";

import { ServiceApiClient } from "../../api/service_api_client.js";
import { page, resetAllPageStateForTests } from "../../page/state.js";
import { DeviceBridge } from "../../device/device_bridge.js";
import { IndexedRecordStorage } from "../../page/record_storage.js";
import { fakeDocument } from "./fake_dom.mjs";
import { MemoryStorage } from "./worker_fakes.mjs";

export const AUTH = "https://abcdefghij0123456789.supabase.co";
export const USER = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
export const MODEL = "gpt-6.1-sol";
const signing = generateKeyPairSync("ed25519");
const rawPublic = (pair) => pair.publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("base64");
const KEYS = { signing_public_key_b64: rawPublic(signing), encryption_public_key_b64: rawPublic(generateKeyPairSync("x25519")) };
const QUIET = new Set(["next_proof_counter", "sign_with_device_key"]);

// answers: command -> async (args) => value, over the defaults below.
export async function signedInPage(service, answers = {}) {
  await service.reset();
  await service.seed({ tokens: { "token-u": USER } });
  resetAllPageStateForTests();
  globalThis.document = fakeDocument();
  globalThis.document.getElementById("journey-steps").children = [];
  globalThis.localStorage = new MemoryStorage();
  // The delivery records' storage as start-up makes it, over a fresh database.
  page.recordStorage = new IndexedRecordStorage(new IDBFactory());
  const native = [];
  let counter = 0;
  const defaults = {
    device_public_keys: async () => KEYS,
    next_proof_counter: async () => { counter += 1; return counter; },
    sign_with_device_key: async (args) => sign(null, Buffer.from(args.payloadB64, "base64"), signing.privateKey).toString("base64"),
    credential_set: async () => null,
    connector_preflight: async () => null,
    close_customer_runtime: async () => null,
    connector_capability_check: async (args) => ({ requested_model_identifier: args.requestedModelIdentifier, model_assurance: args.modelAssurance }),
  };
  const invoke = async (command, args) => {
    native.push([command, args]);
    const answer = answers[command] ?? defaults[command];
    if (!answer) throw `unexpected ${command}`;
    return answer(args);
  };
  page.deploymentConfig = { serviceOrigin: service.origin, supabaseUrl: AUTH, supabaseAnonKey: "k" };
  page.authClient = { getSession: async () => ({ data: { session: { user: { id: USER } } }, error: null }) };
  page.deviceBridge = new DeviceBridge({ accessToken: async () => "token-u" }, invoke);
  page.apiClient = new ServiceApiClient(service.origin, page.deviceBridge);
  page.publicAccountConfig = { enabled: true, max_owner_memo_enabled: true };
  const commands = () => native.map(([command]) => command).filter((c) => !QUIET.has(c));
  return { invoke, native, commands };
}

export const storedRegistration = () => JSON.parse(globalThis.localStorage.getItem(page.registrationKey));

// Leaves a (sealed) delivery record text of a session and kind part
// ("customer-delivery" or "advisor-delivery") in the page's record storage;
// null removes it.
export async function storeDelivery(sessionId, part, text) {
  const key = `${page.registrationKey}:${part}:${sessionId}`;
  const before = await page.recordStorage.read(key);
  const done = text === null ? await page.recordStorage.remove(key, before) : await page.recordStorage.write(key, text, before);
  if (!done) throw new Error("record not stored");
}
