// Connection settings: the Codex sign-in panel driven through its progress
// channel, the link's open and copy with their fallbacks, cancel, and the
// credential removals that shut a dependent session down first.
import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

import { page, resetAllPageStateForTests } from "../page/state.js";
import {
  cancelCodexLogin, checkCodexLogin, copyLoginLink, disconnectCodex, openLoginLink, removeStoredOpenAiKey, runCodexBrowserLogin,
  setSettingsHooks, TEXTS,
} from "../session/settings.js";
import { fakeDocument } from "./support/fake_dom.mjs";
import { MemoryStorage } from "./support/worker_fakes.mjs";

const LINK = "https://auth.example.test/oauth/authorize?state=abc";
let doc;
let calls;
let answers;
let channel;
let confirmAnswer;
let clipboard;

const invoke = async (command, args) => {
  calls.push(command);
  const answer = answers[command];
  if (typeof answer === "function") return answer(args);
  if (answer instanceof Error || (typeof answer === "string" && answer.startsWith("connector_"))) throw answer;
  return answer ?? null;
};
const el = (id) => doc.getElementById(id);

beforeEach(() => {
  resetAllPageStateForTests();
  doc = fakeDocument();
  doc.getElementById("journey-steps").children = [];
  globalThis.document = doc;
  globalThis.localStorage = new MemoryStorage();
  calls = [];
  answers = {};
  confirmAnswer = true;
  clipboard = { fail: false, text: null };
  const field = el("codex-login-url");
  field.value = "";
  field.focus = () => { field.focused = true; };
  field.select = () => { field.selected = true; };
  setSettingsHooks({
    confirm: () => confirmAnswer,
    channel: (onMessage) => { channel = onMessage; return { close: () => {} }; },
    writeClipboard: async (text) => {
      if (clipboard.fail) throw new Error("NotAllowedError");
      clipboard.text = text;
    },
  });
});

// Starts a sign-in whose codex_login settles when the test says.
function startLogin() {
  let settle;
  answers.codex_login = () => new Promise((resolve, reject) => { settle = { resolve, reject }; });
  const run = runCodexBrowserLogin({ invoke });
  return { run, settle: () => settle };
}

test("the sign-in panel: Cancel waits for the start, the link is shown, a link after Cancel is ignored", async () => {
  const login = startLogin();
  assert.equal(el("codex-browser-login").hidden, false);
  assert.equal(el("codex-browser-login-status").textContent, TEXTS.preparing);
  assert.equal(el("codex-cancel-login").disabled, true);
  channel({ authorization_url: "" });
  assert.equal(el("codex-open-browser").disabled, true, "an empty link is no link");
  channel({ started: true });
  assert.equal(el("codex-cancel-login").disabled, false);
  channel({ authorization_url: LINK });
  assert.equal(el("codex-login-url").value, LINK);
  assert.equal(el("codex-login-url-label").hidden, false);
  assert.equal(el("codex-open-browser").disabled, false);
  assert.equal(el("codex-copy-link").disabled, false);
  assert.equal(el("codex-browser-login-status").textContent, TEXTS.linkShown);

  await openLoginLink({ invoke });
  await copyLoginLink();
  assert.equal(clipboard.text, LINK);
  assert.equal(el("codex-browser-login-status").textContent, TEXTS.copied);
  clipboard.fail = true;
  answers.open_external_https = new Error("external_url_invalid");
  await openLoginLink({ invoke });
  assert.equal(el("codex-browser-login-status").textContent, TEXTS.browserFailed);
  await copyLoginLink();
  assert.ok(el("codex-login-url").focused && el("codex-login-url").selected, "the field is selected for a manual copy");
  assert.equal(el("codex-browser-login-status").textContent, TEXTS.copyFailed);

  // A refused cancel brings the button back; the second one asks again.
  answers.codex_cancel_login = new Error("connector_runtime_busy");
  await cancelCodexLogin({ invoke });
  assert.equal(el("codex-cancel-login").disabled, false);
  assert.equal(el("codex-browser-login-status").textContent, TEXTS.cancelUnconfirmed);
  answers.codex_cancel_login = null;
  await cancelCodexLogin({ invoke });
  assert.equal(el("codex-browser-login-status").textContent, TEXTS.cancelling);
  assert.equal(el("codex-cancel-login").disabled, true);
  channel({ authorization_url: `${LINK}&late=1` });
  assert.equal(el("codex-login-url").value, "", "a link after Cancel is ignored");
  assert.equal(el("codex-open-browser").disabled, true);
  assert.equal(calls.filter((c) => c === "codex_cancel_login").length, 2);
  assert.equal(calls.filter((c) => c === "open_external_https").length, 2);

  login.settle().reject("connector_auth_cancelled");
  await assert.rejects(login.run, (error) => error === "connector_auth_cancelled");
  assert.equal(el("codex-browser-login").hidden, true);
  channel({ started: true });
  assert.equal(el("codex-cancel-login").disabled, true, "messages after the run are ignored");

  // The next run starts afresh and resolves with codex_login's answer.
  const next = startLogin();
  assert.equal(page.codexLoginCancelled, false);
  channel({ authorization_url: LINK });
  assert.equal(el("codex-login-url").value, LINK);
  next.settle().resolve("connected");
  assert.equal(await next.run, "connected");
  assert.equal(el("codex-login-url").value, "");
});

