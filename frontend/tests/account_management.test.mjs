// The checks of the account section's replies (members, invitations, the
// profile, billing sessions, lifecycle requests, the review and the export
// artifact), the hosted billing link's check, the hosted-session wait, and
// the section's load: the owner's or the member's view, as the service decides.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

import { ServiceHttpError } from "../api/errors.js";
import { page, resetAllPageStateForTests } from "../page/state.js";
import { awaitHostedSession, checkedHostedLink } from "../account/billing.js";
import { lifecycleLineText } from "../account/lifecycle.js";
import { loadAccountManagement, memberLabel } from "../account/management.js";
import {
  accountMembers, downloadAccountDataExport, revokeAccountMember, revokeAccountMemberInvitation,
} from "../account/operations.js";
import {
  isAccountInvitationChange, isAccountInvitationList, isAccountLifecycleList, isAccountLifecycleRequest, isAccountMember,
  isAccountMemberChange, isAccountMemberInvitation, isAccountMemberList, isAccountProfile, isBillingHostedSession,
  isExportArtifact, isSubjectAccessReview,
} from "../account/replies.js";
import { fakeDocument } from "./support/fake_dom.mjs";

const ID = "5b7e2c1a-9d3f-4e8b-a1c2-3d4e5f6a7b8c";
const OTHER_ID = "0f1e2d3c-4b5a-4968-8776-655443322110";
const T0 = "2027-01-01T10:00:00.000Z";
const T1 = "2027-01-02T10:00:00.000Z";
const T7 = "2027-01-08T10:00:00.000Z";

const member = {
  membership_id: ID, email: "ann@example.com", role: "account_member", status: "active", activated_at: T0,
  revoked_at: null, is_current_user: false,
};
const invitation = {
  invitation_id: ID, email: "bob@example.com", role: "account_member", invitation_status: "pending",
  delivery_status: "pending", expires_at: T7, created_at: T0, delivery_completed_at: null, resolved_at: null,
};

function check(name, validator, cases) {
  for (const [label, value, expected] of cases) assert.equal(validator(value), expected, `${name}: ${label}`);
}

test("members, invitations and the profile", () => {
  check("member", isAccountMember, [
    ["an active member", member, true],
    ["an owner with members beyond those checked", { ...member, role: "account_owner", extra: 1 }, true],
    ["an invited member", { ...member, status: "invited", activated_at: null }, true],
    ["a revoked member", { ...member, status: "revoked", revoked_at: T1 }, true],
    ["active without activated_at", { ...member, activated_at: null }, false],
    ["invited with activated_at", { ...member, status: "invited" }, false],
    ["revoked without revoked_at", { ...member, status: "revoked" }, false],
    ["active with revoked_at", { ...member, revoked_at: T1 }, false],
    ["an e-mail of 2 characters", { ...member, email: "a@" }, false],
    ["an e-mail of 321 characters", { ...member, email: `${"a".repeat(309)}@example.com` }, false],
    ["an unknown role", { ...member, role: "admin" }, false],
    ["an id of version 7", { ...member, membership_id: "5b7e2c1a-9d3f-7e8b-a1c2-3d4e5f6a7b8c" }, false],
    ["an unparseable activation", { ...member, activated_at: "yesterday" }, false],
    ["is_current_user missing", { ...member, is_current_user: undefined }, false],
  ]);
  check("invitation", isAccountMemberInvitation, [
    ["a pending invitation", invitation, true],
    ["sent, with its delivery time", { ...invitation, delivery_status: "sent", delivery_completed_at: T1 }, true],
    ["accepted, resolved", { ...invitation, invitation_status: "accepted", resolved_at: T1 }, true],
    ["an e-mail with capitals", { ...invitation, email: "Bob@example.com" }, false],
    ["an e-mail with surrounding blanks", { ...invitation, email: " bob@example.com" }, false],
    ["expiry equal to creation", { ...invitation, expires_at: T0 }, false],
    ["sent without delivery time", { ...invitation, delivery_status: "sent" }, false],
    ["failed without delivery time", { ...invitation, delivery_status: "failed" }, false],
    ["in progress with a delivery time", { ...invitation, delivery_status: "in_progress", delivery_completed_at: T1 }, false],
    ["accepted without resolved_at", { ...invitation, invitation_status: "accepted" }, false],
    ["pending with resolved_at", { ...invitation, resolved_at: T1 }, false],
    ["an owner's role", { ...invitation, role: "account_owner" }, false],
  ]);
  check("profile", isAccountProfile, [
    ["a profile", { tenant_id: ID, organization_name: "Acme Ltd", updated_at: T0 }, true],
    ["an empty name", { tenant_id: ID, organization_name: "", updated_at: T0 }, false],
    ["a name of 501 characters", { tenant_id: ID, organization_name: "o".repeat(501), updated_at: T0 }, false],
    ["no update time", { tenant_id: ID, organization_name: "Acme Ltd", updated_at: null }, false],
  ]);
  const many = (count) => Array.from({ length: count }, () => member);
  check("member list", isAccountMemberList, [
    ["100 members", { members: many(100) }, true],
    ["101 members", { members: many(101) }, false],
    ["not an array", { members: { 0: member } }, false],
    ["one member breaking a rule", { members: [member, { ...member, activated_at: null }] }, false],
  ]);
  check("removal", isAccountMemberChange, [
    ["member and changed", { member, changed: true }, true],
    ["without changed", { member }, false],
    ["without member", { changed: false }, false],
  ]);
  check("invitation list", isAccountInvitationList, [
    ["empty", { invitations: [] }, true],
    ["101 invitations", { invitations: Array.from({ length: 101 }, () => invitation) }, false],
  ]);
  check("invitation change", isAccountInvitationChange, [
    ["invitation and changed", { invitation, changed: false }, true],
    ["changed as text", { invitation, changed: "false" }, false],
  ]);
});

