// The model-turn steps of both task kinds: claim, heartbeat, provider
// started, complete, fail and delivery status.
import { conformsToContract, protocol, requireContract } from "../contract/contract.js";
import { ServiceHttpError } from "./errors.js";
import { pathId, provedCall } from "./proved_call.js";
import { SHORT_TIME_LIMIT_MS } from "./transport_constants.js";

export const taskRouteTable = Object.freeze({
  responses_turn: Object.freeze({
    basePath: "/v3/model-turns", purposes: protocol.turn_proof_purposes, claimedModel: "ClaimedCustomerTurnResponse",
  }),
  question_advisor: Object.freeze({
    basePath: "/v3/question-advisor-turns", purposes: protocol.advisor_proof_purposes, claimedModel: "ClaimedQuestionAdvisorResponse",
  }),
});

// None when no turn waits; the claimed turn of the kind, of protocol v3;
// anything else is refused.
export function checkClaimReply(kind, reply) {
  if (conformsToContract("NoTaskResponse", reply)) return null;
  if (!conformsToContract(taskRouteTable[kind].claimedModel, reply) || reply.protocol_version !== protocol.protocol_version_v3) {
    throw new ServiceHttpError(0, "CLAIM_RESPONSE_INVALID");
  }
  return reply;
}

const REASONS = { pending: ["delivery_open"], recorded: ["response_recorded"],
  closed: ["attempt_superseded", "attempt_released", "task_terminal", "task_deadline_exceeded"] };

// The status must be of the very attempt asked about.
export function checkDeliveryStatusBinding(query, status) {
  const holds = status.task_id === query.taskId
    && status.device_id === query.deviceId
    && status.attempt === query.attempt
    && status.execution_session_id === query.executionSessionId
    && (REASONS[status.disposition] ?? []).includes(status.reason)
    && (status.response_checksum_sha256 !== null) === (status.disposition === "recorded");
  if (!holds) throw new ServiceHttpError(0, "DELIVERY_STATUS_BINDING_INVALID");
  return status;
}

function operationsOf(kind) {
  const route = taskRouteTable[kind];
  const step = (client, name, action, purpose, { taskId, deviceId, attempt, idempotencyKey }) => provedCall(client, {
    path: `${route.basePath}/${pathId(taskId)}/${name}`,
    purpose,
    deviceId,
    digest: { action, attempt, device_id: deviceId, task_id: taskId },
    body: { device_id: deviceId, attempt },
    idempotencyKey,
  });
  return {
    async claim({ deviceId, executionSessionId, connectorKind, idempotencyKey }) {
      const reply = await provedCall(this, {
        path: `${route.basePath}/claim`,
        purpose: route.purposes.claim,
        deviceId,
        digest: { connector_kind: connectorKind, device_id: deviceId, execution_session_id: executionSessionId },
        body: { device_id: deviceId, execution_session_id: executionSessionId, connector_kind: connectorKind },
        idempotencyKey,
      });
      return checkClaimReply(kind, reply);
    },
    heartbeat(turnStep) {
      return step(this, "heartbeat", "heartbeat", route.purposes.heartbeat, turnStep);
    },
    providerStarted(turnStep) {
      return step(this, "provider-started", "provider-started", route.purposes.provider_started, turnStep);
    },
    complete(result, idempotencyKey) {
      if (!conformsToContract("SignedCustomerTurnResult", result)) {
        return Promise.reject(new ServiceHttpError(0, "TURN_RESULT_INVALID"));
      }
      return this.requestJson("POST", `${route.basePath}/${pathId(result.task_id)}/complete`, result, idempotencyKey, false,
        SHORT_TIME_LIMIT_MS);
    },
    fail({ taskId, deviceId, attempt, failureCode, providerCallConclusivelyAbsent, idempotencyKey }) {
      return provedCall(this, {
        path: `${route.basePath}/${pathId(taskId)}/fail`,
        purpose: route.purposes.fail,
        deviceId,
        digest: {
          action: "fail", attempt, device_id: deviceId, failure_code: failureCode,
          provider_call_conclusively_absent: providerCallConclusivelyAbsent, task_id: taskId,
        },
        body: {
          device_id: deviceId, attempt, failure_code: failureCode, provider_call_conclusively_absent: providerCallConclusivelyAbsent,
        },
        idempotencyKey,
      });
    },
    async deliveryStatus(query) {
      const reply = await step(this, "delivery-status", "delivery-status", route.purposes.delivery_status, query);
      return checkDeliveryStatusBinding(query, requireContract("CustomerDeliveryStatus", reply));
    },
  };
}

const customer = operationsOf("responses_turn");
const advisor = operationsOf("question_advisor");

export const turnOperations = {
  claimTurn: customer.claim,
  heartbeatTurn: customer.heartbeat,
  markTurnProviderStarted: customer.providerStarted,
  completeTurn: customer.complete,
  failTurn: customer.fail,
  customerDeliveryStatus: customer.deliveryStatus,
  claimAdvisorTurn: advisor.claim,
  heartbeatAdvisorTurn: advisor.heartbeat,
  markAdvisorProviderStarted: advisor.providerStarted,
  completeAdvisorTurn: advisor.complete,
  failAdvisorTurn: advisor.fail,
  advisorDeliveryStatus: advisor.deliveryStatus,
};
