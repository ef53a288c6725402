// The saved state of the open question check of one execution session: one
// sealed record in local storage, written before each request whose repeat
// must reuse its idempotency key (creation, decision, cancellation) and
// after each accepted status. The record is sealed by the native side for
// one identity, so it cannot be read or moved under another. A store never
// writes over a value it did not itself read or write last: two page objects
// over one record (the open check, a recovery screen, a restore) cannot
// overwrite each other's state; the second writer fails instead.
import { conformsToContract } from "../contract/contract.js";
import { canonicalJson } from "../proofs/encoding.js";

export const STORED_TEXT_LIMIT = 256_000;
export const RECORD_PURPOSE = "question-assessment-ui-v1";
const LOWER_UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
const UUID_TEXT = new RegExp(`^${LOWER_UUID}$`);
const CREATE_KEY = new RegExp(`^advisor-create-${LOWER_UUID}$`);
const DECISION_KEY = new RegExp(`^advisor-decision-${LOWER_UUID}$`);
const CANCEL_KEY = new RegExp(`^advisor-cancel-${LOWER_UUID}$`);
const CHOICES = ["automatic", "proceed", "proceed_without_check"];
const CONNECTOR_KINDS = ["openai_api", "codex_subscription"];
const IDENTITY_MEMBERS = ["connectorKind", "deviceId", "executionSessionId", "signingKeyId", "userId"];

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const hasExactly = (value, names) => isObject(value) && Object.keys(value).sort().join(",") === [...names].sort().join(",");
const isText = (value, pattern) => typeof value === "string" && pattern.test(value);

const savedStateInvalid = () => new Error("QUESTION_ASSESSMENT_SAVED_STATE_INVALID");
const storageError = (suffix) => new Error(`QUESTION_ASSESSMENT_STORAGE_${suffix}`);

export function questionAssessmentStorageKey(registrationKey, executionSessionId) {
  return `${registrationKey}:question-assessment:${executionSessionId}`;
}

// A deep copy of a valid pending check; anything else is refused.
export function validateSavedQuestionCheck(value) {
  if (!hasExactly(value, ["assessmentId", "cancellation", "createKey", "decision", "question"])) throw savedStateInvalid();
  const { question, createKey, assessmentId, decision, cancellation } = value;
  if (!conformsToContract("MaxOwnerQuestionV2", question)) throw savedStateInvalid();
  if (!isText(createKey, CREATE_KEY)) throw savedStateInvalid();
  if (assessmentId !== null && !isText(assessmentId, UUID_TEXT)) throw savedStateInvalid();
  if (decision !== null && !(hasExactly(decision, ["choice", "key"]) && CHOICES.includes(decision.choice)
      && isText(decision.key, DECISION_KEY))) {
    throw savedStateInvalid();
  }
  if (cancellation !== null && !(hasExactly(cancellation, ["edit", "key"]) && typeof cancellation.edit === "boolean"
      && isText(cancellation.key, CANCEL_KEY))) {
    throw savedStateInvalid();
  }
  // A decision is sent only for a known assessment and never after a cancellation.
  if (decision !== null && (cancellation !== null || assessmentId === null)) throw savedStateInvalid();
  return {
    question: {
      contract_version: question.contract_version, question: question.question,
      answer_language: question.answer_language, as_of_date: question.as_of_date,
    },
    createKey,
    assessmentId,
    decision: decision === null ? null : { choice: decision.choice, key: decision.key },
    cancellation: cancellation === null ? null : { edit: cancellation.edit, key: cancellation.key },
  };
}

function checkIdentity(identity) {
  const holds = hasExactly(identity, IDENTITY_MEMBERS)
    && ["userId", "deviceId", "executionSessionId", "signingKeyId"].every((name) => isText(identity[name], UUID_TEXT))
    && CONNECTOR_KINDS.includes(identity.connectorKind);
  if (!holds) throw storageError("IDENTITY_INVALID");
  return { ...identity };
}

function sameCanonical(a, b) {
  try {
    return canonicalJson(a) === canonicalJson(b);
  } catch {
    return false;
  }
}

export class QuestionAssessmentStore {
  #loaded = false;
  #lastValue = null;
  #busy = false;
  #invalidated = false;

  // cipher: a DeliverySealer (the native seal and open of delivery records).
  constructor(storage, key, identity, cipher) {
    this.identity = checkIdentity(identity);
    this.storage = storage;
    this.key = key;
    this.cipher = cipher;
  }

  // The owner's check was discarded: this store may never touch the entry again.
  invalidate() {
    this.#invalidated = true;
  }

  #valid() {
    if (this.#invalidated) throw storageError("SESSION_CHANGED");
  }

  #read() {
    const text = this.storage.getItem(this.key);
    return text === undefined ? null : text;
  }

  #unchanged(expected) {
    this.#valid();
    if (this.#read() !== expected) throw storageError("CHANGED");
  }

  // Refuses a second operation instead of queuing it.
  async #exclusive(operation) {
    this.#valid();
    if (this.#busy) throw storageError("BUSY");
    this.#busy = true;
    try {
      return await operation();
    } finally {
      this.#busy = false;
    }
  }

  async load() {
    return this.#exclusive(async () => {
      this.#loaded = false;
      const text = this.#read();
      let result = null;
      if (text !== null) {
        if (typeof text !== "string" || text === "" || text.length > STORED_TEXT_LIMIT) throw storageError("INVALID");
        const opened = await this.cipher.open({ ...this.identity }, text);
        this.#unchanged(text);
        if (!isObject(opened)) throw storageError("INVALID");
        if (!hasExactly(opened, ["identity", "pending", "purpose"]) || opened.purpose !== RECORD_PURPOSE
            || !sameCanonical(opened.identity, this.identity)) {
          throw storageError("BINDING_INVALID");
        }
        result = validateSavedQuestionCheck(opened.pending);
      }
      this.#unchanged(text);
      this.#lastValue = text;
      this.#loaded = true;
      return result;
    });
  }

  // pending: the check to keep, or null to remove the entry.
  async save(pending) {
    // Checked before the guards: an invalid value is refused as such even on a busy store.
    const validated = pending === null ? null : validateSavedQuestionCheck(pending);
    return this.#exclusive(async () => {
      if (!this.#loaded) throw storageError("NOT_LOADED");
      this.#unchanged(this.#lastValue);
      if (validated === null) {
        this.storage.removeItem(this.key);
        if (this.#read() !== null) throw storageError("WRITE_FAILED");
        this.#lastValue = null;
        return;
      }
      const record = { purpose: RECORD_PURPOSE, identity: { ...this.identity }, pending: validated };
      const sealed = await this.cipher.seal({ ...this.identity }, record);
      this.#unchanged(this.#lastValue);
      if (typeof sealed !== "string" || sealed === "" || sealed.length > STORED_TEXT_LIMIT) throw storageError("INVALID");
      try {
        this.storage.setItem(this.key, sealed);
      } catch {
        throw storageError("WRITE_FAILED");
      }
      if (this.#read() !== sealed) throw storageError("WRITE_FAILED");
      this.#lastValue = sealed;
    });
  }
}