test("member labels", () => {
  const cases = [
    [{ ...member, role: "account_owner", is_current_user: true }, "Owner · You"],
    [{ ...member, role: "account_owner" }, "Owner"],
    [member, "Member"],
    [{ ...member, is_current_user: true }, "Member · You"],
    [{ ...member, status: "invited", activated_at: null }, "invited"],
    [{ ...member, status: "revoked", revoked_at: T1 }, "revoked"],
  ];
  for (const [value, label] of cases) assert.equal(memberLabel(value), label);
});

const session = {
  request_id: ID, session_kind: "checkout", status: "ready", hosted_url: "https://pay.example.com/c/pay/cs_1",
  hosted_url_expires_at: T1, created_at: T0, updated_at: T0, created: true,
};
const lifecycle = {
  request_id: ID, request_type: "data_export", status: "ready", requested_at: T0, updated_at: T1, resolved_at: null,
  created: true,
};
const review = {
  review_id: ID, request_id: OTHER_ID, status: "pending", outcome: null, reason_codes: [], disclosure_checksum_sha256: null,
  created_at: T0, updated_at: T0, completed_at: null,
};

test("billing sessions, lifecycle requests and reviews", () => {
  check("billing session", isBillingHostedSession, [
    ["ready with a link", session, true],
    ["pending without a link", { ...session, status: "pending", hosted_url: null, hosted_url_expires_at: null }, true],
    ["ready with hosted_url null", { ...session, hosted_url: null }, false],
    ["ready without expiry", { ...session, hosted_url_expires_at: null }, false],
    ["pending with a link", { ...session, status: "pending" }, false],
    ["updated before created", { ...session, updated_at: "2026-12-31T10:00:00.000Z" }, false],
    ["an unknown kind", { ...session, session_kind: "invoice" }, false],
    ["created missing", { ...session, created: undefined }, false],
  ]);
  check("lifecycle request", isAccountLifecycleRequest, [
    ["a ready export", lifecycle, true],
    ["a completed deletion", { ...lifecycle, request_type: "account_deletion", status: "completed", resolved_at: T1 }, true],
    ["completed with resolved_at null", { ...lifecycle, status: "completed" }, false],
    ["pending with a resolved_at", { ...lifecycle, status: "pending", resolved_at: T1 }, false],
    ["canceled without resolved_at", { ...lifecycle, status: "canceled" }, false],
    ["updated before requested", { ...lifecycle, updated_at: "2026-12-31T10:00:00.000Z" }, false],
    ["resolved before requested", { ...lifecycle, status: "rejected", resolved_at: "2026-12-31T10:00:00.000Z" }, false],
    ["an unknown type", { ...lifecycle, request_type: "rename" }, false],
  ]);
  check("lifecycle list", isAccountLifecycleList, [
    ["100 requests", { requests: Array.from({ length: 100 }, () => lifecycle) }, true],
    ["101 requests", { requests: Array.from({ length: 101 }, () => lifecycle) }, false],
    ["no list", {}, false],
  ]);
  const done = { ...review, status: "completed", outcome: "no_additional_disclosure", completed_at: T1 };
  const disclosed = { ...done, outcome: "full_disclosure", disclosure_checksum_sha256: "a".repeat(64) };
  check("review", isSubjectAccessReview, [
    ["pending", review, true],
    ["completed without disclosure", done, true],
    ["completed with full disclosure", disclosed, true],
    ["full disclosure without checksum", { ...disclosed, disclosure_checksum_sha256: null }, false],
    ["a checksum without disclosure", { ...done, disclosure_checksum_sha256: "a".repeat(64) }, false],
    ["an upper-case checksum", { ...disclosed, disclosure_checksum_sha256: "A".repeat(64) }, false],
    ["50 reason codes", { ...review, reason_codes: Array(50).fill("identity_checked") }, true],
    ["51 reason codes", { ...review, reason_codes: Array(51).fill("identity_checked") }, false],
    ["a reason code with a capital", { ...review, reason_codes: ["Identity"] }, false],
    ["completed without completed_at", { ...done, completed_at: null }, false],
    ["pending with an outcome and completion", { ...done, status: "pending" }, false],
    ["updated before created", { ...review, updated_at: "2026-12-31T10:00:00.000Z" }, false],
  ]);
});

