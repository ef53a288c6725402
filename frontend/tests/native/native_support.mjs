// The peers of the page's workers on the real native side: the command tool
// velmo-ipc (killable, restartable on the same keyring, journal and
// storage), the development service and the fake provider; and the worker
// context over them. Used inside tests/peers/in_provider_namespace.sh.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { IDBFactory } from "fake-indexeddb";

import { ServiceApiClient } from "../../api/service_api_client.js";
import { DeviceBridge } from "../../device/device_bridge.js";
import { IndexedRecordStorage } from "../../page/record_storage.js";
import { sha256Hex } from "../../proofs/digest.js";
import { DeliverySealer, DeliveryStore, deliveryIdentity, deliveryStorageKey } from "../../workers/delivery_store.js";
import { realClock } from "../../workers/timing.js";
import { TurnRuntimeBridge } from "../../workers/turn_binding.js";
import { ServiceProcess } from "../../../tests/peers/service/client.mjs";
import { VelmoIpc } from "../../../tests/peers/velmo_ipc.mjs";
import { indexedRecords } from "../support/worker_fakes.mjs";

const PEERS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "tests", "peers");
export const MODEL = "gpt-6.1-sol";
export const API_KEY = "sk-worker test key";

export class FakeProvider {
  static async start() {
    const child = spawn("/usr/bin/python3", [path.join(PEERS, "fake_provider.py"), "--pki", process.env.VELMO_PROVIDER_PKI, "--port", "443"],
      { stdio: ["pipe", "pipe", "inherit"] });
    const line = await new Promise((resolve, reject) => {
      child.once("exit", (code) => reject(new Error(`fake provider ended (${code})`)));
      createInterface({ input: child.stdout }).once("line", resolve);
    });
    return new FakeProvider(child, JSON.parse(line).control_port);
  }

  constructor(child, port) {
    this.child = child;
    this.control = `http://127.0.0.1:${port}`;
  }

  async call(method, pathname, value) {
    const response = await fetch(this.control + pathname, { method, body: method === "GET" ? undefined : JSON.stringify(value ?? null) });
    return response.json();
  }

  script(plans) { return this.call("POST", "/script", plans); }
  requests() { return this.call("GET", "/requests"); }
  release(name) { return this.call("POST", "/release", { name }); }

  // The Responses requests that carried a provider idempotency key.
  async requestsFor(key) {
    return (await this.requests()).filter((r) => r.headers.some(([, value]) => value === key));
  }

  async stop() {
    this.child.stdin.end();
    this.child.kill("SIGTERM");
    await new Promise((resolve) => this.child.once("exit", resolve));
  }
}

// A clock whose timers stop for good once dropped: a dropped worker then
// waits for ever instead of acting after a restart.
export class DroppableClock {
  constructor() {
    this.handles = new Set();
    this.dropped = false;
  }
  now() { return realClock.now(); }
  setTimer(fn, ms) {
    if (this.dropped) return null;
    const handle = setTimeout(() => {
      this.handles.delete(handle);
      fn();
    }, ms);
    this.handles.add(handle);
    return handle;
  }
  clearTimer(handle) {
    clearTimeout(handle);
    this.handles.delete(handle);
  }
  drop() {
    this.dropped = true;
    for (const handle of this.handles) clearTimeout(handle);
    this.handles.clear();
  }
}

// One run of velmo-ipc. `killWhen(command, history)` is asked before each
// call; when it holds, the tool is killed with SIGKILL and that call and
// every later one reject. Each call's time is added to `timings`.
export class NativeRun {
  constructor(tool, { killWhen = () => false } = {}) {
    this.ipc = VelmoIpc.start(tool);
    this.ipc.child.stdin.on("error", () => {});
    this.killWhen = killWhen;
    this.history = [];
    this.dead = false;
    this.timings = new Map();
    this.killed = new Promise((resolve) => { this.onKilled = resolve; });
    this.invoke = (command, args) => this.#invoke(command, args);
  }

  async #invoke(command, args) {
    if (this.dead) throw new Error("velmo-ipc ended before answering");
    if (this.killWhen(command, this.history)) {
      await this.kill();
      throw new Error("velmo-ipc ended before answering");
    }
    this.history.push(command);
    const started = performance.now();
    try {
      return await this.ipc.invoke(command, args);
    } finally {
      this.timings.set(command, (this.timings.get(command) ?? 0) + performance.now() - started);
    }
  }

  async kill() {
    if (this.dead) return;
    this.dead = true;
    await this.ipc.kill();
    this.onKilled();
  }

  async close() {
    if (!this.dead) await this.ipc.close();
  }
}

