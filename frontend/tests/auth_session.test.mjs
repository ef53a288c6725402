// The storage adapter's one call per operation, and the handling of the end
// of a session the user did not end.
import assert from "node:assert/strict";
import { test } from "node:test";

import { resetAllPageStateForTests, page } from "../page/state.js";
import { setSignInHooks, watchSignedOut } from "../auth/signin.js";
import { AuthCredentialStorage } from "../auth/storage.js";
import { fakeDocument } from "./support/fake_dom.mjs";

test("each adapter operation is exactly one credential command, its rejection unchanged", async () => {
  const cases = [
    ["getItem", ["sb-x-auth-token"], "credential_get", { name: "supabase-auth:sb-x-auth-token" }, "{\"a\":1}", "{\"a\":1}"],
    ["getItem", ["sb-x-auth-token-user"], "credential_get", { name: "supabase-auth:sb-x-auth-token-user" }, null, null],
    ["setItem", ["sb-x-auth-token", "v"], "credential_set", { name: "supabase-auth:sb-x-auth-token", value: "v" }, "ignored", undefined],
    ["removeItem", ["sb-x-auth-token"], "credential_delete", { name: "supabase-auth:sb-x-auth-token" }, null, undefined],
  ];
  for (const [operation, args, command, expectedArgs, answer, result] of cases) {
    const calls = [];
    const storage = new AuthCredentialStorage(async (...call) => {
      calls.push(call);
      return answer;
    });
    assert.equal(await storage[operation](...args), result, operation);
    assert.deepEqual(calls, [[command, expectedArgs]], operation);

    const failing = new AuthCredentialStorage(async () => {
      throw "credential_store_unavailable";
    });
    await assert.rejects(failing[operation](...args), (error) => error === "credential_store_unavailable");
  }
});

function fakeAuthClient() {
  let listener = null;
  return {
    onAuthStateChange(callback) {
      listener = callback;
      return { data: { subscription: { unsubscribe() {} } } };
    },
    emit: (event) => listener(event, null),
  };
}

test("two SIGNED_OUT events run one session-end handling; the user's own sign-out runs none", async () => {
  globalThis.document = fakeDocument();
  resetAllPageStateForTests();
  const client = fakeAuthClient();
  page.authClient = client;
  let shutdowns = 0;
  let releaseShutdown;
  setSignInHooks({
    shutdownExecutionSession: () => {
      shutdowns += 1;
      return new Promise((resolve) => {
        releaseShutdown = resolve;
      });
    },
  });
  watchSignedOut();

  client.emit("SIGNED_OUT");
  client.emit("SIGNED_OUT");
  client.emit("TOKEN_REFRESHED");
  await new Promise((resolve) => setTimeout(resolve, 10));
  client.emit("SIGNED_OUT"); // while the first handling runs
  assert.equal(shutdowns, 1);
  releaseShutdown();
  await page.actionQueue.run(() => {});
  assert.equal(page.sessionEndHandling, false);
  assert.equal(document.getElementById("connection-status").textContent, "Session expired");
  assert.equal(document.getElementById("alert").textContent,
    "Your VELMO session ended. Sign in again to continue safely.");
  assert.equal(document.body.getAttribute("data-screen"), "sign-in-panel");

  // A later session end is handled again; one the user's sign-out causes is not.
  client.emit("SIGNED_OUT");
  await new Promise((resolve) => setTimeout(resolve, 10));
  releaseShutdown();
  await page.actionQueue.run(() => {});
  assert.equal(shutdowns, 2);
  page.signOutRequested = true;
  client.emit("SIGNED_OUT");
  await page.actionQueue.run(() => {});
  assert.equal(shutdowns, 2);
  delete globalThis.document;
});
