// Fakes around the workers: local storage, the delivery records' storage,
// an identity-bound sealer, a turn journal with the native commands'
// outcomes, envelopes by ciphertext, and a service whose every operation is
// recorded and can be given failures.
import { readFileSync } from "node:fs";
import { typedChecksum } from "../../proofs/digest.js";
import { ServiceHttpError } from "../../api/errors.js";
import { RECORD_DATABASE, RECORD_STORE } from "../../page/record_storage.js";

const FIXTURES = new URL("../../../tests/customer_turn/fixtures/", import.meta.url);

export const SIGNING_KEY_ID = "7d0c2f4e-1b3a-4c5d-8e6f-9a0b1c2d3e4f";

export class MemoryStorage {
  constructor() { this.map = new Map(); }
  getItem(key) { return this.map.has(key) ? this.map.get(key) : null; }
  setItem(key, value) { this.map.set(key, String(value)); }
  removeItem(key) { this.map.delete(key); }
}

// The delivery records' storage in memory: the conditional write and
// removal of page/record_storage.js, answered at once; `map` holds the texts.
export class MemoryRecordStorage {
  constructor() { this.map = new Map(); }
  async read(key) { return this.map.get(key) ?? null; }
  async write(key, text, expected) {
    if ((this.map.get(key) ?? null) !== expected) return false;
    this.map.set(key, text);
    return true;
  }
  async remove(key, expected) {
    if ((this.map.get(key) ?? null) !== expected) return false;
    this.map.delete(key);
    return true;
  }
}

// What an IndexedDB factory holds in the records' database, read with the
// plain IndexedDB interface: a Map of key to text (empty when the database
// was never made).
export async function indexedRecords(factory) {
  if (!(await factory.databases()).some((d) => d.name === RECORD_DATABASE)) return new Map();
  const request = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error); });
  const db = await request(factory.open(RECORD_DATABASE));
  try {
    if (!db.objectStoreNames.contains(RECORD_STORE)) return new Map();
    const store = db.transaction(RECORD_STORE, "readonly").objectStore(RECORD_STORE);
    const [keys, values] = await Promise.all([request(store.getAllKeys()), request(store.getAll())]);
    return new Map(keys.map((key, i) => [key, values[i]]));
  } finally {
    db.close();
  }
}

// Sealed texts open only under the identity they were sealed with.
export class FakeSealer {
  constructor() { this.calls = []; }
  async seal(identity, value) {
    this.calls.push("seal");
    return `sealed:${Buffer.from(JSON.stringify({ identity, value })).toString("base64")}`;
  }
  async open(identity, text) {
    this.calls.push("open");
    if (!text.startsWith("sealed:")) throw "connector_journal_invalid";
    const inner = JSON.parse(Buffer.from(text.slice(7), "base64").toString());
    if (JSON.stringify(inner.identity) !== JSON.stringify(identity)) throw "connector_delivery_authentication_failed";
    return inner.value;
  }
}

// A turn of a fixture with its claim, as the service would hand it out.
export function turnCase(fixture, { taskId = crypto.randomUUID(), attempt = 1, expiresAt = "2026-01-02T04:00:00Z" } = {}) {
  const text = readFileSync(new URL(`${fixture}.json`, FIXTURES), "utf8");
  const turn = JSON.parse(text);
  const advisor = fixture.startsWith("advisor");
  const ciphertext = Buffer.from(`A1:${taskId}:${attempt}`).toString("base64");
  const claim = {
    request_kind: advisor ? "question_advisor" : "responses_turn",
    task_id: taskId,
    attempt,
    profile_id: turn.profile_id,
    profile_version: turn.profile_version,
    required_provider_model_revision: turn.requested_model_identifier,
    requested_model_identifier: turn.requested_model_identifier,
    model_assurance: "reference",
    protocol_version: "v3",
    ciphertext_b64: ciphertext,
    encryption_key_id: "key-1",
    server_idempotency_key: `server-${taskId}`,
    provider_idempotency_key: turn.idempotency_key,
    max_output_tokens: turn.body.max_output_tokens,
    timeout_seconds: turn.timeout_seconds,
    expires_at: expiresAt,
  };
  return { turn, text, claim, ciphertext };
}

