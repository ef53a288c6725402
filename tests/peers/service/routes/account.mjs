// The account endpoints: the account status (401 AUTHENTICATION_REQUIRED for
// a user without an account, 409 ACCOUNT_LEGAL_VERSION_STALE when the legal
// versions the account accepted are no longer current), account creation
// with the accepted legal versions, joining an organisation with an
// invitation code, and the owner's organisation: its name, its members and
// its invitations. The owner's endpoints answer anyone else 404 NOT_FOUND.
//
// Controls:
//   POST /account/accounts     {user_id, member_of?, ...status members}
//                              an account for the user (or changes to it); with member_of (the owner's user
//                              id) the user is an active member of the owner's organisation
//   POST /account/members      {owner_user_id, email, role?, status?}      a further row of the member list
//   POST /account/invitations  {code, tenant_id?}             a code that joins the tenant
//   GET  /account/state        {accounts: [...], bootstraps: [request bodies], tenants: [{tenant_id, members, invitations}]}
//                              (an invitation's token is the code that accepts it)
import { randomBytes } from "node:crypto";

import { fail, newId } from "../common.mjs";

export function init(state) {
  state.extra.account = { byUser: new Map(), invitations: new Map(), bootstraps: [], tenants: new Map() };
}

const store = (state) => state.extra.account;
export const nowText = () => new Date().toISOString();
const INVITATION_DAYS = 7;

// The organisation of a tenant: its member rows and its invitations.
export function tenantOf(state, tenantId) {
  const tenants = store(state).tenants;
  if (!tenants.has(tenantId)) tenants.set(tenantId, { tenant_id: tenantId, members: [], invitations: [] });
  return tenants.get(tenantId);
}

function emailOf(state, userId) {
  const known = state.users.get(userId)?.email;
  if (known) return known;
  for (const user of state.extra.auth?.byEmail?.values() ?? []) if (user.id === userId) return user.email;
  return `${userId.slice(0, 8)}@example.com`;
}

function addMembership(state, tenantId, userId, role) {
  const tenant = tenantOf(state, tenantId);
  if (tenant.members.some((m) => m.user_id === userId)) return;
  tenant.members.push({
    membership_id: newId(), user_id: userId, email: emailOf(state, userId), role, status: "active",
    activated_at: nowText(), revoked_at: null,
  });
}

const membershipOf = (state, account, userId) =>
  tenantOf(state, account.tenant_id).members.find((m) => m.user_id === userId) ?? null;

// The signed-in owner's account and organisation; anyone else is refused as
// the service refuses them.
export function ownerTenant(ctx) {
  const account = store(ctx.state).byUser.get(ctx.user.id);
  if (!account) fail(401, "AUTHENTICATION_REQUIRED");
  const membership = membershipOf(ctx.state, account, ctx.user.id);
  if (membership?.role !== "account_owner" || membership.status !== "active") fail(404, "NOT_FOUND");
  return { account, tenant: tenantOf(ctx.state, account.tenant_id) };
}

