// The page's one road to the service API. Every call is exactly one HTTP
// exchange under a time limit and a reply cap; the client retries nothing.
// The operations live in their own modules and are methods of this class.
import { pinnedContractChecksum, protocol, requireContract } from "../contract/contract.js";
import { readBodyCapped } from "./body_reader.js";
import { channelOperations } from "./channel_operations.js";
import { deviceOperations } from "./device_operations.js";
import { ServiceHttpError } from "./errors.js";
import { checkServiceOrigin } from "./service_origin.js";
import { caseOperations, questionOperations } from "./question_operations.js";
import { DEFAULT_TIME_LIMIT_MS, REPLY_CAP_BYTES, SHORT_TIME_LIMIT_MS, UUID_PATTERN } from "./transport_constants.js";
import { turnOperations } from "./turn_operations.js";

const ERROR_CODE = /^[A-Za-z][A-Za-z0-9_]{0,119}$/;

// Writes of cases need an execution session; cancelling a case and the
// rendering receipt do not.
const CASES_PATH = "/v3/vat-research-cases";
const SESSIONLESS_CASE_POSTS = [
  /^\/v3\/vat-research-cases\/[0-9a-f-]{36}\/cancel$/i,
  /^\/v3\/vat-research-cases\/[0-9a-f-]{36}\/rendering-receipt$/i,
];

function needsExecutionSession(method, path) {
  if (method === "GET") return false;
  const pathname = path.split("?")[0];
  if (pathname !== CASES_PATH && !pathname.startsWith(`${CASES_PATH}/`)) return false;
  return !(method === "POST" && SESSIONLESS_CASE_POSTS.some((pattern) => pattern.test(pathname)));
}

const isSuccess = (status) => status >= 200 && status <= 299;

export class ServiceApiClient {
  #origin;
  #deviceBridge;
  #fetch;
  #executionSessionId = null;
  #sessionGeneration = 0;
  #contractPinned = false;

  // options.fetch: the fetch function (the platform's by default).
  constructor(serviceOrigin, deviceBridge, { fetch: fetchFunction = (...args) => globalThis.fetch(...args) } = {}) {
    this.#origin = checkServiceOrigin(serviceOrigin);
    this.#deviceBridge = deviceBridge;
    this.#fetch = fetchFunction;
  }

  get origin() {
    return this.#origin;
  }

  get deviceBridge() {
    return this.#deviceBridge;
  }

  get executionSessionId() {
    return this.#executionSessionId;
  }

  get sessionGeneration() {
    return this.#sessionGeneration;
  }

  get contractPinned() {
    return this.#contractPinned;
  }

  setExecutionSession(id) {
    if (id !== null && (typeof id !== "string" || !UUID_PATTERN.test(id))) {
      throw new ServiceHttpError(0, "EXECUTION_SESSION_ID_INVALID");
    }
    this.#executionSessionId = id;
    this.#sessionGeneration += 1;
  }