// A reply as the native invoke gives it for a turn.
export function replyFor(turn, content = { answer: "fake \u00e9", usage: { input_tokens: 11, output_tokens: 7 } }) {
  return {
    content: { model: turn.requested_model_identifier, ...content },
    input_tokens: content.usage.input_tokens,
    output_tokens: content.usage.output_tokens,
    served_provider_model_revision: null,
    provider_reported_model_identifier: turn.requested_model_identifier,
    cost_known: false,
    estimated_customer_cost: null,
    currency: null,
  };
}

// The native journal of both families: absent, started, completed (reply)
// or retired (checksum). `failNext[method]` rejects the next call with a code.
export class FakeJournal {
  constructor() {
    this.entries = new Map();
    this.providerCalls = 0;
    this.calls = [];
    this.failNext = {};
    this.replies = new Map(); // idempotency key -> reply the provider gives
    this.providerHook = null;
  }

  key(turn) { return `${turn.contract_version}\n${turn.idempotency_key}`; }
  state(turn) { return this.entries.get(this.key(turn)) ?? { state: "absent" }; }

  #gate(name) {
    this.calls.push(name);
    const code = this.failNext[name];
    if (code !== undefined) {
      delete this.failNext[name];
      throw code;
    }
  }

  async prepare(turn) {
    const entry = this.state(turn);
    if (entry.state === "started") throw "connector_provider_outcome_uncertain";
    if (entry.state === "retired") throw "connector_turn_retired";
    return null;
  }

  async invoke(turn) {
    const entry = this.state(turn);
    if (entry.state === "completed") return entry.reply;
    if (entry.state === "started") throw "connector_provider_outcome_uncertain";
    if (entry.state === "retired") throw "connector_turn_retired";
    this.entries.set(this.key(turn), { state: "started" });
    this.providerCalls += 1;
    if (this.providerHook) await this.providerHook(turn);
    const reply = this.replies.get(turn.idempotency_key) ?? replyFor(turn);
    this.entries.set(this.key(turn), { state: "completed", reply });
    return reply;
  }

  async recover(turn) {
    const entry = this.state(turn);
    if (entry.state === "started") throw "connector_provider_outcome_uncertain";
    if (entry.state === "retired") throw "connector_turn_retired";
    return entry.state === "completed" ? entry.reply : null;
  }

  async absent(turn) {
    const { state } = this.state(turn);
    if (state === "started") throw "connector_provider_outcome_uncertain";
    if (state === "completed") throw "connector_provider_response_recorded";
    if (state === "retired") throw "connector_turn_retired";
    return null;
  }

  async retirement(turn) {
    const entry = this.state(turn);
    return entry.state === "retired" ? { response_checksum_sha256: entry.checksum } : null;
  }

  async retire(turn, expected) {
    const entry = this.state(turn);
    if (entry.state === "retired") {
      if (expected !== null && expected !== entry.checksum) throw "connector_delivery_checksum_mismatch";
      return { response_checksum_sha256: entry.checksum };
    }
    const checksum = entry.state === "completed" ? await typedChecksum(entry.reply.content) : null;
    if (expected !== null && expected !== checksum) throw "connector_delivery_checksum_mismatch";
    this.entries.set(this.key(turn), { state: "retired", checksum });
    return { response_checksum_sha256: checksum };
  }

  // The TurnRuntimeBridge over this journal.
  runtime() {
    const wrap = (name, fn) => async (kind, turn, ...rest) => {
      this.#gate(name);
      return fn.call(this, turn, ...rest);
    };
    return {
      validateTurnBeforeProviderStart: wrap("prepare", this.prepare),
      invokeTurn: wrap("invoke", this.invoke),
      recoverTurn: wrap("recover", this.recover),
      assertTurnAbsent: wrap("absent", this.absent),
      turnRetirement: wrap("retirement", this.retirement),
      retireTurn: wrap("retire", this.retire),
      validateAdvisorBeforeProviderStart: wrap("prepare", this.prepare),
      invokeAdvisor: wrap("invoke", this.invoke),
      recoverAdvisor: wrap("recover", this.recover),
      assertAdvisorAbsent: wrap("absent", this.absent),
      advisorRetirement: wrap("retirement", this.retirement),
      retireAdvisor: wrap("retire", this.retire),
    };
  }
}

