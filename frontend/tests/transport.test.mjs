// The service transport with an injected fetch: origin check, reply cap,
// decoding, time limit, error codes, contract pinning, session guard.
import assert from "node:assert/strict";
import { test } from "node:test";

import { pinnedContractChecksum } from "../contract/contract.js";
import { ServiceHttpError, ServiceOriginError } from "../api/errors.js";
import { checkServiceOrigin } from "../api/service_origin.js";
import { ServiceApiClient } from "../api/service_api_client.js";

const CAP = 8_388_608;
const SESSION = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// A fetch that records each request and answers with the handler's Response.
export function fakeFetch(handler) {
  const requests = [];
  const fetch = async (url, init) => {
    requests.push({ url, ...init, headers: { ...init.headers } });
    return handler(url, init, requests.length);
  };
  return { fetch, requests };
}

export function bridge({ token = "access-token", onToken } = {}) {
  const calls = { tokens: 0 };
  return {
    calls,
    async accessToken() {
      calls.tokens += 1;
      onToken?.();
      if (token === null) throw new Error("AUTH_SESSION_UNAVAILABLE");
      return token;
    },
  };
}

const json = (status, value, headers = {}) => new Response(value === undefined ? null : JSON.stringify(value), {
  status, headers: { "Content-Type": "application/json", "X-VELMO-Desktop-Contract-SHA256": pinnedContractChecksum, ...headers },
});

const client = (handler, deviceBridge = bridge()) => {
  const fake = fakeFetch(handler);
  return { api: new ServiceApiClient("http://127.0.0.1:8123", deviceBridge, { fetch: fake.fetch }), requests: fake.requests, deviceBridge };
};

const expectHttpError = (status, errorCode) => (error) =>
  error instanceof ServiceHttpError && error.status === status && error.errorCode === errorCode
  && error.message === `${status}:${errorCode}`;

test("service origin check", () => {
  const cases = [
    ["https://api.velmo.test/", "https://api.velmo.test"],
    ["  https://API.velmo.test  ", "https://api.velmo.test"],
    ["https://api.velmo.test:443", "https://api.velmo.test"],
    ["http://127.0.0.1", "http://127.0.0.1"],
    ["http://localhost:8080/", "http://localhost:8080"],
    ["", "service_origin_missing"],
    ["   ", "service_origin_missing"],
    [null, "service_origin_missing"],
    ["api.velmo.test", "service_origin_invalid"],
    ["https://", "service_origin_invalid"],
    ["http://api.velmo.test", "service_origin_not_https"],
    ["ftp://127.0.0.1", "service_origin_not_https"],
    ["https://api.velmo.test/v1", "service_origin_not_exact"],
    ["https://api.velmo.test/?", "service_origin_not_exact"],
    ["https://api.velmo.test?a=1", "service_origin_not_exact"],
    ["https://api.velmo.test#", "service_origin_not_exact"],
    ["https://user:pw@api.velmo.test", "service_origin_not_exact"],
    ["https://api.velmo.test:8443", "service_origin_not_exact"],
    ["https://10.1.2.3", "service_origin_is_ip_literal"],
    ["https://127.0.0.1", "service_origin_is_ip_literal"],
    ["https://0x7f.1", "service_origin_is_ip_literal"],
  ];
  for (const [text, expected] of cases) {
    if (expected.startsWith("service_origin_")) {
      assert.throws(() => checkServiceOrigin(text), (e) => e instanceof ServiceOriginError && e.code === expected && e.message === expected, String(text));
      assert.throws(() => new ServiceApiClient(text, bridge()), ServiceOriginError);
    } else {
      assert.equal(checkServiceOrigin(text), expected, text);
    }
  }
});

// A body streamed in chunks of the given sizes (bytes of "x"), optionally
// failing or stalling after them.
function streamed(sizes, { error = null, stallMs = 0, onPull } = {}) {
  let i = 0;
  return new ReadableStream({
    async pull(controller) {
      onPull?.();
      if (i < sizes.length) {
        controller.enqueue(new Uint8Array(sizes[i++]).fill(0x78));
        return;
      }
      if (stallMs) await new Promise((r) => setTimeout(r, stallMs));
      if (error) controller.error(error);
      else controller.close();
    },
  }, { highWaterMark: 0 });
}

