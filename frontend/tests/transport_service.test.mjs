// The transport over real loopback HTTP (Node's own fetch) against the
// development service with injected faults.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { ServiceHttpError } from "../api/errors.js";
import { ServiceApiClient } from "../api/service_api_client.js";
import { ServiceProcess } from "../../tests/peers/service/client.mjs";

const USER = "0d5f3c2b-1a4e-4b6c-9d8e-7f6a5b4c3d2e";
let service;
before(async () => {
  service = await ServiceProcess.start();
  await service.seed({ tokens: { tok: USER } });
});
after(() => service.stop());

const newClient = (token = "tok") => new ServiceApiClient(service.origin, { accessToken: async () => token });
const fails = (status, code) => (e) => e instanceof ServiceHttpError && e.status === status && e.errorCode === code;

test("faults of a real peer map to the transport's codes", async () => {
  const cap = 8_388_608;
  const cases = [
    ["declared over the cap", { oversize: cap + 1 }, fails(0, "RESPONSE_TOO_LARGE")],
    ["streamed over the cap", { oversize: cap + 1, no_length: true }, fails(0, "RESPONSE_TOO_LARGE")],
    ["exactly the cap, streamed", { oversize: cap, no_length: true }, null],
    ["malformed body", { malformed: true }, fails(0, "RESPONSE_INVALID")],
    // An error reply is read as text first: a broken character is the client's error, not the service's.
    ["truncated UTF-8", { status: 500, body_base64: Buffer.from('{"a":"\u00e9"}').subarray(0, 7).toString("base64") }, fails(0, "RESPONSE_INVALID")],
    ["complete UTF-8", { status: 500, body_base64: Buffer.from('{"a":"\u00e9"').toString("base64") }, fails(500, "HTTP_ERROR")],
    ["byte-order mark", { body_base64: Buffer.from('\ufeff{"pad":"x"}').toString("base64") }, null],
    ["error status with a code", { status: 409, error_code: "ACCOUNT_LEGAL_VERSION_STALE" }, fails(409, "ACCOUNT_LEGAL_VERSION_STALE")],
  ];
  for (const [name, fault, check] of cases) {
    await service.fault({ endpoint: "contract", ...fault });
    const outcome = newClient().requestJson("GET", "/v1/desktop-contract");
    if (check) await assert.rejects(outcome, check, name);
    else assert.equal(typeof (await outcome).pad, "string", name);
  }
  await assert.rejects(newClient("unknown").requestJson("GET", "/v1/desktop-contract"), fails(401, "AUTHENTICATION_REQUIRED"));
});

test("a hanging reply times out", async () => {
  await service.fault({ endpoint: "contract", hang: true });
  await assert.rejects(newClient().requestJson("GET", "/v1/desktop-contract", undefined, undefined, false, 200), fails(0, "REQUEST_TIMEOUT"));
});

test("pinned against the real peer; a reply without the header afterwards is a changed contract", async () => {
  const api = newClient();
  await service.fault({ endpoint: "contract", checksum: "missing" });
  await assert.rejects(api.assertBackendContractCompatible(), fails(0, "BACKEND_CONTRACT_INCOMPATIBLE"));
  await service.fault({ endpoint: "contract", checksum: "wrong" });
  await assert.rejects(api.assertBackendContractCompatible(), fails(0, "BACKEND_CONTRACT_INCOMPATIBLE"));
  await api.assertBackendContractCompatible();
  assert.equal(api.contractPinned, true);
  await service.fault({ endpoint: "configuration", status: 500, checksum: "missing" });
  await assert.rejects(api.requestJson("GET", "/v1/account/configuration"), fails(0, "BACKEND_CONTRACT_CHANGED"));
  await service.fault({ endpoint: "configuration", checksum: "upper" });
  await assert.rejects(api.requestJson("GET", "/v1/account/configuration"), fails(0, "BACKEND_CONTRACT_CHANGED"));
  assert.equal((await api.requestJson("GET", "/v1/account/configuration")).enabled, true);
});