export const httpError = (status, code = "HTTP_ERROR") => new ServiceHttpError(status, code);

// The service operations of both task kinds and of the channels. `claims`
// is a queue of claim answers (null: no task); `faults[operation]` a queue
// of errors thrown before the operation's own answer; `status` answers
// delivery status calls.
export class FakeService {
  constructor() {
    this.calls = [];
    this.claims = { responses_turn: [], question_advisor: [] };
    this.faults = {};
    this.status = null;
    this.channelClaims = [];
    this.pending = new Map(); // channel id -> messages
    this.hooks = {};
  }

  async #call(operation, args, answer) {
    this.calls.push({ operation, args });
    await this.hooks[operation]?.(args);
    const queue = this.faults[operation];
    if (queue?.length) throw queue.shift();
    return answer();
  }

  of(operation) { return this.calls.filter((call) => call.operation === operation); }

  claimTurn(q) { return this.#call("claim", q, () => this.claims.responses_turn.shift() ?? null); }
  claimAdvisorTurn(q) { return this.#call("claim_advisor", q, () => this.claims.question_advisor.shift() ?? null); }
  heartbeatTurn(q) { return this.#call("heartbeat", q, () => ({})); }
  heartbeatAdvisorTurn(q) { return this.#call("heartbeat", q, () => ({})); }
  markTurnProviderStarted(q) { return this.#call("provider_started", q, () => ({})); }
  markAdvisorProviderStarted(q) { return this.#call("provider_started", q, () => ({})); }
  completeTurn(result, key) { return this.#call("complete", { result, key }, () => ({})); }
  completeAdvisorTurn(result, key) { return this.#call("complete", { result, key }, () => ({})); }
  failTurn(q) { return this.#call("fail", q, () => ({})); }
  failAdvisorTurn(q) { return this.#call("fail", q, () => ({})); }
  customerDeliveryStatus(q) { return this.#call("delivery_status", q, () => this.#status(q)); }
  advisorDeliveryStatus(q) { return this.#call("delivery_status", q, () => this.#status(q)); }

  #status(q) {
    const { disposition, checksum = null } = typeof this.status === "function" ? this.status(q) : this.status;
    const reason = { pending: "delivery_open", recorded: "response_recorded", closed: "task_terminal" }[disposition];
    return { task_id: q.taskId, device_id: q.deviceId, execution_session_id: q.executionSessionId, attempt: q.attempt,
      state: "leased", disposition, reason, response_checksum_sha256: disposition === "recorded" ? checksum : null };
  }

  claimInvocationChannel(kind, key) { return this.#call("channel_claim", { kind, key }, () => this.channelClaims.shift() ?? null); }
  invocationPendingMessage(channelId, lease, after) {
    return this.#call("pending", { channelId, lease, after }, () => {
      const list = this.pending.get(channelId) ?? [];
      return list.find((m) => m.sequence > after) ?? null;
    });
  }
  markInvocationTurnStarted(channelId, lease, turnToken, key) { return this.#call("turn_started", { channelId, turnToken, key }, () => undefined); }
  submitInvocationTurnResult(channelId, lease, body, key) { return this.#call("turn_result", { channelId, body, key }, () => undefined); }
  submitInvocationFailure(channelId, lease, turnToken, code, key) {
    return this.#call("failure", { channelId, turnToken, code, key }, () => undefined);
  }
  heartbeatInvocationChannel(channelId, lease, key) { return this.#call("channel_heartbeat", { channelId, key }, () => undefined); }
  releaseInvocationChannel(channelId, lease, key) { return this.#call("release", { channelId, lease, key }, () => undefined); }
}
