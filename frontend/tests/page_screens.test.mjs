// Screen control of the page on a small document tree: one panel at a time,
// the step lists and their active marks, the header summary and its four
// controls, and the connector actions that refuse rather than queue.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { beforeEach, test } from "node:test";

import { page, resetAllPageStateForTests } from "../page/state.js";
import {
  markJourneyStep, refreshExecutionSummary, runConnectorAction, SCREENS, setStoredCaseIdReader, showScreen,
} from "../page/ui.js";
import { renderCaseSteps } from "../case/progress.js";
import { miniDocument } from "./support/mini_dom.mjs";

const PANELS = ["configuration-panel", "sign-in-panel", "connector-panel", "case-panel", "case-result", "saved-enquiries-panel",
  "diagnostics-panel"];
const CONNECTOR_BUTTONS = ["connect-account-button", "codex-login-button", "codex-status-button", "codex-logout-button"];
const HEADER = ["execution-summary", "sign-out-button", "manage-connection-button", "saved-enquiries-button",
  "return-to-enquiry-button"];

let storedCaseId;
beforeEach(() => {
  resetAllPageStateForTests();
  globalThis.document = miniDocument([
    ["alert"], ["connection-confirmation"], ["journey-steps", "ol"], ["main-area", "main"],
    ...PANELS.map((id) => [id, "section", "main-area"]),
    ...HEADER.map((id) => [id, id === "execution-summary" ? "span" : "button"]),
    ...CONNECTOR_BUTTONS.map((id) => [id, "button"]),
  ]);
  storedCaseId = null;
  setStoredCaseIdReader(() => storedCaseId);
});

const element = (id) => document.getElementById(id);
const visiblePanels = () => PANELS.filter((id) => !element(id).hidden);
const steps = () => element("journey-steps").children.map((item) => ({
  step: item.getAttribute("data-step"), active: item.classList.contains("active"), current: item.getAttribute("aria-current"),
}));
const activeSteps = () => steps().filter((item) => item.active).map((item) => item.step);
const currentSteps = () => steps().filter((item) => item.current !== null).map((item) => [item.step, item.current]);

test("the seven screens are the main area's panels of the page document", () => {
  const html = readFileSync(new URL("../index.html", import.meta.url), "utf8");
  const main = html.slice(html.indexOf("<main"), html.indexOf("</main>"));
  assert.deepEqual(Object.values(SCREENS), PANELS);
  for (const id of PANELS) assert.match(main, new RegExp(`<section id="${id}"`), id);
});

test("showScreen: exactly one panel after every switch; the main area scrolls to the top only when the screen changed", () => {
  for (const id of PANELS) element(id).hidden = false;
  const main = document.querySelector("main");
  const switches = ["sign-in-panel", "sign-in-panel", "connector-panel", "case-panel", "case-result", "saved-enquiries-panel",
    "case-result", "diagnostics-panel", "configuration-panel", "configuration-panel"];
  let previous = null;
  for (const [index, id] of switches.entries()) {
    main.scrollTop = 480;
    page.lastConnectorKind = index % 2 === 0 ? null : "openai_api";
    showScreen(id);
    assert.deepEqual(visiblePanels(), [id], `switch ${index}`);
    assert.equal(document.body.getAttribute("data-screen"), id, `switch ${index}`);
    assert.equal(main.scrollTop, id === previous ? 480 : 0, `switch ${index}: scrolled`);
    // The header follows every switch.
    assert.equal(element("execution-summary").textContent.startsWith(index % 2 === 0 ? "No AI" : "OpenAI API"), true, `switch ${index}`);
    previous = id;
  }
});

