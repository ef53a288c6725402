// Screen control of the page: which panel shows, the step list, the header
// summary, the alert area and its error texts, busy forms and the action
// buttons other areas create. Every text goes in as text, never as markup.
import { currentProductEnabled, page } from "./state.js";

export const el = (id) => globalThis.document.getElementById(id);

export const SCREENS = {
  configuration: "configuration-panel",
  signIn: "sign-in-panel",
  connector: "connector-panel",
  case: "case-panel",
  result: "case-result",
  history: "saved-enquiries-panel",
  diagnostics: "diagnostics-panel",
};

// Set by the saved-enquiries area: whether a saved current case id exists.
let storedCaseIdReader = () => null;
export function setStoredCaseIdReader(reader) {
  storedCaseIdReader = reader;
}

export function showScreen(screenId) {
  const body = globalThis.document.body;
  const changed = body.getAttribute("data-screen") !== screenId;
  for (const id of Object.values(SCREENS)) {
    const panel = el(id);
    if (panel) panel.hidden = id !== screenId;
  }
  body.setAttribute("data-screen", screenId);
  if (changed) {
    const main = globalThis.document.querySelector("main");
    if (main) main.scrollTop = 0;
  }
  refreshExecutionSummary();
}

const KIND_LABELS = { codex_subscription: "Codex subscription", openai_api: "OpenAI API" };

export function connectionSummaryText({ kind, model, experimental, connected }) {
  if (!kind) return "No AI account connected";
  let text = `${KIND_LABELS[kind] ?? kind} · ${connected ? "Connected" : "Disconnected"} · Model: ${model}`;
  if (experimental) text += " · Experimental / not VELMO-qualified";
  return text;
}

export function refreshExecutionSummary() {
  const summary = el("execution-summary");
  if (summary) {
    summary.textContent = connectionSummaryText({
      kind: page.sessionConnectorKind ?? page.lastConnectorKind,
      model: page.sessionModelIdentifier,
      experimental: page.sessionModelAssurance === "experimental",
      connected: page.openExecutionSessionId !== null && !(page.workerAbort?.signal?.aborted ?? false),
    });
  }
  const signOutHidden = el("sign-out-button")?.hidden ?? true;
  const manage = el("manage-connection-button");
  if (manage) {
    manage.hidden = signOutHidden;
    const status = page.currentCaseView?.status;
    manage.disabled = page.openExecutionSessionId !== null && page.currentCaseView !== null &&
      !["completed", "failed", "cancelled"].includes(status);
  }
  const saved = el("saved-enquiries-button");
  if (saved) saved.hidden = signOutHidden || !currentProductEnabled();
  const returnButton = el("return-to-enquiry-button");
  if (returnButton) {
    returnButton.hidden = page.openExecutionSessionId === null && page.currentCaseView === null && !storedCaseIdReader();
  }
}

const SETUP_LIST = [["sign_in", "Sign in"], ["connector_setup", "Connect your account"]];
const CASE_STEP_MAP = { case_entry: "question", clarification: "question", progress: "research", memorandum: "memo" };

export function markJourneyStep(step) {
  const list = el("journey-steps");
  if (!list) return;
  if (step === "sign_in" || step === "connector_setup" || step === "capability_check") {
    const active = step === "capability_check" ? "connector_setup" : step;
    list.replaceChildren(...SETUP_LIST.map(([id, label]) => {
      const item = makeElement("li", label, id === active ? "active" : "");
      item.setAttribute("data-step", id);
      return item;
    }));
    return;
  }
  const mapped = currentProductEnabled() ? CASE_STEP_MAP[step] ?? step : step;
  for (const item of list.children) {
    if (item.getAttribute("data-step") === mapped) {
      item.classList.add("active");
      item.setAttribute("aria-current", "step");
    } else {
      item.classList.remove("active");
      item.removeAttribute("aria-current");
    }
  }
}

// Each message shown in the alert area, the empty one included, gets a new
// token, so that whoever showed a message can tell later whether it is still
// the one shown, whatever its text.
let alertMessage = 0;
export const shownAlertMessage = () => alertMessage;

export function showInfo(text = "") {
  alertMessage += 1;
  const alert = el("alert");
  if (text === "") alert.classList.remove("fire-alarm");
  alert.textContent = text;
  alert.setAttribute("data-tone", "info");
  alert.setAttribute("role", "status");
}

export function showSecurityAlarm(code) {
  alertMessage += 1;
  const alert = el("alert");
  alert.classList.add("fire-alarm");
  alert.textContent = "Security alarm: VELMO stopped the model turn because it attempted an unavailable action " +
    `(${code}). No partial result was accepted and there is no Continue button.`;
}

