// Start-up and sign-in of the built page in Chromium, on the program's real
// commands (the session lives in the namespace's keyring) and the
// development service under the deployment's own host names.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { after, afterEach, before, test } from "node:test";

import { VelmoIpc } from "../peers/velmo_ipc.mjs";
import { requiredEnv } from "./harness.mjs";
import { PASSWORD, closePage, openPage } from "./session_setup.mjs";

const SERVICE = "https://api.velmo.test";
const AUTH = "https://abcdefghij0123456789.supabase.co";
const SESSION_NAME = "supabase-auth:sb-abcdefghij0123456789-auth-token";

let pageServer;
let service;
let browser;
let relay;
let page;
// The test's own look at native state: the command tool, beside the page.
let ipc;

before(async () => {
  ipc = VelmoIpc.start(requiredEnv("VELMO_IPC"));
  ({ pageServer, service, browser, relay, page } = await openPage());
});

after(async () => {
  await closePage({ pageServer, service, browser, relay });
  await ipc?.close();
});

afterEach(async () => {
  // Every scenario ends without a policy violation or console error.
  const problems = browser.takeProblems();
  await service.reset();
  await ipc.invoke("credential_delete", { name: SESSION_NAME }).catch(() => {});
  await page.evaluate(() => localStorage.clear()).catch(() => {});
  assert.deepEqual(problems, []);
});

let userCount = 0;
async function newUser({ withAccount = true, organization = "Acme Ltd" } = {}) {
  userCount += 1;
  const email = `user${userCount}@example.com`;
  const { id } = await service.call("POST", "/auth/users", { email, password: PASSWORD });
  if (withAccount) await service.call("POST", "/account/accounts", { user_id: id, organization_name: organization });
  return { id, email };
}

const state = (id) => page.evaluate((i) => {
  const element = document.getElementById(i);
  return { text: element.textContent, hidden: element.hidden };
}, id);
const screen = () => page.evaluate(() => document.body.getAttribute("data-screen"));
const alertText = () => page.evaluate(() => document.getElementById("alert").textContent);

async function load() {
  await page.goto(pageServer.origin + "/");
  await page.waitForFunction(() => document.body.hasAttribute("data-screen") ||
    document.getElementById("alert").textContent !== "");
}

async function waitForScreen(id) {
  await page.waitForFunction((i) => document.body.getAttribute("data-screen") === i ||
    document.getElementById("alert").getAttribute("data-tone") === "error", id);
  assert.equal(await screen(), id, `screen (alert: ${await alertText()})`);
}

async function signIn(email, password = PASSWORD) {
  await page.fill("#sign-in-form input[name=email]", email);
  await page.fill("#sign-in-form input[name=password]", password);
  await page.click("#sign-in-form button[type=submit]");
}

test("a configuration answered 503 or refused by its checks, and no session: sign-in only, nothing shown", async () => {
  const cases = [
    ["503", () => service.fault({ endpoint: "configuration", status: 503, error_code: "UNAVAILABLE" })],
    ["trial of 91 days", () => service.seed({ configuration: { trial_days: 91 } })],
    ["not JSON", () => service.fault({ endpoint: "configuration", malformed: "{\"enabled\": tru" })],
  ];
  browser.expectFailedLoads(503);
  for (const [name, arrange] of cases) {
    await service.reset();
    await arrange();
    await load();
    await waitForScreen("sign-in-panel");
    assert.equal((await state("connection-status")).text, "Not connected", name);
    assert.equal((await state("public-signup")).hidden, true, name);
    assert.equal((await state("sign-in-form")).hidden, false, name);
    assert.equal((await state("sign-out-button")).hidden, true, name);
    assert.equal((await state("access-mode-label")).text, "Secure access", name);
    assert.equal(await alertText(), "", name);
    const active = await page.evaluate(() => document.querySelector("#journey-steps .active")?.getAttribute("data-step"));
    assert.equal(active, "sign_in", name);
  }
});

