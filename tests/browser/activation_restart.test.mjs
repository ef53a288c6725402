// An activation cut off between storing its session open and the service's
// answer: the program (its native side killed outright) and the page (closed)
// restart on the same keyring, storage and browser profile, and the next
// activation repeats the unanswered open under the key stored before it.
// Then a delivery left unconfirmed by the same kind of restart is finished
// by the connect flow from the journal, without a second provider call.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  connect, endSession, restart as restartPage, signInNewAccount, startSession, storedRecords, until,
} from "./session_setup.mjs";

let pageServer;
let service;
let browser;
let relay;
let page;
let provider;
let providerControl;

before(async () => {
  ({ provider, providerControl, pageServer, service, browser, relay, page } = await startSession());
});
after(() => endSession({ provider, pageServer, service, browser, relay }));

const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const storedRecord = () => page.evaluate(() => {
  const records = Object.keys(localStorage).filter((k) => k.startsWith("velmo-device-registration"))
    .map((k) => { try { return JSON.parse(localStorage.getItem(k)); } catch { return null; } })
    .filter((r) => r?.deviceId);
  return records.length === 1 ? records[0] : null;
});
const opens = async () => (await service.records()).filter((r) => r.endpoint === "session_open");

// Kills the native side outright and drops the page, then starts both again.
async function restart() {
  ({ relay, page } = await restartPage({ browser, pageServer, relay, page }));
}

test("killed between the stored open and its answer: after a restart the same key opens the session", async () => {
  const email = "restart@example.com";
  await signInNewAccount({ service, page, pageServer }, email);

  await service.fault({ endpoint: "session_open", hang: true });
  await connect(page, "sk-restart-test-key");
  await until(async () => (await opens()).some((r) => r.status === "hang") && (await storedRecord())?.pendingSessionOpen,
    "the open stored and sent");
  const [hung] = await opens();
  const pending = (await storedRecord()).pendingSessionOpen;
  assert.equal(pending.sessionOpenKey, hung.headers["idempotency-key"]);

  await restart();
  assert.equal((await service.call("GET", "/state")).sessions.length, 0);
  // The key is in the keyring already: the form is sent without one.
  await connect(page, "");
  await page.waitForFunction(() => document.getElementById("connection-status").textContent === "Your enquiry" ||
    document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await text("alert"), "");
  assert.equal(await text("execution-summary"), "OpenAI API · Connected · Model: gpt-6.1-sol");

  const all = await opens();
  assert.equal(all.length, 2);
  assert.equal(all[1].headers["idempotency-key"], pending.sessionOpenKey);
  const { sessions } = await service.call("GET", "/state");
  assert.equal(sessions.length, 1);
  const record = await storedRecord();
  assert.equal(record.pendingSessionOpen, undefined);
  assert.equal(record.activeSession.executionSessionId, sessions[0].execution_session_id);
  assert.equal(record.activeSession.sessionOpenKey, pending.sessionOpenKey);
  assert.deepEqual(browser.takeProblems(), []);
});

test("a delivery left unconfirmed: after a restart the connect flow restores it and the service records the result", async () => {
  const { sessions: [session] } = await service.call("GET", "/state");
  const providerCalls = async () => (await (await fetch(`${providerControl}/requests`)).json())
    .filter((r) => r.path === "/v1/responses").length;
  const callsBefore = await providerCalls();
  browser.expectFailedLoads(503);
  await service.fault({ endpoint: "responses_turn_complete", status: 503, error_code: "SERVICE_UNAVAILABLE", persist: true });
  const { task_id: taskId } = await service.call("POST", "/turns/offer", {
    kind: "responses_turn", fixture: "customer-research-owner", execution_session_id: session.execution_session_id,
  });
  const deliveryKey = async () => (await storedRecords(page)).some((r) => r.key.includes(":customer-delivery:"));
  await until(async () => (await service.records()).some((r) => r.endpoint === "responses_turn_complete") && await deliveryKey(),
    "the completion tried with the delivery stored");
  assert.equal(await providerCalls(), callsBefore + 1);
  assert.notEqual((await service.call("GET", `/turns/${taskId}`)).state, "accepted");

  await restart();
  await service.clearFaults();
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");
  await page.evaluate(() => {
    const status = document.getElementById("connector-setup-status");
    globalThis.__statusTexts = [];
    new MutationObserver(() => globalThis.__statusTexts.push(status.textContent)).observe(status, { childList: true, characterData: true, subtree: true });
  });
  await connect(page, "");
  await page.waitForFunction(() => document.getElementById("connection-status").textContent === "Your enquiry" ||
    document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await text("alert"), "");
  assert.ok((await page.evaluate(() => globalThis.__statusTexts)).includes("Restoring your saved delivery using its original connection…"));

  const turn = await service.call("GET", `/turns/${taskId}`);
  assert.equal(turn.state, "accepted");
  assert.equal(turn.disposition.disposition, "recorded");
  assert.equal(await deliveryKey(), false);
  // The reply came from the journal: the provider was not asked again.
  assert.equal(await providerCalls(), callsBefore + 1);
  assert.equal((await storedRecord()).activeSession.executionSessionId, session.execution_session_id);
  assert.deepEqual(browser.takeProblems(), []);
});
