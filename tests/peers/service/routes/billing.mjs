// Billing: the owner's requests for a hosted checkout or billing portal, and
// the polls of a requested hosted session. A session becomes ready (or
// failed, or expired) after the number of polls the plan says; its link lies
// on the configuration's billing host unless the plan gives another.
//
// Controls:
//   POST /billing/plan   {ready_after_polls?: n (0: ready in the request's own reply) | null (never),
//                         outcome?: "ready" | "failed" | "expired", hosted_url?, expires_in_seconds?}
//                        the plan of the sessions requested from now on
//   GET  /billing/state  {sessions: [{...session, polls}]}
import { fail, newId } from "../common.mjs";
import { nowText, ownerTenant } from "./account.mjs";

const DEFAULT_PLAN = { ready_after_polls: 0, outcome: "ready", hosted_url: null, expires_in_seconds: 1800 };

export function init(state) {
  state.extra.billing = { plan: { ...DEFAULT_PLAN }, sessions: new Map() };
}

const store = (state) => state.extra.billing;

const publicSession = ({ tenant_id: _t, plan: _p, polls: _n, ...session }, created) => ({ ...session, created });

// Moves a session to its planned outcome once it has been polled enough.
function settle(state, session) {
  const { plan } = session;
  if (plan.ready_after_polls === null || session.polls < plan.ready_after_polls) {
    if (session.polls > 0) session.status = "in_progress";
    return;
  }
  session.status = plan.outcome;
  if (plan.outcome === "ready") {
    const host = state.configuration?.billing_hosted_url_hostname;
    session.hosted_url = plan.hosted_url ?? `https://${host}/c/${session.session_kind}/${session.request_id}?locale=en`;
    session.hosted_url_expires_at = new Date(Date.now() + plan.expires_in_seconds * 1000).toISOString();
  }
  session.updated_at = nowText();
}

function requestSession(kind, enabled) {
  return (ctx) => {
    const { account } = ownerTenant(ctx);
    if (!enabled(ctx.state.configuration ?? {})) fail(409, "BILLING_UNAVAILABLE");
    if (ctx.json?.confirm !== true) fail(400, "REQUEST_BODY_INVALID");
    const at = nowText();
    const session = {
      request_id: newId(), session_kind: kind, status: "pending", hosted_url: null, hosted_url_expires_at: null,
      created_at: at, updated_at: at, tenant_id: account.tenant_id, plan: { ...store(ctx.state).plan }, polls: 0,
    };
    settle(ctx.state, session);
    store(ctx.state).sessions.set(session.request_id, session);
    return { status: 200, body: publicSession(session, true) };
  };
}

export const routes = [
  {
    name: "billing_checkout",
    method: "POST",
    path: "/v1/account/billing/checkout-requests",
    idempotency: "required",
    handle: requestSession("checkout", (config) => config.billing_checkout_enabled === true),
  },
  {
    name: "billing_portal",
    method: "POST",
    path: "/v1/account/billing/customer-portal-requests",
    idempotency: "required",
    handle: requestSession("customer_portal", (config) => config.billing_enabled === true),
  },
  {
    name: "billing_hosted_session",
    method: "GET",
    path: "/v1/account/billing/hosted-session-requests/:request_id",
    handle: (ctx) => {
      const { account } = ownerTenant(ctx);
      const session = store(ctx.state).sessions.get(ctx.params.request_id);
      if (!session || session.tenant_id !== account.tenant_id) fail(404, "NOT_FOUND");
      session.polls += 1;
      settle(ctx.state, session);
      return { status: 200, body: publicSession(session, false) };
    },
  },
];

export const controls = [
  {
    method: "POST",
    path: "/billing/plan",
    handle: ({ state, json }) => {
      store(state).plan = { ...DEFAULT_PLAN, ...json };
      return { body: store(state).plan };
    },
  },
  {
    method: "GET",
    path: "/billing/state",
    handle: ({ state }) => ({
      body: { sessions: [...store(state).sessions.values()].map(({ plan: _p, ...session }) => session) },
    }),
  },
];
