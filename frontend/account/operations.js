// The service's account operations used by account setup: authorised, with
// the short time limit, no execution-session header and no idempotency key.
import { ServiceHttpError } from "../api/errors.js";
import { isAccountBootstrapReply, isAccountStatus, isInvitationAcceptance } from "./replies.js";

const SHORT_LIMIT_MS = 45_000;

async function checkedCall(apiClient, method, path, body, check, invalidCode) {
  const reply = await apiClient.requestJson(method, path, body, undefined, false, SHORT_LIMIT_MS);
  if (!check(reply)) throw new ServiceHttpError(0, invalidCode);
  return reply;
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
