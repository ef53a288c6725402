// The page's authentication client (the real library with the page's
// settings and storage adapter) against the development service's
// authentication endpoints over loopback.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { ServiceProcess } from "../../tests/peers/service/client.mjs";
import { page, resetAllPageStateForTests } from "../page/state.js";
import { authStorageKey, authTokenSource, createAuthClient } from "../auth/client.js";
import { signOutLocally } from "../session/reset.js";

const KEY = "sb_publishable_velmoLocalDevelopmentKey0123456";
let service;

before(async () => {
  service = await ServiceProcess.start();
});
after(() => service.stop());

// A credential store as the native commands keep it, recording every call.
function recordingStore({ failWith = null } = {}) {
  let failDeletes = false;
  const entries = new Map();
  const calls = [];
  const invoke = async (command, args) => {
    calls.push([command, args.name]);
    if (failWith) throw failWith;
    if (!args.name.startsWith("supabase-auth:")) throw "credential_name_invalid";
    if (command === "credential_get") return entries.get(args.name) ?? null;
    if (command === "credential_set") return void entries.set(args.name, args.value);
    if (command === "credential_delete") {
      if (failDeletes) throw "credential_store_unavailable";
      return void entries.delete(args.name);
    }
    throw `unexpected ${command}`;
  };
  return { entries, calls, invoke, failDeletes: () => { failDeletes = true; } };
}

function client(store) {
  const made = createAuthClient({ supabaseUrl: service.origin, supabaseAnonKey: KEY }, store.invoke);
  made.stopAutoRefresh();
  return made;
}

const storageKey = () => authStorageKey(service.origin);

test("the storage key is formed from the first label of the authentication host", () => {
  assert.equal(authStorageKey("https://abcdefghij0123456789.supabase.co"), "sb-abcdefghij0123456789-auth-token");
  assert.equal(authStorageKey("https://abcdefghij0123456789.supabase.co/"), "sb-abcdefghij0123456789-auth-token");
});

test("sign-in keeps the session only in the credential store; local sign-out removes exactly its keys", async () => {
  const { id } = await service.call("POST", "/auth/users", { email: "ana@example.com", password: "correct horse 12" });
  const store = recordingStore();
  const auth = client(store);
  await auth.initialize();
  store.calls.length = 0;

  const { data, error } = await auth.signInWithPassword({ email: "ana@example.com", password: "correct horse 12" });
  assert.equal(error, null);
  assert.equal(data.session.user.id, id);
  const name = `supabase-auth:${storageKey()}`;
  // The one value written is the session, under the client's key.
  assert.deepEqual(store.calls.filter(([command]) => command === "credential_set"), [["credential_set", name]]);
  assert.ok(store.calls.every(([, called]) => called.startsWith(name)));
  const stored = JSON.parse(store.entries.get(name));
  assert.equal(stored.access_token, data.session.access_token);
  assert.equal(stored.user.id, id);

  // A second client (the next start) restores the session from the store.
  const next = client(store);
  assert.equal(await authTokenSource(next).accessToken(), data.session.access_token);

  store.calls.length = 0;
  assert.equal((await next.signOut({ scope: "local" })).error, null);
  const removed = [...new Set(store.calls.filter(([command]) => command === "credential_delete").map(([, n]) => n))].sort();
  assert.deepEqual(removed, [name, `${name}-code-verifier`, `${name}-user`]);
  assert.equal(store.entries.size, 0);
  await assert.rejects(authTokenSource(next).accessToken(), { message: "AUTH_SESSION_UNAVAILABLE" });
});

test("a refused refresh ends the session with SIGNED_OUT and removes it from the store", async () => {
  await service.call("POST", "/auth/users", { email: "ben@example.com", password: "correct horse 12" });
  await service.call("POST", "/auth/switches", { access_token_seconds: 5 });
  const store = recordingStore();
  const first = client(store);
  await first.initialize();
  assert.equal((await first.signInWithPassword({ email: "ben@example.com", password: "correct horse 12" })).error, null);
  await service.call("POST", "/auth/switches", { refuse_refresh: true, access_token_seconds: 3600 });

  const events = [];
  const restarted = client(store);
  restarted.onAuthStateChange((event) => events.push(event));
  await assert.rejects(authTokenSource(restarted).accessToken(), { message: "AUTH_SESSION_UNAVAILABLE" });
  assert.ok(events.includes("SIGNED_OUT"), events.join());
  assert.equal(store.entries.size, 0);
  await service.call("POST", "/auth/switches", { refuse_refresh: false });
});

test("refusals and store failures", async () => {
  const store = recordingStore();
  const auth = client(store);
  const wrong = await auth.signInWithPassword({ email: "nobody@example.com", password: "whatever 123" });
  assert.notEqual(wrong.error, null);
  assert.equal(wrong.data.session, null);
  assert.equal(store.entries.size, 0);

  // A locked keyring: the adapter passes the native code on; the token source reports no session.
  const locked = recordingStore({ failWith: "credential_store_unavailable" });
  const lockedClient = client(locked);
  await assert.rejects(authTokenSource(lockedClient).accessToken(), { message: "AUTH_SESSION_UNAVAILABLE" });
  assert.ok(locked.calls.every(([command]) => command === "credential_get"));
});

test("local sign-out ends the session, and says so when the store keeps it", async () => {
  await service.call("POST", "/auth/users", { email: "cy@example.com", password: "correct horse 12" });
  resetAllPageStateForTests();
  await assert.rejects(signOutLocally(), { message: "AUTH_CLIENT_UNAVAILABLE" });

  const store = recordingStore();
  page.authClient = client(store);
  await page.authClient.signInWithPassword({ email: "cy@example.com", password: "correct horse 12" });
  await signOutLocally();
  assert.equal(store.entries.size, 0);

  const stubborn = recordingStore();
  page.authClient = client(stubborn);
  await page.authClient.signInWithPassword({ email: "cy@example.com", password: "correct horse 12" });
  stubborn.failDeletes();
  // The client throws the store's refusal itself; it reaches the caller unchanged.
  await assert.rejects(signOutLocally(), (error) => error === "credential_store_unavailable");
  assert.equal(stubborn.entries.size, 1);
});