test("reply cap: declared and streamed, with and without Content-Length", async () => {
  const cases = [
    ["declared one byte over, nothing read", { "Content-Length": String(CAP + 1) }, [CAP + 1], "RESPONSE_TOO_LARGE", false],
    ["declared not a number", { "Content-Length": "lots" }, [2], "RESPONSE_TOO_LARGE", false],
    ["declared negative", { "Content-Length": "-1" }, [2], "RESPONSE_TOO_LARGE", false],
    ["declared fraction", { "Content-Length": "1.5" }, [2], "RESPONSE_TOO_LARGE", false],
    ["exactly the cap, undeclared", {}, [CAP / 2, CAP / 2], CAP, true],
    ["exactly the cap, declared", { "Content-Length": String(CAP) }, [CAP], CAP, true],
    ["one byte more, undeclared", {}, [CAP / 2, CAP / 2, 1], "RESPONSE_TOO_LARGE", true],
    ["one byte more than declared", { "Content-Length": "10" }, [CAP, 1], "RESPONSE_TOO_LARGE", true],
  ];
  for (const [name, headers, sizes, expected, read] of cases) {
    let pulled = false;
    const { api } = client(() => new Response(streamed(sizes, { onPull: () => { pulled = true; } }), { status: 200, headers }));
    const outcome = api.sendRequest("/x", {}, 10_000, CAP);
    if (typeof expected === "number") assert.equal((await outcome).text.length, expected, name);
    else await assert.rejects(outcome, expectHttpError(0, expected), name);
    if (!read) assert.equal(pulled, false, `${name}: the body was read`);
  }
});

test("decoding: strict UTF-8, a leading byte-order mark dropped, a failing stream invalid", async () => {
  const bytes = (...b) => new Response(new Uint8Array(b), { status: 200 });
  const cases = [
    ["truncated sequence", () => bytes(0x7b, 0x7d, 0xc3), "RESPONSE_INVALID"],
    ["invalid byte", () => bytes(0xff), "RESPONSE_INVALID"],
    ["byte-order mark", () => bytes(0xef, 0xbb, 0xbf, 0xc3, 0xa9), "\u00e9"],
    ["stream error", () => new Response(streamed([3], { error: new Error("reset") })), "RESPONSE_INVALID"],
    ["fetch rejects", () => { throw new TypeError("fetch failed"); }, "TRANSPORT_UNAVAILABLE"],
  ];
  for (const [name, reply, expected] of cases) {
    const outcome = client(reply).api.sendRequest("/x", {}, 10_000, CAP);
    if (expected.endsWith("_INVALID") || expected === "TRANSPORT_UNAVAILABLE") await assert.rejects(outcome, expectHttpError(0, expected), name);
    else assert.equal((await outcome).text, expected, name);
  }
});

test("the time limit wins over a later reader error, and aborts the exchange", async () => {
  let signal;
  const { api } = client((url, init) => {
    signal = init.signal;
    return new Response(streamed([5], { error: new Error("reset"), stallMs: 150 }));
  });
  await assert.rejects(api.sendRequest("/x", {}, 30, CAP), expectHttpError(0, "REQUEST_TIMEOUT"));
  assert.equal(signal.aborted, true);
  const late = client((url, init) => new Promise((resolve, reject) => {
    init.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
  }));
  await assert.rejects(late.api.sendRequest("/x", {}, 20, CAP), expectHttpError(0, "REQUEST_TIMEOUT"));
});

test("reply statuses and bodies", async () => {
  const long = `E${"x".repeat(119)}`;
  const cases = [
    [200, { a: 1 }, { a: 1 }],
    [200, "", "0:RESPONSE_INVALID"],
    [200, "[]", "0:RESPONSE_INVALID"],
    [200, "null", "0:RESPONSE_INVALID"],
    [200, "{not json", "0:RESPONSE_INVALID"],
    [500, "[]", "500:HTTP_ERROR"],
    [503, "", "503:HTTP_ERROR"],
    [404, { error_code: "NOT_FOUND" }, "404:NOT_FOUND"],
    [404, { error_code: "1NOT_FOUND" }, "404:HTTP_ERROR"],
    [404, { error_code: "NOT-FOUND" }, "404:HTTP_ERROR"],
    [404, { error_code: long }, `404:${long}`],
    [404, { error_code: `${long}x` }, "404:HTTP_ERROR"],
    [409, { error_code: 7 }, "409:HTTP_ERROR"],
  ];
  for (const [status, body, expected] of cases) {
    const text = typeof body === "string" ? body : JSON.stringify(body);
    const { api } = client(() => new Response(text === "" ? null : text, { status }));
    const outcome = api.requestJson("GET", "/v1/anything");
    if (typeof expected === "string") {
      await assert.rejects(outcome, (e) => e instanceof ServiceHttpError && e.message === expected, `${status} ${text}`);
    } else {
      assert.deepEqual(await outcome, expected);
    }
  }
});

