// Connector activation of the built page in Chromium on the program's real
// commands: an OpenAI key typed into the connector form is stored in the
// keyring, checked against the fake provider under the provider's own host
// name, and opens an execution session on the development service whose
// workers then claim turns.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { endSession, putRecord, registrationKey, signInNewAccount, startSession, until } from "./session_setup.mjs";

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

test("an OpenAI key activates: keyring, preflight, capability check, stored open, session open, workers claiming", async () => {
  const email = "activation@example.com";
  await signInNewAccount({ service, page, pageServer }, email);
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");

  await page.selectOption("#connector-form select[name=connectorKind]", "openai_api");
  // A key longer than the store takes: the native code, the form usable again.
  await page.fill("#connector-form input[name=apiKey]", `sk-${"k".repeat(600)}`);
  await page.click("#connect-account-button");
  await page.waitForFunction(() => document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await text("alert"), "credential_value_invalid");
  assert.equal(await text("connector-setup-status"), "Connection could not be completed. Check the message above before trying again.");
  assert.equal(await page.evaluate(() => document.getElementById("connect-account-button").disabled), false);
  assert.equal(await page.evaluate(() => document.querySelector("#connector-form input[name=apiKey]").disabled), false);
  assert.equal((await service.records()).filter((r) => r.endpoint === "session_open").length, 0);

  await page.fill("#connector-form input[name=apiKey]", "  sk-browser-test-key  ");
  await page.click("#connect-account-button");
  await page.waitForFunction(() => document.getElementById("connection-status").textContent === "Your enquiry" ||
    document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await text("alert"), "");
  assert.equal(await text("connection-status"), "Your enquiry");
  assert.equal(await text("execution-summary"), "OpenAI API · Connected · Model: gpt-6.1-sol");
  assert.equal(await text("connection-confirmation"), "Your OpenAI API account is connected. You are ready to continue.");
  assert.equal(await page.evaluate(() => document.querySelector("#connector-form input[name=apiKey]").value), "");

  // The trimmed key reached the provider from the keyring; the page's
  // command refuses to read it back.
  const providerRequests = await (await fetch(`${providerControl}/requests`)).json();
  assert.ok(providerRequests.length >= 1);
  for (const request of providerRequests) {
    const auth = request.headers.find(([name]) => name.toLowerCase() === "authorization");
    assert.equal(auth?.[1], "Bearer sk-browser-test-key");
  }
  await assert.rejects(relay.invoke("credential_get", { name: "openai-api-key" }), (error) => error.code === "credential_read_forbidden");

  const records = await service.records();
  const opens = records.filter((r) => r.endpoint === "session_open");
  assert.equal(opens.length, 1);
  assert.match(opens[0].headers["idempotency-key"], /^session-open-[0-9a-f-]{36}$/);
  const { sessions } = await service.call("GET", "/state");
  assert.equal(sessions.length, 1);
  const stored = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("velmo-device-registration"))
    .map((k) => JSON.parse(localStorage.getItem(k))));
  assert.equal(stored.length, 1);
  assert.equal(stored[0].activeSession.executionSessionId, sessions[0].execution_session_id);
  assert.equal(stored[0].pendingSessionOpen, undefined);

  // The workers of the session are running: claims reach the service under it.
  await until(async () => (await service.records()).some((r) => r.endpoint === "responses_turn_claim"), "a claim");
  const claim = (await service.records()).find((r) => r.endpoint === "responses_turn_claim");
  assert.ok(claim, "the turn worker claimed");

  // The window's close request while a delivery of the session is unfinished:
  // the refusal is shown, the session stays, and the program still ends with 0.
  await putRecord(page, `${await registrationKey(page)}:customer-delivery:${sessions[0].execution_session_id}`, "unfinished");
  relay.requestClose();
  relay.requestClose();
  await until(async () => relay.exitRequests.length > 0, "the exit request");
  assert.deepEqual(relay.exitRequests, [0]);
  assert.equal(relay.windowClosed, undefined, "the page took the close request");
  assert.equal(await text("alert"), "CUSTOMER_DELIVERY_PENDING");
  assert.equal(relay.callsOf("close_interactive_app").length, 1, "two requests, one shutdown");
  assert.equal(relay.callsOf("close_customer_runtime").length, 1);
  assert.equal((await service.call("GET", "/state")).sessions[0].revoked, false);
  assert.deepEqual(browser.takeProblems(), []);
});
