// The local development service as the page's tests rely on it: CORS for
// configured origins only, the checksum header and no-store on every reply,
// bearer tokens, stored replies per idempotency key, injected faults.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { ServiceProcess } from "../../tests/peers/service/client.mjs";

const CHECKSUM = JSON.parse(readFileSync(new URL("../../contract/desktop-contract.json", import.meta.url))).contract_checksum_sha256;
const USER = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
let service;

before(async () => {
  service = await ServiceProcess.start(["--origin", "velmo://app", "--origin", "http://127.0.0.1:9"]);
  await service.seed({ tokens: { "token-a": USER } });
});
after(() => service.stop());

const keys = { signing_public_key_b64: "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", encryption_public_key_b64: "A".repeat(43) + "=" };
const enrol = (key, label = "VELMO desktop") => fetch(`${service.origin}/v1/devices/enroll`, {
  method: "POST",
  headers: { Authorization: "Bearer token-a", "Idempotency-Key": key, "Content-Type": "application/json" },
  body: JSON.stringify({ label, ...keys }),
});

test("every reply carries the checksum header and no-store; CORS only for configured origins", async () => {
  const cases = [
    { name: "contract", path: "/v1/desktop-contract", token: "token-a", origin: "velmo://app", status: 200, cors: true },
    { name: "unknown path", path: "/v1/nothing", token: "token-a", origin: "velmo://app", status: 404, cors: true },
    { name: "no token", path: "/v1/desktop-contract", token: null, origin: "http://127.0.0.1:9", status: 401, cors: true },
    { name: "foreign origin", path: "/v1/desktop-contract", token: "token-a", origin: "https://evil.test", status: 200, cors: false },
  ];
  for (const c of cases) {
    const headers = { Origin: c.origin };
    if (c.token) headers.Authorization = `Bearer ${c.token}`;
    const reply = await fetch(service.origin + c.path, { headers });
    await reply.arrayBuffer();
    assert.equal(reply.status, c.status, c.name);
    assert.equal(reply.headers.get("x-velmo-desktop-contract-sha256"), CHECKSUM, c.name);
    assert.equal(reply.headers.get("cache-control"), "no-store", c.name);
    assert.equal(reply.headers.get("access-control-allow-origin"), c.cors ? c.origin : null, c.name);
    assert.equal(reply.headers.get("access-control-expose-headers") !== null, c.cors, c.name);
  }
  const preflight = await fetch(`${service.origin}/v1/execution-sessions`, { method: "OPTIONS", headers: { Origin: "velmo://app" } });
  const allowed = preflight.headers.get("access-control-allow-headers").toLowerCase();
  for (const header of ["authorization", "idempotency-key", "x-velmo-execution-session", "x-velmo-desktop-transport"]) {
    assert.ok(allowed.includes(header), header);
  }
});

test("a repeated idempotency key gets the stored reply; another body under it is refused", async () => {
  const first = await (await enrol("desktop-enroll-a")).json();
  assert.match(first.device_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(await (await enrol("desktop-enroll-a")).json(), first);
  const other = await enrol("desktop-enroll-b");
  assert.notEqual((await other.json()).device_id, first.device_id);
  const conflict = await enrol("desktop-enroll-a", "another label");
  assert.deepEqual([conflict.status, await conflict.json()], [422, { error_code: "IDEMPOTENCY_KEY_REUSED" }]);
  const records = (await service.records()).filter((r) => r.endpoint === "enroll");
  assert.deepEqual(records.map((r) => [r.headers["idempotency-key"], r.status, r.replayed ?? false]), [
    ["desktop-enroll-a", 200, false], ["desktop-enroll-a", 200, true], ["desktop-enroll-b", 200, false], ["desktop-enroll-a", 422, false],
  ]);
});

test("faults are injected per endpoint and used up", async () => {
  await service.fault({ endpoint: "contract", status: 500, checksum: "missing", no_expose: true });
  const get = () => fetch(`${service.origin}/v1/desktop-contract`, { headers: { Authorization: "Bearer token-a", Origin: "velmo://app" } });
  const faulty = await get();
  assert.equal(faulty.status, 500);
  assert.equal(faulty.headers.get("x-velmo-desktop-contract-sha256"), null);
  assert.equal(faulty.headers.get("access-control-expose-headers"), null);
  assert.deepEqual(await faulty.json(), {});
  assert.equal((await get()).status, 200);

  await service.fault({ endpoint: "contract", hang: true });
  await assert.rejects(fetch(`${service.origin}/v1/desktop-contract`, {
    headers: { Authorization: "Bearer token-a" }, signal: AbortSignal.timeout(300),
  }), { name: "TimeoutError" });

  // A dropped reply: the enrolment happened, only its answer was lost, so
  // the repeat under the same key is answered with the stored device.
  await service.fault({ endpoint: "enroll", drop_reply: true });
  const lost = "desktop-enroll-lost-reply";
  await assert.rejects(fetch(`${service.origin}/v1/devices/enroll`, {
    method: "POST", headers: { Authorization: "Bearer token-a", "Idempotency-Key": lost, "Content-Type": "application/json" },
    body: JSON.stringify({ label: "VELMO desktop", ...keys }), signal: AbortSignal.timeout(300),
  }), { name: "TimeoutError" });
  const repeat = await enrol(lost);
  assert.equal(repeat.status, 200);
  const records = (await service.records()).filter((r) => r.headers["idempotency-key"] === lost);
  assert.deepEqual(records.map((r) => [r.status, r.dropped_status ?? null, r.replayed ?? false]), [["dropped", 200, false], [200, null, true]]);
});

// Node's fetch keeps a connection for its next request and, when its own
// process was busy, may send on it before it has seen the service close it.
// The service therefore never closes an idle connection: after this process
// was blocked past the server's old 5 s idle limit, requests sent at once on
// every kept connection of both listeners are all answered.
test("connections kept by a client blocked past the idle limit are still answered", async () => {
  const contract = () => fetch(`${service.origin}/v1/desktop-contract`, { headers: { Authorization: "Bearer token-a" } })
    .then(async (reply) => [reply.status, (await reply.json()).contract_checksum_sha256]);
  const both = () => Promise.allSettled([
    ...Array.from({ length: 4 }, () => contract()),
    ...Array.from({ length: 4 }, () => service.state().then((state) => Array.isArray(state.devices))),
  ]);
  for (const block of [6_000, 9_000]) {
    const before = await both();
    assert.deepEqual(before.map((r) => r.status), Array(8).fill("fulfilled"));
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, block);
    const after = await both();
    assert.deepEqual(after.map((r) => (r.status === "fulfilled" ? r.value : `${r.reason.message}: ${r.reason.cause?.message}`)),
      [...Array(4).fill([200, CHECKSUM]), ...Array(4).fill(true)], `after ${block} ms blocked`);
  }
});

