// The harness itself, on today's page: the page's messages reach the program
// through the host's bridge, host commands get the host's answers, the
// deployment's names reach loopback peers that Chromium trusts, and the
// page's policy is in force and noticed when broken.
import assert from "node:assert/strict";
import { once } from "node:events";
import { readFileSync } from "node:fs";
import { createServer } from "node:https";
import { after, before, test } from "node:test";

import { Browser, Relay, requiredEnv, startPageServer } from "./harness.mjs";

let pageServer;
let browser;
let relay;
let page;
let probe;

// Stands in for the service at its name: any path answers with its host.
async function startProbe(allowedOrigin) {
  const pki = requiredEnv("VELMO_PROVIDER_PKI");
  const server = createServer(
    { key: readFileSync(`${pki}/server.key`), cert: readFileSync(`${pki}/server.crt`) },
    (request, response) => {
      response.writeHead(200, { "Access-Control-Allow-Origin": allowedOrigin, "Content-Type": "text/plain" });
      response.end(`reached ${request.headers.host}`);
    },
  );
  server.listen(443, "127.0.0.2");
  await once(server, "listening");
  return server;
}

before(async () => {
  pageServer = await startPageServer();
  probe = await startProbe(pageServer.origin);
  browser = await Browser.launch();
  relay = new Relay();
  page = await browser.open(pageServer.origin + "/", relay);
});

after(async () => {
  await browser?.close();
  await relay?.close();
  await pageServer?.close();
  probe?.close();
});

const post = (message) => page.evaluate((m) => globalThis.webkit.messageHandlers.velmo.postMessage(m), message);

test("a program command answers the page through the bridge", async () => {
  const envelope = await post({ cmd: "deployment_config", args: {} });
  assert.deepEqual(envelope, {
    ok: true,
    value: {
      serviceOrigin: "https://api.velmo.test",
      supabaseUrl: "https://abcdefghij0123456789.supabase.co",
      supabaseAnonKey: "sb_publishable_velmoLocalDevelopmentKey0123456",
    },
  });
  assert.deepEqual(browser.problems, []);
});

test("host commands get the host's own answers", async () => {
  const cases = [
    // Granted, answered by the host's update facility, which has no endpoint.
    { cmd: "host:updater|check", ok: false },
    // Not granted to the page.
    { cmd: "host:resources|close", args: { rid: 1 }, error: "command host:resources|close not allowed" },
    // A program command that does not exist.
    { cmd: "no_such_command", error: "command no_such_command not found" },
  ];
  for (const { cmd, args = {}, ok = false, error } of cases) {
    const envelope = await post({ cmd, args });
    assert.equal(envelope.ok, ok, cmd);
    if (error) assert.equal(envelope.error, error, cmd);
  }
});

test("the page's receiver is defined and a listen through the host returns the listener's id", async () => {
  const hasReceiver = await page.evaluate(() => typeof globalThis.__velmo_ipc__?.deliver === "function");
  assert.equal(hasReceiver, true);
  const envelope = await post({ cmd: "host:event|listen", args: { event: "window:close-requested", handler: { velmoChannel: 7 } } });
  assert.equal(envelope.ok, true);
  assert.equal(typeof envelope.value, "number");
});

test("the service name reaches a loopback peer with the throwaway CA, within the page's policy", async () => {
  const text = await page.evaluate(() => fetch("https://api.velmo.test/probe").then((r) => r.text()));
  assert.equal(text, "reached api.velmo.test");
  assert.deepEqual(browser.problems, []);

  // A host outside the policy is blocked, and the harness notices.
  const blocked = await page.evaluate(() => fetch("https://api.openai.com/").then(() => "fetched", () => "refused"));
  assert.equal(blocked, "refused");
  await page.waitForTimeout(100);
  assert.ok(browser.problems.some((p) => p.includes("connect-src")), browser.problems.join("\n"));
  browser.problems.length = 0;
});
