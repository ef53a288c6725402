// Invocation channels: no proof; the lease token and the execution session
// header identify the caller. Default time limit.
import { conformsToContract } from "../contract/contract.js";
import { ServiceHttpError } from "./errors.js";
import { pathId } from "./proved_call.js";

const BASE = "/v3/model-invocations";

// The query in the order given, values URL-encoded, numbers in decimal.
const query = (pairs) => `?${pairs.map(([name, value]) => `${name}=${encodeURIComponent(String(value))}`).join("&")}`;

export const channelOperations = {
  async claimInvocationChannel(connectorKind, idempotencyKey) {
    const reply = await this.requestJson("POST", `${BASE}/claim`, { connector_kind: connectorKind }, idempotencyKey);
    if (conformsToContract("NoChannelResponse", reply)) return null;
    if (!conformsToContract("ChannelClaimResponse", reply)) throw new ServiceHttpError(0, "CHANNEL_CLAIM_RESPONSE_INVALID");
    return reply;
  },

  async invocationPendingMessage(channelId, leaseToken, afterSequence) {
    const reply = await this.requestJson("GET",
      `${BASE}/${pathId(channelId)}/pending${query([["lease_token", leaseToken], ["after_sequence", afterSequence]])}`);
    if (conformsToContract("NoChannelResponse", reply)) return null;
    if (!conformsToContract("PendingMessageResponse", reply)) throw new ServiceHttpError(0, "CHANNEL_PENDING_RESPONSE_INVALID");
    return reply;
  },

  async markInvocationTurnStarted(channelId, leaseToken, turnToken, idempotencyKey) {
    await this.requestJson("POST",
      `${BASE}/${pathId(channelId)}/turn-started${query([["turn_token", turnToken], ["lease_token", leaseToken]])}`,
      undefined, idempotencyKey);
  },

  async submitInvocationTurnResult(channelId, leaseToken, result, idempotencyKey) {
    await this.requestJson("POST", `${BASE}/${pathId(channelId)}/turn-result${query([["lease_token", leaseToken]])}`,
      result, idempotencyKey);
  },

  async submitInvocationFailure(channelId, leaseToken, turnToken, failureCode, idempotencyKey) {
    await this.requestJson("POST", `${BASE}/${pathId(channelId)}/failure${query([["lease_token", leaseToken]])}`,
      { channel_id: channelId, failure_code: failureCode, turn_token: turnToken }, idempotencyKey);
  },

  async heartbeatInvocationChannel(channelId, leaseToken, idempotencyKey) {
    await this.requestJson("POST", `${BASE}/${pathId(channelId)}/heartbeat${query([["lease_token", leaseToken]])}`,
      undefined, idempotencyKey);
  },

  async releaseInvocationChannel(channelId, leaseToken, idempotencyKey) {
    await this.requestJson("POST", `${BASE}/${pathId(channelId)}/release${query([["lease_token", leaseToken]])}`,
      undefined, idempotencyKey);
  },
};