test("sign-in reaches the connector screen; the session is in the keyring only; a reload keeps it", async () => {
  const user = await newUser({ organization: "Acme Ltd" });
  await load();
  await waitForScreen("sign-in-panel");
  assert.equal((await state("public-signup")).hidden, false);
  assert.equal((await state("access-mode-label")).text, "Sign in or create an account");
  assert.equal((await state("trial-description")).text, "14 days · up to 3 research cases.");

  await signIn(user.email);
  await waitForScreen("connector-panel");
  assert.equal((await state("connection-status")).text, "Signed in");
  assert.equal((await state("sign-out-button")).hidden, false);
  assert.match((await state("account-status")).text, /^Acme Ltd · trial · 3 of 3 cases remaining$/);

  // Read back from the keyring through the command tool.
  const stored = JSON.parse(await ipc.invoke("credential_get", { name: SESSION_NAME }));
  assert.equal(stored.user.id, user.id);
  const webStorage = await page.evaluate(() => [localStorage, sessionStorage].flatMap((s) =>
    Object.keys(s).map((k) => [k, s.getItem(k)])));
  assert.deepEqual(webStorage.filter(([key]) => key.startsWith("sb-")), []);
  assert.deepEqual(webStorage.filter(([, value]) => value.includes(stored.access_token) ||
    value.includes(stored.refresh_token)), []);

  await page.reload();
  await waitForScreen("connector-panel");
  assert.equal((await state("connection-status")).text, "Signed in");
});

test("a user without an account gets account setup, which creates the account", async () => {
  const user = await newUser({ withAccount: false });
  browser.expectFailedLoads(401);
  await load();
  await waitForScreen("sign-in-panel");
  await signIn(user.email);
  await page.waitForFunction(() => !document.getElementById("account-setup").hidden);
  assert.equal(await screen(), "sign-in-panel");
  assert.equal((await state("sign-in-form")).hidden, true);
  assert.equal((await state("access-mode-label")).text, "Complete account setup");
  assert.equal(await alertText(), "Confirm the current account details to finish setup.");

  await page.fill("#account-setup-form input[name=organizationName]", "Setup Ltd");
  await page.check("#account-setup-form input[name=acceptedTerms]");
  await page.check("#account-setup-form input[name=acceptedPrivacy]");
  await page.click("#account-setup-form button[type=submit]");
  await waitForScreen("connector-panel");
  assert.equal(await alertText(), "Your account and trial are ready.");
  const { bootstraps } = await service.call("GET", "/account/state");
  assert.deepEqual(bootstraps.map((b) => b.body), [{
    organization_name: "Setup Ltd", accepted_terms: true, accepted_terms_version: "2026-01",
    accepted_privacy: true, accepted_privacy_version: "2026-01",
  }]);
});

test("a sign-up waiting for confirmation is created at the next sign-in", async () => {
  await service.call("POST", "/auth/switches", { confirm_signups: true });
  await load();
  await waitForScreen("sign-in-panel");
  await page.fill("#sign-up-form input[name=organizationName]", "Later Ltd");
  await page.fill("#sign-up-form input[name=email]", "later@example.com");
  await page.fill("#sign-up-form input[name=password]", PASSWORD);
  await page.check("#sign-up-form input[name=acceptedTerms]");
  await page.check("#sign-up-form input[name=acceptedPrivacy]");
  await page.click("#sign-up-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("alert").textContent !== "");
  assert.equal(await alertText(), "Check your email to confirm the account, then return here and sign in.");
  assert.equal((await service.call("GET", "/account/state")).bootstraps.length, 0);

  await service.call("POST", "/auth/confirm", { email: "later@example.com" });
  await page.reload();
  await waitForScreen("sign-in-panel");
  await signIn("later@example.com");
  await waitForScreen("connector-panel");
  const { bootstraps, accounts } = await service.call("GET", "/account/state");
  assert.equal(bootstraps.length, 1);
  assert.equal(bootstraps[0].body.organization_name, "Later Ltd");
  assert.equal(accounts[0].organization_name, "Later Ltd");
  const pending = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("velmo-pending-account-bootstrap-v1:")));
  assert.deepEqual(pending, []);
});

test("a desktop sign-up with a session creates the account at once", async () => {
  await load();
  await waitForScreen("sign-in-panel");
  await page.fill("#sign-up-form input[name=organizationName]", "Direct Ltd");
  await page.fill("#sign-up-form input[name=email]", "direct@example.com");
  await page.fill("#sign-up-form input[name=password]", PASSWORD);
  await page.check("#sign-up-form input[name=acceptedTerms]");
  await page.check("#sign-up-form input[name=acceptedPrivacy]");
  await page.click("#sign-up-form button[type=submit]");
  await waitForScreen("connector-panel");
  assert.equal(await alertText(), "Your account and trial are ready.");
  assert.match((await state("account-status")).text, /^Direct Ltd · trial/);
});

