// The page's side of the question check: the context of the active
// execution session, the advisor panel below the question form, polling
// while the service checks, the hand-over of the case, the error, lost
// connection and recovery screens, and the settling at shutdown. Only the
// current context may change the screen: every callback and continuation
// checks it first, so a discarded context goes quiet instead of drawing over
// a newer screen. Every service text goes in as text.
import { ServiceApiClient } from "../api/service_api_client.js";
import { invoke as hostInvoke } from "../page/host.js";
import { page } from "../page/state.js";
import { SCREENS, el, makeActionButton, makeElement, showError, showInfo, showScreen } from "../page/ui.js";
import { storeCurrentCaseId } from "../case/workspace.js";
import { canonicalJson } from "../proofs/encoding.js";
import { DeliverySealer } from "../workers/delivery_store.js";
import { setWorkerReactionHooks } from "../workers/reactions.js";
import { QuestionCheckFlow } from "./flow.js";
import { QuestionAssessmentStore, questionAssessmentStorageKey } from "./store.js";

export const POLL_INTERVAL_MS = 1_000;
const CHECKING = "Checking your question";
const UNAVAILABLE = "Question check unavailable";
const CONNECTOR_KINDS = ["openai_api", "codex_subscription"];

const PANEL_TEXTS = {
  checking: {
    title: CHECKING,
    text: "Our AI is assessing the scope and complexity of your question to identify whether it would benefit from being split into separate enquiries.",
    buttons: [["Edit question", "edit"], ["Cancel check", "cancel"]],
  },
  warning: {
    title: "Consider splitting your question",
    text: "Your question combines several detailed requests. We recommend splitting it into separate enquiries. If OpenAI’s output limit is reached, VELMO will not be able to deliver a completed answer for this enquiry. This assessment estimates the risk; it cannot predict the exact token usage or guarantee completion. Would you like to proceed anyway?",
    buttons: [["Proceed anyway", "proceed"], ["Edit question", "edit"]],
  },
  unavailable: {
    title: UNAVAILABLE,
    text: "We could not complete this question check. You can proceed without it or edit your question.",
    buttons: [["Proceed without this check", "proceed"], ["Edit question", "edit"]],
  },
};

// What the page's other areas lend this one; tests and the start-up set them.
const hooks = {
  invoke: hostInvoke,
  setTimer: (action, ms) => globalThis.setTimeout(action, ms),
  clearTimer: (timer) => globalThis.clearTimeout(timer),
  followCase: () => {},
  makeClient: (origin, deviceBridge) => new ServiceApiClient(origin, deviceBridge),
};
export function setQuestionCheckHooks(given) {
  Object.assign(hooks, given);
}

const setStatusLine = (text) => {
  const status = el("connection-status");
  if (status) status.textContent = text;
};

// The advisor container, made on first use directly after the question form.
export function questionAdvisorContainer() {
  let container = el("question-advisor");
  if (!container) {
    container = globalThis.document.createElement("div");
    container.id = "question-advisor";
    container.hidden = true;
    el("case-form").after(container);
  }
  return container;
}

function showContainer(...children) {
  const container = questionAdvisorContainer();
  if (children.length) container.replaceChildren(...children);
  container.hidden = false;
  el("case-form").hidden = true;
  return container;
}

function hideContainer() {
  questionAdvisorContainer().hidden = true;
  el("case-form").hidden = false;
}

// Draws the panel of a view; its buttons lock the panel while a handler runs.
export function renderQuestionAdvisor(container, view, handlers) {
  const texts = PANEL_TEXTS[view.kind];
  const section = globalThis.document.createElement("section");
  section.className = "question-advisor";
  section.setAttribute("aria-labelledby", "question-advisor-title");
  const live = globalThis.document.createElement("div");
  live.setAttribute("role", "status");
  live.setAttribute("aria-live", "polite");
  live.setAttribute("aria-atomic", "true");
  const title = makeElement("h2", texts.title);
  title.id = "question-advisor-title";
  live.append(title);
  if (view.kind === "checking") {
    const progress = globalThis.document.createElement("progress");
    progress.setAttribute("aria-label", CHECKING);
    live.append(progress);
  } else if (view.kind === "warning") {
    const list = globalThis.document.createElement("ul");
    for (const reason of view.reasons ?? []) list.append(makeElement("li", String(reason)));
    live.append(list);
  }
  live.append(makeElement("p", texts.text));
  const actions = globalThis.document.createElement("div");
  actions.className = "actions";
  let handling = false;
  const buttons = texts.buttons.map(([label, handler]) => {
    const button = makeElement("button", label, handler === "proceed" ? "" : "secondary");
    button.type = "button";
    button.addEventListener("click", async () => {
      if (handling || !section.isConnected) return;
      handling = true;
      for (const each of buttons) each.disabled = true;
      try {
        await handlers[handler]();
      } catch (error) {
        if (section.isConnected) handlers.onError(error);
      } finally {
        handling = false;
        if (section.isConnected) for (const each of buttons) each.disabled = false;
      }
    });
    return button;
  });
  actions.append(...buttons);
  section.append(live, actions);
  container.replaceChildren(section);
  return section;
}

