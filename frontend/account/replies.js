// Checks of the service's account replies. Each accepts members beyond those
// it checks; a reply that breaks a rule is refused whole.
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;
const VERSION_TOKEN = /^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$/;
const LICENSE_STATES = ["invited", "trial", "active", "suspended", "expired"];
const ENTITLEMENT_SOURCES = ["manual", "self_service_trial", "billing"];
const ENTITLEMENT_REASONS = ["available", "quota_exhausted", "expired", "suspended", "invited"];

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const isUuid = (value) => typeof value === "string" && UUID.test(value);
const isInteger = (value) => Number.isSafeInteger(value);
const instant = (value) => (typeof value === "string" ? Date.parse(value) : NaN);
const isDateTimeOrNull = (value) => value === null || Number.isFinite(instant(value));
const isQuota = (value) => value === null || (isInteger(value) && value >= 0 && value <= 1_000_000);

export function isAccountBootstrapReply(reply) {
  return isObject(reply) && isUuid(reply.tenant_id) && LICENSE_STATES.includes(reply.license_state) &&
    isDateTimeOrNull(reply.license_expires_at) && isQuota(reply.case_quota) &&
    typeof reply.terms_version === "string" && VERSION_TOKEN.test(reply.terms_version) &&
    typeof reply.privacy_version === "string" && VERSION_TOKEN.test(reply.privacy_version) &&
    typeof reply.created === "boolean";
}

export function isInvitationAcceptance(reply) {
  return isObject(reply) && isUuid(reply.tenant_id) && isUuid(reply.membership_id) && reply.role === "account_member" &&
    typeof reply.created === "boolean";
}

export function isAccountStatus(status) {
  if (!isObject(status)) return false;
  const types = isUuid(status.tenant_id) && typeof status.organization_name === "string" &&
    status.organization_name.length >= 1 && status.organization_name.length <= 500 &&
    LICENSE_STATES.includes(status.license_state) && ENTITLEMENT_SOURCES.includes(status.entitlement_source) &&
    isDateTimeOrNull(status.license_expires_at) && isDateTimeOrNull(status.quota_period_started_at) &&
    isDateTimeOrNull(status.quota_period_ends_at) && isQuota(status.case_quota) &&
    isInteger(status.cases_used) && status.cases_used >= 0 &&
    (status.cases_remaining === null || (isInteger(status.cases_remaining) && status.cases_remaining >= 0)) &&
    typeof status.can_submit_case === "boolean" && ENTITLEMENT_REASONS.includes(status.entitlement_reason);
  if (!types) return false;
  const start = status.quota_period_started_at;
  const end = status.quota_period_ends_at;
  if ((start === null) !== (end === null)) return false;
  if (start !== null && !(instant(start) < instant(end))) return false;
  if ((status.case_quota === null) !== (status.cases_remaining === null)) return false;
  if (status.case_quota !== null && status.cases_remaining > status.case_quota) return false;
  return status.can_submit_case === (status.entitlement_reason === "available");
}

// Account management: the profile, members and invitations.
const MEMBER_ROLES = ["account_owner", "account_member"];
const MEMBER_STATUSES = ["invited", "active", "revoked"];
const INVITATION_STATUSES = ["pending", "accepted", "revoked", "expired"];
const DELIVERY_STATUSES = ["pending", "in_progress", "sent", "failed"];
const LIST_LIMIT = 100;

const isDateTime = (value) => Number.isFinite(instant(value));
const isTextOfLength = (value, low, high) => typeof value === "string" && value.length >= low && value.length <= high;
const notBefore = (later, earlier) => instant(later) >= instant(earlier);

export function isAccountProfile(reply) {
  return isObject(reply) && isUuid(reply.tenant_id) && isTextOfLength(reply.organization_name, 1, 500) &&
    isDateTime(reply.updated_at);
}

export function isAccountMember(member) {
  if (!isObject(member)) return false;
  const types = isUuid(member.membership_id) && isTextOfLength(member.email, 3, 320) &&
    MEMBER_ROLES.includes(member.role) && MEMBER_STATUSES.includes(member.status) &&
    isDateTimeOrNull(member.activated_at) && isDateTimeOrNull(member.revoked_at) &&
    typeof member.is_current_user === "boolean";
  if (!types) return false;
  if (member.status === "active" && member.activated_at === null) return false;
  if (member.status === "invited" && member.activated_at !== null) return false;
  return (member.revoked_at !== null) === (member.status === "revoked");
}

export function isAccountMemberInvitation(invitation) {
  if (!isObject(invitation)) return false;
  const { email } = invitation;
  const types = isUuid(invitation.invitation_id) && isTextOfLength(email, 3, 320) &&
    email === email.trim().toLowerCase() && invitation.role === "account_member" &&
    INVITATION_STATUSES.includes(invitation.invitation_status) && DELIVERY_STATUSES.includes(invitation.delivery_status) &&
    isDateTime(invitation.expires_at) && isDateTime(invitation.created_at) &&
    isDateTimeOrNull(invitation.delivery_completed_at) && isDateTimeOrNull(invitation.resolved_at);
  if (!types) return false;
  if (!(instant(invitation.expires_at) > instant(invitation.created_at))) return false;
  const delivered = invitation.delivery_status === "sent" || invitation.delivery_status === "failed";
  if ((invitation.delivery_completed_at !== null) !== delivered) return false;
  return (invitation.resolved_at !== null) === (invitation.invitation_status !== "pending");
}

