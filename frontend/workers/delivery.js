// Finishing what a delivery record describes, in a fixed order: the service
// first, then the native journal, and only then the record. Every step can be
// repeated after a crash with the same keys and the same outcome.
import { typedChecksum } from "../proofs/digest.js";
import { signTurnResult } from "../proofs/result_signature.js";
import { idempotencyKey } from "../page/ui.js";
import { checkTurnReply } from "./checks.js";
import { ConnectorError, connectorFailureCode } from "./connector_error.js";
import { realClock, retryUntilDeadline, terminalDeadline } from "./timing.js";
import { reopenTurn, taskRoute } from "./turn_binding.js";

export const TERMINAL_GRACE_MS = 90_000;
const clockOf = (context) => context.clock ?? realClock;
const isAdvisor = (record) => record.claim.request_kind === "question_advisor";
const recordDeadline = (record) => terminalDeadline(record.claim, TERMINAL_GRACE_MS, record.claimedAt);
const retryBase = (context) => Math.max(1, context.terminalRetryDelayMs || 250);

export async function retireDelivery(context, record, expected) {
  const operations = await reopenTurn(context, record);
  const result = await operations.retire(expected);
  if (expected !== null && result?.response_checksum_sha256 !== expected) {
    throw new ConnectorError("connector_delivery_checksum_mismatch");
  }
  return result;
}

// The turn of a record, for a journal step without a checksum test. When
// the record's failure says the provider was never reached and the turn can
// no longer be reopened (its envelope or payload fails), null: invoke never
// runs before provider-started succeeds, so no journal entry can exist, and
// the record is settled without one instead of staying unsettled for good.
async function reopenUnlessNeverReached(context, record) {
  try {
    return await reopenTurn(context, record);
  } catch (error) {
    if (record.failure?.providerCallConclusivelyAbsent === true) return null;
    throw error;
  }
}

// A failure sent: a turn that never reached the provider must have no
// journal entry; any other entry is retired without a checksum test.
async function settleFailedJournal(context, record) {
  if (record.failure?.providerCallConclusivelyAbsent !== true) {
    await retireDelivery(context, record, null);
    return;
  }
  const operations = await reopenUnlessNeverReached(context, record);
  if (operations !== null) await operations.absent();
}

// An attempt the service closed: its journal entry is retired without a
// checksum test, an absent one included, so that the turn can never be
// invoked afterwards.
async function retireClosed(context, record) {
  const operations = await reopenUnlessNeverReached(context, record);
  if (operations !== null) await operations.retire(null);
}

export async function completeDelivery(context, record, reply) {
  const store = context.deliveryStore;
  const route = taskRoute(context, isAdvisor(record));
  const ready = await store.markReady(record);
  const result = await signTurnResult({
    claimed: ready.claim,
    deviceId: context.deviceId,
    signingKeyId: context.signingKeyId,
    reply,
    shell: { signWithDeviceKey: context.signWithDeviceKey },
    completedAt: ready.completedAt,
  });
  if (result.protocol_version !== "v3") throw new ConnectorError("connector_protocol_unsupported");
  await retryUntilDeadline(() => route.completeTask(result, ready.completionKey), recordDeadline(ready), retryBase(context),
    clockOf(context));
  await retireDelivery(context, ready, await typedChecksum(reply.content));
  await store.clear(ready);
  context.onEvent?.({ type: "completed", taskId: ready.claim.task_id });
}

export async function failDelivery(context, record) {
  const { claim, failure } = record;
  const route = taskRoute(context, isAdvisor(record));
  await retryUntilDeadline(() => route.failTask({
    taskId: claim.task_id,
    deviceId: context.deviceId,
    attempt: claim.attempt,
    failureCode: failure.code,
    providerCallConclusivelyAbsent: failure.providerCallConclusivelyAbsent,
    idempotencyKey: record.failureKey,
  }), recordDeadline(record), retryBase(context), clockOf(context));
  await settleFailedJournal(context, record);
  await context.deliveryStore.clear(record);
}

const sameIdentity = (identity, context) => identity.userId === context.authenticatedUserId
  && identity.deviceId === context.deviceId
  && identity.executionSessionId === context.executionSessionId
  && identity.signingKeyId === context.signingKeyId
  && identity.connectorKind === context.connectorKind;

export async function recoverDelivery(context, kind) {
  const store = context.deliveryStore;
  if (!store) throw new ConnectorError("connector_delivery_store_unavailable");
  let record = await store.load();
  if (record === null) return;
  if (record.claim.request_kind !== kind || !sameIdentity(record.identity, context)) {
    throw new ConnectorError("connector_delivery_invalid");
  }
  const { claim } = record;
  const route = taskRoute(context, kind === "question_advisor");
  const status = await route.deliveryStatus({
    taskId: claim.task_id,
    deviceId: context.deviceId,
    attempt: claim.attempt,
    executionSessionId: context.executionSessionId,
    idempotencyKey: idempotencyKey("delivery-status"),
  });
  const settled = async (checksum) => {
    await retireDelivery(context, record, checksum);
    await store.clear(record);
    context.onEvent?.({ type: "completed", taskId: claim.task_id });
  };

  if (status.disposition === "closed") {
    await retireClosed(context, record);
    await store.clear(record);
    throw new ConnectorError("connector_delivery_closed");
  }
  if (record.failure === null || status.disposition === "recorded") {
    const operations = await reopenTurn(context, record);
    const retired = await operations.retirement();
    if (retired !== null && retired !== undefined) {
      if (status.disposition !== "recorded") throw new ConnectorError("connector_turn_retired");
      if (retired.response_checksum_sha256 !== status.response_checksum_sha256) {
        throw new ConnectorError("connector_delivery_checksum_mismatch");
      }
      await settled(status.response_checksum_sha256);
      return;
    }
    let reply;
    try {
      reply = await operations.recover();
    } catch (error) {
      if (status.disposition === "pending" && connectorFailureCode(error) === "connector_provider_outcome_uncertain"
          && record.completedAt === null) {
        record = await store.markFailed(record, { code: "connector_provider_outcome_uncertain", providerCallConclusivelyAbsent: false });
        reply = null;
      } else {
        throw error;
      }
    }
    if (status.disposition === "recorded") {
      if (reply === null || reply === undefined) throw new ConnectorError("connector_delivery_response_missing");
      checkTurnReply(context, claim, reply);
      if (await typedChecksum(reply.content) !== status.response_checksum_sha256) {
        throw new ConnectorError("connector_delivery_checksum_mismatch");
      }
      await settled(status.response_checksum_sha256);
      return;
    }
    if (reply !== null && reply !== undefined) {
      await completeDelivery(context, record, checkTurnReply(context, claim, reply));
      return;
    }
    if (record.failure === null) {
      if (record.completedAt !== null) throw new ConnectorError("connector_delivery_response_missing");
      record = await store.markFailed(record, { code: "connector_recovered_before_provider_start", providerCallConclusivelyAbsent: true });
    }
  }
  await failDelivery(context, record);
  throw new ConnectorError(record.failure.code);
}

export const recoverCustomerDelivery = (context) => recoverDelivery(context, "responses_turn");
export const recoverAdvisorDelivery = (context) => recoverDelivery(context, "question_advisor");
