// The local development service: the service API (and, through further route
// modules, the authentication API) on loopback, with the conventions the page
// relies on. Plain Node, no framework.
//
// Every reply carries Cache-Control: no-store and the contract checksum header
// taken from the one contract document; CORS admits only configured origins
// and exposes the headers the page reads; authorised routes check the bearer
// token; replies of calls with an Idempotency-Key are stored per user, route
// and key and given again on a repeat; every request is recorded. A loopback
// control listener seeds state, reads the records and injects faults per
// endpoint.
import { readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { ServiceError, fail } from "./common.mjs";
import { digestText } from "./proof_check.mjs";
import { routeModules } from "./routes/index.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const DEFAULT_CONTRACT = path.resolve(here, "..", "..", "..", "contract", "desktop-contract.json");

export const CONTRACT_HEADER = "X-VELMO-Desktop-Contract-SHA256";
export const CONTENT_HEADER = "x-velmo-content-sha256";
const REPLY_CAP = 8 * 1024 * 1024;

// Request headers the page sends to the service API; route modules add their
// own (the authentication client's).
const BASE_ALLOWED_HEADERS = [
  "Authorization", "Accept", "Content-Type", "Idempotency-Key", "X-VELMO-Execution-Session", "X-VELMO-Desktop-Transport",
];

function compilePath(pattern) {
  const names = [];
  const source = pattern.replace(/:([a-z_]+)/g, (_, name) => {
    names.push(name);
    return "([^/]+)";
  });
  const regex = new RegExp(`^${source}$`);
  return (pathname) => {
    const m = regex.exec(pathname);
    if (!m) return null;
    const params = {};
    names.forEach((name, i) => {
      params[name] = decodeURIComponent(m[i + 1]);
    });
    return params;
  };
}

export function createState(contract) {
  return {
    contract,
    checksum: contract.contract_checksum_sha256,
    users: new Map(), // user id -> {id, email, ...} (route modules add members)
    tokens: new Map(), // bearer token -> user id
    devices: new Map(), // device id -> device
    sessions: new Map(), // execution session id -> session
    idempotency: new Map(),
    records: [],
    faults: new Map(), // endpoint name -> [fault]
    extra: {}, // state of route modules, by module name
  };
}

export class DevService {
  constructor({ contractPath = DEFAULT_CONTRACT, origins = ["velmo://app"] } = {}) {
    this.contract = JSON.parse(readFileSync(contractPath, "utf8"));
    this.origins = new Set(origins);
    this.state = createState(this.contract);
    this.routes = [];
    this.controls = [];
    this.allowedHeaders = [...BASE_ALLOWED_HEADERS];
    this.sockets = new Set();
    // Requests waiting on a `delay_ms` or `hold` fault; a held one waits for
    // its endpoint's release.
    this.waiting = new Set();
    this.servers = [];
    for (const module of routeModules) {
      module.init?.(this.state);
      for (const route of module.routes ?? []) this.routes.push({ auth: "bearer", ...route, match: compilePath(route.path) });
      for (const control of module.controls ?? []) this.controls.push({ ...control, match: compilePath(control.path) });
      for (const header of module.allowedHeaders ?? []) this.allowedHeaders.push(header);
    }
  }

  // A request still waiting on a fault belongs to the state a reset ends:
  // it is dropped (its connection closed, with no answer), never answered
  // from the new state.
  reset() {
    for (const w of this.waiting) w.settle(false);
    this.state = createState(this.contract);
    for (const module of routeModules) module.init?.(this.state);
  }

  // Starts the listeners; each address is {host, port}. Resolves with the
  // ports bound.
  async listen({ http: httpAt = [], https: httpsAt = [], tls = null, control = { host: "127.0.0.1", port: 0 } }) {
    const ports = { http: [], https: [], control: null };
    for (const at of httpAt) ports.http.push(await this.#bind(http.createServer((q, s) => this.#serve(q, s)), at));
    for (const at of httpsAt) {
      if (!tls) throw new Error("HTTPS needs a certificate and a key");
      ports.https.push(await this.#bind(https.createServer(tls, (q, s) => this.#serve(q, s)), at));
    }
    ports.control = await this.#bind(http.createServer((q, s) => this.#control(q, s)), control);
    return ports;
  }

  async #bind(server, { host, port }) {
    // An idle connection stays open until the client closes it: Node's fetch
    // may send its next request on a connection the server closed a moment
    // before (notably after its process was busy), and that request would
    // fail without reaching the service. The headers and request time limits
    // still apply to a request under way.
    server.keepAliveTimeout = 0;
    server.on("connection", (socket) => {
      this.sockets.add(socket);
      socket.on("close", () => this.sockets.delete(socket));
    });
    this.servers.push(server);
    await new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, host, () => {
        // Past start-up, a server error is not caught here: it ends the
        // service with the error shown, like any other fault of its own.
        server.off("error", reject);
        resolve();
      });
    });
    return server.address().port;
  }

  async close() {
    this.#release(null);
    for (const socket of this.sockets) socket.destroy();
    await Promise.all(this.servers.map((s) => new Promise((resolve) => s.close(resolve))));
  }

  // Lets the held answers of one endpoint (of every endpoint for null) go on.
  #release(endpoint) {
    const going = [...this.waiting].filter((w) => w.held && (endpoint === null || w.endpoint === endpoint));
    for (const w of going) w.settle(true);
    return going.length;
  }

  // Resolves true when the delay has passed or the held request is
  // released, false when a reset drops it first.
  #wait(endpoint, held, delayMs) {
    return new Promise((resolve) => {
      const w = {
        endpoint,
        held,
        settle: (go) => {
          clearTimeout(timer);
          this.waiting.delete(w);
          resolve(go);
        },
      };
      const timer = held ? null : setTimeout(() => w.settle(true), delayMs);
      this.waiting.add(w);
    });
  }

  #corsHeaders(origin, fault) {
    if (!origin || !this.origins.has(origin)) return {};
    const headers = { "Access-Control-Allow-Origin": origin, Vary: "Origin" };
    if (!fault?.no_expose) headers["Access-Control-Expose-Headers"] = `${CONTRACT_HEADER}, ${CONTENT_HEADER}`;
    return headers;
  }

  #takeFault(endpoint) {
    const list = this.state.faults.get(endpoint);
    if (!list?.length) return null;
    // A fault holds for `times` replies (one when not given), or until
    // cleared with `persist`.
    const fault = list[0];
    if (!fault.persist) {
      fault.times = (fault.times ?? 1) - 1;
      if (fault.times <= 0) list.shift();
    }
    return fault;
  }

  async #serve(request, response) {
    const url = new URL(request.url, "http://service.invalid");
    const body = await readBody(request);
    const headers = Object.fromEntries(Object.entries(request.headers).map(([k, v]) => [k.toLowerCase(), v]));
    const origin = headers.origin;
    const record = {
      seq: this.state.records.length + 1,
      at: Date.now(),
      method: request.method,
      path: url.pathname,
      query: [...url.searchParams.entries()],
      raw_path: request.url,
      headers,
      body: body.toString("utf8"),
      endpoint: null,
      status: null,
    };
    this.state.records.push(record);

    if (request.method === "OPTIONS") {
      record.endpoint = "preflight";
      const fault = this.#takeFault("preflight");
      const cors = this.#corsHeaders(origin, fault);
      if (cors["Access-Control-Allow-Origin"]) {
        cors["Access-Control-Allow-Methods"] = "GET, POST, PATCH, PUT, DELETE";
        cors["Access-Control-Allow-Headers"] = this.allowedHeaders.join(", ");
        cors["Access-Control-Max-Age"] = "600";
      }
      record.status = 204;
      response.writeHead(204, { ...cors, "Cache-Control": "no-store" });
      response.end();
      return;
    }

    let route = null;
    let params = null;
    for (const candidate of this.routes) {
      if (candidate.method !== request.method) continue;
      params = candidate.match(url.pathname);
      if (params) {
        route = candidate;
        break;
      }
    }
    record.endpoint = route?.name ?? null;
    const fault = route ? this.#takeFault(route.name) : null;
    let reply;
    if (fault?.hang) {
      record.status = "hang";
      return; // never answered; the socket is destroyed when the service closes
    }
    // The request waits out its fault's delay, then its hold (registered in
    // the same turn as the record, so a test that has seen the request can
    // release it).
    const go = (!fault?.delay_ms || (await this.#wait(route.name, false, fault.delay_ms)))
      && (!fault?.hold || (await this.#wait(route.name, true)));
    if (!go) {
      record.status = "dropped at reset";
      request.socket.destroy();
      return;
    }
    if (fault?.status) {
      reply = { status: fault.status, body: fault.error_code === undefined ? {} : { error_code: fault.error_code } };
    } else if (fault?.reply) {
      reply = { status: 200, body: fault.reply };
    } else if (!route) {
      reply = { status: 404, body: { error_code: "NOT_FOUND" } };
    } else {
      reply = await this.#handle(route, { request, url, params, headers, body, record });
    }
    if (fault?.drop_reply) {
      // Handled, but the answer is lost on the way: the caller never hears.
      record.status = "dropped";
      record.dropped_status = reply.status;
      return;
    }
    record.status = reply.status;
    this.#send(response, reply, origin, fault);
  }

  async #handle(route, { url, params, headers, body, record }) {
    const state = this.state;
    try {
      let user = null;
      if (route.auth === "bearer") {
        const m = /^Bearer (\S+)$/.exec(headers.authorization ?? "");
        const userId = m ? state.tokens.get(m[1]) : undefined;
        if (userId === undefined) fail(401, "AUTHENTICATION_REQUIRED");
        user = state.users.get(userId) ?? { id: userId };
      }
      let json;
      if (body.length) {
        try {
          json = JSON.parse(body.toString("utf8"));
        } catch {
          fail(400, "REQUEST_BODY_INVALID");
        }
      }
      const key = headers["idempotency-key"];
      if (route.idempotency === "required" && !key) fail(400, "IDEMPOTENCY_KEY_REQUIRED");
      const ctx = { state, route, params, query: url.searchParams, headers, json, user, key, record, service: this };
      // A proof is checked on every call, repeats included: each carries a new counter.
      if (route.prove) route.prove(ctx);
      const storeKey = key ? `${user?.id ?? "-"}\n${route.name}\n${JSON.stringify(params)}\n${key}` : null;
      const fingerprint = digestText(withoutProof(json) ?? null);
      if (storeKey && state.idempotency.has(storeKey)) {
        const stored = state.idempotency.get(storeKey);
        if (stored.fingerprint !== fingerprint) fail(422, "IDEMPOTENCY_KEY_REUSED");
        record.replayed = true;
        // A route may refuse a repeat whose first answer no longer holds.
        route.replay?.(ctx, stored.reply);
        return stored.reply;
      }
      const reply = await route.handle(ctx);
      if (storeKey && reply.status >= 200 && reply.status < 300) state.idempotency.set(storeKey, { fingerprint, reply });
      return reply;
    } catch (error) {
      if (error instanceof ServiceError) return { status: error.status, body: { error_code: error.code } };
      throw error;
    }
  }

  #send(response, reply, origin, fault) {
    const headers = { "Cache-Control": "no-store", ...this.#corsHeaders(origin, fault), ...(reply.headers ?? {}) };
    if (fault?.checksum === "wrong") headers[CONTRACT_HEADER] = this.state.checksum.replace(/^./, (c) => (c === "0" ? "1" : "0"));
    else if (fault?.checksum === "upper") headers[CONTRACT_HEADER] = this.state.checksum.toUpperCase();
    else if (fault?.checksum !== "missing") headers[CONTRACT_HEADER] = this.state.checksum;
    let text;
    if (fault?.oversize) {
      // A valid JSON object one byte over the page's reply cap (or the size asked for).
      const size = typeof fault.oversize === "number" ? fault.oversize : REPLY_CAP + 1;
      text = `{"pad":"${"x".repeat(Math.max(0, size - 10))}"}`;
    } else if (fault?.malformed) {
      text = typeof fault.malformed === "string" ? fault.malformed : '{"truncated": ';
    } else if (reply.text !== undefined) {
      text = reply.text;
    } else {
      text = JSON.stringify(reply.body);
    }
    // body_base64: raw bytes, for bodies that are not text at all.
    const bytes = fault?.body_base64 !== undefined ? Buffer.from(fault.body_base64, "base64") : Buffer.from(text, "utf8");
    headers["Content-Type"] = reply.contentType ?? "application/json";
    if (!fault?.no_length) headers["Content-Length"] = String(bytes.length);
    response.writeHead(reply.status, headers);
    response.end(bytes);
  }

  async #control(request, response) {
    const url = new URL(request.url, "http://control.invalid");
    const body = await readBody(request);
    let json = null;
    try {
      json = body.length ? JSON.parse(body.toString("utf8")) : null;
    } catch {
      return sendJson(response, 400, { error: "not JSON" });
    }
    const state = this.state;
    const key = `${request.method} ${url.pathname}`;
    switch (key) {
      case "GET /records": {
        const since = Number(url.searchParams.get("since") ?? 0);
        return sendJson(response, 200, state.records.filter((r) => r.seq > since));
      }
      case "POST /records/clear":
        state.records.length = 0;
        return sendJson(response, 200, {});
      case "POST /reset":
        this.reset();
        return sendJson(response, 200, {});
      case "POST /seed":
        // {users: [{id, email, ...}], tokens: {token: userId}, configuration: {...}}
        for (const user of json?.users ?? []) state.users.set(user.id, { ...state.users.get(user.id), ...user });
        for (const [token, userId] of Object.entries(json?.tokens ?? {})) {
          state.tokens.set(token, userId);
          if (!state.users.has(userId)) state.users.set(userId, { id: userId });
        }
        if (json?.configuration) state.configuration = { ...state.configuration, ...json.configuration };
        return sendJson(response, 200, {});
      case "POST /faults": {
        // {endpoint, status?, error_code?, hang?, delay_ms?, hold?, oversize?, malformed?, no_length?,
        //  body_base64?, checksum?: "wrong"|"missing"|"upper", no_expose?, times?, persist?,
        //  reply?: a 200 body sent in place of the route's answer,
        //  drop_reply?: the request is handled but its answer never sent,
        //  hold?: the request waits, unhandled, until POST /faults/release names its endpoint}
        if (typeof json?.endpoint !== "string") return sendJson(response, 400, { error: "endpoint required" });
        const { endpoint, ...fault } = json;
        if (!state.faults.has(endpoint)) state.faults.set(endpoint, []);
        state.faults.get(endpoint).push(fault);
        return sendJson(response, 200, {});
      }
      case "POST /faults/release":
        if (typeof json?.endpoint !== "string") return sendJson(response, 400, { error: "endpoint required" });
        return sendJson(response, 200, { released: this.#release(json.endpoint) });
      case "POST /faults/clear":
        state.faults.clear();
        return sendJson(response, 200, {});
      case "GET /state":
        return sendJson(response, 200, {
          devices: [...state.devices.values()].map(({ signing_key: _, ...d }) => d),
          sessions: [...state.sessions.values()],
        });
      default:
        for (const control of this.controls) {
          if (control.method !== request.method) continue;
          const params = control.match(url.pathname);
          if (params) {
            const reply = await control.handle({ state, params, json, query: url.searchParams, service: this });
            return sendJson(response, reply?.status ?? 200, reply?.body ?? {});
          }
        }
        return sendJson(response, 404, { error: "no such control" });
    }
  }
}

function withoutProof(json) {
  if (json === null || typeof json !== "object" || Array.isArray(json)) return json;
  const { proof: _, ...rest } = json;
  return rest;
}

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return Buffer.concat(chunks);
}

function sendJson(response, status, value) {
  const text = JSON.stringify(value);
  response.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store" });
  response.end(text);
}
