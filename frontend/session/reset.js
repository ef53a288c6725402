// Returning the page to its signed-out state, and ending the authentication
// session of this installation.
import { page } from "../page/state.js";
import { el, refreshExecutionSummary } from "../page/ui.js";
import { referenceModelIdentifier } from "../page/catalogue.js";
import { discardQuestionCheck } from "../question_check/screen.js";

const hide = (id) => {
  const element = el(id);
  if (element) element.hidden = true;
};
const show = (id) => {
  const element = el(id);
  if (element) element.hidden = false;
};

export function resetPageState() {
  discardQuestionCheck();
  page.caseViewGeneration += 1;
  page.enquiryListGeneration += 1;
  page.currentCaseView = null;
  page.currentCase = null;
  page.checkedQuestionText = null;
  el("saved-enquiries-panel")?.replaceChildren();
  page.apiClient?.setExecutionSession?.(null);
  page.deviceBridge?.setDeviceScope?.(null);
  page.sessionConnectorKind = null;
  page.lastConnectorKind = null;
  hide("connection-confirmation");
  page.sessionModelIdentifier = referenceModelIdentifier();
  page.sessionModelAssurance = "reference";
  page.sessionCatalogueVersion = "unavailable";
  page.lastCapabilityReceipt = null;
  page.deviceRegistration = null;
  page.openExecutionSessionId = null;
  page.workerAbort = null;
  page.workersDone = null;
  page.registrationKey = null;
  page.caseWorkspaceKey = null;
  el("case-result")?.replaceChildren();
  hide("diagnostics-panel");
  for (const id of ["account-status", "account-lifecycle-status"]) {
    const element = el(id);
    if (element) element.textContent = "";
  }
  for (const id of ["account-management", "owner-account-controls", "owner-account-actions", "member-account-note"]) hide(id);
  el("account-profile-form")?.reset();
  el("account-member-list")?.replaceChildren();
  el("account-invitation-form")?.reset();
  hide("account-invitation-form");
  el("account-invitation-list")?.replaceChildren();
  show("account-invitation-disabled-note");
  hide("request-subject-access-review-button");
  refreshExecutionSummary();
}

// Shows the browser sign-up link for a checked configuration link, or hides
// it without a target.
export function setBrowserSignupLink(url) {
  const link = el("browser-signup-link");
  if (url) {
    link.href = new URL(url).href;
    link.hidden = false;
  } else {
    link.removeAttribute("href");
    link.hidden = true;
  }
}

export function resetSignInPanel() {
  page.accountSetupUserId = null;
  hide("account-setup");
  el("account-invitation-accept-form").reset();
  hide("account-invitation-accept-form");
  hide("password-recovery");
  el("password-recovery-request-form").reset();
  el("password-recovery-complete-form").reset();
  show("password-recovery-request-form");
  hide("password-recovery-complete-form");
  show("sign-in-form");
  const config = page.publicAccountConfig;
  el("public-signup").hidden = !(config?.enabled === true);
  el("sign-up-form").hidden = !(config?.desktop_signup_enabled === true);
  setBrowserSignupLink(config?.browser_signup_url ?? null);
  el("access-mode-label").textContent = config?.enabled === true ? "Sign in or create an account" : "Secure access";
}

export async function signOutLocally() {
  if (!page.authClient) throw new Error("AUTH_CLIENT_UNAVAILABLE");
  const result = await page.authClient.signOut({ scope: "local" });
  if (result?.error) throw new Error("SIGN_OUT_FAILED");
  const after = await page.authClient.getSession();
  if (after?.error || after?.data?.session) throw new Error("SIGN_OUT_NOT_CONFIRMED");
}
