// The page's reactions to worker events and to the end of the workers:
// texts, status line, the runtime close with both of its outcomes, and the
// start of both workers under one controller.
import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

import { ServiceHttpError } from "../api/errors.js";
import { page, resetAllPageStateForTests } from "../page/state.js";
import { handleWorkersEnded, RECONNECTING_TEXT, showWorkerEvent, startWorkers } from "../workers/reactions.js";
import { fakeDocument } from "./support/fake_dom.mjs";
import { harness, SESSION_ID } from "./support/worker_harness.mjs";
import { turnCase } from "./support/worker_fakes.mjs";

const IDS = ["alert", "connection-status", "diagnostics-button", "execution-summary", "journey-steps", "sign-out-button",
  "manage-connection-button", "saved-enquiries-button", "return-to-enquiry-button", "connection-confirmation"];
let doc;
const text = (id) => doc.getElementById(id).textContent;

beforeEach(() => {
  resetAllPageStateForTests();
  doc = fakeDocument(IDS);
  doc.getElementById("journey-steps").children = [];
  globalThis.document = doc;
});

function activeSession() {
  const controller = new AbortController();
  const cleared = [];
  page.openExecutionSessionId = SESSION_ID;
  page.sessionConnectorKind = "openai_api";
  page.workerAbort = controller;
  page.apiClient = { setExecutionSession: (id) => cleared.push(id) };
  return { controller, cleared };
}

test("the end of the workers: the session is detached, the runtime closed, the reason shown", async () => {
  const cases = [
    ["runtime closed", null, new ServiceHttpError(403, "DEVICE_REVOKED"), null,
      "The local connector stopped (403:DEVICE_REVOKED). Research cannot advance while it is disconnected. Saved replies are available "
      + "in Your enquiries. Reconnect from Settings; reactivation does not guarantee recovery of an interrupted model session."],
    ["runtime close failed", "connector_codex_runtime_cleanup_timeout", "connector_runtime_busy", null,
      "The local connector stopped, but process cleanup was not confirmed (connector_codex_runtime_cleanup_timeout). Close and reopen "
      + "VELMO before activating it again. Your saved case and pending delivery are retained."],
    ["memorandum already saved", null, "connector_runtime_busy", { status: "completed" },
      "Your memorandum is saved and remains available in Your enquiries. The AI connection stopped (connector_runtime_busy); reconnect "
      + "from Settings before starting another enquiry."],
  ];
  for (const [name, closeFailure, error, caseView, shown] of cases) {
    resetAllPageStateForTests();
    const { controller, cleared } = activeSession();
    page.currentCaseView = caseView;
    const calls = [];
    const invoke = async (command, args) => {
      calls.push([command, args]);
      if (closeFailure) throw closeFailure;
      return null;
    };
    await handleWorkersEnded(error, controller, SESSION_ID, { invoke });
    assert.deepEqual(calls, [["close_customer_runtime", {}]], name);
    assert.equal(text("alert"), shown, name);
    assert.equal(text("connection-status"), "Signed in · connector stopped", name);
    assert.equal(doc.getElementById("diagnostics-button").hidden, true, name);
    assert.deepEqual(cleared, [null], name);
    assert.equal(page.openExecutionSessionId, null, name);
    assert.equal(page.sessionConnectorKind, null, name);
    assert.equal(page.workerAbort, null, name);
  }
  // A tool action refused: the security alarm.
  resetAllPageStateForTests();
  const { controller } = activeSession();
  await handleWorkersEnded("connector_tool_action_rejected", controller, SESSION_ID, { invoke: async () => null });
  assert.ok(doc.getElementById("alert").classList.contains("fire-alarm"));
  // Another session is active by now: nothing happens.
  resetAllPageStateForTests();
  activeSession();
  let called = false;
  await handleWorkersEnded("connector_x", new AbortController(), "99999999-2222-4333-8444-555555555555", {
    invoke: async () => { called = true; },
  });
  assert.equal(called, false);
  assert.equal(page.openExecutionSessionId, SESSION_ID);
});

test("worker events on the status line and in the alert", () => {
  const cases = [
    [{ type: "claimed", taskId: "t", profileId: "p" }, "Research in progress",
      "VELMO is securely researching your question. This may take several minutes."],
    [{ type: "completed", taskId: "t" }, "Processing your enquiry", ""],
    [{ type: "failed", taskId: "t", code: "connector_rate_limited" }, "", "Local execution stopped safely: connector_rate_limited"],
    [{ type: "failed", code: "desktop_api_transport_unavailable" }, "", ""],
    [{ type: "idle" }, "", ""],
    [{ type: "reconnecting" }, "", RECONNECTING_TEXT],
  ];
  for (const [event, status, alert] of cases) {
    doc = fakeDocument(IDS);
    doc.getElementById("journey-steps").children = [];
    globalThis.document = doc;
    showWorkerEvent(event);
    assert.equal(text("connection-status"), status, event.type);
    assert.equal(text("alert"), alert, event.type);
  }
  // "reconnected" clears only the reconnecting text.
  showWorkerEvent({ type: "reconnected" });
  assert.equal(text("alert"), "");
  showInfo("Something else");
  showWorkerEvent({ type: "reconnected" });
  assert.equal(text("alert"), "Something else");
  // With the memorandum product on, a claimed turn shows the case's status.
  page.publicAccountConfig = { max_owner_memo_enabled: true };
  showWorkerEvent({ type: "claimed", taskId: "t" });
  assert.equal(text("connection-status"), "Processing your enquiry");
  showWorkerEvent({ type: "failed", taskId: "t", code: "connector_tool_action_rejected" });
  assert.ok(doc.getElementById("alert").classList.contains("fire-alarm"));
});

function showInfo(value) {
  doc.getElementById("alert").textContent = value;
}

test("both workers under one controller: the first failure stops the other and is shown once both ended", async () => {
  activeSession();
  const h = harness();
  h.offer(turnCase("customer-research-owner"));
  h.journal.failNext.prepare = "connector_runtime_busy";
  const closes = [];
  const started = startWorkers((signal) => ({ ...h.context, signal }), {
    invoke: async (command) => { closes.push(command); return null; },
  });
  assert.equal(page.workerAbort, started.controller);
  assert.equal(page.workersDone, started.done);
  await started.done;
  assert.equal(started.controller.signal.aborted, true, "the channel runner was stopped");
  await page.actionQueue.run(() => null);
  assert.deepEqual(closes, ["close_customer_runtime"]);
  assert.match(text("alert"), /^The local connector stopped \(connector_runtime_busy\)/);
  assert.equal(page.workersDone, null);

  // Stopped from outside: nothing is shown.
  resetAllPageStateForTests();
  activeSession();
  const quiet = harness();
  const calls = [];
  const run = startWorkers((signal) => ({ ...quiet.context, signal }), { invoke: async (command) => { calls.push(command); } });
  run.controller.abort();
  await run.done;
  await page.actionQueue.run(() => null);
  assert.deepEqual(calls, []);
  assert.equal(page.openExecutionSessionId, SESSION_ID);
});
