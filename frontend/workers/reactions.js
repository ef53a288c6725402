// Starting the session's two workers under one controller, and the page's
// reactions to their events and to their end.
import { invoke as hostInvoke } from "../page/host.js";
import { currentProductEnabled, page } from "../page/state.js";
import { el, errorText, markJourneyStep, refreshExecutionSummary, showInfo, showSecurityAlarm } from "../page/ui.js";
import { runInvocationChannels } from "./channels.js";
import { runTurnWorkerLoop } from "./worker.js";

export const RECONNECTING_TEXT = "Connection temporarily unavailable. VELMO is reconnecting; saved replies remain available in Your enquiries.";

// What the question-check and case areas add to these reactions; they
// register themselves here when they are built. Without them there is no
// pending question check and no case view to render again.
const hooks = {
  questionCheckPending: () => false,
  detachQuestionCheck: () => {},
  caseStatusText: () => "Processing your enquiry",
  rerenderCurrentCase: () => false,
};

export function setWorkerReactionHooks(given) {
  Object.assign(hooks, given);
}

const setStatus = (text) => {
  const status = el("connection-status");
  if (status) status.textContent = text;
};

export function showWorkerEvent(event) {
  const { type } = event;
  if (hooks.questionCheckPending() && (type === "claimed" || type === "completed")) {
    setStatus("Checking your question");
  } else if (type === "reconnecting") {
    showInfo(RECONNECTING_TEXT);
  } else if (type === "reconnected") {
    if (el("alert")?.textContent === RECONNECTING_TEXT) showInfo("");
  } else if (currentProductEnabled() && (type === "claimed" || type === "completed")) {
    setStatus(hooks.caseStatusText());
    refreshExecutionSummary();
  } else if (type === "claimed") {
    setStatus("Research in progress");
    showInfo("VELMO is securely researching your question. This may take several minutes.");
    markJourneyStep("progress");
  } else if (type === "completed") {
    setStatus("Processing your enquiry");
    refreshExecutionSummary();
  } else if (type === "failed" && event.taskId !== undefined) {
    if (event.code === "connector_tool_action_rejected") showSecurityAlarm(event.code);
    else showInfo(`Local execution stopped safely: ${event.code}`);
  }
}

// After the workers of a session ended with an error: detach the session,
// close the native runtime and say why.
export async function handleWorkersEnded(error, controller, executionSessionId, { invoke = hostInvoke } = {}) {
  if (page.openExecutionSessionId !== executionSessionId) return;
  hooks.detachQuestionCheck();
  page.apiClient?.setExecutionSession?.(null);
  page.openExecutionSessionId = null;
  page.sessionConnectorKind = null;
  if (page.workerAbort === controller) page.workerAbort = null;
  let cleanupError = null;
  try {
    await invoke("close_customer_runtime", {});
  } catch (failure) {
    cleanupError = failure;
  }
  setStatus("Signed in · connector stopped");
  const diagnostics = el("diagnostics-button");
  if (diagnostics) diagnostics.hidden = true;
  const text = errorText(error);
  if (!hooks.rerenderCurrentCase()) refreshExecutionSummary();
  if (cleanupError !== null) {
    showInfo(`The local connector stopped, but process cleanup was not confirmed (${errorText(cleanupError)}). `
      + "Close and reopen VELMO before activating it again. Your saved case and pending delivery are retained.");
  } else if (text === "connector_tool_action_rejected") {
    showSecurityAlarm(text);
  } else if (page.currentCaseView?.status === "completed") {
    showInfo(`Your memorandum is saved and remains available in Your enquiries. The AI connection stopped (${text}); `
      + "reconnect from Settings before starting another enquiry.");
  } else {
    showInfo(`The local connector stopped (${text}). Research cannot advance while it is disconnected. Saved replies are `
      + "available in Your enquiries. Reconnect from Settings; reactivation does not guarantee recovery of an interrupted model session.");
  }
}

// Starts the turn worker loop and the invocation channels over one context
// under a new controller (kept in page.workerAbort). The first worker that
// fails keeps its error and stops the other; once both have ended,
// handleWorkersEnded runs on the action queue. An abort from outside keeps
// no error and shows nothing.
export function startWorkers(buildContext, { onHandlerError = () => {}, invoke = hostInvoke } = {}) {
  const controller = new AbortController();
  page.workerAbort = controller;
  const context = buildContext(controller.signal);
  let endingError = null;
  const watch = (promise) => promise.catch((error) => {
    if (controller.signal.aborted) return;
    endingError = error;
    controller.abort();
  });
  const done = Promise.all([
    watch(Promise.resolve().then(() => runTurnWorkerLoop(context))),
    watch(Promise.resolve().then(() => {
      // The channels keep no local records and serve no question check.
      const { deliveryStore: _d, advisorDeliveryStore: _a, advisorPending: _p, ...channelOptions } = context;
      return runInvocationChannels(channelOptions);
    })),
  ]).then(() => {
    if (page.workersDone === done) page.workersDone = null;
    if (endingError !== null) {
      page.actionQueue.run(() => handleWorkersEnded(endingError, controller, context.executionSessionId, { invoke }))
        .catch(onHandlerError);
    }
  });
  page.workersDone = done;
  return { controller, context, done };
}
