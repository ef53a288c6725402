// Account setup and status: the account the user asked for and the service
// has not confirmed yet, the account-setup section, joining with an
// invitation, and the status line of the connector screen.
import { page, publicConfigEnabled } from "../page/state.js";
import { el, markJourneyStep, setFormBusy, showInfo, showScreen, SCREENS } from "../page/ui.js";
import { accountStatus, acceptAccountMemberInvitation, bootstrapAccount } from "./operations.js";

export { accountStatus };

const storage = () => globalThis.localStorage;

export function pendingBootstrapKey(userId) {
  if (!page.deploymentConfig) throw new Error("configuration required");
  const { serviceOrigin, supabaseUrl } = page.deploymentConfig;
  return `velmo-pending-account-bootstrap-v1:${serviceOrigin}:${supabaseUrl}:${userId}`;
}

export function writePendingBootstrap(userId, organizationName) {
  const config = page.publicAccountConfig;
  const record = {
    organization_name: organizationName,
    accepted_terms: true,
    accepted_terms_version: config.terms_version,
    accepted_privacy: true,
    accepted_privacy_version: config.privacy_version,
  };
  storage().setItem(pendingBootstrapKey(userId), JSON.stringify(record));
}

export function readPendingBootstrap(userId) {
  const key = pendingBootstrapKey(userId);
  const text = storage().getItem(key);
  if (text === null) return null;
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    record = undefined;
  }
  const valid = record !== null && typeof record === "object" && !Array.isArray(record) &&
    typeof record.organization_name === "string" && record.accepted_terms === true &&
    typeof record.accepted_terms_version === "string" && record.accepted_privacy === true &&
    typeof record.accepted_privacy_version === "string";
  if (!valid) {
    storage().removeItem(key);
    throw new Error("ACCOUNT_ONBOARDING_STATE_INVALID");
  }
  return record;
}

export async function submitPendingBootstrap(userId) {
  if (!page.apiClient) throw new Error("configuration required");
  const record = readPendingBootstrap(userId);
  if (record === null) return;
  await bootstrapAccount(page.apiClient, record);
  storage().removeItem(pendingBootstrapKey(userId));
}

export function showAccountSetup(userId) {
  page.accountSetupUserId = userId;
  let record = null;
  try {
    record = readPendingBootstrap(userId);
  } catch {
    // An unreadable record has been removed by the read; the field starts empty.
  }
  el("account-setup-form").elements.organizationName.value = record?.organization_name ?? "";
  el("sign-in-form").hidden = true;
  el("public-signup").hidden = true;
  el("account-setup").hidden = false;
  el("account-invitation-accept-form").hidden = page.publicAccountConfig?.team_invitations_enabled !== true;
  el("access-mode-label").textContent = "Complete account setup";
  showScreen(SCREENS.signIn);
  markJourneyStep("sign_in");
  showInfo("Confirm the current account details to finish setup.");
}

// The sign-in completion is handed in by the start-up wiring, which owns it.
let openWorkspace = async () => {
  throw new Error("configuration required");
};
export function setWorkspaceOpener(opener) {
  openWorkspace = opener;
}

export async function submitAccountSetup(organizationName) {
  if (!page.apiClient || !publicConfigEnabled() || page.accountSetupUserId === null) {
    throw new Error("PUBLIC_SIGNUP_UNAVAILABLE");
  }
  const userId = page.accountSetupUserId;
  writePendingBootstrap(userId, organizationName);
  await openWorkspace(userId, false);
  page.accountSetupUserId = null;
  el("account-setup").hidden = true;
  el("sign-in-form").hidden = false;
  showInfo("Your account and trial are ready.");
}

export async function acceptInvitation(code) {
  const config = page.publicAccountConfig;
  if (!page.apiClient || config?.team_invitations_enabled !== true || page.accountSetupUserId === null ||
      typeof config.terms_version !== "string" || typeof config.privacy_version !== "string") {
    throw new Error("ACCOUNT_INVITATIONS_UNAVAILABLE");
  }
  const form = el("account-invitation-accept-form");
  setFormBusy(form, true);
  try {
    await acceptAccountMemberInvitation(page.apiClient, code, config.terms_version, config.privacy_version);
    const userId = page.accountSetupUserId;
    page.accountSetupUserId = null;
    el("account-setup").hidden = true;
    form.reset();
    el("sign-in-form").hidden = false;
    await openWorkspace(userId, false);
    showInfo("You joined the invited VELMO workspace.");
  } finally {
    setFormBusy(form, false);
  }
}

const spaced = (text) => text.replaceAll("_", " ");

export function accountStatusText(status, formatDate = (date) => date.toLocaleDateString()) {
  const quota = status.case_quota === null
    ? `${status.cases_used} cases used`
    : `${status.cases_remaining} of ${status.case_quota} cases remaining`;
  const end = status.quota_period_ends_at ?? status.license_expires_at;
  const period = end ? ` · period ends ${formatDate(new Date(end))}` : "";
  let line = `${status.organization_name} · ${spaced(status.license_state)} · ${quota}${period}`;
  if (!status.can_submit_case) line += ` · action required: ${spaced(status.entitlement_reason)}`;
  return line;
}

export function renderAccountStatus(status) {
  el("account-status").textContent = accountStatusText(status);
  el("first-success-guide").hidden = status.cases_used !== 0;
  const config = page.publicAccountConfig;
  if (config?.billing_enabled === true) {
    el("request-billing-checkout-button").hidden =
      config.billing_checkout_enabled === false || status.entitlement_source === "billing";
    el("request-billing-portal-button").hidden = status.entitlement_source !== "billing";
  }
}