// A signed-in user with an enrolled device, an open session and a stored
// OpenAI key, on the real native side and the development service.
export async function setUpSession(tool, service, { connectorKind = "openai_api" } = {}) {
  const user = randomUUID();
  const token = `access-${randomUUID()}`;
  await service.seed({ tokens: { [token]: user } });
  const run = new NativeRun(tool);
  const bridge = new DeviceBridge({ accessToken: async () => token }, run.invoke);
  const api = new ServiceApiClient(service.origin, bridge);
  await api.assertBackendContractCompatible();
  const scope = await sha256Hex(`velmo-worker-test\n${user}`);
  const keys = await bridge.devicePublicKeys(scope, true);
  const device = await api.enrollDevice({
    label: "VELMO desktop",
    signingPublicKeyB64: keys.signing_public_key_b64,
    encryptionPublicKeyB64: keys.encryption_public_key_b64,
    idempotencyKey: `desktop-enroll-${await sha256Hex(`${keys.signing_public_key_b64}\n${keys.encryption_public_key_b64}`)}`,
  });
  const session = await api.openExecutionSession({ deviceId: device.device_id, connectorKind, requestedModelIdentifier: MODEL,
    idempotencyKey: `session-open-${randomUUID()}` });
  await run.invoke("credential_set", { name: "openai-api-key", value: API_KEY });
  await run.close();
  // The page's delivery records in IndexedDB (fake-indexeddb), kept across
  // the runs of a test as the web view keeps them across restarts.
  return { user, token, scope, device, session, connectorKind, records: new IDBFactory() };
}

// How many delivery records the page's storage holds.
export const storedRecordCount = async (setup) => (await indexedRecords(setup.records)).size;

// The worker context of one native run over the session (fetch timed into
// `serviceMs` when given).
export function workerContext(setup, service, run, { clock = realClock, signal, onEvent = () => {}, timing = null } = {}) {
  const bridge = new DeviceBridge({ accessToken: async () => setup.token }, run.invoke);
  bridge.setDeviceScope(setup.scope);
  const fetchTimed = async (...args) => {
    const started = performance.now();
    try {
      return await fetch(...args);
    } finally {
      if (timing) timing.serviceMs += performance.now() - started;
    }
  };
  const api = new ServiceApiClient(service.origin, bridge, { fetch: fetchTimed });
  api.setExecutionSession(setup.session.execution_session_id);
  const identity = deliveryIdentity({ userId: setup.user, deviceId: setup.device.device_id,
    executionSessionId: setup.session.execution_session_id, signingKeyId: setup.device.signing_key_id, connectorKind: setup.connectorKind });
  const sealer = new DeliverySealer(run.invoke);
  const registration = `velmo-device-registration-v2:${service.origin}:test:${setup.user}`;
  // Each run is a page load: its own connection to the same database.
  const storage = new IndexedRecordStorage(setup.records);
  const store = (kind) => new DeliveryStore(storage, deliveryStorageKey(registration, kind, setup.session.execution_session_id),
    identity, sealer, kind, { clock });
  return {
    api,
    runtime: new TurnRuntimeBridge(run.invoke),
    deliveryStore: store("responses_turn"),
    advisorDeliveryStore: store("question_advisor"),
    advisorPending: () => false,
    connectorKind: setup.connectorKind,
    requestedModelIdentifier: setup.session.requested_model_identifier,
    modelAssurance: setup.session.model_assurance,
    deviceId: setup.device.device_id,
    signingKeyId: setup.device.signing_key_id,
    executionSessionId: setup.session.execution_session_id,
    authenticatedUserId: setup.user,
    signal,
    openEnvelope: (ciphertext) => bridge.openTaskEnvelope(ciphertext),
    signWithDeviceKey: (bytes) => bridge.signWithDeviceKey(bytes),
    onEvent,
    clock,
  };
}

export const offerTurn = (service, setup, fixture, extra = {}) => service.call("POST", "/turns/offer", {
  kind: fixture.startsWith("advisor") ? "question_advisor" : "responses_turn", fixture,
  execution_session_id: setup.session.execution_session_id, ...extra,
});

export { ServiceProcess };
