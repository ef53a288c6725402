// The service's public account configuration: what the sign-in screen offers
// and which account features exist. Checked member by member; a reply that
// breaks a rule is refused whole.

const BOOLEAN_MEMBERS = [
  "enabled", "billing_enabled", "billing_checkout_enabled", "desktop_signup_enabled", "team_invitations_enabled",
  "controlled_subject_access_review_enabled",
];
const LINK_AND_VERSION_MEMBERS = [
  "terms_version", "terms_url", "privacy_version", "privacy_url", "deletion_policy_version", "deletion_policy_url",
  "support_url", "browser_signup_url", "subject_access_policy_reference",
];
const BILLING_TEXT_MEMBERS = [
  "billing_provider", "billing_hosted_url_hostname", "billing_price_amount", "billing_currency", "billing_period",
  "refund_policy_version", "refund_policy_url",
];
const INTEGER_MEMBERS = ["billing_case_quota", "trial_days", "trial_case_quota"];

const VERSION_TOKEN = /^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$/;

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const isTextOrNull = (value) => value === null || typeof value === "string";
const isInteger = (value) => Number.isSafeInteger(value);
const inRange = (value, low, high) => isInteger(value) && value >= low && value <= high;

// A text that may become a link target: an absolute https URL without
// credentials or fragment, at most 2,000 characters.
export function passesLinkCheck(text) {
  if (typeof text !== "string" || text.length > 2000) return false;
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return url.protocol === "https:" && url.username === "" && url.password === "" && url.hash === "";
}

// A bare lower-case host name that the URL parser leaves unchanged.
export function passesHostCheck(text) {
  if (typeof text !== "string" || text.length < 1 || text.length > 253 || text !== text.toLowerCase()) return false;
  let url;
  try {
    url = new URL(`https://${text}`);
  } catch {
    return false;
  }
  return url.hostname === text && url.port === "" && url.pathname === "/" && url.search === "" && url.hash === "" &&
    url.username === "" && url.password === "" && url.host === text;
}

function typesHold(reply) {
  if (!isObject(reply)) return false;
  if (!BOOLEAN_MEMBERS.every((name) => typeof reply[name] === "boolean")) return false;
  if (![...LINK_AND_VERSION_MEMBERS, ...BILLING_TEXT_MEMBERS].every((name) => name in reply && isTextOrNull(reply[name]))) {
    return false;
  }
  if (!INTEGER_MEMBERS.every((name) => name in reply && (reply[name] === null || isInteger(reply[name])))) return false;
  return ["agentic_memo_enabled", "max_owner_memo_enabled"].every(
    (name) => !(name in reply) || reply[name] === undefined || typeof reply[name] === "boolean",
  );
}

function disabledRulesHold(reply) {
  const nullMembers = [
    ...LINK_AND_VERSION_MEMBERS, "trial_days", "trial_case_quota", ...BILLING_TEXT_MEMBERS, "billing_case_quota",
  ];
  return nullMembers.every((name) => reply[name] === null) &&
    BOOLEAN_MEMBERS.filter((name) => name !== "enabled").every((name) => reply[name] === false) &&
    reply.agentic_memo_enabled !== true;
}

function enabledRulesHold(reply) {
  const versionsHold = ["terms_version", "privacy_version", "deletion_policy_version"].every(
    (name) => typeof reply[name] === "string" && VERSION_TOKEN.test(reply[name]),
  );
  const linksHold = ["terms_url", "privacy_url", "deletion_policy_url", "support_url"].every((name) =>
    passesLinkCheck(reply[name]));
  const signupHolds = (reply.browser_signup_url === null || passesLinkCheck(reply.browser_signup_url)) &&
    !(reply.desktop_signup_enabled && reply.browser_signup_url !== null);
  const reference = reply.subject_access_policy_reference;
  const accessReviewHolds = reply.controlled_subject_access_review_enabled
    ? typeof reference === "string" && reference.length >= 1 && reference.length <= 500
    : reference === null;
  const trialHolds = inRange(reply.trial_days, 1, 90) && inRange(reply.trial_case_quota, 1, 100);
  const billingHolds = reply.billing_enabled
    ? typeof reply.billing_provider === "string" && /^[a-z][a-z0-9_]{0,39}$/.test(reply.billing_provider) &&
      passesHostCheck(reply.billing_hosted_url_hostname) &&
      typeof reply.refund_policy_version === "string" && VERSION_TOKEN.test(reply.refund_policy_version) &&
      passesLinkCheck(reply.refund_policy_url)
    : ["billing_provider", "billing_hosted_url_hostname", "refund_policy_version", "refund_policy_url"].every(
      (name) => reply[name] === null,
    );
  const checkoutHolds = reply.billing_checkout_enabled
    ? reply.billing_enabled && typeof reply.billing_price_amount === "string" &&
      /^[0-9]{1,10}(?:\.[0-9]{1,2})?$/.test(reply.billing_price_amount) &&
      typeof reply.billing_currency === "string" && /^[A-Z]{3}$/.test(reply.billing_currency) &&
      reply.billing_period === "month" && inRange(reply.billing_case_quota, 1, 1_000_000)
    : ["billing_price_amount", "billing_currency", "billing_period", "billing_case_quota"].every(
      (name) => reply[name] === null,
    );
  return versionsHold && linksHold && signupHolds && accessReviewHolds && trialHolds && billingHolds && checkoutHolds;
}

// The configuration as the page keeps it, or null when the reply breaks a
// rule. Members beyond those checked are kept; the two feature flags become
// booleans that are true only when the reply said true.
export function checkPublicAccountConfiguration(reply) {
  if (!typesHold(reply)) return null;
  if (!(reply.enabled ? enabledRulesHold(reply) : disabledRulesHold(reply))) return null;
  return {
    ...reply,
    agentic_memo_enabled: reply.agentic_memo_enabled === true,
    max_owner_memo_enabled: reply.max_owner_memo_enabled === true,
  };
}