test("credential removals: declined calls nothing; a session of that kind is shut down first, another kind's is left", async () => {
  const opens = [];
  page.apiClient = {
    setExecutionSession: () => {},
    openExecutionSession: async (args) => { opens.push(args); throw Object.assign(new Error("410"), { status: 410, errorCode: "EXECUTION_SESSION_REPLACEMENT_ALLOWED" }); },
    revokeExecutionSession: async () => assert.fail("nothing to revoke"),
  };
  confirmAnswer = false;
  await removeStoredOpenAiKey({ invoke });
  await disconnectCodex({ invoke });
  assert.deepEqual(calls, []);
  confirmAnswer = true;

  const rows = [
    // [name, action, session kind open, record's pending kind, expected calls, text]
    ["key removal beside a Codex session", removeStoredOpenAiKey, "codex_subscription", null,
      ["credential_delete"], "Stored OpenAI API key removed."],
    ["key removal with an OpenAI pending open", removeStoredOpenAiKey, null, "openai_api",
      ["close_customer_runtime", "credential_delete"], "Stored OpenAI API key removed."],
    ["Codex disconnect beside an OpenAI session", disconnectCodex, "openai_api", null,
      ["codex_logout"], "ChatGPT / Codex disconnected; VELMO-owned Codex metadata was removed."],
    ["Codex disconnect with a Codex pending open", disconnectCodex, null, "codex_subscription",
      ["close_customer_runtime", "codex_logout"], "ChatGPT / Codex disconnected; VELMO-owned Codex metadata was removed."],
  ];
  for (const [name, action, openKind, pendingKind, expected, shown] of rows) {
    calls = [];
    opens.length = 0;
    answers = { codex_logout: "disconnected" };
    page.sessionConnectorKind = openKind;
    page.openExecutionSessionId = openKind ? "11111111-2222-4333-8444-555555555555" : null;
    page.registrationKey = "velmo-device-registration-v2:test";
    page.deviceRegistration = { deviceId: "d", sessionOpenKeys: {},
      ...(pendingKind ? { pendingSessionOpen: { connectorKind: pendingKind, requestedModelIdentifier: "gpt-6.1-sol", sessionOpenKey: "session-open-p" } } : {}) };
    await action({ invoke });
    assert.deepEqual(calls, expected, name);
    assert.equal(opens.length, pendingKind ? 1 : 0, `${name}: the pending open resolved`);
    assert.equal(el("alert").textContent, shown, name);
    if (pendingKind) assert.equal(el("connection-status").textContent, "Signed in · connector required", name);
  }
  answers = { codex_logout: "still here" };
  page.sessionConnectorKind = null;
  page.openExecutionSessionId = null;
  await assert.rejects(disconnectCodex({ invoke }), { message: "CODEX_LOGOUT_FAILED" });
});

test("the Codex login check: its texts by session kind, another answer refused, a rejection passed on", async () => {
  answers.codex_auth_status = "connected";
  await checkCodexLogin({ invoke });
  assert.equal(el("alert").textContent, "ChatGPT / Codex login is active. Select Connect Codex subscription to connect the selected model.");
  page.sessionConnectorKind = "codex_subscription";
  await checkCodexLogin({ invoke });
  assert.equal(el("alert").textContent, "ChatGPT / Codex login is active.");
  answers.codex_auth_status = "unknown";
  await assert.rejects(checkCodexLogin({ invoke }), { message: "CODEX_LOGIN_UNAVAILABLE" });
  answers.codex_auth_status = "connector_runtime_busy";
  await assert.rejects(checkCodexLogin({ invoke }), (error) => error === "connector_runtime_busy");
});