test("the header: the summary texts and the four controls it shows, hides and disables", () => {
  const running = () => new AbortController();
  const aborted = () => {
    const controller = new AbortController();
    controller.abort();
    return controller;
  };
  const SESSION = "11111111-2222-4333-8444-555555555555";
  const view = (status) => ({ case_id: "c", status });
  // state, sign-out hidden, product on, stored case id;
  // then summary, [manage hidden, manage disabled, saved hidden, return hidden].
  const rows = [
    ["signed out, never activated", {}, true, true, null, "No AI account connected", [true, false, true, true]],
    ["signed in, never activated", {}, false, true, null, "No AI account connected", [false, false, false, true]],
    ["signed in, a stored case", {}, false, false, "c", "No AI account connected", [false, false, true, false]],
    ["connected", { sessionConnectorKind: "openai_api", openExecutionSessionId: SESSION, workerAbort: running() }, false, true, null,
      "OpenAI API · Connected · Model: gpt-6.1-sol", [false, false, false, false]],
    ["connected, workers not started yet", { sessionConnectorKind: "openai_api", openExecutionSessionId: SESSION }, false, true,
      null, "OpenAI API · Connected · Model: gpt-6.1-sol", [false, false, false, false]],
    ["workers aborted by the page unload", { sessionConnectorKind: "openai_api", openExecutionSessionId: SESSION,
      workerAbort: aborted() }, false, true, null, "OpenAI API · Disconnected · Model: gpt-6.1-sol", [false, false, false, false]],
    ["an experimental model connected, a case in research", { sessionConnectorKind: "codex_subscription",
      sessionModelIdentifier: "gpt-6-astra", sessionModelAssurance: "experimental", openExecutionSessionId: SESSION,
      workerAbort: running(), currentCaseView: view("running") }, false, true, null,
    "Codex subscription · Connected · Model: gpt-6-astra · Experimental / not VELMO-qualified", [false, true, false, false]],
    ["the session ended: the last kind, disconnected", { lastConnectorKind: "codex_subscription", sessionModelIdentifier: "gpt-6-astra",
      sessionModelAssurance: "experimental", currentCaseView: view("running") }, false, true, null,
    "Codex subscription · Disconnected · Model: gpt-6-astra · Experimental / not VELMO-qualified", [false, false, false, false]],
    ["a finished case under an open session", { sessionConnectorKind: "openai_api", openExecutionSessionId: SESSION,
      workerAbort: running(), currentCaseView: view("completed") }, false, true, null,
    "OpenAI API · Connected · Model: gpt-6.1-sol", [false, false, false, false]],
  ];
  for (const [name, state, signOutHidden, productOn, stored, summary, controls] of rows) {
    resetAllPageStateForTests();
    Object.assign(page, { publicAccountConfig: { max_owner_memo_enabled: productOn } }, state);
    storedCaseId = stored;
    element("sign-out-button").hidden = signOutHidden;
    refreshExecutionSummary();
    assert.equal(element("execution-summary").textContent, summary, name);
    const manage = element("manage-connection-button");
    assert.deepEqual([manage.hidden, manage.disabled, element("saved-enquiries-button").hidden, element("return-to-enquiry-button").hidden],
      controls, name);
  }
});

test("markJourneyStep: the setup list rebuilt without aria-current; the case list's mark moved with it", () => {
  page.publicAccountConfig = { max_owner_memo_enabled: true };
  const cases = [
    ["sign_in", ["sign_in"]],
    ["connector_setup", ["connector_setup"]],
    ["capability_check", ["connector_setup"]],
  ];
  for (const [step, active] of cases) {
    markJourneyStep(step);
    assert.deepEqual(steps().map((item) => item.step), ["sign_in", "connector_setup"], step);
    assert.deepEqual(element("journey-steps").children.map((item) => item.textContent), ["Sign in", "Connect your account"], step);
    assert.deepEqual(activeSteps(), active, step);
    assert.deepEqual(currentSteps(), [], step);
  }

  // The case list, with the memorandum feature on: the steps of the other lists map onto it.
  renderCaseSteps(null);
  assert.deepEqual(currentSteps(), [["question", "step"]]);
  const moves = [
    ["progress", "research"], ["memorandum", "memo"], ["case_entry", "question"], ["confirmation", "confirmation"],
    ["clarification", "question"], ["memo", "memo"],
  ];
  for (const [step, mapped] of moves) {
    markJourneyStep(step);
    assert.deepEqual(activeSteps(), [mapped], step);
    assert.deepEqual(currentSteps(), [[mapped, "step"]], step);
  }
  markJourneyStep("no_such_step");
  assert.deepEqual([activeSteps(), currentSteps()], [[], []]);

  // The phase list, with the feature off: no mapping, so "progress" marks nothing.
  page.publicAccountConfig = { max_owner_memo_enabled: false };
  renderCaseSteps({ phase: "reviewer_review", status: "running" });
  assert.deepEqual([activeSteps(), currentSteps()], [["review"], []]);
  markJourneyStep("progress");
  assert.deepEqual(activeSteps(), []);
  markJourneyStep("audit");
  assert.deepEqual([activeSteps(), currentSteps()], [["audit"], [["audit", "step"]]]);
});

test("a connector action refuses a second click while it runs; a sign-out queued meanwhile runs after it", async () => {
  const log = [];
  let release;
  const first = runConnectorAction(() => new Promise((resolve, reject) => {
    log.push("connect");
    release = () => reject(new Error("connector_preflight_failed"));
  }));
  assert.equal(page.connectorActionBusy, true);
  assert.deepEqual(CONNECTOR_BUTTONS.map((id) => element(id).disabled), [true, true, true, true]);
  const second = runConnectorAction(async () => log.push("second connect"));
  const signOut = page.actionQueue.run(async () => log.push("sign-out"));
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(log, ["connect"]);
  release();
  await Promise.all([first, second, signOut]);
  assert.deepEqual(log, ["connect", "sign-out"]);
  assert.equal(element("alert").textContent, "connector_preflight_failed");
  assert.equal(page.connectorActionBusy, false);
  assert.deepEqual(CONNECTOR_BUTTONS.map((id) => element(id).disabled), [false, false, false, false]);
});