const publicMember = ({ user_id: userId, ...member }, currentUserId) => ({ ...member, is_current_user: userId === currentUserId });
const publicInvitation = ({ token: _token, ...invitation }) => invitation;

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
      if (membershipOf(state, account, user.id)?.status === "revoked") fail(403, "ACCOUNT_MEMBERSHIP_REVOKED");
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
      if (created) addMembership(ctx.state, account.tenant_id, ctx.user.id, "account_owner");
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
      // Refused before anything is recorded: a code no longer pending gives no account.
      const row = invitation.invitation_id
        ? tenantOf(ctx.state, invitation.tenant_id).invitations.find((i) => i.invitation_id === invitation.invitation_id)
        : null;
      if (row && row.invitation_status !== "pending") fail(409, "INVITATION_NOT_PENDING");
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
      if (row) Object.assign(row, { invitation_status: "accepted", resolved_at: nowText() });
      addMembership(ctx.state, invitation.tenant_id, ctx.user.id, "account_member");
      return {
        status: 200,
        body: { tenant_id: invitation.tenant_id, membership_id: invitation.membership_id, role: "account_member", created },
      };
    },
  },
  {
    name: "account_profile",
    method: "PATCH",
    path: "/v1/account/profile",
    handle: (ctx) => {
      const { account } = ownerTenant(ctx);
      const name = ctx.json?.organization_name;
      if (typeof name !== "string" || name.trim().length < 2 || name.length > 200) fail(400, "REQUEST_BODY_INVALID");
      for (const other of store(ctx.state).byUser.values()) {
        if (other.tenant_id === account.tenant_id) other.organization_name = name;
      }
      return { status: 200, body: { tenant_id: account.tenant_id, organization_name: name, updated_at: nowText() } };
    },
  },
  {
    name: "account_members",
    method: "GET",
    path: "/v1/account/members",
    handle: (ctx) => {
      const { tenant } = ownerTenant(ctx);
      return { status: 200, body: { members: tenant.members.map((m) => publicMember(m, ctx.user.id)) } };
    },
  },
  {
    name: "account_member_revoke",
    method: "POST",
    path: "/v1/account/members/:membership_id/revoke",
    handle: (ctx) => {
      const { tenant } = ownerTenant(ctx);
      if (ctx.json?.confirm_member_access_revocation !== true) fail(400, "REQUEST_BODY_INVALID");
      const member = tenant.members.find((m) => m.membership_id === ctx.params.membership_id);
      if (!member) fail(404, "NOT_FOUND");
      if (member.role === "account_owner") fail(409, "ACCOUNT_OWNER_REVOCATION_FORBIDDEN");
      const changed = member.status !== "revoked";
      if (changed) Object.assign(member, { status: "revoked", revoked_at: nowText() });
      return { status: 200, body: { member: publicMember(member, ctx.user.id), changed } };
    },
  },
  {
    name: "account_invitation_create",
    method: "POST",
    path: "/v1/account/member-invitations",
    handle: (ctx) => {
      const { account, tenant } = ownerTenant(ctx);
      if (ctx.state.configuration?.team_invitations_enabled !== true) fail(409, "ACCOUNT_INVITATIONS_UNAVAILABLE");
      const email = typeof ctx.json?.email === "string" ? ctx.json.email.trim().toLowerCase() : "";
      if (email.length < 3 || email.length > 320 || !/^[^@\s]+@[^@\s]+$/.test(email)) fail(400, "REQUEST_BODY_INVALID");
      const active = tenant.invitations.find((i) => i.email === email && i.invitation_status === "pending");
      if (active) return { status: 200, body: { invitation: publicInvitation(active), changed: false } };
      const created = Date.now();
      const invitation = {
        invitation_id: newId(), email, role: "account_member", invitation_status: "pending", delivery_status: "pending",
        expires_at: new Date(created + INVITATION_DAYS * 86_400_000).toISOString(), created_at: new Date(created).toISOString(),
        delivery_completed_at: null, resolved_at: null, token: randomBytes(12).toString("hex"),
      };
      tenant.invitations.push(invitation);
      store(ctx.state).invitations.set(invitation.token, { tenant_id: account.tenant_id, invitation_id: invitation.invitation_id });
      return { status: 200, body: { invitation: publicInvitation(invitation), changed: true } };
    },
  },
  {
    name: "account_invitations",
    method: "GET",
    path: "/v1/account/member-invitations",
    handle: (ctx) => {
      const { tenant } = ownerTenant(ctx);
      // The e-mail of a queued invitation has gone out by the time the owner looks again.
      for (const invitation of tenant.invitations) {
        if (invitation.delivery_status === "pending") Object.assign(invitation, { delivery_status: "sent", delivery_completed_at: nowText() });
      }
      return { status: 200, body: { invitations: tenant.invitations.map(publicInvitation) } };
    },
  },
  {
    name: "account_invitation_revoke",
    method: "POST",
    path: "/v1/account/member-invitations/:invitation_id/revoke",
    handle: (ctx) => {
      const { tenant } = ownerTenant(ctx);
      if (ctx.json?.confirm_invitation_revocation !== true) fail(400, "REQUEST_BODY_INVALID");
      const invitation = tenant.invitations.find((i) => i.invitation_id === ctx.params.invitation_id);
      if (!invitation) fail(404, "NOT_FOUND");
      const changed = invitation.invitation_status === "pending";
      if (changed) Object.assign(invitation, { invitation_status: "revoked", resolved_at: nowText() });
      return { status: 200, body: { invitation: publicInvitation(invitation), changed } };
    },
  },
];

export const controls = [
  {
    method: "POST",
    path: "/account/accounts",
    handle: ({ state, json }) => {
      const { user_id: userId, member_of: ownerId, ...changes } = json ?? {};
      const owner = ownerId === undefined ? null : store(state).byUser.get(ownerId);
      if (ownerId !== undefined && !owner) return { status: 400, body: { error: "member_of names no account" } };
      let account = store(state).byUser.get(userId);
      const created = !account;
      if (!account) {
        account = owner ? { ...owner } : newAccount(state, userId, "Seeded Ltd", currentVersions(state));
      }
      Object.assign(account, changes);
      store(state).byUser.set(userId, account);
      if (created) addMembership(state, account.tenant_id, userId, owner ? "account_member" : "account_owner");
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
    method: "POST",
    path: "/account/members",
    handle: ({ state, json }) => {
      const owner = store(state).byUser.get(json?.owner_user_id);
      if (!owner) return { status: 400, body: { error: "owner_user_id names no account" } };
      const status = json.status ?? "active";
      const member = {
        membership_id: newId(), user_id: json.user_id ?? newId(), email: json.email, role: json.role ?? "account_member", status,
        activated_at: status === "invited" ? null : nowText(), revoked_at: status === "revoked" ? nowText() : null,
      };
      tenantOf(state, owner.tenant_id).members.push(member);
      return { body: member };
    },
  },
  {
    method: "GET",
    path: "/account/state",
    handle: ({ state }) => ({
      body: {
        accounts: [...store(state).byUser.entries()].map(([user_id, a]) => ({ user_id, ...a })),
        bootstraps: store(state).bootstraps,
        tenants: [...store(state).tenants.values()],
      },
    }),
  },
];