const isListOf = (list, check) => Array.isArray(list) && list.length <= LIST_LIMIT && list.every(check);

export const isAccountMemberList = (reply) => isObject(reply) && isListOf(reply.members, isAccountMember);
export const isAccountMemberChange = (reply) =>
  isObject(reply) && isAccountMember(reply.member) && typeof reply.changed === "boolean";
export const isAccountInvitationList = (reply) =>
  isObject(reply) && isListOf(reply.invitations, isAccountMemberInvitation);
export const isAccountInvitationChange = (reply) =>
  isObject(reply) && isAccountMemberInvitation(reply.invitation) && typeof reply.changed === "boolean";

// Billing and the account's lifecycle requests.
const SESSION_KINDS = ["checkout", "customer_portal"];
const SESSION_STATUSES = ["pending", "in_progress", "ready", "failed", "expired"];
const REQUEST_TYPES = ["data_export", "account_deletion", "subject_access_review"];
const REQUEST_STATUSES = ["pending", "in_progress", "ready", "completed", "rejected", "canceled"];
const RESOLVED_STATUSES = ["completed", "rejected", "canceled"];
const REVIEW_STATUSES = ["pending", "in_review", "completed", "rejected"];
const REVIEW_OUTCOMES = ["full_disclosure", "partial_disclosure", "no_additional_disclosure", "request_rejected"];
const REASON_CODE = /^[a-z][a-z0-9_]{0,99}$/;
const SHA256_HEX = /^[0-9a-f]{64}$/;

export function isBillingHostedSession(reply) {
  if (!isObject(reply)) return false;
  const types = isUuid(reply.request_id) && SESSION_KINDS.includes(reply.session_kind) &&
    SESSION_STATUSES.includes(reply.status) && (reply.hosted_url === null || typeof reply.hosted_url === "string") &&
    isDateTimeOrNull(reply.hosted_url_expires_at) && isDateTime(reply.created_at) && isDateTime(reply.updated_at) &&
    typeof reply.created === "boolean";
  if (!types) return false;
  const linked = typeof reply.hosted_url === "string" && typeof reply.hosted_url_expires_at === "string";
  return (reply.status === "ready") === linked && notBefore(reply.updated_at, reply.created_at);
}

export function isAccountLifecycleRequest(reply) {
  if (!isObject(reply)) return false;
  const types = isUuid(reply.request_id) && REQUEST_TYPES.includes(reply.request_type) &&
    REQUEST_STATUSES.includes(reply.status) && isDateTime(reply.requested_at) && isDateTime(reply.updated_at) &&
    isDateTimeOrNull(reply.resolved_at) && typeof reply.created === "boolean";
  if (!types) return false;
  if ((reply.resolved_at !== null) !== RESOLVED_STATUSES.includes(reply.status)) return false;
  if (!notBefore(reply.updated_at, reply.requested_at)) return false;
  return reply.resolved_at === null || notBefore(reply.resolved_at, reply.requested_at);
}

export const isAccountLifecycleList = (reply) => isObject(reply) && isListOf(reply.requests, isAccountLifecycleRequest);

export function isSubjectAccessReview(reply) {
  if (!isObject(reply)) return false;
  const types = isUuid(reply.review_id) && isUuid(reply.request_id) && REVIEW_STATUSES.includes(reply.status) &&
    (reply.outcome === null || REVIEW_OUTCOMES.includes(reply.outcome)) &&
    Array.isArray(reply.reason_codes) && reply.reason_codes.length <= 50 &&
    reply.reason_codes.every((code) => typeof code === "string" && REASON_CODE.test(code)) &&
    (reply.disclosure_checksum_sha256 === null ||
      (typeof reply.disclosure_checksum_sha256 === "string" && SHA256_HEX.test(reply.disclosure_checksum_sha256))) &&
    isDateTime(reply.created_at) && isDateTime(reply.updated_at) && isDateTimeOrNull(reply.completed_at);
  if (!types) return false;
  const concluded = reply.status === "completed" || reply.status === "rejected";
  if (concluded !== (reply.outcome !== null && reply.completed_at !== null)) return false;
  const disclosed = reply.outcome === "full_disclosure" || reply.outcome === "partial_disclosure";
  if (disclosed !== (reply.disclosure_checksum_sha256 !== null)) return false;
  return notBefore(reply.updated_at, reply.created_at);
}

const EXPORT_SCHEMA_VERSIONS = [
  "account-portable-data-export-1.0", "account-portable-data-export-1.1", "account-portable-data-export-1.2",
];

// The export artifact's body text, for the export request that was asked
// for: the only members the page reads. Its other content is the service's.
export function isExportArtifact(text, requestId) {
  let artifact;
  try {
    artifact = JSON.parse(text);
  } catch {
    return false;
  }
  return isObject(artifact) && EXPORT_SCHEMA_VERSIONS.includes(String(artifact.export_schema_version)) &&
    artifact.request_id === requestId && isUuid(artifact.tenant_id);
}