test("HTTPS with the given certificate, the same service behind both listeners", async () => {
  const pki = mkdtempSync(path.join(tmpdir(), "velmo-service-pki-"));
  try {
    execFileSync("python3", [new URL("../../tests/peers/fake_provider.py", import.meta.url).pathname, "--pki", pki, "--make-pki-only"]);
    const secure = await ServiceProcess.start(["--http", "127.0.0.1:0", "--https", "127.0.0.1:0",
      "--tls-cert", path.join(pki, "server.crt"), "--tls-key", path.join(pki, "server.key")]);
    try {
      await secure.seed({ tokens: { t: USER } });
      const reply = await new Promise((resolve, reject) => {
        https.get({ host: "127.0.0.1", port: secure.ports.https_port, path: "/v1/desktop-contract", ca: readFileSync(path.join(pki, "ca.crt")),
          headers: { Authorization: "Bearer t" } }, (res) => {
          let text = "";
          res.on("data", (c) => { text += c; });
          res.on("end", () => resolve([res.statusCode, res.headers["x-velmo-desktop-contract-sha256"], JSON.parse(text).contract_checksum_sha256]));
        }).on("error", reject);
      });
      assert.deepEqual(reply, [200, CHECKSUM, CHECKSUM]);
      assert.deepEqual((await secure.records()).map((r) => r.endpoint), ["contract"]);
    } finally {
      await secure.stop();
    }
  } finally {
    rmSync(pki, { recursive: true, force: true });
  }
});

test("an invitation's code no longer pending gives no account: the refusal leaves the joiner outside", async () => {
  const OWNER = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
  const JOINER = "7e6d5c4b-3a29-4187-b6a5-948372615049";
  await service.seed({ tokens: { "token-owner": OWNER, "token-joiner": JOINER } });
  await service.call("POST", "/account/accounts", { user_id: OWNER });
  const as = (token, method, pathname, body) => fetch(service.origin + pathname, {
    method,
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const { invitation } = await (await as("token-owner", "POST", "/v1/account/member-invitations", { email: "joiner@example.com" })).json();
  const tenants = (await service.call("GET", "/account/state")).tenants;
  const { token } = tenants.flatMap((t) => t.invitations).find((i) => i.invitation_id === invitation.invitation_id);
  const revoked = await as("token-owner", "POST", `/v1/account/member-invitations/${invitation.invitation_id}/revoke`,
    { confirm_invitation_revocation: true });
  assert.equal((await revoked.json()).changed, true);

  const accept = await as("token-joiner", "POST", "/v1/account/member-invitations/accept", {
    invitation_token: token, accepted_terms: true, accepted_terms_version: "2026-01", accepted_privacy: true,
    accepted_privacy_version: "2026-01",
  });
  assert.deepEqual([accept.status, await accept.json()], [409, { error_code: "INVITATION_NOT_PENDING" }]);
  const status = await as("token-joiner", "GET", "/v1/account/status");
  assert.deepEqual([status.status, await status.json()], [401, { error_code: "AUTHENTICATION_REQUIRED" }]);
});
