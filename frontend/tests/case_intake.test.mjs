// The intake panel and actions, the result panels' copy action and the
// re-render after the workers ended, on a small document tree with a client
// that records what it was asked.
import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

import { ServiceHttpError } from "../api/errors.js";
import { page, resetAllPageStateForTests } from "../page/state.js";
import { followCase, installCaseArea, intakeActions, resultActions, setCaseHooks, showCase, startAnother } from "../case/follow.js";
import { renderIntakePanel } from "../case/intake.js";
import { caseView } from "../case/progress.js";
import { resetPageState } from "../session/reset.js";
import { handleWorkersEnded, showWorkerEvent } from "../workers/reactions.js";
import { caseResponse } from "./fixtures/contract_messages.mjs";
import { miniDocument, texts } from "./support/mini_dom.mjs";
import { MemoryStorage } from "./support/worker_fakes.mjs";

const SESSION = "11111111-2222-4333-8444-555555555555";
const CHECKSUM = "c".repeat(64);
const message = (sequence, author, kind, content, understanding = null) =>
  ({ sequence, author, kind, content_markdown: content, understanding_markdown: understanding, checksum_sha256: CHECKSUM });

function record(intake = {}, status = "running") {
  const base = caseResponse();
  return { ...base, status, intake: { ...base.intake, ...intake } };
}
const withSummary = (extra = {}) => record({ latest_understanding_checksum_sha256: CHECKSUM,
  messages: [message(1, "user", "message", "My question"), message(2, "owner", "understanding", "Please confirm.", "The summary")],
  ...extra });

let calls;
beforeEach(() => {
  resetAllPageStateForTests();
  globalThis.document = miniDocument([
    ["alert"], ["connection-status"], ["connection-confirmation"], ["journey-steps", "ol"], ["connector-panel"], ["case-panel"],
    ["case-result"], ["saved-enquiries-panel"], ["return-to-enquiry-button", "button"], ["saved-enquiries-button", "button"],
    ["diagnostics-button", "button"],
  ]);
  globalThis.localStorage = new MemoryStorage();
  page.publicAccountConfig = { max_owner_memo_enabled: true };
  page.openExecutionSessionId = SESSION;
  calls = [];
  const answer = (name) => (...args) => {
    calls.push([name, ...args]);
    const reply = page.nextReply ?? record({ status: "awaiting_owner", awaiting: "owner" });
    return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
  };
  page.apiClient = {
    submitMaxOwnerIntakeMessage: answer("message"), confirmMaxOwnerUnderstanding: answer("confirm"),
    cancelMaxOwnerCase: answer("cancel"), maxOwnerCase: () => new Promise(() => {}),
  };
  setCaseHooks({ delay: () => new Promise(() => {}), now: () => Date.parse("2026-01-02T03:10:00.000Z") });
});

const alertText = () => document.getElementById("alert").textContent;
const buttonLabels = (root) => texts(root, "button");

test("the intake panel offers what each state of the conversation allows; confirmations are not shown", () => {
  const cases = [
    ["VELMO writes", record({ status: "awaiting_owner", awaiting: "owner" }), "Understanding your question", ["Cancel this case"],
      "VELMO is preparing a reply or an updated summary. This page updates automatically.", null],
    ["VELMO asked", record(), "A few details to clarify", ["Send reply", "Cancel this case"], "Reply to VELMO to clarify your enquiry.",
      "Your reply"],
    ["a summary to confirm", withSummary(), "Confirm your enquiry",
      ["Confirm and start research", "Cancel this case", "Send correction"],
      "Check the summary above. Confirm it to start research, or send a correction to receive an updated summary.",
      "Correction or additional context"],
    ["confirmed", withSummary({ status: "confirmed", awaiting: null }), "Understanding your question", [], null, null],
    ["cancelled", record({ status: "cancelled", awaiting: null }, "cancelled"), "Understanding your question", [], null, null],
  ];
  for (const [name, value, title, buttons, guidance, label] of cases) {
    const panel = document.getElementById("case-result");
    renderIntakePanel(panel, value, intakeActions);
    assert.equal(panel.querySelector("h1").textContent, title, name);
    assert.deepEqual(buttonLabels(panel), buttons, name);
    const paragraphs = texts(panel, "p");
    if (guidance !== null) assert.ok(paragraphs.includes(guidance), name);
    assert.equal(panel.querySelector("label")?.ownText ?? null, label, name);
    assert.equal(paragraphs.at(-1), "Conversation allowance: 0/8 messages sent · 1/8 AI replies.", name);
  }

  const panel = document.getElementById("case-result");
  renderIntakePanel(panel, record({ messages: [
    message(1, "user", "message", "Question"),
    message(2, "owner", "understanding", "Same text", "Same text"),
    message(3, "owner", "understanding", "Please confirm.", "A different summary"),
    message(4, "user", "confirmation", "Confirmed."),
  ] }), intakeActions);
  const articles = panel.querySelectorAll("article");
  assert.deepEqual(articles.map((a) => a.className), ["max-owner-message max-owner-message-user",
    "max-owner-message max-owner-message-owner", "max-owner-message max-owner-message-owner"]);
  assert.deepEqual(articles.map((a) => texts(a, "p")), [["You", "Question"], ["VELMO · AI assistant", "Same text"],
    ["VELMO · AI assistant", "Please confirm.", "A different summary"]]);
});