test("request headers and body of the JSON call", async () => {
  const { api, requests } = client(() => json(200, { ok: true }));
  api.setExecutionSession(SESSION);
  await api.requestJson("POST", "/v3/x", { b: 1, a: [2] }, "key-1", true, 45_000, { "X-VELMO-Desktop-Transport": "t" });
  await api.requestJson("GET", "/v3/y", undefined, "", false);
  assert.equal(requests[0].url, "http://127.0.0.1:8123/v3/x");
  assert.equal(requests[0].method, "POST");
  assert.equal(requests[0].body, '{"b":1,"a":[2]}');
  assert.deepEqual(requests[0].headers, {
    Authorization: "Bearer access-token", Accept: "application/json", "Content-Type": "application/json",
    "Idempotency-Key": "key-1", "X-VELMO-Desktop-Transport": "t", "X-VELMO-Execution-Session": SESSION,
  });
  assert.deepEqual(requests[1].headers, { Authorization: "Bearer access-token", Accept: "application/json" });
  assert.equal(requests[1].body, undefined);
});

test("contract pinning", async () => {
  const good = { schema_version: "velmo-desktop-contract-compatibility-v1", contract_checksum_sha256: pinnedContractChecksum, active_protocol_version: "v3" };
  const cases = [
    ["header missing", json(200, good, { "X-VELMO-Desktop-Contract-SHA256": "" }), "0:BACKEND_CONTRACT_INCOMPATIBLE"],
    ["header in upper case", json(200, good, { "X-VELMO-Desktop-Contract-SHA256": pinnedContractChecksum.toUpperCase() }), "0:BACKEND_CONTRACT_INCOMPATIBLE"],
    ["another checksum", json(200, { ...good, contract_checksum_sha256: "0".repeat(64) }), "0:BACKEND_CONTRACT_INCOMPATIBLE"],
    ["another protocol", json(200, { ...good, active_protocol_version: "v4" }), "0:BACKEND_CONTRACT_INCOMPATIBLE"],
    ["checksum member in upper case", json(200, { ...good, contract_checksum_sha256: pinnedContractChecksum.toUpperCase() }), "0:BACKEND_CONTRACT_RESPONSE_INVALID"],
    ["extra member", json(200, { ...good, extra: 1 }), "0:BACKEND_CONTRACT_RESPONSE_INVALID"],
    ["not JSON", new Response("<html>", { status: 200 }), "0:BACKEND_CONTRACT_RESPONSE_INVALID"],
    ["service's own code is not used", json(503, { error_code: "MAINTENANCE" }), "503:BACKEND_CONTRACT_CHECK_FAILED"],
  ];
  for (const [name, reply, expected] of cases) {
    const { api } = client(() => reply);
    await assert.rejects(api.assertBackendContractCompatible(), (e) => e.message === expected, name);
    assert.equal(api.contractPinned, false, name);
  }

  // Replies before the pin go unchecked; a second assert sends nothing.
  const replies = [json(200, { a: 1 }, { "X-VELMO-Desktop-Contract-SHA256": "" }), json(200, good)];
  const { api, requests } = client((url, init, n) => replies[n - 1]);
  assert.deepEqual(await api.requestJson("GET", "/before-pin"), { a: 1 });
  await api.assertBackendContractCompatible();
  await api.assertBackendContractCompatible();
  assert.equal(requests.length, 2);
  assert.deepEqual(requests[1].headers, { Authorization: "Bearer access-token", Accept: "application/json" });
  assert.equal(requests[1].url, "http://127.0.0.1:8123/v1/desktop-contract");
  // A pinned client checks the header before the status.
  const fresh = client(() => json(500, { error_code: "X" }, { "X-VELMO-Desktop-Contract-SHA256": "" }));
  const pinned = client((url, init, n) => (n === 1 ? json(200, good) : json(500, { error_code: "INTERNAL" }, { "X-VELMO-Desktop-Contract-SHA256": "" })));
  await pinned.api.assertBackendContractCompatible();
  await assert.rejects(pinned.api.requestJson("GET", "/v1/x"), expectHttpError(0, "BACKEND_CONTRACT_CHANGED"));
  await assert.rejects(fresh.api.requestJson("GET", "/v1/x"), expectHttpError(500, "X"));
});