export function errorText(value) {
  if (value instanceof Error) return String(value.message).slice(0, 240);
  if (typeof value === "string") return value.slice(0, 240);
  return "The operation failed safely. Please retry.";
}

export function showError(value) {
  const text = errorText(value);
  if (text === "connector_auth_cancelled") {
    showInfo("Sign-in cancelled. You can connect again when ready.");
    return;
  }
  if (text === "connector_auth_timeout") {
    showInfo("Sign-in timed out. Connect again to get a new link, then open it in a browser on this computer.");
    return;
  }
  if (text === "connector_tool_action_rejected") showSecurityAlarm(text);
  else showInfo(text);
  const alert = el("alert");
  alert.setAttribute("data-tone", "error");
  alert.setAttribute("role", "alert");
  const confirmation = el("connection-confirmation");
  if (confirmation) confirmation.hidden = true;
}

// A service error is told by its status and code members.
export const isServiceHttpError = (value) =>
  value instanceof Error && Number.isInteger(value.status) && typeof value.errorCode === "string";

const JOURNEY_CODE = /^[A-Za-z0-9][A-Za-z0-9_.:-]{0,119}$/;

export function journeyFailureCode(value) {
  let text;
  if (isServiceHttpError(value)) text = value.errorCode;
  else if (value instanceof Error) text = String(value.message);
  else if (typeof value === "string") text = value;
  else text = "";
  return JOURNEY_CODE.test(text) ? text : "JOURNEY_FAILED";
}

export function idempotencyKey(prefix) {
  return `${prefix}-${globalThis.crypto.randomUUID()}`;
}

export function setFormBusy(form, busy) {
  for (const control of form.querySelectorAll("input, button, select, textarea")) control.disabled = busy;
}

export function setConnectorButtonsDisabled(disabled) {
  for (const id of ["connect-account-button", "codex-login-button", "codex-status-button", "codex-logout-button"]) {
    const button = el(id);
    if (button) button.disabled = disabled;
  }
}

export async function runConnectorAction(action) {
  if (page.connectorActionBusy) return;
  page.connectorActionBusy = true;
  setConnectorButtonsDisabled(true);
  try {
    await page.actionQueue.run(action);
  } catch (error) {
    showError(error);
  } finally {
    page.connectorActionBusy = false;
    setConnectorButtonsDisabled(false);
  }
}

export function makeElement(tag, text, className = "") {
  const element = globalThis.document.createElement(tag);
  element.textContent = text;
  if (className) element.className = className;
  return element;
}

// Runs action in the page's action queue on each click of button: the button
// is disabled from the click until the action settles, clicks in between are
// dropped (so a click while another action holds the queue adds nothing), and
// a failure is shown. `start` runs first on each click; when it gives false
// nothing is queued.
export function queueOnClick(button, action, start = () => true) {
  let queued = false;
  button.addEventListener("click", async () => {
    if (queued || !start()) return;
    queued = true;
    button.disabled = true;
    try {
      await page.actionQueue.run(action);
    } catch (error) {
      showError(error);
    } finally {
      queued = false;
      button.disabled = false;
    }
  });
  return button;
}

// A new button whose action runs in the page's action queue (see queueOnClick).
export function makeQueuedButton(label, className, action, start) {
  const button = makeElement("button", label, className);
  button.type = "button";
  return queueOnClick(button, action, start);
}

// A queued button that clears the alert as its action starts.
export function makeActionButton(label, action, secondary = false) {
  return makeQueuedButton(label, secondary ? "secondary" : "", action, () => {
    showInfo();
    return true;
  });
}

export function caseWorkspaceKeyOrThrow() {
  if (page.caseWorkspaceKey === null) throw new Error("CASE_WORKSPACE_UNAVAILABLE");
  return page.caseWorkspaceKey;
}

// Runs a form's action as the page's forms do: the browser's submission
// prevented, fields read as text, the form busy while queued and running,
// the alert cleared, a failure shown.
export function wireForm(formId, fields, action, { busy = true } = {}) {
  const form = el(formId);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const data = new FormData(form);
    const values = fields.map((name) => String(data.get(name) ?? ""));
    if (busy) setFormBusy(form, true);
    showInfo();
    try {
      await page.actionQueue.run(() => action(...values));
    } catch (error) {
      showError(error);
    } finally {
      if (busy) setFormBusy(form, false);
    }
  });
}
