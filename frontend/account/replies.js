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