test("an invited user joins from account setup with the invitation code", async () => {
  const user = await newUser({ withAccount: false });
  const owner = await newUser({ organization: "Host Org" });
  const code = "i".repeat(80);
  const tenant = (await service.call("GET", "/account/state")).accounts.find((a) => a.user_id === owner.id).tenant_id;
  await service.call("POST", "/account/invitations", { code, tenant_id: tenant });
  // 404: the member list is the owner's; a member gets the member view.
  browser.expectFailedLoads(401, 404);
  await load();
  await waitForScreen("sign-in-panel");
  await signIn(user.email);
  await page.waitForFunction(() => !document.getElementById("account-invitation-accept-form").hidden);
  await page.fill("#account-invitation-accept-form input[name=invitationToken]", code);
  await page.check("#account-invitation-accept-form input[name=acceptedTerms]");
  await page.check("#account-invitation-accept-form input[name=acceptedPrivacy]");
  await page.click("#account-invitation-accept-form button[type=submit]");
  await waitForScreen("connector-panel");
  assert.equal(await alertText(), "You joined the invited VELMO workspace.");
  assert.match((await state("account-status")).text, /^Host Org · /);
  assert.equal((await state("account-setup")).hidden, true);
  assert.equal((await state("member-account-note")).hidden, false);
});

test("password recovery: the same text for any address, a wrong code refused, the right one signs in", async () => {
  const user = await newUser();
  await load();
  await waitForScreen("sign-in-panel");
  const recoveryText = "If an account exists for that address, a recovery code has been sent. Enter it below.";
  for (const email of ["nobody@example.com", user.email]) {
    await page.evaluate(() => document.getElementById("alert").replaceChildren());
    await page.click("#forgot-password-button");
    assert.equal((await state("access-mode-label")).text, "Recover account access");
    assert.equal((await state("sign-in-form")).hidden, true);
    await page.fill("#password-recovery-request-form input[name=email]", email);
    await page.click("#password-recovery-request-form button[type=submit]");
    await page.waitForFunction(() => !document.getElementById("password-recovery-complete-form").hidden);
    assert.equal(await alertText(), recoveryText);
    assert.equal(await page.inputValue("#password-recovery-complete-form input[name=email]"), email);
    if (email !== user.email) await page.click("#cancel-password-recovery-button");
  }
  assert.deepEqual((await service.call("GET", "/auth/state")).recovery_requests, ["nobody@example.com", user.email]);

  const complete = async (code) => {
    await page.fill("#password-recovery-complete-form input[name=token]", code);
    await page.fill("#password-recovery-complete-form input[name=password]", "a new password 42");
    await page.click("#password-recovery-complete-form button[type=submit]");
  };
  browser.expectFailedLoads(403);
  await complete("999999");
  await page.waitForFunction(() => document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await alertText(), "PASSWORD_RECOVERY_CODE_INVALID");
  await complete("246810");
  await waitForScreen("connector-panel");
  assert.equal(await alertText(), "Your password was changed and your account is signed in.");
  assert.equal((await state("password-recovery")).hidden, true);

  // The new password is the one the service now holds.
  await ipc.invoke("credential_delete", { name: SESSION_NAME });
  await load();
  await waitForScreen("sign-in-panel");
  await signIn(user.email, "a new password 42");
  await waitForScreen("connector-panel");
});

test("markup in the organisation name and the configuration's texts shows as text", async () => {
  const name = "<img src=x onerror=\"document.title='injected'\">";
  await service.seed({ configuration: {
    terms_url: `https://velmo.test/terms?v=${name}`,
    controlled_subject_access_review_enabled: true,
    subject_access_policy_reference: name,
  } });
  const user = await newUser({ organization: name });
  await load();
  await waitForScreen("sign-in-panel");
  await signIn(user.email);
  await waitForScreen("connector-panel");
  assert.ok((await state("account-status")).text.startsWith(`${name} · trial`));
  assert.equal(await page.evaluate(() => document.querySelectorAll("img").length), 0);
  const terms = await page.evaluate(() => document.getElementById("terms-link").getAttribute("href"));
  assert.equal(terms, new URL(`https://velmo.test/terms?v=${name}`).href);
  assert.notEqual(await page.title(), "injected");
});

