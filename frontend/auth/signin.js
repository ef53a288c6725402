// Signing in: the public account configuration and what the sign-in panel
// offers from it, sign-in, desktop sign-up, password recovery, the sign-in
// completion that opens the workspace, and the end of a session the user did
// not end.
import { ServiceHttpError } from "../api/errors.js";
import {
  accountStatus, renderAccountStatus, showAccountSetup, submitPendingBootstrap, writePendingBootstrap,
} from "../account/setup.js";
import { applyConnectorKind, fillModelOptions } from "../page/connector_form.js";
import { page, publicConfigEnabled } from "../page/state.js";
import {
  caseWorkspaceKeyOrThrow, el, markJourneyStep, SCREENS, showError, showInfo, showScreen,
} from "../page/ui.js";
import { caseWorkspaceBinding, readCaseWorkspace } from "../case/workspace.js";
import { checkDeviceRegistration } from "../device/enrolment.js";
import { resetPageState, resetSignInPanel, setBrowserSignupLink } from "../session/reset.js";
import { checkPublicAccountConfiguration } from "./configuration.js";

const SHORT_LIMIT_MS = 45_000;
const REPLY_CAP = 8_388_608;

// The later screens' steps of the sign-in completion and the session end,
// handed in by the areas that own them.
const hooks = {
  loadAccountManagement: async () => {},
  shutdownExecutionSession: async () => {},
};
export function setSignInHooks(given) {
  Object.assign(hooks, given);
}

export async function publicAccountConfiguration(apiClient) {
  const { response, text } = await apiClient.sendRequest("/v1/account/configuration", {
    method: "GET",
    headers: { Accept: "application/json" },
  }, SHORT_LIMIT_MS, REPLY_CAP);
  if (response.status < 200 || response.status > 299) {
    throw new ServiceHttpError(response.status, "ACCOUNT_CONFIGURATION_UNAVAILABLE");
  }
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new ServiceHttpError(0, "ACCOUNT_CONFIGURATION_RESPONSE_INVALID");
  }
  const checked = checkPublicAccountConfiguration(reply);
  if (checked === null) throw new ServiceHttpError(0, "ACCOUNT_CONFIGURATION_RESPONSE_INVALID");
  return checked;
}

const setLink = (id, url) => {
  const link = el(id);
  if (link) link.href = new URL(url).href;
};

function applyConfigurationToPanel(config) {
  el("professional-lane-choice").hidden = true;
  if (!config.enabled) {
    el("public-signup").hidden = true;
    el("sign-up-form").hidden = false;
    setBrowserSignupLink(null);
    el("account-setup").hidden = true;
    el("access-mode-label").textContent = "Secure access";
    return;
  }
  el("public-signup").hidden = false;
  el("sign-up-form").hidden = !config.desktop_signup_enabled;
  setBrowserSignupLink(config.browser_signup_url);
  el("access-mode-label").textContent = "Sign in or create an account";
  el("trial-description").textContent =
    `${config.trial_days} days · up to ${config.trial_case_quota} research cases.`;
  setLink("terms-link", config.terms_url);
  setLink("setup-terms-link", config.terms_url);
  setLink("privacy-link", config.privacy_url);
  setLink("setup-privacy-link", config.privacy_url);
  setLink("deletion-policy-link", config.deletion_policy_url);
  setLink("support-link", config.support_url);
  for (const id of ["billing-actions", "billing-help", "paid-plan-summary", "billing-policy-links"]) el(id).hidden = true;
  const toggle = el("professional-lane-toggle");
  if (toggle) {
    toggle.checked = true;
    toggle.disabled = true;
  }
  const notice = el("public-product-case-notice");
  notice.hidden = false;
  if (config.max_owner_memo_enabled) {
    notice.textContent = "Maltese VAT research: VELMO uses AI to research your confirmed question and review its " +
      "analysis before preparing a memorandum. This is automated research, not a review by a human tax " +
      "professional. Please keep the app open and your computer connected during processing.";
    el("first-success-guide").hidden = true;
  }
  if (config.billing_enabled) setLink("refund-policy-link", config.refund_policy_url);
  if (config.billing_checkout_enabled) {
    el("paid-plan-summary").textContent = `${config.billing_currency} ${config.billing_price_amount} / ` +
      `${config.billing_period} · up to ${config.billing_case_quota} research cases per billing period.`;
  }
}

export async function loadPublicAccountConfiguration() {
  if (!page.apiClient) throw new Error("configuration required");
  const config = await publicAccountConfiguration(page.apiClient);
  page.publicAccountConfig = config;
  applyConfigurationToPanel(config);
}

// What start-up does when the configuration cannot be loaded: sign-in only.
export function offerSignInOnly() {
  el("public-signup").hidden = true;
  el("sign-up-form").hidden = false;
  setBrowserSignupLink(null);
  page.publicAccountConfig = null;
}

export function watchSignedOut() {
  if (!page.authClient) throw new Error("configuration required");
  page.authClient.onAuthStateChange((event) => {
    if (event !== "SIGNED_OUT" || page.signOutRequested || page.sessionEndHandling) return;
    page.sessionEndHandling = true;
    page.actionQueue.run(handleSessionEnd);
  });
}

async function handleSessionEnd() {
  try {
    try {
      // The page state is reset below whatever the shutdown did: its workers
      // stop even when the session cannot be ended.
      await hooks.shutdownExecutionSession({ pageResetFollows: true });
    } catch {
      // The session is over either way; what the shutdown could not finish waits for the next start.
    }
    try {
      resetPageState();
      resetSignInPanel();
      el("connection-status").textContent = "Session expired";
      for (const id of ["sign-out-button", "diagnostics-button", "revoke-device-button"]) el(id).hidden = true;
      showScreen(SCREENS.signIn);
      markJourneyStep("sign_in");
      showInfo("Your VELMO session ended. Sign in again to continue safely.");
    } catch (error) {
      showError(error);
    }
  } finally {
    page.sessionEndHandling = false;
  }
}

