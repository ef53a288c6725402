// The turn worker: claims model turns of one execution session, has the
// native side open, prepare and run them, checks and signs the reply and
// hands it back; a turn that cannot be finished is reported failed.
import { idempotencyKey } from "../page/ui.js";
import { checkTurnReply, claimMatchesSession } from "./checks.js";
import { ConnectorError, connectorFailureCode, isFinalServiceError } from "./connector_error.js";
import { completeDelivery, failDelivery, recoverDelivery } from "./delivery.js";
import { abortableDelay, realClock, retryShortCall, terminalDeadline, throwIfAborted } from "./timing.js";
import { bindTurnOperations, taskRoute } from "./turn_binding.js";

export const HEARTBEAT_INTERVAL_MS = 20_000;
const USER_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

const clockOf = (context) => context.clock ?? realClock;
export const idleDelay = (context) => Math.max(100, context.idleDelayMs || 750);
const emit = (context, event) => context.onEvent?.(event);

// The context with the store of one task kind as its deliveryStore.
export function kindContext(context, advisor) {
  return { ...context, deliveryStore: advisor ? context.advisorDeliveryStore : context.deliveryStore };
}

export async function runTurnWorkerLoop(context) {
  await recoverDelivery(kindContext(context, false), "responses_turn");
  await recoverDelivery(kindContext(context, true), "question_advisor");
  while (!context.signal.aborted) {
    const advisor = context.advisorPending?.() === true;
    await runTurnWorker(context, advisor, () => (context.advisorPending?.() === true) === advisor);
  }
  throwIfAborted(context.signal);
}

// Heartbeats every 20 s while the provider call runs, under their own
// controller; a failure stops them and the turn goes on.
function startHeartbeats(context, route, claim) {
  const controller = new AbortController();
  const clock = clockOf(context);
  const done = (async () => {
    let n = 0;
    try {
      for (;;) {
        await abortableDelay(HEARTBEAT_INTERVAL_MS, controller.signal, clock);
        n += 1;
        const key = `${claim.task_id}-heartbeat-${n}`;
        await retryShortCall(() => route.heartbeatTask({
          taskId: claim.task_id, deviceId: context.deviceId, attempt: claim.attempt, idempotencyKey: key,
        }), controller.signal, clock);
      }
    } catch (error) {
      if (!controller.signal.aborted) emit(context, { type: "failed", taskId: claim.task_id, code: connectorFailureCode(error) });
    }
  })();
  return { stop: () => controller.abort(), done };
}

export async function runTurnWorker(context, advisor, keepGoing) {
  const clock = clockOf(context);
  const idle = idleDelay(context);
  const grace = Math.max(0, context.terminalConfirmationGraceMs ?? 90_000);
  if (typeof context.authenticatedUserId !== "string" || !USER_ID.test(context.authenticatedUserId)) {
    throw new ConnectorError("connector_user_identity_invalid");
  }
  const kind = advisor ? "question_advisor" : "responses_turn";
  const ctx = kindContext(context, advisor);
  if (!ctx.deliveryStore) throw new ConnectorError("connector_delivery_store_unavailable");
  await recoverDelivery(ctx, kind);
  const route = taskRoute(ctx, advisor);
  let claimKey = idempotencyKey("claim");

  while (!ctx.signal.aborted && keepGoing()) {
    let claim;
    try {
      claim = await route.claimTask({
        deviceId: ctx.deviceId, executionSessionId: ctx.executionSessionId, connectorKind: ctx.connectorKind, idempotencyKey: claimKey,
      });
      claimKey = idempotencyKey("claim");
    } catch (error) {
      emit(ctx, { type: "failed", code: connectorFailureCode(error) });
      if (isFinalServiceError(error)) throw error;
      await abortableDelay(idle, ctx.signal, clock);
      continue;
    }
    if (claim === null) {
      emit(ctx, { type: "idle" });
      await abortableDelay(idle, ctx.signal, clock);
      continue;
    }
    emit(ctx, { type: "claimed", taskId: claim.task_id, profileId: claim.profile_id });
    terminalDeadline(claim, grace, clock.now());
    if (claim.request_kind !== kind) throw new ConnectorError("connector_task_session_binding_mismatch");
    const record = await ctx.deliveryStore.save(claim);
    await runClaimedTurn(ctx, route, claim, record);
  }
}

async function runClaimedTurn(ctx, route, claim, record) {
  const clock = clockOf(ctx);
  let providerStarted = false;
  let replyInHand = false;
  try {
    throwIfAborted(ctx.signal);
    if (!claimMatchesSession(claim, ctx)) throw new ConnectorError("connector_task_session_binding_mismatch");
    const payload = await ctx.openEnvelope(claim.ciphertext_b64);
    const operations = await bindTurnOperations(ctx, claim, payload);
    await operations.prepare();
    throwIfAborted(ctx.signal);
    const startedKey = idempotencyKey("provider-started");
    await retryShortCall(() => route.markProviderStarted({
      taskId: claim.task_id, deviceId: ctx.deviceId, attempt: claim.attempt, idempotencyKey: startedKey,
    }), ctx.signal, clock);
    providerStarted = true;
    const heartbeats = startHeartbeats(ctx, route, claim);
    let reply;
    try {
      reply = checkTurnReply(ctx, claim, await operations.invoke());
    } finally {
      heartbeats.stop();
      await heartbeats.done;
    }
    replyInHand = true;
    await completeDelivery(ctx, record, reply);
  } catch (error) {
    const code = connectorFailureCode(error);
    if (!replyInHand) {
      const failed = await ctx.deliveryStore.markFailed(record, { code, providerCallConclusivelyAbsent: !providerStarted });
      await failDelivery(ctx, failed);
    }
    emit(ctx, { type: "failed", taskId: claim.task_id, code });
    throw new ConnectorError(code);
  }
}