test("the export artifact", () => {
  const artifact = { export_schema_version: "account-portable-data-export-1.1", request_id: ID, tenant_id: OTHER_ID, data: {} };
  const cases = [
    ["a 1.1 artifact", artifact, true],
    ["each accepted version", { ...artifact, export_schema_version: "account-portable-data-export-1.0" }, true],
    ["version 1.3", { ...artifact, export_schema_version: "account-portable-data-export-1.3" }, false],
    ["no version", { ...artifact, export_schema_version: undefined }, false],
    ["another request's id", { ...artifact, request_id: OTHER_ID }, false],
    ["a tenant id of version 7", { ...artifact, tenant_id: "5b7e2c1a-9d3f-7e8b-a1c2-3d4e5f6a7b8c" }, false],
    ["an array", [artifact], false],
  ];
  for (const [label, value, expected] of cases) assert.equal(isExportArtifact(JSON.stringify(value), ID), expected, label);
  assert.equal(isExportArtifact("{not json", ID), false);
});

test("the hosted link", () => {
  const now = Date.parse(T0);
  const link = (hosted_url, extra = {}) => ({ ...session, hosted_url, ...extra });
  const cases = [
    ["a path and a query", link("https://pay.example.com/c/pay/cs_1?locale=en"), "https://pay.example.com/c/pay/cs_1?locale=en"],
    ["the default port written out", link("https://pay.example.com:443/p"), "https://pay.example.com/p"],
    ["another host", link("https://pay.example.org/p"), null],
    ["a sub-domain of the host", link("https://eu.pay.example.com/p"), null],
    ["a port", link("https://pay.example.com:8443/p"), null],
    ["a user name", link("https://user@pay.example.com/p"), null],
    ["a password", link("https://:secret@pay.example.com/p"), null],
    ["a fragment", link("https://pay.example.com/p#top"), null],
    ["an empty fragment", link("https://pay.example.com/p#"), null],
    ["http", link("http://pay.example.com/p"), null],
    ["not a URL", link("pay.example.com/p"), null],
    ["no link", link(null), null],
    ["expired", link("https://pay.example.com/p", { hosted_url_expires_at: T0 }), null],
    ["unparseable expiry", link("https://pay.example.com/p", { hosted_url_expires_at: "soon" }), null],
  ];
  for (const [label, value, expected] of cases) {
    if (expected === null) {
      assert.throws(() => checkedHostedLink(value, "pay.example.com", now),
        { status: 0, errorCode: "BILLING_HOSTED_SESSION_INVALID" }, label);
    } else {
      assert.equal(checkedHostedLink(value, "pay.example.com", now), expected, label);
    }
  }
  assert.throws(() => checkedHostedLink(session, null, now), { errorCode: "BILLING_HOSTED_SESSION_INVALID" });
});

// A client answering the hosted-session polls in turn, counting them.
function pollingClient(statuses) {
  const client = { polls: 0 };
  client.requestJson = async () => {
    const status = statuses[Math.min(client.polls, statuses.length - 1)];
    client.polls += 1;
    return status === "ready" ? session : { ...session, status, hosted_url: null, hosted_url_expires_at: null };
  };
  return client;
}