export async function submitSignIn(email, password) {
  if (!page.authClient || !page.deploymentConfig) throw new Error("configuration required");
  const { data, error } = await page.authClient.signInWithPassword({ email, password });
  if (error || !data?.session) throw new Error("SIGN_IN_FAILED");
  await completeSignIn(data.session.user.id);
}

export async function registerAccount(organizationName, email, password) {
  const config = page.publicAccountConfig;
  if (!page.authClient || config?.enabled !== true || config.desktop_signup_enabled !== true) {
    throw new Error("PUBLIC_SIGNUP_UNAVAILABLE");
  }
  const { data, error } = await page.authClient.signUp({ email, password });
  if (error || !data?.user) throw new Error("SIGN_UP_FAILED");
  writePendingBootstrap(data.user.id, organizationName);
  if (data.session) {
    await openSignedInWorkspace(data.user.id, false);
    showInfo("Your account and trial are ready.");
  } else {
    showInfo("Check your email to confirm the account, then return here and sign in.");
  }
}

export function startPasswordRecovery() {
  el("sign-in-form").hidden = true;
  el("public-signup").hidden = true;
  el("account-setup").hidden = true;
  el("password-recovery").hidden = false;
  el("password-recovery-request-form").hidden = false;
  el("password-recovery-complete-form").hidden = true;
  el("access-mode-label").textContent = "Recover account access";
  showInfo();
}

export async function requestPasswordRecovery(email) {
  if (!page.authClient) throw new Error("AUTH_CLIENT_UNAVAILABLE");
  const { error } = await page.authClient.resetPasswordForEmail(email);
  if (error) throw new Error("PASSWORD_RECOVERY_REQUEST_FAILED");
  const complete = el("password-recovery-complete-form");
  complete.elements.email.value = email;
  el("password-recovery-request-form").hidden = true;
  complete.hidden = false;
  showInfo("If an account exists for that address, a recovery code has been sent. Enter it below.");
}

export async function completePasswordRecovery(email, code, password) {
  if (!page.authClient) throw new Error("AUTH_CLIENT_UNAVAILABLE");
  const verified = await page.authClient.verifyOtp({ email, token: code, type: "recovery" });
  if (verified.error || !verified.data?.session) throw new Error("PASSWORD_RECOVERY_CODE_INVALID");
  const updated = await page.authClient.updateUser({ password });
  if (updated.error || !updated.data?.user) throw new Error("PASSWORD_UPDATE_FAILED");
  el("password-recovery").hidden = true;
  el("password-recovery-request-form").reset();
  el("password-recovery-complete-form").reset();
  await completeSignIn(updated.data.user.id);
  showInfo("Your password was changed and your account is signed in.");
}

const isAccountSetupAnswer = (error) => error instanceof ServiceHttpError &&
  ((error.status === 401 && error.errorCode === "AUTHENTICATION_REQUIRED") ||
    (error.status === 409 && error.errorCode === "ACCOUNT_LEGAL_VERSION_STALE"));

export async function completeSignIn(userId) {
  try {
    await openSignedInWorkspace(userId, true);
  } catch (error) {
    if (isAccountSetupAnswer(error) && publicConfigEnabled()) {
      showAccountSetup(userId);
      return;
    }
    throw error;
  }
}

export async function openSignedInWorkspace(userId, resume) {
  if (!page.deploymentConfig || !page.apiClient) throw new Error("configuration required");
  page.signOutRequested = false;
  await submitPendingBootstrap(userId);
  await page.apiClient.assertBackendContractCompatible();
  const status = await accountStatus(page.apiClient);
  renderAccountStatus(status);
  const { serviceOrigin, supabaseUrl } = page.deploymentConfig;
  page.caseWorkspaceKey = `velmo-case-workspace-v2:${serviceOrigin}:${supabaseUrl}:${userId}:agentic-memo-max-owner-v2`;
  el("connection-status").textContent = "Signed in";
  el("sign-out-button").hidden = false;
  if (publicConfigEnabled()) await hooks.loadAccountManagement(status);
  await checkDeviceRegistration(userId);
  el("revoke-device-button").hidden = page.deviceRegistration === null;
  showScreen(SCREENS.connector);
  markJourneyStep("connector_setup");
  if (resume) restoreSavedCaseSelection();
}

export function restoreSavedCaseSelection() {
  const binding = caseWorkspaceBinding(readCaseWorkspace(globalThis.localStorage, caseWorkspaceKeyOrThrow()));
  if (binding === null) return;
  if (binding.connectorKind === "fake_local") throw new Error("CASE_WORKSPACE_INVALID");
  const kindSelect = el("connector-form").elements.connectorKind;
  if (![...kindSelect.options].some((option) => option.value === binding.connectorKind)) {
    throw new Error("CASE_CONNECTOR_UNAVAILABLE");
  }
  kindSelect.value = binding.connectorKind;
  applyConnectorKind(binding.connectorKind);
  fillModelOptions(binding.connectorKind);
  const modelSelect = el("connector-form").elements.requestedModelIdentifier;
  if (!modelSelect || ![...modelSelect.options].some((option) => option.value === binding.requestedModelIdentifier)) {
    throw new Error("CASE_MODEL_UNAVAILABLE");
  }
  modelSelect.value = binding.requestedModelIdentifier;
  showInfo(`Your saved case will resume with ${binding.connectorKind.replaceAll("_", " ")} · ` +
    `${binding.requestedModelIdentifier}.`);
}
