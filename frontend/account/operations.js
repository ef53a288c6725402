// The service's account operations: authorised, with the short time limit
// and no execution-session header. Only the billing and lifecycle requests
// carry an idempotency key, made by the caller.
import { ServiceHttpError } from "../api/errors.js";
import { parseReply } from "../api/service_api_client.js";
import { REPLY_CAP_BYTES, UUID_PATTERN } from "../api/transport_constants.js";
import { sha256Hex } from "../proofs/digest.js";
import {
  isAccountBootstrapReply, isAccountInvitationChange, isAccountInvitationList, isAccountLifecycleList,
  isAccountLifecycleRequest, isAccountMemberChange, isAccountMemberList, isAccountProfile, isAccountStatus,
  isBillingHostedSession, isExportArtifact, isInvitationAcceptance, isSubjectAccessReview,
} from "./replies.js";

const SHORT_LIMIT_MS = 45_000;
const CONTENT_CHECKSUM_HEADER = "x-velmo-content-sha256";
const SHA256_HEX = /^[0-9a-f]{64}$/;

async function checkedCall(apiClient, method, path, body, check, invalidCode, key) {
  const reply = await apiClient.requestJson(method, path, body, key, false, SHORT_LIMIT_MS);
  if (!check(reply)) throw new ServiceHttpError(0, invalidCode);
  return reply;
}

// An id that goes into a path: a UUID, else the call fails before sending.
function pathId(id, invalidCode) {
  if (typeof id !== "string" || !UUID_PATTERN.test(id)) throw new ServiceHttpError(0, invalidCode);
  return encodeURIComponent(id);
}

export function bootstrapAccount(apiClient, record) {
  return checkedCall(apiClient, "POST", "/v1/account/bootstrap", record, isAccountBootstrapReply,
    "ACCOUNT_BOOTSTRAP_RESPONSE_INVALID");
}

export function acceptAccountMemberInvitation(apiClient, code, termsVersion, privacyVersion) {
  const body = {
    invitation_token: code,
    accepted_terms: true,
    accepted_terms_version: termsVersion,
    accepted_privacy: true,
    accepted_privacy_version: privacyVersion,
  };
  return checkedCall(apiClient, "POST", "/v1/account/member-invitations/accept", body, isInvitationAcceptance,
    "ACCOUNT_INVITATION_ACCEPTANCE_RESPONSE_INVALID");
}

export function accountStatus(apiClient) {
  return checkedCall(apiClient, "GET", "/v1/account/status", undefined, isAccountStatus, "ACCOUNT_STATUS_RESPONSE_INVALID");
}

export function updateAccountProfile(apiClient, organizationName) {
  return checkedCall(apiClient, "PATCH", "/v1/account/profile", { organization_name: organizationName }, isAccountProfile,
    "ACCOUNT_PROFILE_RESPONSE_INVALID");
}

export async function accountMembers(apiClient) {
  const reply = await checkedCall(apiClient, "GET", "/v1/account/members", undefined, isAccountMemberList,
    "ACCOUNT_MEMBER_RESPONSE_INVALID");
  return reply.members;
}

export async function revokeAccountMember(apiClient, membershipId) {
  const path = `/v1/account/members/${pathId(membershipId, "ACCOUNT_MEMBER_ID_INVALID")}/revoke`;
  const { member, changed } = await checkedCall(apiClient, "POST", path, { confirm_member_access_revocation: true },
    isAccountMemberChange, "ACCOUNT_MEMBER_RESPONSE_INVALID");
  return { member, changed };
}

export async function createAccountMemberInvitation(apiClient, email) {
  const { invitation, changed } = await checkedCall(apiClient, "POST", "/v1/account/member-invitations", { email },
    isAccountInvitationChange, "ACCOUNT_INVITATION_RESPONSE_INVALID");
  return { invitation, changed };
}

export async function accountMemberInvitations(apiClient) {
  const reply = await checkedCall(apiClient, "GET", "/v1/account/member-invitations", undefined, isAccountInvitationList,
    "ACCOUNT_INVITATION_RESPONSE_INVALID");
  return reply.invitations;
}

