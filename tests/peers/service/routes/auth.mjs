// The authentication endpoints the page's authentication client calls:
// password sign-in and refresh, sign-up (with a session, or only a user while
// the address waits for confirmation), recovery request and code, password
// update and local sign-out. Access tokens are the service's bearer tokens,
// so a signed-in client's token also opens the service API. User ids are
// lower-case version-4 ids.
//
// Controls:
//   POST /auth/users     {email, password, id?} -> {id}        a confirmed user
//   POST /auth/switches  {refuse_refresh?, confirm_signups?, access_token_seconds?, recovery_code?}
//   POST /auth/confirm   {email}                               the address of a sign-up is confirmed
//   GET  /auth/state     {users: [{id, email}], refresh_tokens: n, recovery_requests: [email]}
import { randomBytes } from "node:crypto";

import { fail, newId } from "../common.mjs";

const PUBLISHABLE_KEY = /^sb_publishable_[A-Za-z0-9_-]{31}$/;

export const allowedHeaders = ["apikey", "X-Client-Info", "X-Supabase-Api-Version"];

export function init(state) {
  state.extra.auth = {
    byEmail: new Map(), // email -> {id, email, password}
    refresh: new Map(), // refresh token -> user id
    switches: { refuse_refresh: false, confirm_signups: false, access_token_seconds: 3600, recovery_code: "246810" },
    recoveryRequests: [],
  };
}

const auth = (state) => state.extra.auth;

function requireKey(ctx) {
  if (!PUBLISHABLE_KEY.test(ctx.headers.apikey ?? "")) fail(401, "no_api_key");
}

function userRecord(user) {
  const at = new Date(0).toISOString();
  return {
    id: user.id, aud: "authenticated", role: "authenticated", email: user.email, email_confirmed_at: at,
    phone: "", app_metadata: { provider: "email", providers: ["email"] }, user_metadata: {}, identities: [],
    created_at: at, updated_at: at,
  };
}

const base64url = (value) => Buffer.from(JSON.stringify(value)).toString("base64url");

// A fresh session: a JWT-shaped access token (its signature is not checked
// by anyone here) and an opaque refresh token.
function issueSession(state, user) {
  const seconds = auth(state).switches.access_token_seconds;
  const now = Math.floor(Date.now() / 1000);
  const access = [
    base64url({ alg: "HS256", typ: "JWT" }),
    base64url({ sub: user.id, aud: "authenticated", role: "authenticated", email: user.email, iat: now, exp: now + seconds }),
    randomBytes(24).toString("base64url"),
  ].join(".");
  const refresh = randomBytes(24).toString("base64url");
  state.tokens.set(access, user.id);
  state.users.set(user.id, { ...state.users.get(user.id), id: user.id, email: user.email });
  auth(state).refresh.set(refresh, user.id);
  return {
    access_token: access, token_type: "bearer", expires_in: seconds, expires_at: now + seconds,
    refresh_token: refresh, user: userRecord(user),
  };
}

function addUser(state, { email, password, id = newId() }) {
  if (typeof email !== "string" || typeof password !== "string") fail(400, "validation_failed");
  const user = { id: id.toLowerCase(), email: email.toLowerCase(), password, confirmed: true };
  auth(state).byEmail.set(user.email, user);
  return user;
}

function tokenGrant(ctx) {
  requireKey(ctx);
  const state = ctx.state;
  const grant = ctx.query.get("grant_type");
  if (grant === "password") {
    const user = auth(state).byEmail.get(String(ctx.json?.email ?? "").toLowerCase());
    if (!user || user.password !== ctx.json?.password) fail(400, "invalid_credentials");
    if (!user.confirmed) fail(400, "email_not_confirmed");
    return { status: 200, body: issueSession(state, user) };
  }
  if (grant === "refresh_token") {
    const token = ctx.json?.refresh_token;
    const userId = auth(state).refresh.get(token);
    if (auth(state).switches.refuse_refresh || userId === undefined) fail(400, "refresh_token_not_found");
    auth(state).refresh.delete(token);
    const user = [...auth(state).byEmail.values()].find((u) => u.id === userId);
    return { status: 200, body: issueSession(state, user) };
  }
  return fail(400, "unsupported_grant_type");
}

