// The customer's intake actions: reply, confirm and cancel. Each makes a new
// idempotency key, so a retry of the customer's action is a new request.
import { page } from "../app/state.js";
import { idempotencyKey, showError } from "../app/ui.js";
import { followCase } from "./follow.js";
import { intakeConfirmationBody, intakeMessageBody, requireCurrentProduct } from "./intake.js";
import { caseView } from "./progress.js";

function requireCase() {
  if (!page.apiClient || !page.currentCase) throw new Error("MAX_OWNER_INTAKE_CASE_MISSING");
}

// The signed-in user and client an action started under. A post may take
// minutes; when the customer signed out (or another user signed in) in the
// meantime, its answer or failure belongs to nobody on the page any more.
function startedUnder() {
  const client = page.apiClient;
  const key = page.caseWorkspaceKey;
  return () => page.apiClient === client && page.caseWorkspaceKey === key;
}

// The cancel's answer as the current case's view; null when the page has
// been signed out meanwhile (the answer is dropped).
export async function cancelCase(caseId, key) {
  requireCurrentProduct(page.publicAccountConfig);
  const stillSignedIn = startedUnder();
  const answer = await page.apiClient.cancelMaxOwnerCase(caseId, key);
  if (!stillSignedIn()) return null;
  page.currentCase = answer;
  return caseView(answer);
}

// Posts one of the customer's intake messages, made by `send` from the
// current case. A refused or failed post leaves the case and the panel as
// they were; the answer of a good one replaces the case and is followed from
// scratch. Either is dropped when the page was signed out meanwhile.
async function postIntake(send) {
  requireCase();
  const stillSignedIn = startedUnder();
  let answer;
  try {
    answer = await send(page.currentCase);
  } catch (error) {
    if (stillSignedIn()) showError(error);
    return;
  }
  if (!stillSignedIn()) return;
  page.currentCase = answer;
  await followCase(caseView(answer));
}

// The customer's side of the conversation.
export const intakeActions = {
  reply(text) {
    return postIntake((current) => {
      const body = intakeMessageBody(text);
      return page.apiClient.submitMaxOwnerIntakeMessage(current.case_id, body.text, idempotencyKey("max-owner-message"));
    });
  },

  confirm() {
    return postIntake((current) => {
      const body = intakeConfirmationBody(current);
      return page.apiClient.confirmMaxOwnerUnderstanding(current.case_id, body.understanding_checksum_sha256,
        idempotencyKey("max-owner-confirm"));
    });
  },

  async cancel() {
    if (!page.apiClient || !page.currentCaseView) return;
    const stillSignedIn = startedUnder();
    try {
      const view = await cancelCase(page.currentCaseView.case_id, idempotencyKey("agentic-cancel"));
      if (view !== null) await followCase(view);
    } catch (error) {
      if (stillSignedIn()) showError(error);
    }
  },
};
