// The Node client of the command tool, against a stand-in tool that answers
// in the tool's line format (out of order, with channel and exit lines).
import assert from "node:assert/strict";
import { test } from "node:test";

import { VelmoIpc } from "../../tests/peers/velmo_ipc.mjs";

// Reads "<command> <json>" lines; answers the first call after the second,
// sends a channel message for the channel argument, and an exit line.
const TOOL = `
const lines = require("node:readline").createInterface({ input: process.stdin });
let n = 0; let held = null;
lines.on("line", (line) => {
  n += 1;
  const [command, json] = [line.slice(0, line.indexOf(" ")), line.slice(line.indexOf(" ") + 1)];
  const args = JSON.parse(json);
  const out = (v) => process.stdout.write(JSON.stringify(v) + "\\n");
  if (command === "slow") { held = n; return; }
  if (command === "login") { out({ channel: args.onProgress.channel, message: { started: true } }); out({ id: n, ok: true, value: "connected" }); }
  else if (command === "fail") out({ id: n, ok: false, error: "device_scope_invalid" });
  else if (command === "bad") out({ id: n, tool_error: "the arguments are not one JSON value" });
  else if (command === "quit") { out({ exit_requested: 3 }); out({ id: n, ok: true, value: null }); }
  else out({ id: n, ok: true, value: { command, args } });
  if (held !== null && command !== "slow") { out({ id: held, ok: true, value: "late" }); held = null; }
});`;

test("calls resolve by id; rejections are bare; channel and exit lines are delivered", async () => {
  const ipc = VelmoIpc.start(process.execPath, { args: ["-e", TOOL] });
  const slow = ipc.invoke("slow", {});
  assert.deepEqual(await ipc.invoke("echo", { a: "\u00e9" }), { command: "echo", args: { a: "\u00e9" } });
  assert.equal(await slow, "late");
  await assert.rejects(ipc.invoke("fail", {}), (e) => e === "device_scope_invalid");
  await assert.rejects(ipc.invoke("bad", {}), /the arguments are not one JSON value/);
  await assert.rejects(ipc.invoke("two words", {}), /white space/);
  const messages = [];
  const channel = ipc.createChannel((m) => messages.push(m));
  assert.equal(await ipc.invoke("login", { onProgress: channel }), "connected");
  assert.deepEqual(messages, [{ started: true }]);
  const exits = [];
  ipc.onExitRequested((code) => exits.push(code));
  assert.equal(await ipc.invoke("quit", {}), null);
  assert.deepEqual([exits, ipc.exitRequests], [[3], [3]]);
  assert.deepEqual(await ipc.close(), { code: 0, signal: null });
});

test("calls still waiting when the tool ends are rejected", async () => {
  const ipc = VelmoIpc.start(process.execPath, { args: ["-e", TOOL] });
  const slow = ipc.invoke("slow", {});
  await ipc.kill();
  await assert.rejects(slow, /ended before answering/);
});
