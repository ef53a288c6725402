import assert from "node:assert/strict";
import { test } from "node:test";

// A stand-in for the host's message handler: records messages and answers
// with envelopes the way the native bridge does.
const posted = [];
let answer = () => ({ ok: true, value: null });
globalThis.webkit = {
  messageHandlers: {
    velmo: {
      postMessage(message) {
        posted.push(structuredClone(message));
        return Promise.resolve(answer(message));
      },
    },
  },
};

const host = await import("../page/host.js");
host.install();

test("invoke resolves with the value and rejects with the bare error", async () => {
  answer = (m) => (m.cmd === "deployment_config" ? { ok: true, value: { serviceOrigin: "https://api.velmo.test" } }
    : { ok: false, error: "journey_argument_invalid" });
  assert.deepEqual(await host.invoke("deployment_config"), { serviceOrigin: "https://api.velmo.test" });
  await assert.rejects(host.invoke("journey_mode_requested", {}), (error) => error === "journey_argument_invalid");
  assert.deepEqual(posted.at(-1), { cmd: "journey_mode_requested", args: {} });
});

test("channels travel as references and receive what the host delivers", async () => {
  answer = () => ({ ok: true, value: "connected" });
  const received = [];
  const channel = host.createChannel((message) => received.push(message));
  assert.equal(await host.invoke("codex_login", { onProgress: channel }), "connected");
  assert.deepEqual(posted.at(-1).args, { onProgress: { velmoChannel: channel.id } });
  globalThis.__velmo_ipc__.deliver(channel.id, { started: true });
  globalThis.__velmo_ipc__.deliver(channel.id + 1000, { other: true });
  assert.deepEqual(received, [{ started: true }]);
  channel.close();
  globalThis.__velmo_ipc__.deliver(channel.id, { late: true });
  assert.equal(received.length, 1);
});

test("the receiver is defined once and cannot be replaced", () => {
  const before = globalThis.__velmo_ipc__;
  host.install();
  assert.equal(globalThis.__velmo_ipc__, before);
  assert.throws(() => {
    "use strict";
    globalThis.__velmo_ipc__ = {};
  });
  assert.equal(globalThis.__velmo_ipc__, before);
});

test("the close request handler gets the event's payload", async () => {
  let listened;
  answer = (m) => {
    if (m.cmd === "host:event|listen") {
      listened = m.args;
      return { ok: true, value: 4 };
    }
    return { ok: true, value: null };
  };
  const requests = [];
  const stop = await host.onCloseRequested((payload) => requests.push(payload));
  assert.equal(listened.event, "window:close-requested");
  globalThis.__velmo_ipc__.deliver(listened.handler.velmoChannel, { event: "window:close-requested", id: 4, payload: null });
  assert.deepEqual(requests, [null]);
  await stop();
  assert.deepEqual(posted.at(-1), { cmd: "host:event|unlisten", args: { event: "window:close-requested", eventId: 4 } });
});

test("an update check passes the facility's rejection through", async () => {
  answer = () => ({ ok: false, error: "update check refused: no update endpoint is configured" });
  await assert.rejects(host.checkForUpdate({ timeoutMs: 30000 }), (e) => e === "update check refused: no update endpoint is configured");
  assert.deepEqual(posted.at(-1), { cmd: "host:updater|check", args: { timeout: 30000 } });
  answer = () => ({ ok: true, value: null });
  assert.equal(await host.checkForUpdate(), null);
});

test("without the host the bridge fails with a code", async () => {
  const saved = globalThis.webkit;
  globalThis.webkit = undefined;
  try {
    await assert.rejects(host.invoke("deployment_config"), (e) => e === "host_unavailable");
  } finally {
    globalThis.webkit = saved;
  }
});