test("a service that no longer exposes the checksum header is refused at sign-in", async () => {
  const user = await newUser();
  await service.fault({ endpoint: "contract", no_expose: true });
  await load();
  await waitForScreen("sign-in-panel");
  await signIn(user.email);
  await page.waitForFunction(() => document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await alertText(), "0:BACKEND_CONTRACT_INCOMPATIBLE");
  assert.equal(await screen(), "sign-in-panel");
});

const sha256 = (text) => createHash("sha256").update(text).digest("hex");
const registrationKey = (userId) => `velmo-device-registration-v2:${SERVICE}:${AUTH}:${userId}`;
const pendingKey = (userId) => `velmo-pending-account-bootstrap-v1:${SERVICE}:${AUTH}:${userId}`;
const storedRecord = (userId, changes = {}) => JSON.stringify({
  deviceScope: sha256(`velmo-device-scope-v2\n${SERVICE}\n${AUTH}\n${userId.toLowerCase()}`),
  enrollmentKey: "desktop-enroll-" + "0".repeat(64),
  deviceId: "11111111-1111-4111-8111-111111111111",
  signingKeyId: "22222222-2222-4222-9222-222222222222",
  encryptionKeyId: "33333333-3333-4333-a333-333333333333",
  ...changes,
});

test("sign-in completions that stop: the code shown, the screen and stored texts as they were", async () => {
  const cases = [
    {
      name: "a status reply outside its rules",
      arrange: () => service.fault({ endpoint: "account_status", malformed: JSON.stringify({ tenant_id: "x" }) }),
      code: "0:ACCOUNT_STATUS_RESPONSE_INVALID",
    },
    {
      name: "a stored registration that is not a record",
      stored: (id) => [[registrationKey(id), "{\"deviceScope\": 1}"]],
      code: "DEVICE_REGISTRATION_INVALID",
      kept: true,
    },
    {
      name: "a stored registration of another scope",
      stored: (id) => [[registrationKey(id), storedRecord(id, { deviceScope: "f".repeat(64) })]],
      code: "DEVICE_REGISTRATION_SCOPE_CONFLICT",
      kept: true,
    },
    {
      name: "a stored registration whose key pair is gone",
      stored: (id) => [[registrationKey(id), storedRecord(id)]],
      code: "device_credentials_missing",
      kept: true,
    },
    {
      name: "a stored registration of another key pair",
      stored: (id) => [[registrationKey(id), storedRecord(id)]],
      arrange: async (id) => {
        await ipc.invoke("device_public_keys", { scope: sha256(`velmo-device-scope-v2\n${SERVICE}\n${AUTH}\n${id}`), createIfMissing: true });
      },
      code: "DEVICE_REGISTRATION_KEY_MISMATCH",
      kept: true,
      keyPairExists: true,
    },
    {
      name: "a pending account record that is not readable",
      stored: (id) => [[pendingKey(id), JSON.stringify({ organization_name: "X", accepted_terms: "true",
        accepted_terms_version: "2026-01", accepted_privacy: true, accepted_privacy_version: "2026-01" })]],
      code: "ACCOUNT_ONBOARDING_STATE_INVALID",
      kept: false,
    },
  ];
  let user;
  for (const c of cases) {
    await service.reset();
    user = await newUser();
    await c.arrange?.(user.id);
    await load();
    await waitForScreen("sign-in-panel");
    const entries = c.stored?.(user.id) ?? [];
    await page.evaluate((list) => list.forEach(([k, v]) => localStorage.setItem(k, v)), entries);
    await signIn(user.email);
    await page.waitForFunction(() => document.getElementById("alert").getAttribute("data-tone") === "error");
    assert.equal(await alertText(), c.code, c.name);
    assert.equal(await screen(), "sign-in-panel", c.name);
    assert.equal((await state("sign-in-form")).hidden, false, c.name);
    for (const [key, value] of entries) {
      assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), c.kept ? value : null, c.name);
    }
    // Nothing was created on the native side for a record that failed its checks.
    if (!c.keyPairExists) {
      await assert.rejects(ipc.invoke("device_public_keys", {
        scope: sha256(`velmo-device-scope-v2\n${SERVICE}\n${AUTH}\n${user.id}`), createIfMissing: false,
      }), (error) => error === "device_credentials_missing", c.name);
    }
    await ipc.invoke("credential_delete", { name: SESSION_NAME });
  }
  // Once the unreadable pending record is gone, the next sign-in goes through.
  await load();
  await waitForScreen("sign-in-panel");
  await signIn(user.email);
  await waitForScreen("connector-panel");
});