test("intake actions: a refused or failed post changes nothing; a good one is followed; cancel needs the product", async () => {
  const cases = [
    ["a reply with a control character", record(), () => intakeActions.reply("ring \u0007"), [],
      "intake_message_contains_control_character"],
    ["a reply of blanks", record(), () => intakeActions.reply(" \r\n "), [], "intake_message_required"],
    ["a refused reply", record(), () => intakeActions.reply("Details"), [["message", "Details"]], "409:INTAKE_NOT_AWAITING_USER",
      new ServiceHttpError(409, "INTAKE_NOT_AWAITING_USER")],
    ["a confirmation without a summary", record(), () => intakeActions.confirm(), [], "confirmable_understanding_missing"],
    ["a refused confirmation", withSummary(), () => intakeActions.confirm(), [["confirm", CHECKSUM]], "0:CUSTOMER_EXECUTION_SESSION_REQUIRED",
      new ServiceHttpError(0, "CUSTOMER_EXECUTION_SESSION_REQUIRED")],
  ];
  for (const [name, value, action, expectedCalls, code, failure = null] of cases) {
    calls = [];
    page.nextReply = failure;
    page.currentCase = value;
    await action();
    assert.equal(alertText(), code, name);
    assert.equal(document.getElementById("alert").getAttribute("data-tone"), "error", name);
    assert.deepEqual(calls.map(([kind, , second]) => (kind === "message" || kind === "confirm" ? [kind, second] : [kind])), expectedCalls,
      name);
    assert.equal(page.currentCase, value, name);
  }

  // Answers that need no polling, so that each action's followCase ends.
  page.nextReply = withSummary();
  page.currentCase = record();
  await intakeActions.reply("  Private person.\r\nAll in Malta.  ");
  assert.deepEqual(calls.at(-1).slice(0, 3), ["message", page.currentCase.case_id, "Private person.\nAll in Malta."]);
  assert.match(calls.at(-1)[3], /^max-owner-message-[0-9a-f-]{36}$/);
  assert.equal(page.currentCase, page.nextReply);
  assert.equal(document.getElementById("connection-status").textContent, "Confirm your enquiry");

  page.nextReply = record({ status: "confirmed", awaiting: null }, "failed");
  await intakeActions.confirm();
  assert.deepEqual(calls.at(-1).slice(0, 3), ["confirm", page.currentCase.case_id, CHECKSUM]);
  assert.match(calls.at(-1)[3], /^max-owner-confirm-[0-9a-f-]{36}$/);
  assert.equal(document.getElementById("connection-status").textContent, "Not published");

  page.currentCaseView = caseView(record());
  page.publicAccountConfig = { max_owner_memo_enabled: false };
  calls = [];
  await intakeActions.cancel();
  assert.deepEqual([alertText(), calls], ["CUSTOMER_V2_UNAVAILABLE", []]);
  page.currentCase = null;
  await assert.rejects(intakeActions.reply("x"), { message: "MAX_OWNER_INTAKE_CASE_MISSING" });
});