  // One exchange. The time limit runs from before the request is sent until
  // the body has been read to its end; when it runs out, the call fails with
  // REQUEST_TIMEOUT whatever else went wrong meanwhile.
  async sendRequest(path, { method = "GET", headers = {}, body } = {}, timeoutMs = DEFAULT_TIME_LIMIT_MS, capBytes = REPLY_CAP_BYTES) {
    const controller = new AbortController();
    let timedOut = false;
    let onTimeout;
    const expired = new Promise((_, reject) => {
      onTimeout = () => reject(new ServiceHttpError(0, "REQUEST_TIMEOUT"));
    });
    expired.catch(() => {});
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
      onTimeout();
    }, timeoutMs);
    try {
      const exchange = (async () => {
        const response = await this.#fetch(this.#origin + path, { method, headers, body, signal: controller.signal });
        const text = await readBodyCapped(response, capBytes);
        return { response, text };
      })();
      exchange.catch(() => {});
      // Whichever ends first: a body reader that ignores the abort does not hold the call.
      return await Promise.race([exchange, expired]);
    } catch (error) {
      if (timedOut) throw new ServiceHttpError(0, "REQUEST_TIMEOUT");
      if (error instanceof ServiceHttpError) throw error;
      throw new ServiceHttpError(0, "TRANSPORT_UNAVAILABLE");
    } finally {
      clearTimeout(timer);
    }
  }

  // After the pin, every checked reply must name the embedded contract.
  checkContractHeader(response) {
    if (!this.#contractPinned) return;
    if (response.headers.get(protocol.contract_header_name) !== pinnedContractChecksum) {
      throw new ServiceHttpError(0, "BACKEND_CONTRACT_CHANGED");
    }
  }

  async requestJson(method, path, body, idempotencyKey, sessionHeader = true, timeoutMs = DEFAULT_TIME_LIMIT_MS, extraHeaders = {}) {
    const needsSession = needsExecutionSession(method, path);
    // Refused before the token is asked for when no session is set ...
    if (needsSession && this.#executionSessionId === null) {
      throw new ServiceHttpError(0, "CUSTOMER_EXECUTION_SESSION_REQUIRED");
    }
    const token = await this.#deviceBridge.accessToken();
    // ... and again once it is in hand: the session may have closed during
    // the wait. The id read here is the one the header carries.
    const sessionId = this.#executionSessionId;
    if (needsSession && sessionId === null) throw new ServiceHttpError(0, "CUSTOMER_EXECUTION_SESSION_REQUIRED");
    const headers = { Authorization: `Bearer ${token}`, Accept: "application/json" };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (typeof idempotencyKey === "string" && idempotencyKey !== "") headers["Idempotency-Key"] = idempotencyKey;
    Object.assign(headers, extraHeaders);
    if (sessionHeader && sessionId !== null) headers["X-VELMO-Execution-Session"] = sessionId;
    const { response, text } = await this.sendRequest(
      path,
      { method, headers, body: body === undefined ? undefined : JSON.stringify(body) },
      timeoutMs,
      REPLY_CAP_BYTES,
    );
    this.checkContractHeader(response);
    return parseReply(response.status, text);
  }

  async assertBackendContractCompatible() {
    if (this.#contractPinned) return;
    const token = await this.#deviceBridge.accessToken();
    const { response, text } = await this.sendRequest(
      "/v1/desktop-contract",
      { method: "GET", headers: { Authorization: `Bearer ${token}`, Accept: "application/json" } },
      SHORT_TIME_LIMIT_MS,
      REPLY_CAP_BYTES,
    );
    if (!isSuccess(response.status)) throw new ServiceHttpError(response.status, "BACKEND_CONTRACT_CHECK_FAILED");
    let reply;
    try {
      reply = requireContract("DesktopContractCompatibilityResponse", JSON.parse(text));
    } catch {
      throw new ServiceHttpError(0, "BACKEND_CONTRACT_RESPONSE_INVALID");
    }
    if (reply.schema_version !== protocol.compatibility_schema_version
        || reply.contract_checksum_sha256 !== pinnedContractChecksum
        || reply.active_protocol_version !== protocol.protocol_version_v3
        || response.headers.get(protocol.contract_header_name) !== pinnedContractChecksum) {
      throw new ServiceHttpError(0, "BACKEND_CONTRACT_INCOMPATIBLE");
    }
    this.#contractPinned = true;
  }
}

// A successful reply is a non-empty JSON object; an error reply gives its
// usable error_code or HTTP_ERROR.
export function parseReply(status, text) {
  let value = {};
  if (text !== "") {
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = undefined;
    }
    if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) value = parsed;
    else if (isSuccess(status)) throw new ServiceHttpError(0, "RESPONSE_INVALID");
  }
  if (!isSuccess(status)) {
    const code = value.error_code;
    throw new ServiceHttpError(status, typeof code === "string" && ERROR_CODE.test(code) ? code : "HTTP_ERROR");
  }
  if (text === "") throw new ServiceHttpError(0, "RESPONSE_INVALID");
  return value;
}

Object.assign(ServiceApiClient.prototype, deviceOperations, turnOperations, channelOperations, questionOperations, caseOperations);