test("a refused token refresh ends the session and returns to sign-in", async () => {
  const user = await newUser();
  await service.call("POST", "/auth/switches", { access_token_seconds: 60 });
  await page.clock.install();
  await load();
  await waitForScreen("sign-in-panel");
  await signIn(user.email);
  await waitForScreen("connector-panel");
  await service.call("POST", "/auth/switches", { refuse_refresh: true });
  browser.expectFailedLoads(400);
  await page.clock.runFor(31_000);
  await page.waitForFunction(() => document.getElementById("connection-status").textContent === "Session expired");
  await waitForScreen("sign-in-panel");
  assert.equal(await alertText(), "Your VELMO session ended. Sign in again to continue safely.");
  assert.equal((await state("sign-out-button")).hidden, true);
  assert.equal(await ipc.invoke("credential_get", { name: SESSION_NAME }), null);
});

test("a saved case bound to a model the catalogue lacks: connector screen with CASE_MODEL_UNAVAILABLE", async () => {
  const user = await newUser();
  await load();
  await waitForScreen("sign-in-panel");
  const workspaceKey = `velmo-case-workspace-v2:${SERVICE}:${AUTH}:${user.id}:agentic-memo-max-owner-v2`;
  await page.evaluate(([key, value]) => localStorage.setItem(key, value), [workspaceKey, JSON.stringify({
    schema_version: "velmo-case-workspace-v2",
    active_case_id: "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
    active_case_execution_binding: { connector_kind: "openai_api", requested_model_identifier: "gpt-retired-1",
      model_assurance: "reference", catalogue_version: "velmo-model-catalogue-1.3" },
    pending_submission: null,
  })]);
  await signIn(user.email);
  await page.waitForFunction(() => document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await alertText(), "CASE_MODEL_UNAVAILABLE");
  assert.equal(await screen(), "connector-panel");
  assert.equal(await page.evaluate(() => document.querySelector("#connector-form select[name=connectorKind]").value),
    "openai_api");
});

test("connection and model: the saved case's selection comes back in the connector form", async () => {
  const user = await newUser();
  await load();
  await waitForScreen("sign-in-panel");
  assert.equal((await state("manage-connection-button")).hidden, true);
  await signIn(user.email);
  await waitForScreen("connector-panel");
  assert.equal((await state("manage-connection-button")).hidden, false);
  const workspaceKey = `velmo-case-workspace-v2:${SERVICE}:${AUTH}:${user.id}:agentic-memo-max-owner-v2`;
  await page.evaluate(([key, value]) => localStorage.setItem(key, value), [workspaceKey, JSON.stringify({
    schema_version: "velmo-case-workspace-v2", active_case_id: null, active_case_execution_binding: null,
    pending_submission: { idempotency_key: "case-submit-1", question_sha256: "a".repeat(64), started_at_unix_ms: 1,
      execution_binding: { connector_kind: "openai_api", requested_model_identifier: "gpt-6.1-sol",
        model_assurance: "reference", catalogue_version: "velmo-model-catalogue-1.4" } },
  })]);
  await page.click("#workspace-settings summary");
  await page.click("#manage-connection-button");
  assert.equal(await page.evaluate(() => document.getElementById("workspace-settings").open), false);
  assert.equal(await alertText(), "Your saved case will resume with openai api · gpt-6.1-sol.");
  assert.equal(await page.inputValue("#connector-form select[name=connectorKind]"), "openai_api");
  assert.equal(await page.inputValue("#connector-form select[name=requestedModelIdentifier]"), "gpt-6.1-sol");
  assert.equal((await state("api-key-label")).hidden, false);
  assert.equal((await state("codex-login-button")).hidden, true);
  assert.equal(await screen(), "connector-panel");
});

// Last: the keyring stays locked for the rest of the namespace's life.
test("a locked keyring fails start-up with AUTH_SESSION_UNAVAILABLE", async () => {
  execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
    "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
    "['/org/freedesktop/secrets/collection/login']"], { stdio: "ignore" });
  // The authentication client reads its session again when the page registers
  // its state listener and leaves that read's rejection uncaught; the page
  // cannot reach it, and it changes nothing the user sees.
  browser.expectPageError("credential_store_unavailable");
  await load();
  await page.waitForFunction(() => document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await alertText(), "AUTH_SESSION_UNAVAILABLE");
  assert.equal(await screen(), null);
  assert.equal((await state("configuration-panel")).hidden, false);
});