test("a failed clipboard write of the current case is shown; the workers' end draws the case again as interrupted", async () => {
  setCaseHooks({ writeClipboard: () => Promise.reject(new Error("CLIPBOARD_WRITE_FAILED")) });
  page.currentCaseView = caseView(record({}, "completed"));
  await resultActions.exportAnswer({ answer_markdown: "x", assumptions: [], limitations: [], sources: [] });
  assert.equal(alertText(), "CLIPBOARD_WRITE_FAILED");

  installCaseArea();
  page.currentCase = record({ status: "confirmed", awaiting: null });
  followCase(caseView(page.currentCase));
  assert.equal(document.getElementById("case-result").querySelector("h1").textContent, "Research and review in progress");
  // A turn of the confirmed case claimed by the worker keeps the case's headline.
  document.getElementById("connection-status").textContent = "";
  showWorkerEvent({ type: "claimed", taskId: "t" });
  assert.equal(document.getElementById("connection-status").textContent, "Research and review in progress");
  page.workerAbort = null;
  await handleWorkersEnded(new Error("connector_provider_failed"), null, SESSION, { invoke: async () => null });
  const panel = document.getElementById("case-result");
  assert.equal(panel.querySelector("h1").textContent, "Research interrupted");
  assert.equal(panel.querySelector("h2").textContent, "Your connection needs attention");
  assert.equal(document.getElementById("connection-status").textContent, "Research interrupted");
  assert.match(alertText(), /^The local connector stopped \(connector_provider_failed\)/);
});

test("a turn the workers claim or complete after the current case ended leaves the case's end on the status line", () => {
  installCaseArea();
  const answer = { contract_version: "public-max-owner-vat-memo-v3", answer_markdown: "Exempt.", sources: [] };
  const cases = [
    ["failed in the research", record({ status: "confirmed", awaiting: null }, "failed"), "Not published"],
    ["failed in the intake", record({ status: "awaiting_owner", awaiting: "owner" }, "failed"), "Not published"],
    ["cancelled", record({ status: "awaiting_user" }, "cancelled"), "Cancelled"],
    ["answered", { ...record({ status: "confirmed", awaiting: null }, "completed"), answer }, "Memorandum ready"],
    ["answered unreadably", { ...record({ status: "confirmed", awaiting: null }, "completed"), answer: { answer_markdown: "" } },
      "Not published"],
  ];
  for (const [name, ended, status] of cases) {
    page.currentCase = ended;
    followCase(caseView(ended));
    assert.equal(document.getElementById("connection-status").textContent, status, name);
    for (const type of ["claimed", "completed"]) {
      showWorkerEvent({ type, taskId: "t" });
      assert.equal(document.getElementById("connection-status").textContent, status, `${name}: ${type}`);
    }
  }
});

test("an intake action's answer or failure arriving after a sign-out is dropped", async () => {
  const cases = [
    ["reply", () => intakeActions.reply("Details"), "submitMaxOwnerIntakeMessage", record()],
    ["confirm", () => intakeActions.confirm(), "confirmMaxOwnerUnderstanding", withSummary()],
    ["cancel", () => intakeActions.cancel(), "cancelMaxOwnerCase", withSummary()],
  ];
  for (const [name, action, operation, value] of cases) {
    for (const outcome of ["answered", "refused"]) {
      resetAllPageStateForTests();
      page.publicAccountConfig = { max_owner_memo_enabled: true };
      page.openExecutionSessionId = SESSION;
      page.caseWorkspaceKey = "velmo-case-workspace-v2:signed-in-user";
      let settle;
      page.apiClient = { [operation]: () => new Promise((resolve, reject) => { settle = { resolve, reject }; }) };
      page.currentCase = value;
      page.currentCaseView = caseView(value);
      document.getElementById("alert").textContent = "";
      document.body.setAttribute("data-screen", "connector-panel");
      const running = action();
      resetPageState();
      // A final answer: followed, it would be drawn once and never polled.
      if (outcome === "answered") settle.resolve(record({ status: "cancelled", awaiting: null }, "cancelled"));
      else settle.reject(new ServiceHttpError(503, "SERVICE_UNAVAILABLE"));
      await running;
      const label = `${name}, ${outcome}`;
      assert.deepEqual([page.currentCase, page.currentCaseView], [null, null], label);
      assert.equal(document.getElementById("case-result").children.length, 0, label);
      assert.equal(document.body.getAttribute("data-screen"), "connector-panel", label);
      assert.equal(alertText(), "", label);
    }
  }
});

