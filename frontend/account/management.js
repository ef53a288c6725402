// The account section of the case screen: the owner's organisation, members
// and invitations, or a member's note. The service decides who the owner is:
// it refuses the owner's calls to anyone else with 404 NOT_FOUND.
import { isNotFound } from "../api/errors.js";
import { page, publicConfigEnabled } from "../page/state.js";
import { el, makeElement, makeQueuedButton, setFormBusy, showError, showInfo } from "../page/ui.js";
import { drawLifecycleLine, wireAccountRequests } from "./lifecycle.js";
import {
  accountMemberInvitations, accountMembers, createAccountMemberInvitation, revokeAccountMember,
  revokeAccountMemberInvitation, updateAccountProfile,
} from "./operations.js";
import { accountStatus, renderAccountStatus } from "./setup.js";
import { accountHooks, wireBilling } from "./billing.js";

const spaced = (text) => text.replaceAll("_", " ");
const setHidden = (id, hidden) => {
  el(id).hidden = hidden;
};

const OWNER_ONLY = [
  "account-invitation-form", "account-invitation-disabled-note", "request-subject-access-review-button", "billing-actions",
  "billing-help", "paid-plan-summary", "billing-policy-links",
];

function showMemberView() {
  setHidden("account-management", false);
  setHidden("owner-account-controls", true);
  setHidden("owner-account-actions", true);
  setHidden("member-account-note", false);
  el("account-member-list").replaceChildren();
  el("account-invitation-list").replaceChildren();
  el("account-lifecycle-status").textContent = "";
  for (const id of OWNER_ONLY) setHidden(id, true);
}

function showOwnerView() {
  setHidden("account-management", false);
  setHidden("owner-account-controls", false);
  setHidden("owner-account-actions", false);
  setHidden("member-account-note", true);
}

// A row's button behind a confirmation: a declined dialog sends nothing; the
// button stays disabled while its action waits in the queue and runs.
function confirmedRowButton(label, question, action) {
  return makeQueuedButton(label, "secondary danger-link", action, () => accountHooks.confirm(question));
}

// A row is a group named by its e-mail, so its button is told apart from the
// other rows' buttons of the same label.
function row(email, text) {
  const element = makeElement("div", "", "member-row");
  element.setAttribute("role", "group");
  element.setAttribute("aria-label", email);
  element.append(makeElement("strong", email), " ", makeElement("span", text));
  return element;
}

export function memberLabel(member) {
  let label;
  if (member.role === "account_owner") label = "Owner";
  else if (member.status === "active") label = "Member";
  else label = spaced(member.status);
  return member.is_current_user ? `${label} · You` : label;
}

export function drawMemberList(members) {
  el("account-member-list").replaceChildren(...members.map((member) => {
    const element = row(member.email, memberLabel(member));
    if (member.role === "account_member" && member.status === "active" && !member.is_current_user) {
      element.append(confirmedRowButton("Remove access", `Remove VELMO access for ${member.email}?`, async () => {
        await revokeAccountMember(page.apiClient, member.membership_id);
        drawMemberList(await accountMembers(page.apiClient));
        showInfo(`Access removed for ${member.email}.`);
      }));
    }
    return element;
  }));
}

export function invitationText(invitation, formatDate = (date) => date.toLocaleDateString()) {
  return `${spaced(invitation.invitation_status)} · delivery ${spaced(invitation.delivery_status)} · ` +
    `expires ${formatDate(new Date(invitation.expires_at))}`;
}

export function drawInvitationList(invitations) {
  el("account-invitation-list").replaceChildren(...invitations.map((invitation) => {
    const element = row(invitation.email, invitationText(invitation));
    if (invitation.invitation_status === "pending") {
      element.append(confirmedRowButton("Revoke invite", `Revoke the invitation for ${invitation.email}?`, async () => {
        await revokeAccountMemberInvitation(page.apiClient, invitation.invitation_id);
        drawInvitationList(await accountMemberInvitations(page.apiClient));
        showInfo(`Invitation revoked for ${invitation.email}.`);
      }));
    }
    return element;
  }));
}

export async function loadAccountManagement(status) {
  if (!page.apiClient || !publicConfigEnabled()) return;
  const config = page.publicAccountConfig;
  try {
    drawMemberList(await accountMembers(page.apiClient));
    showOwnerView();
    const invitations = config.team_invitations_enabled === true;
    setHidden("account-invitation-form", !invitations);
    setHidden("account-invitation-disabled-note", invitations);
    if (invitations) drawInvitationList(await accountMemberInvitations(page.apiClient));
    else el("account-invitation-list").replaceChildren();
    const current = status ?? await accountStatus(page.apiClient);
    el("account-profile-form").elements.organizationName.value = current.organization_name;
    await drawLifecycleLine();
  } catch (error) {
    if (!isNotFound(error)) throw error;
    showMemberView();
    return;
  }
  setHidden("request-subject-access-review-button", config.controlled_subject_access_review_enabled !== true);
  for (const id of ["billing-actions", "billing-help", "billing-policy-links"]) setHidden(id, config.billing_enabled !== true);
  setHidden("paid-plan-summary", config.billing_checkout_enabled !== true);
}

export async function updateOrganization() {
  if (!page.apiClient) throw new Error("configuration required");
  const form = el("account-profile-form");
  setFormBusy(form, true);
  try {
    await updateAccountProfile(page.apiClient, String(form.elements.organizationName.value));
    const status = await accountStatus(page.apiClient);
    renderAccountStatus(status);
    await loadAccountManagement(status);
    showInfo("Organization details updated.");
  } finally {
    setFormBusy(form, false);
  }
}

export async function inviteMember() {
  if (!page.apiClient || page.publicAccountConfig?.team_invitations_enabled !== true) {
    throw new Error("ACCOUNT_INVITATIONS_UNAVAILABLE");
  }
  const form = el("account-invitation-form");
  setFormBusy(form, true);
  try {
    const { changed } = await createAccountMemberInvitation(page.apiClient, String(form.elements.email.value));
    drawInvitationList(await accountMemberInvitations(page.apiClient));
    form.reset();
    showInfo(changed ? "Invitation queued for secure email delivery." : "An active invitation for that email already exists.");
  } finally {
    setFormBusy(form, false);
  }
}

// The section's forms and buttons. The alert is not cleared first: a
// message of the previous action stays until this one has its own.
export function wireAccountManagement() {
  for (const [id, action] of [["account-profile-form", updateOrganization], ["account-invitation-form", inviteMember]]) {
    el(id).addEventListener("submit", (event) => {
      event.preventDefault();
      page.actionQueue.run(action).catch(showError);
    });
  }
  wireBilling();
  wireAccountRequests();
}
