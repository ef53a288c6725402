// A control call the development service leaves unanswered fails within its
// limit, and its failure says where the service's process stands: the main
// thread's state and CPU time, its kernel wait channel, the JavaScript it
// runs and, once its event loop turns, its diagnostic report.
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { ServiceProcess } from "../../tests/peers/service/client.mjs";

const HOLD_EVENT_LOOP = fileURLToPath(new URL("./fixtures/service_hold_event_loop.mjs", import.meta.url));
const CALL_LIMIT_MS = 2_000;

test("a stopped service: the call fails within its limit and names the stopped state", { timeout: 60_000 }, async () => {
  const service = await ServiceProcess.start([], { callLimitMs: CALL_LIMIT_MS });
  try {
    await service.state();
    process.kill(service.child.pid, "SIGSTOP");
    const started = Date.now();
    const error = await service.state().then(() => null, (e) => e);
    assert.ok(error, "the stopped service answered");
    const message = error.message;
    assert.match(message, /^control GET \/state: no answer within 2 s/, message);
    assert.match(message, new RegExp(`\\(pid ${service.child.pid}\\): main thread T \\(stopped\\)`), message);
    assert.match(message, /CPU time (\d+\.\d\d) s, then \1 s a second later: on a CPU 0% of that second/, message);
    assert.match(message, /kernel wait channel "[^"]+"/, message);
    assert.match(message, /stopped: it writes no stack or report until it is continued/, message);
    // Failing takes the limit and the second between the two readings, not
    // a wait for a report a stopped process cannot write.
    assert.ok(Date.now() - started < CALL_LIMIT_MS + 15_000, `${Date.now() - started} ms`);
    process.kill(service.child.pid, "SIGCONT");
    // Continued, it answers again.
    assert.deepEqual(await service.state(), { devices: [], sessions: [] });
  } finally {
    process.kill(service.child.pid, "SIGCONT");
    await service.stop();
  }
});

test("a service caught in a loop: the call fails naming the busy thread, its JavaScript stack and then its report",
  { timeout: 90_000 }, async () => {
    const service = await ServiceProcess.start([], { callLimitMs: CALL_LIMIT_MS, nodeArgs: ["--import", HOLD_EVENT_LOOP] });
    try {
      await service.state();
      process.kill(service.child.pid, "SIGHUP");
      // A request that reaches the service in the same turn of its event
      // loop as the signal may be answered before the handler runs; the
      // next one then meets the loop.
      let error = null;
      for (let attempt = 0; attempt < 3 && !error; attempt += 1) error = await service.state().then(() => null, (e) => e);
      assert.ok(error, "the busy service answered three times");
      const message = error.message;
      assert.match(message, /^control GET \/state: no answer within 2 s/, message);
      assert.match(message, /main thread R \(running\)/, message);
      // Always ready to run, it has a CPU for a good share of the second
      // even beside other busy processes.
      const share = Number(/a second later: on a CPU (\d+)% of that second/.exec(message)?.[1]);
      assert.ok(share >= 5, message);
      // The stack is taken while the loop runs: its innermost frame is the
      // loop's function, in the file that holds it.
      assert.match(message, /its JavaScript stack:\n {2}holdTheEventLoop \(file:\/\/\S*\/service_hold_event_loop\.mjs:\d+:\d+\)/, message);
      // The report waits for the event loop, which turns again when the
      // loop ends; it names the listeners among the loop's handles.
      assert.match(message, /its diagnostic report \(written \d+\.\d s after it was asked\): event loop handles [^\n]*\btcp \d+/, message);
      assert.match(message, /JavaScript heap \d+ MB used of \d+ MB/, message);
      assert.deepEqual(await service.state(), { devices: [], sessions: [] });
    } finally {
      await service.stop();
    }
  });