// A client call that waits for the test: its settle functions are kept.
function heldCall(name, held) {
  return (...args) => {
    calls.push([name, ...args]);
    return new Promise((resolve, reject) => held.push({ resolve, reject }));
  };
}
const OTHER_CASE = "0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3";
const settled = () => new Promise((resolve) => setImmediate(resolve));

test("a reply or confirmation answering after the customer cancelled and started another case is dropped", async () => {
  const workspace = "velmo-case-workspace-v2:signed-in-user";
  const storedCase = () => localStorage.getItem(`${workspace}:agentic-memo-max-owner-v2`);
  const cases = [
    ["reply", record(), () => intakeActions.reply("Private person."), "submitMaxOwnerIntakeMessage"],
    ["confirm", withSummary(), () => intakeActions.confirm(), "confirmMaxOwnerUnderstanding"],
  ];
  for (const [name, first, action, operation] of cases) {
    for (const outcome of ["answered", "refused"]) {
      const label = `${name}, ${outcome}`;
      page.caseWorkspaceKey = workspace;
      document.getElementById("alert").textContent = "";
      const held = [];
      page.apiClient[operation] = heldCall(operation, held);
      page.nextReply = record({ status: "cancelled", awaiting: null }, "cancelled");
      page.currentCase = first;
      await followCase(caseView(first));
      const posting = action();
      assert.equal(held.length, 1, label);
      // The customer cancels the case, leaves it and starts another one.
      await intakeActions.cancel();
      assert.equal(document.getElementById("connection-status").textContent, "Cancelled", label);
      startAnother();
      const second = { ...record(), case_id: OTHER_CASE };
      page.currentCase = second;
      await followCase(caseView(second));
      const drawn = document.getElementById("case-result").textContent;
      // The first case's late answer: one that would still be followed, or a refusal.
      if (outcome === "answered") held[0].resolve(record({ status: "awaiting_owner", awaiting: "owner" }));
      else held[0].reject(new ServiceHttpError(409, "INTAKE_NOT_AWAITING_USER"));
      // Not awaited: an answer wrongly followed would go on polling.
      await settled();
      await settled();
      assert.deepEqual([page.currentCase.case_id, page.currentCaseView.case_id, storedCase()], [OTHER_CASE, OTHER_CASE, OTHER_CASE],
        label);
      assert.equal(document.getElementById("case-result").textContent, drawn, label);
      assert.equal(alertText(), "", label);
      startAnother();
      await posting;
    }
  }
});

test("an intake action answering after the customer left the case and came back to it is dropped", async () => {
  page.caseWorkspaceKey = "velmo-case-workspace-v2:signed-in-user";
  const cases = [
    ["reply", record(), () => intakeActions.reply("Private person."), "submitMaxOwnerIntakeMessage"],
    ["confirm", withSummary(), () => intakeActions.confirm(), "confirmMaxOwnerUnderstanding"],
    ["cancel", withSummary(), () => intakeActions.cancel(), "cancelMaxOwnerCase"],
  ];
  for (const [name, first, action, operation] of cases) {
    for (const outcome of ["answered", "refused"]) {
      const label = `${name}, ${outcome}`;
      document.getElementById("alert").textContent = "";
      const held = [];
      page.apiClient[operation] = heldCall(operation, held);
      page.currentCase = first;
      await followCase(caseView(first));
      const acting = action();
      assert.equal(held.length, 1, label);
      // The customer leaves the case, then opens the same case again (from
      // "Your enquiries"), read anew while the post is still under way.
      startAnother();
      const reread = structuredClone(first);
      page.currentCase = reread;
      await followCase(caseView(reread));
      const drawn = document.getElementById("case-result").textContent;
      // The post's late answer, one that would be followed, or a refusal.
      if (outcome === "answered") held[0].resolve(record({ status: "awaiting_owner", awaiting: "owner" }));
      else held[0].reject(new ServiceHttpError(409, "INTAKE_NOT_AWAITING_USER"));
      await settled();
      await settled();
      assert.equal(page.currentCase, reread, label);
      assert.equal(page.currentCaseView.case_id, first.case_id, label);
      assert.equal(document.getElementById("case-result").textContent, drawn, label);
      assert.equal(alertText(), "", label);
      startAnother();
      await acting;
    }
  }
});

