// The clean-up after a failed recorded journey, against the development
// service over loopback: everything of the session, the device and the
// sign-in is undone when it can be, and a failure at any step neither stops
// the steps after it nor escapes.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";

import { ServiceProcess } from "../../tests/peers/service/client.mjs";
import { page } from "../page/state.js";
import { activateConnector } from "../session/activation.js";
import { cleanUpFailedJourney } from "../session/shutdown.js";
import { MODEL, USER, signedInPage, storedRegistration } from "./support/session_page.mjs";

let service;
let setup;
let signOuts;

before(async () => {
  service = await ServiceProcess.start();
});
after(() => service.stop());

// An open session with its workers running, a saved case workspace, and an
// authentication client that records the local sign-out.
async function activatedJourney(answers = {}) {
  setup = await signedInPage(service, { delete_device_credentials: async () => null, ...answers });
  await activateConnector("openai_api", "", MODEL, { invoke: setup.invoke });
  globalThis.localStorage.setItem(page.caseWorkspaceKey, JSON.stringify({ schema_version: "velmo-case-workspace-v2" }));
  signOuts = [];
  let signedIn = true;
  page.authClient = {
    getSession: async () => ({ data: { session: signedIn ? { user: { id: USER } } : null }, error: null }),
    signOut: async (options) => {
      signOuts.push(options);
      signedIn = false;
      return { error: null };
    },
  };
  const registration = storedRegistration();
  return { registration, registrationKey: page.registrationKey, caseWorkspaceKey: page.caseWorkspaceKey };
}

beforeEach(() => service.clearRecords());

const records = async (endpoint) => (await service.records()).filter((r) => r.endpoint === endpoint);
const pageSession = () => [page.deviceRegistration, page.sessionConnectorKind, page.openExecutionSessionId, page.registrationKey];

test("the clean-up revokes the session and the device, deletes the keys and local records, and signs out", async () => {
  const taken = await activatedJourney();
  const sessionId = taken.registration.activeSession.executionSessionId;
  let scopeCleared = false;
  const setScope = page.deviceBridge.setDeviceScope.bind(page.deviceBridge);
  page.deviceBridge.setDeviceScope = (scope) => {
    if (scope === null) scopeCleared = true;
    setScope(scope);
  };
  setup.native.length = 0;

  await cleanUpFailedJourney({ invoke: setup.invoke });

  assert.deepEqual(setup.commands(), ["close_customer_runtime", "delete_device_credentials"]);
  assert.deepEqual(setup.native.find(([c]) => c === "delete_device_credentials")[1], { scope: taken.registration.deviceScope });
  const [revoke] = await records("device_revoke");
  assert.match(revoke.headers["idempotency-key"], /^journey-failed-device-revoke-[0-9a-f-]{36}$/);
  assert.match(revoke.body, /recorded Windows journey failed/);
  const state = await service.call("GET", "/state");
  assert.equal(state.devices.find((d) => d.device_id === taken.registration.deviceId).revoked, true);
  assert.equal(state.sessions.find((s) => s.execution_session_id === sessionId).revoked, true);
  assert.deepEqual((await records("session_revoke")).length, 1);
  assert.equal(globalThis.localStorage.getItem(taken.registrationKey), null);
  assert.equal(globalThis.localStorage.getItem(taken.caseWorkspaceKey), null);
  assert.deepEqual(pageSession(), [null, null, null, null]);
  assert.equal(page.workerAbort, null);
  assert.equal(page.workersDone, null);
  assert.equal(scopeCleared, true);
  assert.deepEqual(signOuts, [{ scope: "local" }]);
});

test("a failure at any step leaves the later steps to run and never escapes", async () => {
  const refused = async () => {
    throw "connector_codex_cleanup_unconfirmed";
  };
  const cases = [
    ["the runtime does not close", { close_customer_runtime: refused }, null],
    ["the service refuses the device revocation", {}, { endpoint: "device_revoke", status: 503, error_code: "UNAVAILABLE" }],
    ["the device keys cannot be deleted", { delete_device_credentials: refused }, null],
    ["the service refuses the session revocation", {}, { endpoint: "session_revoke", status: 503, error_code: "UNAVAILABLE" }],
  ];
  for (const [name, answers, fault] of cases) {
    const taken = await activatedJourney(answers);
    if (fault) await service.fault(fault);
    await cleanUpFailedJourney({ invoke: setup.invoke });
    assert.equal(globalThis.localStorage.getItem(taken.registrationKey), null, name);
    assert.equal(globalThis.localStorage.getItem(taken.caseWorkspaceKey), null, name);
    assert.deepEqual(pageSession(), [null, null, null, null], name);
    assert.deepEqual(signOuts, [{ scope: "local" }], name);
    assert.ok(setup.commands().includes("delete_device_credentials"), `${name}: the keys' deletion was tried`);
    await service.clearFaults();
  }

  // Local storage and the sign-out failing as well: still no failure escapes.
  await activatedJourney();
  const storage = globalThis.localStorage;
  storage.removeItem = () => {
    throw new Error("SecurityError");
  };
  page.authClient.signOut = async () => ({ error: { message: "network" } });
  await cleanUpFailedJourney({ invoke: setup.invoke });
  assert.deepEqual(pageSession(), [null, null, null, null]);

  // Nothing to clean up: no client, no registration.
  page.apiClient = null;
  page.authClient = null;
  await cleanUpFailedJourney({ invoke: async () => { throw "host_unavailable"; } });
});
