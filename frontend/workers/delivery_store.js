// Sealed write-ahead records of claimed turns: one per execution session and
// task kind, in the page's record storage (IndexedDB: a sealed record of the
// largest claim does not fit in local storage). Every change starts from the
// stored text, checks that the caller's record is the stored one, seals the
// new value, writes only if nobody wrote meanwhile, and reads back. Each
// write has committed before the operation resolves.
import { conformsToContract } from "../contract/contract.js";
import { canonicalJson } from "../proofs/encoding.js";
import { ConnectorError } from "./connector_error.js";
import { realClock } from "./timing.js";

export const STORED_TEXT_LIMIT = 12_000_000;
const RECORD_MEMBERS = "claim,claimedAt,completedAt,completionKey,failure,failureKey,identity,version";
const KEY_FORM = /^[a-z]+-[0-9a-f-]{36}$/;
const FAILURE_CODE = /^[a-z0-9_:-]{1,200}$/;
const CLAIM_MODELS = { responses_turn: "ClaimedCustomerTurnResponse", question_advisor: "ClaimedQuestionAdvisorResponse" };

const invalid = () => new ConnectorError("connector_delivery_invalid");
const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const sortedNames = (value) => Object.keys(value).sort().join(",");

// The identity a record is sealed under, in the native side's member order.
export function deliveryIdentity({ userId, deviceId, executionSessionId, signingKeyId, connectorKind }) {
  return { userId, deviceId, executionSessionId, signingKeyId, connectorKind };
}

export function deliveryStorageKey(registrationKey, requestKind, executionSessionId) {
  const part = requestKind === "question_advisor" ? "advisor-delivery" : "customer-delivery";
  return `${registrationKey}:${part}:${executionSessionId}`;
}

// A key of deliveryStorageKey's form (the records an earlier version kept in
// local storage are moved by it).
const DELIVERY_KEY_FORM = /^velmo-device-registration-v2:.+:(?:customer|advisor)-delivery:[^:]+$/;
export const isDeliveryStorageKey = (key) => typeof key === "string" && DELIVERY_KEY_FORM.test(key);

async function readStored(storage, key) {
  let text;
  try {
    text = await storage.read(key);
  } catch {
    throw new ConnectorError("connector_delivery_store_unavailable");
  }
  return text === undefined ? null : text;
}

// Whether a record is stored under the key, without opening it.
export async function deliveryRecordStored(storage, key) {
  if (!storage) throw new ConnectorError("connector_delivery_store_unavailable");
  return (await readStored(storage, key)) !== null;
}

// The native sealing of records; failures are the bare native codes.
export class DeliverySealer {
  #invoke;

  constructor(invoke) {
    this.#invoke = invoke;
  }

  seal(identity, value) {
    return this.#invoke("seal_customer_delivery", { identity, value });
  }

  open(identity, ciphertext) {
    return this.#invoke("open_customer_delivery", { identity, ciphertext });
  }
}

export class DeliveryStore {
  // storage: the record storage (read, and the conditional write and remove
  // of page/record_storage.js); clock: now() in milliseconds (tests pass a
  // virtual one).
  constructor(storage, key, identity, cipher, requestKind = "responses_turn", { clock = realClock } = {}) {
    this.storage = storage;
    this.key = key;
    this.identity = identity;
    this.cipher = cipher;
    this.requestKind = requestKind === "question_advisor" ? "question_advisor" : "responses_turn";
    this.clock = clock;
  }

