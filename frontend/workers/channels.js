// Invocation channels: leases on streams of customer turns. Up to two run at
// once beside the turn worker; each runs its turns one after another and is
// released by its own task. Channels keep no local record: a reply the
// native journal holds is found again when the service offers the turn again.
import { typedChecksum } from "../proofs/digest.js";
import { signTurnResult } from "../proofs/result_signature.js";
import { ServiceHttpError } from "../api/errors.js";
import { checkCustomerReply, checkCustomerTurnPayload } from "./checks.js";
import { CONNECTOR_CODE, ConnectorError } from "./connector_error.js";
import { abortableDelay, realClock, throwIfAborted } from "./timing.js";
import { sessionBinding } from "./turn_binding.js";
import { HEARTBEAT_INTERVAL_MS, idleDelay } from "./worker.js";

export const CHANNEL_LIMIT = 2;
export const BACKOFF_CAP_MS = 5_000;
export const GIVE_UP_MS = 60_000;
const TRANSIENT_STATUSES = new Set([408, 425, 429, 500, 502, 503, 504]);
const REQUIRED_OPERATIONS = ["invokeTurn", "validateTurnBeforeProviderStart", "recoverTurn", "turnRetirement", "retireTurn"];

export function isTransientClaimFailure(error) {
  if (!(error instanceof ServiceHttpError)) return false;
  if (error.status === 0) return error.errorCode === "TRANSPORT_UNAVAILABLE" || error.errorCode === "REQUEST_TIMEOUT";
  return TRANSIENT_STATUSES.has(error.status);
}

// The code of a channel failure: service errors and anything unnamed become
// "connector_channel_execution_failed".
export function channelFailureCode(error) {
  if (error instanceof ConnectorError) return error.code;
  let text;
  if (error instanceof Error) text = error.message;
  else text = String(error);
  return error instanceof ServiceHttpError || !CONNECTOR_CODE.test(text) ? "connector_channel_execution_failed" : text;
}

// A "turn_request" message in the shape of a claim.
export function channelClaimedTurn(message) {
  return {
    request_kind: "responses_turn",
    task_id: message.channel_id,
    attempt: message.sequence,
    profile_id: message.profile_id ?? "",
    profile_version: message.profile_version ?? "",
    requested_model_identifier: message.requested_model_identifier ?? "",
    required_provider_model_revision: message.requested_model_identifier ?? "",
    model_assurance: message.model_assurance === "experimental" ? "experimental" : "reference",
    protocol_version: "v3",
    provider_idempotency_key: message.provider_idempotency_key ?? null,
    max_output_tokens: message.max_output_tokens ?? 0,
    timeout_seconds: message.timeout_seconds ?? 0,
  };
}

// A promise that settles when the signal fires (never rejects), and the
// removal of its listener for when the wait ends first.
function whenAborted(signal) {
  let stop = () => {};
  const fired = new Promise((resolve) => {
    if (signal.aborted) {
      resolve();
      return;
    }
    signal.addEventListener("abort", resolve, { once: true });
    stop = () => signal.removeEventListener("abort", resolve);
  });
  return { fired, stop };
}

export async function runInvocationChannels(options) {
  const { api, runtime, signal } = options;
  if (!runtime || REQUIRED_OPERATIONS.some((name) => typeof runtime[name] !== "function")) {
    throw new ConnectorError("connector_interactive_runtime_unavailable");
  }
  const clock = options.clock ?? realClock;
  const idle = idleDelay(options);
  const emit = (event) => options.onEvent?.(event);
  const running = new Map(); // channel id -> promise of its task
  let claimKey = `channel-claim-${crypto.randomUUID()}`;
  let firstFailure = null; // {at, error}
  let backoff = idle;
  let endingError = null;

  const wait = async (ms, alsoOn = []) => {
    const timer = new AbortController();
    const sleeping = abortableDelay(ms, timer.signal, clock).catch(() => {});
    const stopped = whenAborted(signal);
    try {
      await Promise.race([sleeping, stopped.fired, ...alsoOn]);
    } finally {
      stopped.stop();
      timer.abort();
    }
  };

  claiming: while (!signal.aborted) {
    let none = false;
    while (running.size < CHANNEL_LIMIT && !signal.aborted) {
      let claim;
      try {
        claim = await api.claimInvocationChannel(options.connectorKind, claimKey);
      } catch (error) {
        if (!isTransientClaimFailure(error)) {
          endingError = error;
          break claiming;
        }
        if (firstFailure === null) firstFailure = { at: clock.now(), error };
        const left = GIVE_UP_MS - (clock.now() - firstFailure.at);
        if (left <= 0) {
          endingError = firstFailure.error;
          break claiming;
        }
        emit({ type: "reconnecting" });
        await wait(Math.min(backoff, left));
        backoff = Math.min(backoff * 2, BACKOFF_CAP_MS);
        continue;
      }
      claimKey = `channel-claim-${crypto.randomUUID()}`;
      if (firstFailure !== null) emit({ type: "reconnected" });
      firstFailure = null;
      backoff = idle;
      if (claim === null) {
        none = true;
        break;
      }
      if (running.has(claim.channel_id)) {
        try {
          await api.releaseInvocationChannel(claim.channel_id, claim.lease_token,
            `channel-release-${claim.channel_id}-${claim.epoch}`);
          endingError = new ConnectorError("connector_channel_duplicate_claim");
        } catch (error) {
          endingError = error;
        }
        break claiming;
      }
      emit({ type: "claimed", taskId: claim.channel_id, profileId: claim.role });
      const task = runChannel(options, claim, clock, emit).finally(() => running.delete(claim.channel_id));
      running.set(claim.channel_id, task);
    }
    if (signal.aborted) break;
    if (running.size === 0) {
      emit({ type: "idle" });
      await wait(idle);
      continue;
    }
    if (none || running.size >= CHANNEL_LIMIT) await wait(idle, [...running.values()]);
  }
  while (running.size > 0) await Promise.allSettled([...running.values()]);
  if (endingError !== null) throw endingError;
}

