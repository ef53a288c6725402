// The public account configuration and the contract check.
export function init(state) {
  state.configuration = {
    enabled: true,
    terms_version: "2026-01",
    terms_url: "https://velmo.test/terms",
    privacy_version: "2026-01",
    privacy_url: "https://velmo.test/privacy",
    deletion_policy_version: "2026-01",
    deletion_policy_url: "https://velmo.test/deletion",
    support_url: "https://velmo.test/support",
    browser_signup_url: null,
    subject_access_policy_reference: null,
    billing_enabled: false,
    billing_checkout_enabled: false,
    billing_provider: null,
    billing_hosted_url_hostname: null,
    billing_price_amount: null,
    billing_currency: null,
    billing_period: null,
    billing_case_quota: null,
    refund_policy_version: null,
    refund_policy_url: null,
    trial_days: 14,
    trial_case_quota: 3,
    desktop_signup_enabled: true,
    team_invitations_enabled: true,
    controlled_subject_access_review_enabled: false,
    agentic_memo_enabled: false,
    max_owner_memo_enabled: true,
  };
}

export const routes = [
  {
    name: "configuration",
    method: "GET",
    path: "/v1/account/configuration",
    auth: "none",
    handle: ({ state }) => ({ status: 200, body: state.configuration }),
  },
  {
    name: "contract",
    method: "GET",
    path: "/v1/desktop-contract",
    handle: ({ state }) => ({
      status: 200,
      body: {
        schema_version: state.contract.protocol.compatibility_schema_version,
        contract_checksum_sha256: state.checksum,
        active_protocol_version: state.contract.protocol.protocol_version_v3,
      },
    }),
  },
];
