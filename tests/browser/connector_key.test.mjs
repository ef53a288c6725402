// The OpenAI key typed into the connector form of the built page, in
// Chromium on the program's real commands: once the keyring holds it, the
// page holds it nowhere, also when the connection then fails.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, test } from "node:test";

import { connect, endSession, signInNewAccount, startSession } from "./session_setup.mjs";

let pageServer;
let service;
let browser;
let relay;
let page;
let provider;
let providerControl;

before(async () => {
  ({ provider, providerControl, pageServer, service, browser, relay, page } = await startSession());
});
after(() => endSession({ provider, pageServer, service, browser, relay }));

// Every text of the document the page script or the user can read: the
// markup, each element's value properties and attributes, the web storage,
// the history state, the cookies and the global object's own text members.
// Collected without handing the key to the page.
function pageTexts() {
  return page.evaluate(() => {
    const texts = [document.documentElement.outerHTML];
    for (const element of document.querySelectorAll("*")) {
      for (const name of ["value", "defaultValue", "textContent", "title", "placeholder", "validationMessage"]) {
        if (typeof element[name] === "string") texts.push(element[name]);
      }
      for (const attribute of element.attributes) texts.push(attribute.value);
    }
    for (const form of document.forms) {
      for (const [name, value] of new FormData(form)) texts.push(name, typeof value === "string" ? value : "");
    }
    for (const store of [localStorage, sessionStorage]) {
      for (let i = 0; i < store.length; i += 1) texts.push(store.key(i), store.getItem(store.key(i)));
    }
    texts.push(JSON.stringify(history.state ?? null), document.cookie, String(RegExp.input ?? ""));
    for (const name of Object.getOwnPropertyNames(globalThis)) {
      try {
        if (typeof globalThis[name] === "string") texts.push(globalThis[name]);
      } catch {
        // A member that refuses to be read holds nothing for the page either.
      }
    }
    return texts;
  });
}

// The page's script heap after a full collection, as Chromium's heap
// profiler writes it: every string a script of the page could still reach.
async function heapSnapshot() {
  const cdp = await page.context().newCDPSession(page);
  const chunks = [];
  cdp.on("HeapProfiler.addHeapSnapshotChunk", ({ chunk }) => chunks.push(chunk));
  await cdp.send("HeapProfiler.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  await cdp.detach();
  return chunks.join("");
}

test("a key the keyring stored is gone from the page when the connector check then fails", async () => {
  await signInNewAccount({ service, page, pageServer }, "connector-key@example.com");
  // The provider refuses the key at the capability check, after the keyring took it.
  await fetch(`${providerControl}/reset`, { method: "POST" });
  await fetch(`${providerControl}/script`, {
    method: "POST",
    body: JSON.stringify([{ status: 401, reason: "Unauthorized", body_json: { error: { message: "Incorrect API key provided" } } }]),
  });
  const key = `sk-proj-${randomUUID().replaceAll("-", "")}`;
  await connect(page, `  ${key}  `);
  await page.waitForFunction(() => document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await page.evaluate(() => document.getElementById("alert").textContent), "connector_provider_http_401");
  assert.equal(await page.evaluate(() => document.getElementById("connector-setup-status").textContent),
    "Connection could not be completed. Check the message above before trying again.");

  // The keyring holds the key: the provider was asked with it.
  const requests = await (await fetch(`${providerControl}/requests`)).json();
  assert.equal(requests.length, 1);
  assert.deepEqual(requests[0].headers.filter(([name]) => name.toLowerCase() === "authorization").map(([, value]) => value),
    [`Bearer ${key}`]);
  assert.equal((await service.records()).filter((r) => r.endpoint === "session_open").length, 0, "no session opened");

  // The page no longer holds it: not in its script heap, not in the document.
  // A text the page does hold shows that the snapshot would find one.
  const probe = `probe-${randomUUID()}`;
  await page.evaluate((text) => { globalThis.heapProbe = [text].join(""); }, probe);
  const heap = await heapSnapshot();
  await page.evaluate(() => { delete globalThis.heapProbe; });
  assert.ok(heap.includes(probe), "the snapshot holds the page's texts");
  assert.equal(heap.includes(key), false, "the key is in the page's script heap");
  const texts = await pageTexts();
  assert.deepEqual(texts.filter((text) => text.includes(key)), [], "the key is readable in the page");
  assert.equal(await page.evaluate(() => document.querySelector("#connector-form input[name=apiKey]").value), "");
  // The form is usable again for another try.
  assert.equal(await page.evaluate(() => document.querySelector("#connector-form input[name=apiKey]").disabled), false);
  assert.deepEqual(browser.takeProblems(), []);
});