export function isQuestionCheckCurrent(context) {
  return context !== null && page.questionCheck === context && page.apiClient === context.api
    && page.openExecutionSessionId === context.sessionId && !(page.workerAbort?.signal?.aborted ?? false);
}

function clearPoll(context) {
  if (context.timer !== null) hooks.clearTimer(context.timer);
  context.timer = null;
}

function closedScreen(context) {
  showContainer(
    makeElement("h2", UNAVAILABLE),
    makeElement("p", "This question check has closed. Return to your question to edit or submit it again."),
    makeActionButton("Edit question", () => context.flow.cancel(true).catch((error) => showQuestionCheckError(context, error)), true),
  );
}

function onStatus(context, assessment, busy) {
  if (!isQuestionCheckCurrent(context) || !context.pending) return;
  clearPoll(context);
  const container = showContainer();
  const state = assessment?.state ?? null;
  const view = state === "warning" ? { kind: "warning", reasons: assessment.result?.reasons ?? [] }
    : state === "unavailable" ? { kind: "unavailable" } : { kind: "checking" };
  setStatusLine(view.kind === "checking" ? CHECKING : "Your question");
  if (state === "expired" || state === "cancelled") {
    closedScreen(context);
    return;
  }
  const focused = globalThis.document.activeElement;
  const focusedText = focused && focused.tagName === "BUTTON" && container.contains(focused) ? focused.textContent : null;
  const flow = context.flow;
  const section = renderQuestionAdvisor(container, view, {
    proceed: () => flow.proceed(),
    edit: () => flow.cancel(true),
    cancel: () => flow.cancel(false),
    onError: (error) => showQuestionCheckError(context, error),
  });
  const buttons = [...section.querySelectorAll("button")];
  if (focusedText !== null) buttons.find((button) => button.textContent === focusedText)?.focus();
  const snapshot = flow.snapshot();
  if (snapshot !== null && (snapshot.decision !== null || snapshot.cancellation !== null)) {
    for (const button of buttons) button.disabled = true;
  }
  if (!busy && (state === "checking" || state === "created")) {
    context.timer = hooks.setTimer(() => {
      context.timer = null;
      if (isQuestionCheckCurrent(context)) flow.refresh().catch((error) => showQuestionCheckError(context, error));
    }, POLL_INTERVAL_MS);
  }
}

export function createQuestionCheckFlow(context) {
  return new QuestionCheckFlow({
    api: context.api,
    isCurrent: () => isQuestionCheckCurrent(context),
    persist: (pending) => context.store.save(pending),
    status: (assessment, busy) => onStatus(context, assessment, busy),
    intake: async (caseResponse) => {
      if (!isQuestionCheckCurrent(context)) return;
      page.checkedQuestionText = context.flow.snapshot()?.question.question ?? null;
      page.currentCase = caseResponse;
      context.pending = false;
      clearPoll(context);
      hideContainer();
      Promise.resolve().then(() => hooks.followCase(caseResponse)).catch((error) => showError(error));
    },
    editing: (question) => {
      if (!isQuestionCheckCurrent(context)) return;
      context.pending = false;
      clearPoll(context);
      hideContainer();
      const form = el("case-form");
      for (const control of form.querySelectorAll("input, button, select, textarea")) control.disabled = false;
      const field = el("question");
      field.value = question.question;
      showScreen(SCREENS.case);
      field.focus();
    },
  });
}

function storeIdentity(userId, executionSessionId, connectorKind) {
  const registration = page.deviceRegistration;
  return { userId, deviceId: registration.deviceId, executionSessionId, signingKeyId: registration.signingKeyId, connectorKind };
}

// The session's context; a failure of the load fails the activation.
export async function startQuestionCheck(registrationKey, userId, executionSessionId, connectorKind) {
  discardQuestionCheck();
  const store = new QuestionAssessmentStore(globalThis.localStorage, questionAssessmentStorageKey(registrationKey, executionSessionId),
    storeIdentity(userId, executionSessionId, connectorKind), new DeliverySealer(hooks.invoke));
  const record = await store.load();
  const context = { store, api: page.apiClient, sessionId: executionSessionId, pending: record !== null, timer: null, initial: record,
    flow: null };
  context.flow = createQuestionCheckFlow(context);
  page.questionCheck = context;
  return context;
}