test("the hosted-session wait", async () => {
  const pending = { ...session, status: "pending", hosted_url: null, hosted_url_expires_at: null };
  const delays = [];
  const delay = async (ms) => { delays.push(ms); };
  const cases = [
    ["ready at once", session, [], 0, null],
    ["ready on the 30th poll", pending, [...Array(29).fill("in_progress"), "ready"], 30, null],
    ["still pending after 30 polls", pending, ["in_progress"], 30, [503, "BILLING_HOSTED_SESSION_PENDING"]],
    ["failed", pending, ["in_progress", "failed"], 2, [409, "BILLING_HOSTED_SESSION_UNAVAILABLE"]],
    ["expired at once", { ...pending, status: "expired" }, [], 0, [409, "BILLING_HOSTED_SESSION_UNAVAILABLE"]],
  ];
  for (const [label, first, statuses, polls, failure] of cases) {
    delays.length = 0;
    const client = pollingClient(statuses);
    const waited = awaitHostedSession(first, client, delay);
    if (failure) await assert.rejects(waited, { status: failure[0], errorCode: failure[1] }, label);
    else assert.equal((await waited).status, "ready", label);
    assert.equal(client.polls, polls, label);
    assert.deepEqual(delays, Array(polls).fill(1000), label);
  }
});

test("ids are checked before anything is sent; lists are checked whole", async () => {
  const sent = [];
  const client = {
    requestJson: async (method, path) => {
      sent.push(path);
      return { members: Array.from({ length: 101 }, () => member) };
    },
    deviceBridge: { accessToken: async () => "token" },
    sendRequest: async (path) => { sent.push(path); },
  };
  const version7 = "5b7e2c1a-9d3f-7e8b-a1c2-3d4e5f6a7b8c";
  await assert.rejects(revokeAccountMember(client, version7), { status: 0, errorCode: "ACCOUNT_MEMBER_ID_INVALID" });
  await assert.rejects(revokeAccountMemberInvitation(client, "../x"), { errorCode: "ACCOUNT_INVITATION_ID_INVALID" });
  await assert.rejects(downloadAccountDataExport(client, version7), { errorCode: "ACCOUNT_EXPORT_REQUEST_ID_INVALID" });
  assert.deepEqual(sent, []);
  await assert.rejects(accountMembers(client), { status: 0, errorCode: "ACCOUNT_MEMBER_RESPONSE_INVALID" });
});

test("the lifecycle line shows the first three requests", () => {
  const date = () => "1/1/2027";
  const requests = [
    lifecycle,
    { ...lifecycle, request_type: "account_deletion", status: "in_progress" },
    { ...lifecycle, request_type: "subject_access_review", status: "pending" },
    { ...lifecycle, status: "completed" },
    { ...lifecycle, status: "rejected" },
  ];
  assert.equal(lifecycleLineText(requests, date),
    "Data export: ready (1/1/2027) · Account deletion: in progress (1/1/2027) · Additional-data review: pending (1/1/2027)");
  assert.equal(lifecycleLineText([], date), "No account data or deletion request is currently recorded.");
});

