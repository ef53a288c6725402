// Following the current case: the one way to make a case current and show
// it, the polling that follows it while it can move without the customer,
// leaving it, the customer's intake actions and the result panels' actions,
// and the hand-overs into the case from the question check, activation, the
// two sidebar and connector-panel buttons and the workers' end.
// Only the newest run of `followCase` (by `caseViewGeneration`) may change
// the current case or the panel; an older run's answers are dropped.
import { page } from "../page/state.js";
import { SCREENS, el, idempotencyKey, showError, showInfo, showScreen, shownAlertMessage } from "../page/ui.js";
import { setWorkerReactionHooks } from "../workers/reactions.js";
import { intakeConfirmationBody, intakeMessageBody, intakeTitle, renderIntakePanel, requireCurrentProduct } from "./intake.js";
import { memorandumCopyText, parseMemorandumAnswer, renderMemorandum, sendRenderingReceipt } from "./memorandum.js";
import {
  caseHeadline, caseNeedsPolling, caseOutcome, caseView, isFinalCaseStatus, pollDelay, renderCaseSteps, renderFailurePanel,
  renderProgressPanel,
} from "./progress.js";
import { resumeStoredCase, returnToEnquiry, setSavedEnquiryHooks, showSavedEnquiries } from "./saved.js";
import { storeCurrentCaseId, storedCurrentCaseId } from "./workspace.js";

// The page's clock, waits and clipboard; tests hand in their own.
const hooks = {
  delay: (ms) => new Promise((resolve) => globalThis.setTimeout(resolve, ms)),
  now: () => Date.now(),
  writeClipboard: (text) => globalThis.navigator.clipboard.writeText(text),
};
export function setCaseHooks(given) {
  Object.assign(hooks, given);
}

const resultPanel = () => el(SCREENS.result);
const resultVisible = () => resultPanel()?.hidden === false;
const setStatusLine = (text) => {
  const status = el("connection-status");
  if (status) status.textContent = text;
};
const isCurrentCase = (view) => page.currentCase !== null && page.currentCase.case_id === view.case_id;

// The status line of a case that has ended (null while it runs): a
// memorandum that cannot be read was not published.
function endedCaseStatus(view) {
  switch (caseOutcome(view)) {
    case "answer": return parseMemorandumAnswer(view.answer) === null ? "Not published" : "Memorandum ready";
    case "failed": return "Not published";
    case "cancelled": return "Cancelled";
    default: return null;
  }
}

export function showCase(view) {
  renderCaseSteps(view);
  const outcome = caseOutcome(view);
  const panel = resultPanel();
  const ended = endedCaseStatus(view);
  if (isCurrentCase(view) && page.currentCase.intake.status !== "confirmed" && outcome === "in_progress") {
    setStatusLine(intakeTitle(page.currentCase));
    renderIntakePanel(panel, page.currentCase, intakeActions);
  } else if (outcome === "answer") {
    setStatusLine(ended);
    if (renderMemorandum(panel, view, resultActions)) {
      Promise.resolve().then(() => sendRenderingReceipt(view, new Date(hooks.now()))).catch(() => {});
    } else {
      renderFailurePanel(panel, { ...view, status: "failed", answer: null }, resultActions);
    }
  } else if (ended !== null) {
    setStatusLine(ended);
    renderFailurePanel(panel, view, resultActions);
  } else {
    const interrupted = page.openExecutionSessionId === null;
    setStatusLine(interrupted ? "Research interrupted" : caseHeadline(view));
    renderProgressPanel(panel, view, page.checkedQuestionText, resultActions, interrupted, hooks.now());
  }
  showScreen(SCREENS.result);
}

// Raised whenever the case on screen is left or another takes its place, so
// that an intake action's answer arriving afterwards is dropped. Polls and
// the answers of the same case keep it.
let caseGeneration = 0;

// The failed read of a case whose error the alert area shows, with the
// alert's token of that message, so that a later good read of that case can
// take it away again.
let shownReadFailure = null;

function showReadFailure(caseId, error) {
  showError(error);
  shownReadFailure = { caseId, message: shownAlertMessage() };
}