test("a confirmation or cancel under way keeps its button busy on a panel drawn again; a second is not sent", async () => {
  page.caseWorkspaceKey = "velmo-case-workspace-v2:signed-in-user";
  const researching = record({ status: "confirmed", awaiting: null });
  const cases = [
    ["confirm on the intake panel", withSummary(), "Confirm and start research", "confirmMaxOwnerUnderstanding",
      () => intakeActions.confirm()],
    ["cancel on the intake panel", withSummary(), "Cancel this case", "cancelMaxOwnerCase", () => intakeActions.cancel()],
    ["cancel on the progress panel", researching, "Cancel this case", "cancelMaxOwnerCase", () => resultActions.cancel()],
  ];
  const panel = document.getElementById("case-result");
  const button = (label) => panel.querySelectorAll("button").find((b) => b.textContent === label);
  for (const [name, value, label, operation, again] of cases) {
    calls = [];
    const held = [];
    page.apiClient[operation] = heldCall(operation, held);
    page.currentCase = value;
    // Not awaited: a case in research goes on being polled.
    followCase(caseView(value));
    const clicked = button(label).click();
    assert.equal(button(label).disabled, true, name);
    // Drawn again, as on the way back from "Your enquiries" or after a poll.
    showCase(page.currentCaseView);
    assert.equal(button(label).disabled, true, `${name}: busy after the redraw`);
    await button(label).click();
    const second = again();
    await settled();
    assert.equal(calls.length, 1, `${name}: one request`);
    // A final answer, so that following it ends.
    held[0].resolve(operation === "cancelMaxOwnerCase" ? record({ status: "cancelled", awaiting: null }, "cancelled")
      : record({ status: "confirmed", awaiting: null }, "failed"));
    await clicked;
    await second;
    await settled();
    // Settled: a panel drawn for the case again offers the button.
    page.currentCase = value;
    showCase(caseView(value));
    assert.equal(button(label).disabled, false, `${name}: usable once settled`);
    assert.equal(calls.length, 1, name);
    startAnother();
  }
});

test("an intake answer arriving while the customer looks at another screen updates the case without switching to it", async () => {
  page.caseWorkspaceKey = "velmo-case-workspace-v2:signed-in-user";
  const cases = [
    ["reply", record(), () => intakeActions.reply("Private person."), "submitMaxOwnerIntakeMessage", withSummary(),
      "Confirm your enquiry"],
    ["confirm", withSummary(), () => intakeActions.confirm(), "confirmMaxOwnerUnderstanding",
      record({ status: "confirmed", awaiting: null }, "failed"), "Not published"],
    ["cancel", withSummary(), () => intakeActions.cancel(), "cancelMaxOwnerCase", record({ status: "cancelled", awaiting: null }, "cancelled"),
      "Cancelled"],
  ];
  for (const [name, value, action, operation, answer, statusLine] of cases) {
    const held = [];
    page.apiClient[operation] = heldCall(operation, held);
    page.currentCase = value;
    await followCase(caseView(value));
    const acting = action();
    // The customer opens another screen while the post is under way.
    document.getElementById("case-result").hidden = true;
    document.getElementById("saved-enquiries-panel").hidden = false;
    document.body.setAttribute("data-screen", "saved-enquiries-panel");
    document.getElementById("connection-status").textContent = "";
    held[0].resolve(answer);
    await acting;
    assert.equal(document.body.getAttribute("data-screen"), "saved-enquiries-panel", name);
    assert.equal(document.getElementById("case-result").hidden, true, name);
    assert.equal(document.getElementById("connection-status").textContent, "", name);
    assert.equal(page.currentCase, answer, name);
    assert.equal(page.currentCaseView.status, answer.status, name);
    // Back to the enquiry: the case as it now stands.
    showCase(page.currentCaseView);
    assert.equal(document.getElementById("connection-status").textContent, statusLine, name);
    startAnother();
  }
});
