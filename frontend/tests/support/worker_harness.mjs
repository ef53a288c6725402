// A WorkerContext over the fakes: both delivery stores on one memory
// record storage, envelopes opened by ciphertext, a recorded event list and a
// virtual clock.
import { DeliveryStore, deliveryIdentity, deliveryStorageKey } from "../../workers/delivery_store.js";
import { FakeJournal, FakeSealer, FakeService, MemoryRecordStorage, SIGNING_KEY_ID } from "./worker_fakes.mjs";
import { VirtualClock } from "./virtual_clock.mjs";

export const USER_ID = "0e6d7c8b-9a0f-4e1d-8c2b-3a4f5e6d7c8b";
export const DEVICE_ID = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
export const SESSION_ID = "11111111-2222-4333-8444-555555555555";

export function harness({ connectorKind = "openai_api", storage = new MemoryRecordStorage(), journal = new FakeJournal(),
  service = new FakeService(), clock = new VirtualClock(), envelopes = new Map() } = {}) {
  const controller = new AbortController();
  const identity = deliveryIdentity({ userId: USER_ID, deviceId: DEVICE_ID, executionSessionId: SESSION_ID, signingKeyId: SIGNING_KEY_ID,
    connectorKind });
  const sealer = new FakeSealer();
  const registration = "velmo-device-registration-v2:test";
  const events = [];
  const signed = [];
  const context = {
    api: service,
    runtime: journal.runtime(),
    deliveryStore: new DeliveryStore(storage, deliveryStorageKey(registration, "responses_turn", SESSION_ID), identity, sealer,
      "responses_turn", { clock }),
    advisorDeliveryStore: new DeliveryStore(storage, deliveryStorageKey(registration, "question_advisor", SESSION_ID), identity, sealer,
      "question_advisor", { clock }),
    advisorPending: () => false,
    connectorKind,
    requestedModelIdentifier: "gpt-6.1-sol",
    modelAssurance: "reference",
    deviceId: DEVICE_ID,
    signingKeyId: SIGNING_KEY_ID,
    executionSessionId: SESSION_ID,
    authenticatedUserId: USER_ID,
    signal: controller.signal,
    openEnvelope: async (ciphertext) => {
      if (!envelopes.has(ciphertext)) throw "envelope_open_failed";
      return envelopes.get(ciphertext);
    },
    signWithDeviceKey: async (bytes) => {
      signed.push(bytes);
      return Buffer.alloc(64, signed.length).toString("base64");
    },
    onEvent: (event) => events.push(event),
    clock,
  };
  // Gives the service a turn of a fixture case to hand out.
  const offer = (turnCase) => {
    envelopes.set(turnCase.ciphertext, turnCase.text);
    service.claims[turnCase.claim.request_kind].push(turnCase.claim);
    return turnCase;
  };
  return { context, controller, service, journal, storage, clock, events, envelopes, signed, offer };
}

// Stops the workers once the service has answered `n` claims of any kind.
export function abortAfterClaims(h, n) {
  let seen = 0;
  const stop = () => {
    seen += 1;
    if (seen >= n) h.controller.abort();
  };
  h.service.hooks.claim = stop;
  h.service.hooks.claim_advisor = stop;
}