// Clears the alert only while it still shows that very message: any message
// shown since stays, even one with the same text (a failed cancel answered
// as the read was).
function clearReadFailure(caseId) {
  if (shownReadFailure === null || shownReadFailure.caseId !== caseId) return;
  if (shownAlertMessage() === shownReadFailure.message) showInfo("");
  shownReadFailure = null;
}

// `draw` false follows the case without drawing it or switching screens: the
// answer of an intake action that arrives while the customer looks at
// another screen, which they left the case panel for.
export async function followCase(view, { draw = true } = {}) {
  page.caseViewGeneration += 1;
  const generation = page.caseViewGeneration;
  const current = () => page.caseViewGeneration === generation;
  if (page.currentCaseView?.case_id !== view.case_id) caseGeneration += 1;
  page.currentCaseView = view;
  storeCurrentCaseId(view.case_id);
  if (draw) showCase(view);
  let latest = view;
  const keepsPolling = () => !isCurrentCase(latest) || caseNeedsPolling(page.currentCase);
  if (isFinalCaseStatus(view.status) || !keepsPolling()) return;
  for (let attempt = 0; !isFinalCaseStatus(latest.status) && current() && keepsPolling();) {
    await hooks.delay(pollDelay(attempt));
    if (!current()) return;
    attempt += 1;
    let record;
    try {
      record = await page.apiClient.maxOwnerCase(latest.case_id);
    } catch (error) {
      if (!current()) return;
      showReadFailure(latest.case_id, error);
      continue;
    }
    if (!current()) return;
    clearReadFailure(latest.case_id);
    page.currentCase = record;
    latest = caseView(record);
    page.currentCaseView = latest;
    // On another screen the case is kept up to date without being drawn.
    if (resultVisible()) showCase(latest);
  }
}

// The customer's intake actions: reply, confirm and cancel. Each makes a new
// idempotency key, so a retry of the customer's action is a new request.

function requireCase() {
  if (!page.apiClient || !page.currentCase) throw new Error("MAX_OWNER_INTAKE_CASE_MISSING");
}

// The signed-in user, client and case an action started under. A post may
// take minutes; when the customer signed out (or another user signed in), or
// left the case for another one, in the meantime, its answer or failure
// belongs to nothing on the page any more.
// `onScreen` gives the record the action works on: the current case for a
// reply or confirmation, its view for a cancel.
function startedOn(caseId, onScreen = () => page.currentCase) {
  const client = page.apiClient;
  const key = page.caseWorkspaceKey;
  const generation = caseGeneration;
  return () => page.apiClient === client && page.caseWorkspaceKey === key && caseGeneration === generation
    && onScreen()?.case_id === caseId;
}

// Confirmations and cancels under way, by kind and case id. A second one of
// the same case is not sent while the first runs, and a panel drawn again
// meanwhile (after a poll, or on the way back from another screen) keeps
// that button busy until the first has settled.
const underWay = new Map();

function onlyOnce(kind, caseId, action) {
  const key = `${kind}:${caseId}`;
  const running = underWay.get(key);
  if (running) return running;
  const promise = (async () => {
    try {
      return await action();
    } finally {
      if (underWay.get(key) === promise) underWay.delete(key);
    }
  })();
  underWay.set(key, promise);
  return promise;
}

const requestUnderWay = (kind, caseId) => underWay.get(`${kind}:${caseId}`) ?? null;

// The cancel's answer as the current case's view; null when the page has
// been signed out or the case left meanwhile (the answer is dropped).
export async function cancelCase(caseId, key) {
  requireCurrentProduct(page.publicAccountConfig);
  const stillOnCase = startedOn(caseId, () => page.currentCaseView);
  const answer = await page.apiClient.cancelMaxOwnerCase(caseId, key);
  if (!stillOnCase()) return null;
  page.currentCase = answer;
  return caseView(answer);
}

// Posts one of the customer's intake messages, made by `send` from the
// current case. A refused or failed post leaves the case and the panel as
// they were; the answer of a good one replaces the case and is followed from
// scratch. Either is dropped when the page was signed out or the case left
// meanwhile.
async function postIntake(send) {
  requireCase();
  const posted = page.currentCase;
  const stillOnCase = startedOn(posted.case_id);
  let answer;
  try {
    answer = await send(posted);
  } catch (error) {
    if (stillOnCase()) showError(error);
    return;
  }
  if (!stillOnCase()) return;
  page.currentCase = answer;
  await followCase(caseView(answer), { draw: resultVisible() });
}

