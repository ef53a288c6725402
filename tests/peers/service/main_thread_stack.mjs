// A worker beside the development service's main thread. When a file named
// stack-request appears in its folder, it writes the main thread's
// JavaScript stack to stack.json there: what the service is doing when it no
// longer answers. It works while the main thread runs without a pause, since
// the inspector interrupts running JavaScript; a main thread that runs none
// within PAUSE_LIMIT_MS is waiting in its event loop, and the answer says so
// with `frames: null`.
import { existsSync, renameSync, rmSync, watch, writeFileSync } from "node:fs";
import { Session } from "node:inspector";
import path from "node:path";
import { workerData } from "node:worker_threads";

const PAUSE_LIMIT_MS = 2_000;
const folder = workerData.folder;
const request = path.join(folder, "stack-request");

// The session is open only while a stack is taken: Node waits at its exit
// for an open one to disconnect, and says so.
async function mainThreadStack() {
  const session = new Session();
  session.connectToMainThread();
  const post = (method, params = {}) => new Promise((resolve, reject) => {
    session.post(method, params, (error, result) => (error ? reject(error) : resolve(result)));
  });
  const scripts = new Map();
  session.on("Debugger.scriptParsed", ({ params }) => scripts.set(params.scriptId, params.url));
  const paused = new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), PAUSE_LIMIT_MS);
    session.once("Debugger.paused", ({ params }) => {
      clearTimeout(timer);
      resolve(params);
    });
  });
  try {
    await post("Debugger.enable");
    await post("Debugger.pause");
    const at = await paused;
    if (at === null) return null;
    await post("Debugger.resume");
    return at.callFrames.map((frame) => {
      const { scriptId, lineNumber, columnNumber } = frame.location;
      return `${frame.functionName || "(anonymous)"} (${scripts.get(scriptId) || "?"}:${lineNumber + 1}:${columnNumber + 1})`;
    });
  } finally {
    // Also lets go of a pause asked for that never came.
    session.disconnect();
  }
}

let busy = false;
async function answer() {
  if (busy || !existsSync(request)) return;
  busy = true;
  try {
    rmSync(request, { force: true });
    let result;
    try {
      result = { frames: await mainThreadStack() };
    } catch (error) {
      result = { error: String(error?.message ?? error) };
    }
    writeFileSync(path.join(folder, "stack.json.part"), JSON.stringify(result));
    renameSync(path.join(folder, "stack.json.part"), path.join(folder, "stack.json"));
  } finally {
    busy = false;
  }
  // A request made while this one was answered.
  await answer();
}

watch(folder, (_, name) => {
  if (name === "stack-request") answer();
});
answer();