async function runChannel(options, claim, clock, emit) {
  const { api, signal } = options;
  let failed = false;
  try {
    let cursor = 0;
    while (!signal.aborted) {
      const message = await api.invocationPendingMessage(claim.channel_id, claim.lease_token, cursor);
      if (message === null) break;
      await runChannelTurn(options, claim, message, clock);
      cursor = message.sequence;
      emit({ type: "completed", taskId: claim.channel_id });
    }
  } catch (error) {
    failed = true;
    emit({ type: "failed", taskId: claim.channel_id, code: channelFailureCode(error) });
  }
  try {
    await api.releaseInvocationChannel(claim.channel_id, claim.lease_token, `channel-release-${claim.channel_id}-${claim.epoch}`);
  } catch (error) {
    if (!failed && !signal.aborted) emit({ type: "failed", taskId: claim.channel_id, code: channelFailureCode(error) });
  }
}

async function runChannelTurn(options, claim, message, clock) {
  const { api, runtime, signal, connectorKind } = options;
  throwIfAborted(signal);
  if (message.message_type !== "turn_request") throw new ConnectorError("connector_channel_message_unsupported");
  const claimed = channelClaimedTurn(message);
  const turnToken = message.turn_token;
  // Reports the failure, then fails with it; a failed report fails instead.
  const report = async (error) => {
    await api.submitInvocationFailure(claim.channel_id, claim.lease_token, turnToken, channelFailureCode(error),
      `channel-failure-${String(turnToken).slice(0, 24)}`);
    throw error;
  };
  const payload = await options.openEnvelope(message.payload_ciphertext_b64);
  const turn = await checkCustomerTurnPayload(payload, claimed, sessionBinding(options));

  const retired = await runtime.turnRetirement(connectorKind, turn).catch(report);
  if (retired !== null && retired !== undefined) await report(new ConnectorError("connector_turn_retired"));
  let reply = await runtime.recoverTurn(connectorKind, turn).catch(report);
  const startedKey = `channel-started-${String(turnToken).slice(0, 16)}`;
  if (reply === null || reply === undefined) {
    await runtime.validateTurnBeforeProviderStart(connectorKind, turn).catch(report);
    throwIfAborted(signal);
    await api.markInvocationTurnStarted(claim.channel_id, claim.lease_token, turnToken, startedKey);
    const heartbeat = new AbortController();
    let heartbeatError = null;
    const beating = (async () => {
      let n = 0;
      try {
        for (;;) {
          await abortableDelay(HEARTBEAT_INTERVAL_MS, heartbeat.signal, clock);
          n += 1;
          await api.heartbeatInvocationChannel(claim.channel_id, claim.lease_token,
            `channel-heartbeat-${claim.channel_id}-${claim.epoch}-${n}`);
        }
      } catch (error) {
        if (!heartbeat.signal.aborted) heartbeatError = error;
      }
    })();
    try {
      reply = await runtime.invokeTurn(connectorKind, turn).catch(report);
    } finally {
      heartbeat.abort();
      await beating;
    }
    if (heartbeatError !== null) throw heartbeatError;
  } else {
    await api.markInvocationTurnStarted(claim.channel_id, claim.lease_token, turnToken, startedKey);
  }
  checkCustomerReply(connectorKind, claimed, reply);
  const signed = await signTurnResult({
    claimed, deviceId: options.deviceId, signingKeyId: options.signingKeyId, reply,
    shell: { signWithDeviceKey: options.signWithDeviceKey },
  });
  await api.submitInvocationTurnResult(claim.channel_id, claim.lease_token, {
    channel_id: claim.channel_id,
    turn_token: turnToken,
    attempt: message.sequence,
    device_id: options.deviceId,
    content: signed.content,
    usage: signed.usage,
    requested_model_identifier: signed.requested_model_identifier,
    provider_reported_model_identifier: signed.provider_reported_model_identifier,
    model_assurance: signed.model_assurance,
    signature: signed.signature,
    signing_key_id: options.signingKeyId,
  }, `channel-result-${String(turnToken).slice(0, 24)}`);
  const checksum = await typedChecksum(reply.content);
  const retirement = await runtime.retireTurn(connectorKind, turn, checksum);
  if (retirement?.response_checksum_sha256 !== checksum) throw new ConnectorError("connector_delivery_checksum_mismatch");
}
