// Setup shared by the browser test files that drive the page through sign-in
// and connector activation: the fake provider, the page with its development
// service and native side, and a new account signed in on the page.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import assert from "node:assert/strict";

import { Browser, Relay, WAIT_LIMIT_MS, requiredEnv, startDevService, startPageServer } from "./harness.mjs";

export const PASSWORD = "correct horse battery";

const PEERS = join(dirname(fileURLToPath(import.meta.url)), "..", "peers");

// The fake provider on port 443 of the namespace; `control` is its control
// channel's origin.
async function startProvider() {
  const provider = spawn("/usr/bin/python3",
    [join(PEERS, "fake_provider.py"), "--pki", requiredEnv("VELMO_PROVIDER_PKI"), "--port", "443"],
    { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    provider.once("exit", (code) => reject(new Error(`fake provider ended (${code})`)));
    createInterface({ input: provider.stdout }).once("line", resolve);
  });
  return { provider, control: `http://127.0.0.1:${JSON.parse(line).control_port}` };
}

// The built page's server, the development service allowing it, Chromium, and
// a blank page whose commands reach the native side through a new relay.
export async function openPage() {
  const pageServer = await startPageServer();
  const service = await startDevService(pageServer.origin);
  const browser = await Browser.launch();
  const relay = new Relay();
  const page = await browser.open("about:blank", relay);
  return { pageServer, service, browser, relay, page };
}

// Ends what openPage started; any of them may be missing after a failed start.
export async function closePage({ pageServer, service, browser, relay }) {
  await browser?.close();
  await relay?.close();
  await service?.stop();
  await pageServer?.close();
}

// Everything a file that signs in and activates needs: the fake provider
// (`provider`, its control origin `providerControl`) and the page with its
// service, browser and relay.
export async function startSession() {
  const { provider, control } = await startProvider();
  try {
    return { provider, providerControl: control, ...(await openPage()) };
  } catch (error) {
    // The caller never sees the provider, so it cannot end it.
    provider.kill("SIGTERM");
    throw error;
  }
}

// Ends what startSession started, leaving the keyring as a later file
// expects it; any member may be missing after a failed start.
export async function endSession({ provider, pageServer, service, browser, relay }) {
  await forgetStoredCredentials(relay);
  await closePage({ pageServer, service, browser, relay });
  provider?.kill("SIGTERM");
}

// Kills the native side outright and drops the page, then starts both again
// with the same keyring, storage and browser profile; resolves with the new
// relay and page.
export async function restart({ browser, pageServer, relay, page }) {
  // The page goes first so that nothing posts to the dead native side.
  await page.close();
  relay.child.kill("SIGKILL");
  await relay.exited;
  const next = new Relay();
  return { relay: next, page: await browser.open(pageServer.origin + "/", next) };
}

// Polls an asynchronous condition until it holds; fails with `what` after
// `timeoutMs` (a loaded machine stretches every step, so the limit is wide).
export async function until(condition, what, timeoutMs = WAIT_LIMIT_MS) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) assert.fail(`timed out waiting: ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The keyring outlives a test file: deleting the session and the OpenAI key
// lets later files start signed out, with no key.
export async function forgetStoredCredentials(relay) {
  for (const name of ["supabase-auth:sb-abcdefghij0123456789-auth-token", "openai-api-key"]) {
    await relay?.invoke("credential_delete", { name }).catch(() => {});
  }
}

// A new user with an account, signed in on a freshly loaded page. The
// submitted form is not waited on: callers wait for the screen they expect.
// Gives the user's id.
export async function signInNewAccount({ service, page, pageServer }, email) {
  const { id: userId } = await service.call("POST", "/auth/users", { email, password: PASSWORD });
  await service.call("POST", "/account/accounts", { user_id: userId, organization_name: "Acme Ltd" });
  await service.seed({ configuration: { max_owner_memo_enabled: true } });
  await page.goto(pageServer.origin + "/");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "sign-in-panel");
  await page.fill("#sign-in-form input[name=email]", email);
  await page.fill("#sign-in-form input[name=password]", PASSWORD);
  await page.click("#sign-in-form button[type=submit]");
  return userId;
}

// Sends the connector form for an OpenAI key once the connector screen shows;
// an empty key keeps the one in the keyring, no model keeps the form's own.
export async function connect(page, apiKey, model = null) {
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");
  await page.selectOption("#connector-form select[name=connectorKind]", "openai_api");
  if (model !== null) await page.selectOption("#connector-form select[name=requestedModelIdentifier]", model);
  await page.fill("#connector-form input[name=apiKey]", apiKey);
  await page.click("#connect-account-button");
}

// The page's record database (IndexedDB) as the page's own code sees it, read
// and written in the page with the plain IndexedDB interface. The page makes
// the database at start-up; before that these find nothing.
const RECORDS_IN_PAGE = async ([action, key, text, repeat]) => {
  if (!(await indexedDB.databases()).some((d) => d.name === "velmo-records")) {
    if (action === "list") return [];
    throw new Error("the page has not made its record database");
  }
  const request = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error); });
  const db = await request(indexedDB.open("velmo-records"));
  try {
    const tx = db.transaction("records", action === "list" ? "readonly" : "readwrite");
    const store = tx.objectStore("records");
    const done = new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onabort = () => reject(tx.error); });
    let result = null;
    if (action === "list") {
      const [keys, values] = await Promise.all([request(store.getAllKeys()), request(store.getAll())]);
      result = keys.map((k, i) => ({ key: k, length: values[i].length, start: values[i].slice(0, 16) }));
    } else if (action === "put") {
      store.put(repeat === null ? text : text.repeat(repeat), key);
    } else {
      store.delete(key);
    }
    await done;
    return result;
  } finally {
    db.close();
  }
};

// [{key, length, start}] of every record the page's database holds.
export const storedRecords = (page) => page.evaluate(RECORDS_IN_PAGE, ["list", null, null, null]);

// Puts a text (or `text` repeated `repeat` times, made in the page) under a key.
export const putRecord = (page, key, text, repeat = null) => page.evaluate(RECORDS_IN_PAGE, ["put", key, text, repeat]);

export const deleteRecord = (page, key) => page.evaluate(RECORDS_IN_PAGE, ["delete", key, null, null]);

// The page's device registration key (the prefix of its per-session records).
export const registrationKey = (page) => page.evaluate(() => Object.keys(localStorage)
  .find((k) => /^velmo-device-registration-v2:/.test(k) && !/:(customer|advisor)-delivery:|:question-assessment:/.test(k)));