// After the session's workers started: continues a check found at activation.
export function resumeQuestionCheck(context = page.questionCheck) {
  if (context === null || context.initial === null) return Promise.resolve();
  const record = context.initial;
  context.initial = null;
  showScreen(SCREENS.case);
  try {
    return context.flow.resume(record).catch((error) => showQuestionCheckError(context, error));
  } catch (error) {
    showQuestionCheckError(context, error);
    return Promise.resolve();
  }
}

export async function submitQuestionForCheck(text) {
  const context = page.questionCheck;
  if (context === null || !isQuestionCheckCurrent(context)) throw new Error("CUSTOMER_EXECUTION_SESSION_REQUIRED");
  if (context.pending) throw new Error("QUESTION_ASSESSMENT_ALREADY_PENDING");
  const question = String(text).trim();
  if (question.length < 3) throw new Error("QUESTION_REQUIRED");
  context.flow.detach();
  context.flow = createQuestionCheckFlow(context);
  context.pending = true;
  const confirmation = el("connection-confirmation");
  if (confirmation) confirmation.hidden = true;
  showScreen(SCREENS.case);
  const flow = context.flow;
  try {
    await flow.begin({ contract_version: "max-owner-memo-question-v2", question, answer_language: "en", as_of_date: null });
  } catch (error) {
    if (flow.snapshot() === null) returnUnsentQuestion(context, error);
    else showQuestionCheckError(context, error);
  }
}

// A check that failed before anything was stored or sent (its first save
// failed): there is nothing to restore, so the question form comes back with
// the text as typed, beside the failure.
function returnUnsentQuestion(context, error) {
  if (!isQuestionCheckCurrent(context)) return;
  context.pending = false;
  clearPoll(context);
  hideContainer();
  showError(error);
}

export function showQuestionCheckError(context, error) {
  if (!isQuestionCheckCurrent(context)) return;
  clearPoll(context);
  showError(error);
  const container = questionAdvisorContainer();
  container.replaceChildren(
    makeElement("h2", UNAVAILABLE),
    makeElement("p", "The saved question check could not be synchronized. Restore it before proceeding or editing."),
    makeActionButton("Restore question check", async () => {
      const record = await context.store.load();
      if (record === null || !isQuestionCheckCurrent(context)) return;
      context.flow.detach();
      context.flow = createQuestionCheckFlow(context);
      await context.flow.resume(record).catch((failure) => showQuestionCheckError(context, failure));
    }, true),
  );
  container.hidden = false;
}

export function discardQuestionCheck() {
  const context = page.questionCheck;
  if (context === null) return;
  clearPoll(context);
  context.flow.detach();
  context.store.invalidate();
  page.questionCheck = null;
  hideContainer();
}

// The session's workers ended with an error: the check stays saved for the
// next activation.
export function detachQuestionCheckAfterWorkersEnded() {
  const wasPending = page.questionCheck?.pending === true;
  discardQuestionCheck();
  if (!wasPending) return;
  showContainer(
    makeElement("h2", UNAVAILABLE),
    makeElement("p", "The AI connection stopped. Reconnect to restore this question check; no intake will start while it is disconnected."),
    makeActionButton("Reconnect", () => showScreen(SCREENS.connector), true),
  );
}

export const questionCheckPending = () => page.questionCheck?.pending === true;

// Settles the open check before shutdown: a check with a known assessment is
// cancelled (or its proceeded case kept as the saved enquiry), then the
// record is removed.
export async function quiesceQuestionCheck() {
  const context = page.questionCheck;
  if (context === null) return;
  clearPoll(context);
  const record = await context.flow.quiesce();
  if (record !== null && context.pending) {
    if (record.assessmentId !== null) {
      const status = await context.api.cancelQuestionAssessment(record.assessmentId, false,
        `advisor-shutdown-${globalThis.crypto.randomUUID()}`);
      if (status.state === "proceeded" && status.case_id !== null) storeCurrentCaseId(status.case_id);
      else if (status.state !== "cancelled" && status.state !== "expired") throw new Error("QUESTION_ASSESSMENT_CANCEL_UNCONFIRMED");
    }
    await context.store.save(null);
  }
  discardQuestionCheck();
}

function sameQuestion(a, b) {
  try {
    return canonicalJson(a) === canonicalJson(b);
  } catch {
    return false;
  }
}