  validate(value) {
    if (!isObject(value) || sortedNames(value) !== RECORD_MEMBERS || value.version !== 1) throw invalid();
    const { identity, claim, claimedAt, completedAt, failure } = value;
    if (!isObject(identity) || sortedNames(identity) !== sortedNames(this.identity)
        || Object.keys(this.identity).some((name) => identity[name] !== this.identity[name])) {
      throw invalid();
    }
    if (!isObject(claim) || claim.request_kind !== this.requestKind || !conformsToContract(CLAIM_MODELS[this.requestKind], claim)
        || claim.protocol_version !== "v3") {
      throw invalid();
    }
    if (!Number.isSafeInteger(claimedAt) || claimedAt <= 0) throw invalid();
    if (completedAt !== null && (typeof completedAt !== "string" || Number.isNaN(Date.parse(completedAt)))) throw invalid();
    if (failure !== null) {
      if (!isObject(failure) || sortedNames(failure) !== "code,providerCallConclusivelyAbsent"
          || typeof failure.code !== "string" || !FAILURE_CODE.test(failure.code)
          || typeof failure.providerCallConclusivelyAbsent !== "boolean" || completedAt !== null) {
        throw invalid();
      }
    }
    for (const key of [value.completionKey, value.failureKey]) {
      if (typeof key !== "string" || !KEY_FORM.test(key)) throw invalid();
    }
    return value;
  }

  #read() {
    return readStored(this.storage, this.key);
  }

  async #openText(text) {
    if (text === null) return null;
    if (typeof text !== "string" || text === "" || text.length > STORED_TEXT_LIMIT) throw invalid();
    return this.validate(await this.cipher.open(this.identity, text));
  }

  async load() {
    return this.#openText(await this.#read());
  }

  async #seal(value) {
    const sealed = await this.cipher.seal(this.identity, value);
    if (typeof sealed !== "string" || sealed === "" || sealed.length > STORED_TEXT_LIMIT) throw invalid();
    return sealed;
  }

  // Writes (or removes, for null) when the stored text is still `expected`;
  // false when another writer changed it and nothing was written.
  async #change(sealed, expected) {
    try {
      return sealed === null
        ? await this.storage.remove(this.key, expected)
        : await this.storage.write(this.key, sealed, expected);
    } catch {
      throw new ConnectorError("connector_delivery_write_failed");
    }
  }

  async #readBack(sealed) {
    if (await this.#read() !== sealed) throw new ConnectorError("connector_delivery_write_failed");
  }

  async save(claim) {
    if (await this.#read() !== null) throw new ConnectorError("connector_delivery_pending");
    const record = this.validate({
      version: 1,
      identity: this.identity,
      claim,
      claimedAt: this.clock.now(),
      completedAt: null,
      failure: null,
      completionKey: `complete-${crypto.randomUUID()}`,
      failureKey: `fail-${crypto.randomUUID()}`,
    });
    const sealed = await this.#seal(record);
    // A value written while sealing stays, and this claim is pending behind it.
    if (!(await this.#change(sealed, null))) throw new ConnectorError("connector_delivery_pending");
    await this.#readBack(sealed);
    return record;
  }

  // The stored text and its record, which must be the caller's.
  async #current(record) {
    const before = await this.#read();
    const current = await this.#openText(before);
    if (current === null || canonicalJson(current) !== canonicalJson(record)) throw invalid();
    return { before, current };
  }

  async #replace(before, next) {
    const sealed = await this.#seal(next);
    if (!(await this.#change(sealed, before))) throw invalid();
    await this.#readBack(sealed);
    return next;
  }

  async markReady(record) {
    const { before, current } = await this.#current(record);
    if (current.failure !== null) throw invalid();
    if (current.completedAt !== null) return current;
    return this.#replace(before, { ...current, completedAt: new Date(this.clock.now()).toISOString() });
  }

  async markFailed(record, failure) {
    const { before, current } = await this.#current(record);
    if (current.completedAt !== null) throw invalid();
    if (current.failure !== null) {
      if (canonicalJson(current.failure) !== canonicalJson(failure)) throw invalid();
      return current;
    }
    return this.#replace(before, this.validate({ ...current, failure }));
  }

  async clear(record) {
    const { before } = await this.#current(record);
    if (!(await this.#change(null, before))) throw invalid();
    await this.#readBack(null);
  }
}