export async function revokeAccountMemberInvitation(apiClient, invitationId) {
  const path = `/v1/account/member-invitations/${pathId(invitationId, "ACCOUNT_INVITATION_ID_INVALID")}/revoke`;
  const { invitation, changed } = await checkedCall(apiClient, "POST", path, { confirm_invitation_revocation: true },
    isAccountInvitationChange, "ACCOUNT_INVITATION_RESPONSE_INVALID");
  return { invitation, changed };
}

const BILLING_INVALID = "BILLING_HOSTED_SESSION_RESPONSE_INVALID";
const LIFECYCLE_INVALID = "ACCOUNT_LIFECYCLE_RESPONSE_INVALID";

export function requestBillingCheckout(apiClient, key) {
  return checkedCall(apiClient, "POST", "/v1/account/billing/checkout-requests", { confirm: true }, isBillingHostedSession,
    BILLING_INVALID, key);
}

export function requestBillingCustomerPortal(apiClient, key) {
  return checkedCall(apiClient, "POST", "/v1/account/billing/customer-portal-requests", { confirm: true },
    isBillingHostedSession, BILLING_INVALID, key);
}

export function billingHostedSession(apiClient, requestId) {
  const path = `/v1/account/billing/hosted-session-requests/${pathId(requestId, "BILLING_REQUEST_ID_INVALID")}`;
  return checkedCall(apiClient, "GET", path, undefined, isBillingHostedSession, BILLING_INVALID);
}

export function requestAccountDataExport(apiClient, key) {
  return checkedCall(apiClient, "POST", "/v1/account/export-requests", { export_format: "json" }, isAccountLifecycleRequest,
    LIFECYCLE_INVALID, key);
}

// The artifact is taken only when the service's checksum header names
// exactly the bytes received and the body belongs to the request asked for.
export async function downloadAccountDataExport(apiClient, requestId) {
  const path = `/v1/account/export-requests/${pathId(requestId, "ACCOUNT_EXPORT_REQUEST_ID_INVALID")}/artifact`;
  const token = await apiClient.deviceBridge.accessToken();
  const { response, text } = await apiClient.sendRequest(path, {
    method: "GET",
    headers: { Authorization: `Bearer ${token}`, Accept: "application/json" },
  }, SHORT_LIMIT_MS, REPLY_CAP_BYTES);
  apiClient.checkContractHeader(response);
  if (response.status < 200 || response.status > 299) parseReply(response.status, text);
  const checksum = response.headers.get(CONTENT_CHECKSUM_HEADER);
  if (checksum === null || !SHA256_HEX.test(checksum)) throw new ServiceHttpError(0, "ACCOUNT_EXPORT_CHECKSUM_MISSING");
  if (await sha256Hex(text) !== checksum) throw new ServiceHttpError(0, "ACCOUNT_EXPORT_INTEGRITY_FAILURE");
  if (!isExportArtifact(text, requestId)) throw new ServiceHttpError(0, "ACCOUNT_EXPORT_RESPONSE_INVALID");
  return { content: text, checksum_sha256: checksum };
}

export function requestAccountDeletion(apiClient, key, deletionPolicyVersion) {
  const body = { confirm_account_deletion_request: true, acknowledged_deletion_policy_version: deletionPolicyVersion };
  return checkedCall(apiClient, "POST", "/v1/account/deletion-requests", body, isAccountLifecycleRequest,
    LIFECYCLE_INVALID, key);
}

export function requestSubjectAccessReview(apiClient, key, policyReference) {
  const body = { confirm_controlled_review_request: true, acknowledged_subject_access_policy_reference: policyReference };
  return checkedCall(apiClient, "POST", "/v1/account/subject-access-review-requests", body, isSubjectAccessReview,
    "ACCOUNT_SUBJECT_ACCESS_RESPONSE_INVALID", key);
}

export async function accountLifecycleRequests(apiClient) {
  const reply = await checkedCall(apiClient, "GET", "/v1/account/lifecycle-requests", undefined, isAccountLifecycleList,
    LIFECYCLE_INVALID);
  return reply.requests;
}
