// Screen control of the built page in Chromium on the program's real
// commands: one panel of the page document at a time from start-up through
// sign-in, connection and the saved enquiries, the step lists and their
// marks, the header's texts and controls, a second connect request dropped
// while one runs, and the page unload stopping the session's workers.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { PASSWORD, endSession, startSession, until } from "./session_setup.mjs";

const PANELS = ["configuration-panel", "sign-in-panel", "connector-panel", "case-panel", "case-result", "saved-enquiries-panel",
  "diagnostics-panel"];

let pageServer;
let service;
let browser;
let relay;
let page;
let provider;

before(async () => {
  ({ provider, pageServer, service, browser, relay, page } = await startSession());
});
after(() => endSession({ provider, pageServer, service, browser, relay }));

const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const hidden = (ids) => page.evaluate((list) => list.map((i) => document.getElementById(i).hidden), ids);
const visiblePanels = () => page.evaluate((ids) => ids.filter((i) => !document.getElementById(i).hidden), PANELS);
const steps = () => page.evaluate(() => [...document.querySelectorAll("#journey-steps li")].map((item) => [
  item.getAttribute("data-step"), item.textContent, item.classList.contains("active"), item.getAttribute("aria-current"),
]));
const waitForScreen = (id) => page.waitForFunction((i) => document.body.getAttribute("data-screen") === i, id);
const claims = async () => (await service.records()).filter((r) => /_claim$/.test(r.endpoint ?? "")).length;

test("one panel at a time, the step lists and the header from start-up to an experimental connection and back", async () => {
  const email = "screens@example.com";
  const { id } = await service.call("POST", "/auth/users", { email, password: PASSWORD });
  await service.call("POST", "/account/accounts", { user_id: id, organization_name: "Acme Ltd" });
  await service.seed({ configuration: { max_owner_memo_enabled: true } });

  // Signed out.
  await page.goto(pageServer.origin + "/");
  await waitForScreen("sign-in-panel");
  assert.deepEqual(await visiblePanels(), ["sign-in-panel"]);
  assert.equal(await text("execution-summary"), "No AI account connected");
  assert.equal(await text("connection-status"), "Not connected");
  assert.deepEqual(await steps(), [["sign_in", "Sign in", true, null], ["connector_setup", "Connect your account", false, null]]);
  assert.deepEqual(await hidden(["sign-out-button", "manage-connection-button", "saved-enquiries-button"]), [true, true, true]);

  // Signed in.
  await page.fill("#sign-in-form input[name=email]", email);
  await page.fill("#sign-in-form input[name=password]", PASSWORD);
  await page.click("#sign-in-form button[type=submit]");
  await waitForScreen("connector-panel");
  assert.deepEqual(await visiblePanels(), ["connector-panel"]);
  assert.deepEqual(await steps(), [["sign_in", "Sign in", false, null], ["connector_setup", "Connect your account", true, null]]);
  assert.equal(await text("execution-summary"), "No AI account connected");
  assert.deepEqual(await hidden(["sign-out-button", "manage-connection-button", "saved-enquiries-button"]), [false, false, false]);

  // Connected with an experimental model; while the connection runs, a
  // forced click and a second submission of the form are dropped.
  await page.selectOption("#connector-form select[name=connectorKind]", "openai_api");
  await page.selectOption("#connector-form select[name=requestedModelIdentifier]", "gpt-6-astra");
  await page.fill("#connector-form input[name=apiKey]", "sk-screens-test-key");
  await service.clearRecords();
  await page.click("#connect-account-button");
  await page.click("#connect-account-button", { force: true });
  await page.evaluate(() => document.getElementById("connector-form").requestSubmit());
  await page.waitForFunction(() => document.getElementById("connection-status").textContent === "Your enquiry" ||
    document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await text("alert"), "");
  assert.equal((await service.records()).filter((r) => r.endpoint === "session_open").length, 1);
  assert.equal(relay.callsOf("connector_capability_check").length, 1);
  assert.deepEqual(await visiblePanels(), ["case-panel"]);
  assert.equal(await text("execution-summary"), "OpenAI API · Connected · Model: gpt-6-astra · Experimental / not VELMO-qualified");
  assert.deepEqual(await steps(), [["question", "Your question", true, "step"], ["confirmation", "Confirmation", false, null],
    ["research", "Research & review", false, null], ["memo", "Memorandum", false, null]]);

  // The saved enquiries and back.
  await page.click("#saved-enquiries-button");
  await waitForScreen("saved-enquiries-panel");
  assert.deepEqual(await visiblePanels(), ["saved-enquiries-panel"]);
  assert.deepEqual(await steps(), [[null, "Saved enquiries", false, null]]);
  await page.getByRole("button", { name: "Back to your enquiry" }).click();
  await waitForScreen("case-panel");
  assert.deepEqual(await visiblePanels(), ["case-panel"]);

  // Settings: the connector form again, the session still open.
  await page.click("#workspace-settings summary");
  await page.click("#manage-connection-button");
  await waitForScreen("connector-panel");
  assert.deepEqual(await visiblePanels(), ["connector-panel"]);
  assert.deepEqual((await steps()).map(([step, , active]) => [step, active]), [["sign_in", false], ["connector_setup", true]]);
  await page.click("#return-to-enquiry-button");
  await waitForScreen("case-panel");
  assert.deepEqual(await visiblePanels(), ["case-panel"]);
  assert.deepEqual(browser.takeProblems(), []);
});

test("the page unload stops the session's workers; the header then reads disconnected", async () => {
  await until(async () => (await claims()) >= 2, "the workers claiming");
  await page.evaluate(() => globalThis.dispatchEvent(new Event("beforeunload")));
  // Whatever claim was already under way ends; none follows.
  await new Promise((r) => setTimeout(r, 1_500));
  const stopped = await claims();
  await new Promise((r) => setTimeout(r, 3_000));
  assert.equal(await claims(), stopped, "no claim after the unload");
  await page.click("#saved-enquiries-button");
  await waitForScreen("saved-enquiries-panel");
  assert.equal(await text("execution-summary"), "OpenAI API · Disconnected · Model: gpt-6-astra · Experimental / not VELMO-qualified");
  assert.deepEqual(browser.takeProblems(), []);
});