// The section's load on a fake document: which view it shows and what it
// asks the service, from a client answering each path as the case says.
describe("loading the section", () => {
  const OWNER_ONLY = ["account-invitation-form", "account-invitation-disabled-note", "request-subject-access-review-button",
    "billing-actions", "billing-help", "paid-plan-summary", "billing-policy-links"];
  const status = {
    tenant_id: ID, organization_name: "Acme Ltd", license_state: "trial", entitlement_source: "self_service_trial",
    license_expires_at: null, quota_period_started_at: null, quota_period_ends_at: null, case_quota: 3, cases_used: 0,
    cases_remaining: 3, can_submit_case: true, entitlement_reason: "available",
  };
  const replies = {
    "/v1/account/members": { members: [{ ...member, role: "account_owner", is_current_user: true }, member] },
    "/v1/account/member-invitations": { invitations: [invitation] },
    "/v1/account/status": status,
    "/v1/account/lifecycle-requests": { requests: [lifecycle] },
  };
  let doc;
  let asked;
  const el = (id) => doc.getElementById(id);

  function clientFailing(failing) {
    return {
      requestJson: async (method, path) => {
        asked.push(path);
        if (failing?.[path]) throw failing[path];
        return replies[path];
      },
    };
  }

  beforeEach(() => {
    resetAllPageStateForTests();
    doc = fakeDocument();
    globalThis.document = doc;
    el("account-profile-form").elements = { organizationName: { value: "" } };
    for (const id of ["account-management", "owner-account-controls", "owner-account-actions", "member-account-note", ...OWNER_ONLY]) {
      el(id).hidden = true;
    }
    el("account-lifecycle-status").textContent = "earlier text";
    asked = [];
  });

  const config = (changes) => ({
    enabled: true, team_invitations_enabled: true, controlled_subject_access_review_enabled: true, billing_enabled: true,
    billing_checkout_enabled: false, ...changes,
  });
  const notFound = new ServiceHttpError(404, "NOT_FOUND");
  const views = () => ["account-management", "owner-account-controls", "owner-account-actions", "member-account-note"]
    .map((id) => (el(id).hidden ? "hidden" : "shown"));
  const OWNER_VIEW = ["shown", "shown", "shown", "hidden"];
  const MEMBER_VIEW = ["shown", "hidden", "hidden", "shown"];

  test("the owner's view with invitations on, the status given", async () => {
    page.apiClient = clientFailing(null);
    page.publicAccountConfig = config({});
    await loadAccountManagement(status);
    assert.deepEqual(views(), OWNER_VIEW);
    assert.deepEqual(asked, ["/v1/account/members", "/v1/account/member-invitations", "/v1/account/lifecycle-requests"]);
    // The owner's own row has no removal button; the other member's has one.
    assert.deepEqual(el("account-member-list").children.map((row) => row.children.at(-1).textContent),
      ["Owner · You", "Remove access"]);
    assert.equal(el("account-invitation-list").children.length, 1);
    assert.equal(el("account-profile-form").elements.organizationName.value, "Acme Ltd");
    assert.match(el("account-lifecycle-status").textContent, /^Data export: ready \(/);
    assert.deepEqual(OWNER_ONLY.map((id) => el(id).hidden), [false, true, false, false, false, true, false]);
  });

  test("invitations off: the note in place of the form, no invitation list asked for; the status read when not given", async () => {
    page.apiClient = clientFailing(null);
    page.publicAccountConfig = config({ team_invitations_enabled: false, controlled_subject_access_review_enabled: false,
      billing_enabled: false });
    el("account-invitation-list").replaceChildren("stale row");
    await loadAccountManagement();
    assert.deepEqual(views(), OWNER_VIEW);
    assert.deepEqual(asked, ["/v1/account/members", "/v1/account/status", "/v1/account/lifecycle-requests"]);
    assert.deepEqual(el("account-invitation-list").children, []);
    assert.deepEqual(OWNER_ONLY.map((id) => el(id).hidden), [true, false, true, true, true, true, true]);
  });

  test("a 404 NOT_FOUND from any owner call gives the member view without error; other failures are passed on", async () => {
    const cases = [
      ["the member list", { "/v1/account/members": notFound }, 1],
      ["the invitation list", { "/v1/account/member-invitations": notFound }, 2],
      ["the lifecycle list", { "/v1/account/lifecycle-requests": notFound }, 3],
    ];
    for (const [label, failing, calls] of cases) {
      page.apiClient = clientFailing(failing);
      page.publicAccountConfig = config({});
      asked = [];
      await loadAccountManagement(status);
      assert.deepEqual(views(), MEMBER_VIEW, label);
      assert.equal(asked.length, calls, label);
      assert.deepEqual([el("account-member-list").children, el("account-invitation-list").children], [[], []], label);
      assert.equal(el("account-lifecycle-status").textContent, "", label);
      assert.deepEqual(OWNER_ONLY.map((id) => el(id).hidden), OWNER_ONLY.map(() => true), label);
    }
    const refusals = [new ServiceHttpError(500, "NOT_FOUND"), new ServiceHttpError(404, "TENANT_MISSING")];
    for (const refusal of refusals) {
      page.apiClient = clientFailing({ "/v1/account/member-invitations": refusal });
      await assert.rejects(loadAccountManagement(status), refusal);
    }
  });

  test("nothing is asked without the public account configuration enabled", async () => {
    page.apiClient = clientFailing(null);
    page.publicAccountConfig = config({ enabled: false });
    await loadAccountManagement(status);
    assert.deepEqual(asked, []);
    assert.equal(el("account-management").hidden, true);
  });
});
