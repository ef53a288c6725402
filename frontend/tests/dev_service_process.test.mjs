// The development service's own faults: a reset drops the answers still
// waiting from before it, and a server error after start-up is not
// swallowed.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ServiceProcess } from "../../tests/peers/service/client.mjs";
import { DevService } from "../../tests/peers/service/service.mjs";

const USER = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

const contract = (service) => fetch(`${service.origin}/v1/desktop-contract`, { headers: { Authorization: "Bearer token-a" } });

async function untilRecorded(service, endpoint) {
  while (!(await service.records()).some((r) => r.endpoint === endpoint)) await new Promise((r) => setTimeout(r, 20));
}

// A request that waits on a fault when the service is reset belongs to the
// state the reset ended: it gets no answer from the new one (its token is
// unknown there, so an answer would be a 401), and a later release finds
// nothing held.
test("a reset drops the requests still waiting on a hold or a delay", async () => {
  const cases = [
    { name: "held", fault: { hold: true } },
    { name: "delayed", fault: { delay_ms: 60_000 } },
  ];
  const service = await ServiceProcess.start();
  try {
    for (const c of cases) {
      await service.seed({ tokens: { "token-a": USER } });
      await service.fault({ endpoint: "contract", ...c.fault });
      const waiting = contract(service).then((reply) => `answered ${reply.status}`, (error) => `failed: ${error.message}`);
      await untilRecorded(service, "contract");
      await service.reset();
      assert.equal(await service.release("contract"), 0, c.name);
      assert.equal(await waiting, "failed: fetch failed", c.name);
      // The service goes on from the new state.
      await service.seed({ tokens: { "token-a": USER } });
      assert.equal((await contract(service)).status, 200, c.name);
    }
  } finally {
    await service.stop();
  }
});

// An error of a listener at start-up fails the start; one after start-up
// is not swallowed by what the start left behind: with no one to catch it,
// it ends the service's process with the error shown.
test("a listener's error fails the start, and after start-up it is thrown", async () => {
  const service = new DevService();
  const ports = await service.listen({ http: [{ host: "127.0.0.1", port: 0 }] });
  try {
    await assert.rejects(new DevService().listen({ http: [{ host: "127.0.0.1", port: ports.http[0] }] }), { code: "EADDRINUSE" });
    assert.equal(service.servers.length, 2);
    for (const server of service.servers) {
      assert.throws(() => server.emit("error", Object.assign(new Error("accept EMFILE"), { code: "EMFILE" })), { code: "EMFILE" });
    }
  } finally {
    await service.close();
  }
});
