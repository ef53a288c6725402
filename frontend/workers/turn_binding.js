// The native turn commands, the service routes of both task kinds under one
// set of names, and the operations bound to one checked turn.
import { checkAdvisorTurnPayload, checkCustomerTurnPayload } from "./checks.js";
import { ConnectorError } from "./connector_error.js";

// One IPC call per method; rejections are the bare native codes.
export class TurnRuntimeBridge {
  #invoke;

  constructor(invoke) {
    this.#invoke = invoke;
  }

  validateTurnBeforeProviderStart(kind, turn) { return this.#invoke("prepare_customer_turn", { kind, turn }); }
  invokeTurn(kind, turn) { return this.#invoke("invoke_customer_turn", { kind, turn }); }
  recoverTurn(kind, turn) { return this.#invoke("recover_customer_turn", { kind, turn }); }
  assertTurnAbsent(kind, turn) { return this.#invoke("assert_customer_turn_absent", { kind, turn }); }
  turnRetirement(kind, turn) { return this.#invoke("customer_turn_retirement", { kind, turn }); }
  retireTurn(kind, turn, expectedResponseChecksum) {
    return this.#invoke("retire_customer_turn", { kind, turn, expectedResponseChecksum });
  }
  validateAdvisorBeforeProviderStart(kind, turn) { return this.#invoke("prepare_question_advisor_turn", { kind, turn }); }
  invokeAdvisor(kind, turn) { return this.#invoke("invoke_question_advisor_turn", { kind, turn }); }
  recoverAdvisor(kind, turn) { return this.#invoke("recover_question_advisor_turn", { kind, turn }); }
  assertAdvisorAbsent(kind, turn) { return this.#invoke("assert_question_advisor_turn_absent", { kind, turn }); }
  advisorRetirement(kind, turn) { return this.#invoke("question_advisor_turn_retirement", { kind, turn }); }
  retireAdvisor(kind, turn, expectedResponseChecksum) {
    return this.#invoke("retire_question_advisor_turn", { kind, turn, expectedResponseChecksum });
  }
  preflight(kind, requestedModelIdentifier) { return this.#invoke("connector_preflight", { kind, requestedModelIdentifier }); }
  capabilityCheck(kind, requestedModelIdentifier, modelAssurance) {
    return this.#invoke("connector_capability_check", { kind, requestedModelIdentifier, modelAssurance });
  }
}

const CUSTOMER_METHODS = ["validateTurnBeforeProviderStart", "invokeTurn", "recoverTurn", "assertTurnAbsent", "turnRetirement", "retireTurn"];
const ADVISOR_METHODS = ["validateAdvisorBeforeProviderStart", "invokeAdvisor", "recoverAdvisor", "assertAdvisorAbsent",
  "advisorRetirement", "retireAdvisor"];

// prepare, invoke, recover, absent, retirement, retire(expected) of one turn.
export function boundTurnOperations(runtime, connectorKind, turn, advisor) {
  const [prepare, invoke, recover, absent, retirement, retire] = advisor ? ADVISOR_METHODS : CUSTOMER_METHODS;
  return {
    turn,
    prepare: () => runtime[prepare](connectorKind, turn),
    invoke: () => runtime[invoke](connectorKind, turn),
    recover: () => runtime[recover](connectorKind, turn),
    absent: () => runtime[absent](connectorKind, turn),
    retirement: () => runtime[retirement](connectorKind, turn),
    retire: (expected) => runtime[retire](connectorKind, turn, expected),
  };
}

export function sessionBinding(context) {
  return {
    connectorKind: context.connectorKind,
    userId: context.authenticatedUserId,
    deviceId: context.deviceId,
    executionSessionId: context.executionSessionId,
    requestedModelIdentifier: context.requestedModelIdentifier,
    modelAssurance: context.modelAssurance,
  };
}

export async function bindTurnOperations(context, claim, payloadText) {
  const advisor = claim.request_kind === "question_advisor";
  const turn = advisor
    ? await checkAdvisorTurnPayload(payloadText, claim, sessionBinding(context))
    : await checkCustomerTurnPayload(payloadText, claim, sessionBinding(context));
  return boundTurnOperations(context.runtime, context.connectorKind, turn, advisor);
}

export async function reopenTurn(context, record) {
  return bindTurnOperations(context, record.claim, await context.openEnvelope(record.claim.ciphertext_b64));
}

// The service operations of one task kind.
export function taskRoute(context, advisor) {
  const { api } = context;
  return advisor
    ? {
      claimTask: (query) => api.claimAdvisorTurn(query),
      heartbeatTask: (query) => api.heartbeatAdvisorTurn(query),
      markProviderStarted: (query) => api.markAdvisorProviderStarted(query),
      completeTask: async (result, key) => api.completeAdvisorTurn(protocolV3(result), key),
      failTask: (query) => api.failAdvisorTurn(query),
      deliveryStatus: (query) => api.advisorDeliveryStatus(query),
    }
    : {
      claimTask: (query) => api.claimTurn(query),
      heartbeatTask: (query) => api.heartbeatTurn(query),
      markProviderStarted: (query) => api.markTurnProviderStarted(query),
      completeTask: async (result, key) => api.completeTurn(protocolV3(result), key),
      failTask: (query) => api.failTurn(query),
      deliveryStatus: (query) => api.customerDeliveryStatus(query),
    };
}

// Only protocol v3 results are sent.
function protocolV3(result) {
  if (result?.protocol_version !== "v3") throw new ConnectorError("connector_protocol_unsupported");
  return { ...result, protocol_version: "v3" };
}