// Closes a saved check whose own session cannot be resumed, through a client
// of its own pinned to the saved session; nothing of the AI work is repeated.
export async function recoverQuestionCheck(registrationKey, userId) {
  const registration = page.deviceRegistration;
  const client = page.apiClient;
  const bridge = page.deviceBridge;
  const active = registration?.activeSession;
  if (!registration || !client || !bridge || !active || !CONNECTOR_KINDS.includes(active.connectorKind)) {
    throw new Error("QUESTION_ASSESSMENT_REQUIRES_ORIGINAL_SESSION");
  }
  discardQuestionCheck();
  const sessionId = active.executionSessionId;
  const valid = () => page.deviceRegistration === registration && page.apiClient === client && page.deviceBridge === bridge
    && registration.activeSession?.executionSessionId === sessionId && page.openExecutionSessionId === null;
  const checkValid = () => {
    if (!valid()) throw new Error("QUESTION_ASSESSMENT_SESSION_CHANGED");
  };
  const pinned = hooks.makeClient(client.origin, bridge);
  pinned.setExecutionSession(sessionId);
  const store = new QuestionAssessmentStore(globalThis.localStorage, questionAssessmentStorageKey(registrationKey, sessionId),
    storeIdentity(userId, sessionId, active.connectorKind), new DeliverySealer(hooks.invoke));
  const record = await store.load();
  checkValid();
  if (record === null) throw new Error("QUESTION_ASSESSMENT_SAVED_STATE_INVALID");

  showContainer(makeElement("h2", UNAVAILABLE), makeElement("p", "Recovering your saved question. No AI request will be repeated."));
  showScreen(SCREENS.case);
  setStatusLine(UNAVAILABLE);

  let assessment;
  try {
    assessment = record.assessmentId === null
      ? await pinned.findQuestionAssessmentSubmission(record.createKey)
      : await pinned.questionAssessment(record.assessmentId);
    checkValid();
    bind(record, assessment);
    if (record.assessmentId === null) {
      record.assessmentId = assessment.assessment_id;
      await store.save(record);
      checkValid();
    }
  } catch (error) {
    if (!valid()) return;
    showContainer(makeElement("h2", UNAVAILABLE), makeElement("p",
      "The saved check could not be verified. Your question is retained; reconnect with the original selection to try recovery again."));
    showError(error);
    return;
  }

  const key = `advisor-disconnected-cancel-${globalThis.crypto.randomUUID()}`;
  const proceeded = assessment.state === "proceeded";
  const button = makeElement("button", proceeded ? "Recover enquiry" : "Cancel check and keep question", "secondary");
  button.type = "button";
  button.addEventListener("click", async () => {
    // Disabled at the click, so clicks while the action waits in the queue add nothing.
    if (button.disabled) return;
    button.disabled = true;
    try {
      await page.actionQueue.run(async () => {
        try {
          checkValid();
        } catch (error) {
          button.disabled = false;
          throw error;
        }
        try {
          let outcome = assessment;
          if (!["proceeded", "cancelled", "expired"].includes(outcome.state)) {
            outcome = await pinned.cancelQuestionAssessment(record.assessmentId, true, key);
            checkValid();
            bind(record, outcome);
            if (!["proceeded", "cancelled", "expired"].includes(outcome.state)) throw new Error("QUESTION_ASSESSMENT_CANCEL_UNCONFIRMED");
          }
          if (outcome.state === "proceeded") {
            if (outcome.case_id === null) throw new Error("QUESTION_ASSESSMENT_BINDING_INVALID");
            storeCurrentCaseId(outcome.case_id);
          }
          await store.save(null);
          checkValid();
          el("question").value = record.question.question;
          hideContainer();
          showScreen(SCREENS.connector);
          setStatusLine("Reconnect to continue");
          showInfo(outcome.state === "proceeded" ? "Your enquiry is saved. Reconnect to open it."
            : "Your question is saved. Reconnect before submitting it again.");
        } catch (error) {
          if (!valid()) return;
          button.disabled = false;
          showError(error);
        }
      });
    } catch (error) {
      showError(error);
    }
  });
  showContainer(makeElement("h2", UNAVAILABLE),
    makeElement("p", "The original AI connection is unavailable. You can close this check and keep your question before reconnecting."),
    button);
}

function bind(record, assessment) {
  if (!sameQuestion(record.question, assessment.question)
      || (record.assessmentId !== null && assessment.assessment_id !== record.assessmentId)) {
    throw new Error("QUESTION_ASSESSMENT_BINDING_INVALID");
  }
}

// The worker reactions learn whether a check is pending and detach it when
// the session's workers end.
export function wireQuestionCheck() {
  setWorkerReactionHooks({ questionCheckPending, detachQuestionCheck: detachQuestionCheckAfterWorkersEnded });
}
