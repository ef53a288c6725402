// The account replies' checks and the status line.
import assert from "node:assert/strict";
import { test } from "node:test";

import { isAccountBootstrapReply, isAccountStatus, isInvitationAcceptance } from "../account/replies.js";
import { accountStatusText } from "../account/setup.js";

const TENANT = "5b7e2c1a-9d3f-4e8b-a1c2-3d4e5f6a7b8c";
const status = {
  tenant_id: TENANT, organization_name: "Acme Ltd", license_state: "trial", entitlement_source: "self_service_trial",
  license_expires_at: "2027-01-31T00:00:00Z", quota_period_started_at: "2027-01-01T00:00:00Z",
  quota_period_ends_at: "2027-01-31T00:00:00Z", case_quota: 5, cases_used: 2, cases_remaining: 3,
  can_submit_case: true, entitlement_reason: "available",
};

test("account status replies", () => {
  const cases = [
    ["a trial", status, true],
    ["members beyond those checked", { ...status, extra: true }, true],
    ["no quota", { ...status, case_quota: null, cases_remaining: null }, true],
    ["remaining above the quota", { ...status, case_quota: 10, cases_remaining: 11 }, false],
    ["no quota but a remainder", { ...status, case_quota: null, cases_remaining: 0 }, false],
    ["submission allowed while exhausted", { ...status, entitlement_reason: "quota_exhausted" }, false],
    ["submission refused while available", { ...status, can_submit_case: false }, false],
    ["equal period start and end", { ...status, quota_period_started_at: status.quota_period_ends_at }, false],
    ["a period with one end only", { ...status, quota_period_started_at: null }, false],
    ["an unparseable date", { ...status, license_expires_at: "soon" }, false],
    ["a fractional count", { ...status, cases_used: 1.5 }, false],
    ["an empty organisation name", { ...status, organization_name: "" }, false],
    ["an organisation name of 501 characters", { ...status, organization_name: "o".repeat(501) }, false],
    ["an unknown licence state", { ...status, license_state: "gold" }, false],
    ["a tenant id of version 7", { ...status, tenant_id: "5b7e2c1a-9d3f-7e8b-a1c2-3d4e5f6a7b8c" }, false],
    ["an array", [status], false],
  ];
  for (const [name, reply, ok] of cases) assert.equal(isAccountStatus(reply), ok, name);
});

test("bootstrap and invitation replies", () => {
  const bootstrap = { tenant_id: TENANT, license_state: "trial", license_expires_at: null, case_quota: 3,
    terms_version: "2026-01", privacy_version: "p1", created: true };
  assert.equal(isAccountBootstrapReply(bootstrap), true);
  assert.equal(isAccountBootstrapReply({ ...bootstrap, case_quota: 1_000_001 }), false);
  assert.equal(isAccountBootstrapReply({ ...bootstrap, terms_version: "-1" }), false);
  assert.equal(isAccountBootstrapReply({ ...bootstrap, created: "yes" }), false);
  const acceptance = { tenant_id: TENANT, membership_id: "0f1e2d3c-4b5a-4968-8776-655443322110", role: "account_member", created: false };
  assert.equal(isInvitationAcceptance(acceptance), true);
  assert.equal(isInvitationAcceptance({ ...acceptance, role: "account_owner" }), false);
});

test("the status line", () => {
  const date = () => "31/01/2027";
  assert.equal(accountStatusText(status, date), "Acme Ltd · trial · 3 of 5 cases remaining · period ends 31/01/2027");
  assert.equal(
    accountStatusText({ ...status, case_quota: null, cases_remaining: null, quota_period_started_at: null,
      quota_period_ends_at: null, license_expires_at: null, can_submit_case: false,
      entitlement_reason: "quota_exhausted" }, date),
    "Acme Ltd · trial · 2 cases used · action required: quota exhausted");
});
