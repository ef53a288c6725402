// The account endpoints of sign-in completion: the account status (401
// AUTHENTICATION_REQUIRED for a user without an account, 409
// ACCOUNT_LEGAL_VERSION_STALE when the legal versions the account accepted
// are no longer current), account creation with the accepted legal versions,
// and joining an organisation with an invitation code.
//
// Controls:
//   POST /account/accounts     {user_id, ...status members}  an account for the user (or changes to it)
//   POST /account/invitations  {code, tenant_id?}             a code that joins the tenant
//   GET  /account/state        {accounts: [...], bootstraps: [request bodies]}
import { fail, newId } from "../common.mjs";

export function init(state) {
  state.extra.account = { byUser: new Map(), invitations: new Map(), bootstraps: [] };
}

const store = (state) => state.extra.account;

function newAccount(state, userId, organizationName, versions) {
  return {
    tenant_id: newId(),
    organization_name: organizationName,
    license_state: "trial",
    entitlement_source: "self_service_trial",
    license_expires_at: null,
    quota_period_started_at: null,
    quota_period_ends_at: null,
    case_quota: state.configuration?.trial_case_quota ?? 3,
    cases_used: 0,
    cases_remaining: state.configuration?.trial_case_quota ?? 3,
    can_submit_case: true,
    entitlement_reason: "available",
    accepted_terms_version: versions.terms,
    accepted_privacy_version: versions.privacy,
  };
}

const currentVersions = (state) => ({
  terms: state.configuration?.terms_version ?? null,
  privacy: state.configuration?.privacy_version ?? null,
});

function requireCurrentConsent(ctx, body) {
  const current = currentVersions(ctx.state);
  if (body?.accepted_terms !== true || body?.accepted_privacy !== true) fail(400, "REQUEST_BODY_INVALID");
  if (body.accepted_terms_version !== current.terms || body.accepted_privacy_version !== current.privacy) {
    fail(409, "ACCOUNT_LEGAL_VERSION_STALE");
  }
}

const publicStatus = ({ accepted_terms_version: _t, accepted_privacy_version: _p, ...status }) => status;

export const routes = [
  {
    name: "account_status",
    method: "GET",
    path: "/v1/account/status",
    handle: ({ state, user }) => {
      const account = store(state).byUser.get(user.id);
      if (!account) fail(401, "AUTHENTICATION_REQUIRED");
      const current = currentVersions(state);
      if (account.accepted_terms_version !== current.terms || account.accepted_privacy_version !== current.privacy) {
        fail(409, "ACCOUNT_LEGAL_VERSION_STALE");
      }
      return { status: 200, body: publicStatus(account) };
    },
  },
  {
    name: "account_bootstrap",
    method: "POST",
    path: "/v1/account/bootstrap",
    handle: (ctx) => {
      const body = ctx.json;
      store(ctx.state).bootstraps.push({ user_id: ctx.user.id, body });
      const name = body?.organization_name;
      if (typeof name !== "string" || name.length < 2 || name.length > 200) fail(400, "REQUEST_BODY_INVALID");
      requireCurrentConsent(ctx, body);
      const versions = { terms: body.accepted_terms_version, privacy: body.accepted_privacy_version };
      let account = store(ctx.state).byUser.get(ctx.user.id);
      const created = !account;
      if (account) Object.assign(account, { accepted_terms_version: versions.terms, accepted_privacy_version: versions.privacy });
      else account = newAccount(ctx.state, ctx.user.id, name, versions);
      store(ctx.state).byUser.set(ctx.user.id, account);
      return {
        status: 200,
        body: {
          tenant_id: account.tenant_id, license_state: account.license_state, license_expires_at: account.license_expires_at,
          case_quota: account.case_quota, terms_version: versions.terms, privacy_version: versions.privacy, created,
        },
      };
    },
  },
  {
    name: "account_invitation_accept",
    method: "POST",
    path: "/v1/account/member-invitations/accept",
    handle: (ctx) => {
      const body = ctx.json;
      requireCurrentConsent(ctx, body);
      const invitation = store(ctx.state).invitations.get(body?.invitation_token);
      if (!invitation) fail(404, "INVITATION_NOT_FOUND");
      const owner = [...store(ctx.state).byUser.values()].find((a) => a.tenant_id === invitation.tenant_id);
      const existing = store(ctx.state).byUser.get(ctx.user.id);
      const created = !existing;
      if (!existing) {
        store(ctx.state).byUser.set(ctx.user.id, {
          ...(owner ?? newAccount(ctx.state, ctx.user.id, "Invited workspace", currentVersions(ctx.state))),
          tenant_id: invitation.tenant_id,
          accepted_terms_version: body.accepted_terms_version,
          accepted_privacy_version: body.accepted_privacy_version,
        });
      }
      invitation.membership_id ??= newId();
      return {
        status: 200,
        body: { tenant_id: invitation.tenant_id, membership_id: invitation.membership_id, role: "account_member", created },
      };
    },
  },
];

export const controls = [
  {
    method: "POST",
    path: "/account/accounts",
    handle: ({ state, json }) => {
      const { user_id: userId, ...changes } = json ?? {};
      const account = store(state).byUser.get(userId) ?? newAccount(state, userId, "Seeded Ltd", currentVersions(state));
      Object.assign(account, changes);
      store(state).byUser.set(userId, account);
      return { body: publicStatus(account) };
    },
  },
  {
    method: "POST",
    path: "/account/invitations",
    handle: ({ state, json }) => {
      const tenantId = json?.tenant_id ?? newId();
      store(state).invitations.set(json?.code, { tenant_id: tenantId });
      return { body: { tenant_id: tenantId } };
    },
  },
  {
    method: "GET",
    path: "/account/state",
    handle: ({ state }) => ({
      body: { accounts: [...store(state).byUser.entries()].map(([user_id, a]) => ({ user_id, ...a })), bootstraps: store(state).bootstraps },
    }),
  },
];