export const routes = [
  { name: "auth_token", method: "POST", path: "/auth/v1/token", auth: "none", handle: tokenGrant },
  {
    name: "auth_signup",
    method: "POST",
    path: "/auth/v1/signup",
    auth: "none",
    handle: (ctx) => {
      requireKey(ctx);
      const email = String(ctx.json?.email ?? "").toLowerCase();
      if (auth(ctx.state).byEmail.has(email)) fail(422, "user_already_exists");
      const user = addUser(ctx.state, { email, password: ctx.json?.password });
      if (auth(ctx.state).switches.confirm_signups) {
        user.confirmed = false;
        return { status: 200, body: userRecord(user) };
      }
      return { status: 200, body: issueSession(ctx.state, user) };
    },
  },
  {
    name: "auth_recover",
    method: "POST",
    path: "/auth/v1/recover",
    auth: "none",
    handle: (ctx) => {
      requireKey(ctx);
      auth(ctx.state).recoveryRequests.push(String(ctx.json?.email ?? ""));
      return { status: 200, body: {} };
    },
  },
  {
    name: "auth_verify",
    method: "POST",
    path: "/auth/v1/verify",
    auth: "none",
    handle: (ctx) => {
      requireKey(ctx);
      const user = auth(ctx.state).byEmail.get(String(ctx.json?.email ?? "").toLowerCase());
      if (ctx.json?.type !== "recovery" || !user || ctx.json?.token !== auth(ctx.state).switches.recovery_code) {
        fail(403, "otp_expired");
      }
      user.confirmed = true;
      return { status: 200, body: issueSession(ctx.state, user) };
    },
  },
  {
    name: "auth_user",
    method: "GET",
    path: "/auth/v1/user",
    handle: (ctx) => {
      requireKey(ctx);
      const user = [...auth(ctx.state).byEmail.values()].find((u) => u.id === ctx.user.id);
      if (!user) fail(404, "user_not_found");
      return { status: 200, body: userRecord(user) };
    },
  },
  {
    name: "auth_user_update",
    method: "PUT",
    path: "/auth/v1/user",
    handle: (ctx) => {
      requireKey(ctx);
      const user = [...auth(ctx.state).byEmail.values()].find((u) => u.id === ctx.user.id);
      if (!user) fail(404, "user_not_found");
      if (typeof ctx.json?.password === "string") {
        if (ctx.json.password.length < 6) fail(422, "weak_password");
        user.password = ctx.json.password;
      }
      return { status: 200, body: userRecord(user) };
    },
  },
  {
    name: "auth_logout",
    method: "POST",
    path: "/auth/v1/logout",
    handle: (ctx) => {
      requireKey(ctx);
      const token = /^Bearer (\S+)$/.exec(ctx.headers.authorization ?? "")[1];
      ctx.state.tokens.delete(token);
      return { status: 204, text: "" };
    },
  },
];

export const controls = [
  {
    method: "POST",
    path: "/auth/users",
    handle: ({ state, json }) => ({ body: { id: addUser(state, json ?? {}).id } }),
  },
  {
    method: "POST",
    path: "/auth/switches",
    handle: ({ state, json }) => {
      Object.assign(auth(state).switches, json ?? {});
      return { body: auth(state).switches };
    },
  },
  {
    method: "POST",
    path: "/auth/confirm",
    handle: ({ state, json }) => {
      const user = auth(state).byEmail.get(String(json?.email ?? "").toLowerCase());
      if (!user) return { status: 404, body: { error: "no such user" } };
      user.confirmed = true;
      return { body: { id: user.id } };
    },
  },
  {
    method: "GET",
    path: "/auth/state",
    handle: ({ state }) => ({
      body: {
        users: [...auth(state).byEmail.values()].map(({ id, email }) => ({ id, email })),
        refresh_tokens: auth(state).refresh.size,
        recovery_requests: auth(state).recoveryRequests,
      },
    }),
  },
];