// The customer's side of the conversation.
export const intakeActions = {
  reply(text) {
    return postIntake((current) => {
      const body = intakeMessageBody(text);
      return page.apiClient.submitMaxOwnerIntakeMessage(current.case_id, body.text, idempotencyKey("max-owner-message"));
    });
  },

  async confirm() {
    requireCase();
    return onlyOnce("confirm", page.currentCase.case_id, () => postIntake((current) => {
      const body = intakeConfirmationBody(current);
      return page.apiClient.confirmMaxOwnerUnderstanding(current.case_id, body.understanding_checksum_sha256,
        idempotencyKey("max-owner-confirm"));
    }));
  },

  async cancel() {
    if (!page.apiClient || !page.currentCaseView) return;
    const caseId = page.currentCaseView.case_id;
    await onlyOnce("cancel", caseId, async () => {
      const stillOnCase = startedOn(caseId, () => page.currentCaseView);
      try {
        const view = await cancelCase(caseId, idempotencyKey("agentic-cancel"));
        if (view !== null) await followCase(view, { draw: resultVisible() });
      } catch (error) {
        if (stillOnCase()) showError(error);
      }
    });
  },

  inFlight: requestUnderWay,
};

export function startAnother() {
  page.caseViewGeneration += 1;
  caseGeneration += 1;
  shownReadFailure = null;
  page.currentCaseView = null;
  page.currentCase = null;
  page.checkedQuestionText = null;
  storeCurrentCaseId(null);
  const confirmation = el("connection-confirmation");
  if (confirmation) confirmation.hidden = true;
  renderCaseSteps(null);
  resultPanel()?.replaceChildren();
  showInfo("");
  showScreen(page.openExecutionSessionId === null ? SCREENS.connector : SCREENS.case);
}

export const resultActions = {
  cancel: () => intakeActions.cancel(),
  inFlight: requestUnderWay,
  startAnother: async () => startAnother(),
  async exportAnswer(answer) {
    if (page.currentCaseView === null) return;
    try {
      await hooks.writeClipboard(memorandumCopyText(page.currentCaseView, answer));
      showInfo("The memorandum was copied as text.");
    } catch (error) {
      showError(error);
    }
  },
};

// The case panel without a case.
function showEmptyCasePanel() {
  showScreen(SCREENS.case);
  renderCaseSteps(null);
}

// After an activation without a question check to restore: the stored case
// when there is one, else the empty case panel. The connection stands even
// when the stored case cannot be read: the reason is shown with the panel.
export async function activationNextScreen() {
  if (storedCurrentCaseId() !== null) {
    try {
      await resumeStoredCase();
      return;
    } catch (error) {
      showEmptyCasePanel();
      showError(error);
      return;
    }
  }
  showEmptyCasePanel();
}

// The status line while the workers run turns of the current case. A case
// that has ended keeps the status its end gave it: the workers may still
// claim or complete a turn that was offered before it ended.
function caseStatusText() {
  if (page.currentCase === null) return "Processing your enquiry";
  const ended = page.currentCaseView === null ? null : endedCaseStatus(page.currentCaseView);
  if (ended !== null) return ended;
  if (page.currentCase.intake.status === "confirmed") {
    return page.currentCaseView === null ? "Processing your enquiry" : caseHeadline(page.currentCaseView);
  }
  return intakeTitle(page.currentCase);
}

// After the workers ended: the case on screen is drawn again (it is now
// interrupted); true when it was.
function rerenderCurrentCase() {
  if (page.currentCaseView === null || !resultVisible()) return false;
  showCase(page.currentCaseView);
  return true;
}

// Lends the case area's steps to the workers' reactions and the saved
// enquiries, and wires the two buttons back to the enquiry. The question check
// and activation, which stand above this area, get theirs from the start-up.
export function installCaseArea() {
  setWorkerReactionHooks({ caseStatusText, rerenderCurrentCase });
  setSavedEnquiryHooks({ caseView, showCase, followCase, renderCaseSteps, now: () => hooks.now() });
  el("return-to-enquiry-button")?.addEventListener("click", () => returnToEnquiry());
  el("saved-enquiries-button")?.addEventListener("click", () => showSavedEnquiries().catch(showError));
}