test("session guard, token source and execution session header", async () => {
  const deviceBridge = bridge();
  const { api, requests } = client(() => json(200, { ok: true }), deviceBridge);
  const caseId = "0b8e4c59-6a5c-4d7e-9f10-1a2b3c4d5e6f";
  await assert.rejects(api.requestJson("POST", `/v3/vat-research-cases/${caseId}/messages`, { text: "x" }),
    expectHttpError(0, "CUSTOMER_EXECUTION_SESSION_REQUIRED"));
  await assert.rejects(api.requestJson("POST", "/v3/vat-research-cases", {}), expectHttpError(0, "CUSTOMER_EXECUTION_SESSION_REQUIRED"));
  assert.equal(deviceBridge.calls.tokens, 0);
  assert.equal(requests.length, 0);
  for (const path of [`/v3/vat-research-cases/${caseId.toUpperCase()}/cancel`, `/v3/vat-research-cases/${caseId}/rendering-receipt`,
    "/v3/vat-research-cases?limit=20", "/v3/vat-research-casesx"]) {
    const method = path.includes("?") ? "GET" : "POST";
    await api.requestJson(method, path);
    assert.equal(requests.at(-1).headers["X-VELMO-Execution-Session"], undefined, path);
  }

  const unavailable = client(() => json(200, {}), bridge({ token: null }));
  await assert.rejects(unavailable.api.requestJson("GET", "/v1/x"), (e) => !(e instanceof ServiceHttpError) && e.message === "AUTH_SESSION_UNAVAILABLE");
  assert.equal(unavailable.requests.length, 0);

  // The header carries the id current once the token is in hand.
  let late;
  const switching = client(() => json(200, {}), bridge({ onToken: () => late?.() }));
  switching.api.setExecutionSession(SESSION);
  const other = "9b2c6a10-1d2e-4f3a-8b4c-5d6e7f809112";
  late = () => switching.api.setExecutionSession(other);
  await switching.api.requestJson("POST", "/v3/model-invocations/claim", {});
  assert.equal(switching.requests[0].headers["X-VELMO-Execution-Session"], other);

  // A session closed while the token is awaited: a call that needs it is
  // refused once the token is in hand, never sent without the header.
  let close;
  const closing = client(() => json(200, {}), bridge({ onToken: () => close?.() }));
  closing.api.setExecutionSession(SESSION);
  close = () => closing.api.setExecutionSession(null);
  await assert.rejects(closing.api.requestJson("POST", `/v3/vat-research-cases/${caseId}/messages`, { text: "x" }),
    expectHttpError(0, "CUSTOMER_EXECUTION_SESSION_REQUIRED"));
  assert.equal(closing.requests.length, 0);
  // A call that needs no session still goes, without the header.
  closing.api.setExecutionSession(SESSION);
  await closing.api.requestJson("POST", `/v3/vat-research-cases/${caseId}/cancel`);
  assert.equal(closing.requests.length, 1);
  assert.equal(closing.requests[0].headers["X-VELMO-Execution-Session"], undefined);
});

test("setExecutionSession: every accepted call advances the generation", () => {
  const { api } = client(() => json(200, {}));
  assert.equal(api.sessionGeneration, 0);
  api.setExecutionSession(SESSION);
  api.setExecutionSession(SESSION);
  assert.equal(api.sessionGeneration, 2);
  api.setExecutionSession(SESSION.toUpperCase());
  assert.equal(api.executionSessionId, SESSION.toUpperCase());
  for (const bad of ["x", `${SESSION.slice(0, 14)}6${SESSION.slice(15)}`, `${SESSION.slice(0, 19)}c${SESSION.slice(20)}`, 7, undefined]) {
    assert.throws(() => api.setExecutionSession(bad), expectHttpError(0, "EXECUTION_SESSION_ID_INVALID"), String(bad));
  }
  assert.equal(api.sessionGeneration, 3);
  api.setExecutionSession(null);
  assert.deepEqual([api.executionSessionId, api.sessionGeneration], [null, 4]);
});
