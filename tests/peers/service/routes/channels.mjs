// Invocation channels: the session header names the session, the lease token
// the channel; no proofs. The control listener offers channels whose
// messages are turns built from the committed fixtures, sealed to the
// device. Each message's result is checked by the service's own code and
// recorded once.
import { randomBytes } from "node:crypto";

import { fail, newId } from "../common.mjs";
import { signatureHolds } from "../result_check.mjs";
import { sealEnvelope, turnForSession } from "../turn_source.mjs";
import { isObject, isUuid, requireBody } from "./proved.mjs";
import { openSession } from "./sessions.mjs";

const BASE = "/v3/model-invocations";
const RESULT_MEMBERS = ["channel_id", "turn_token", "attempt", "device_id", "content", "usage", "requested_model_identifier",
  "provider_reported_model_identifier", "model_assurance", "signature", "signing_key_id"];

export function init(state) {
  state.extra.channels = new Map();
}

const sessionOf = (ctx) => openSession(ctx, ctx.headers["x-velmo-execution-session"]);

// The channel of the path under the query's lease, of the calling session.
function leased(ctx) {
  const session = sessionOf(ctx);
  const channel = isUuid(ctx.params.channel_id) ? ctx.state.extra.channels.get(ctx.params.channel_id) : undefined;
  if (!channel || channel.execution_session_id !== session.execution_session_id) fail(404, "NOT_FOUND");
  if (channel.lease_token === null || ctx.query.get("lease_token") !== channel.lease_token) fail(409, "CHANNEL_LEASE_INVALID");
  return channel;
}

function messageOf(channel, turnToken) {
  const message = channel.messages.find((m) => m.turn_token === turnToken);
  if (!message) fail(404, "NOT_FOUND");
  return message;
}

const ok = (body = { ok: true }) => ({ status: 200, body });

export const routes = [
  {
    name: "channel_claim",
    method: "POST",
    path: `${BASE}/claim`,
    idempotency: "required",
    handle: (ctx) => {
      const body = requireBody(ctx, ["connector_kind"]);
      const session = sessionOf(ctx);
      if (session.connector_kind !== body.connector_kind) fail(409, "EXECUTION_SESSION_BINDING_MISMATCH");
      const channel = [...ctx.state.extra.channels.values()].find((c) => c.execution_session_id === session.execution_session_id
        && c.lease_token === null && c.messages.some((m) => m.result === null && m.failure === null));
      if (!channel) return ok({ status: "none" });
      channel.epoch += 1;
      channel.lease_token = newId();
      channel.claims += 1;
      return ok({
        channel_id: channel.channel_id, invocation_id: channel.invocation_id, case_id: channel.case_id, role: channel.role,
        epoch: channel.epoch, lease_token: channel.lease_token, lease_expires_at: new Date(Date.now() + 600_000).toISOString(),
      });
    },
  },
  {
    name: "channel_pending",
    method: "GET",
    path: `${BASE}/:channel_id/pending`,
    handle: (ctx) => {
      const channel = leased(ctx);
      const after = Number(ctx.query.get("after_sequence"));
      if (!Number.isSafeInteger(after)) fail(400, "REQUEST_QUERY_INVALID");
      const message = channel.messages.find((m) => m.sequence > after && m.result === null && m.failure === null);
      if (!message) return ok({ status: "none" });
      channel.polls += 1;
      return ok({ ...message.wire, epoch: channel.epoch });
    },
  },
  {
    name: "channel_turn_started",
    method: "POST",
    path: `${BASE}/:channel_id/turn-started`,
    idempotency: "required",
    handle: (ctx) => {
      const message = messageOf(leased(ctx), ctx.query.get("turn_token"));
      message.started += 1;
      return ok();
    },
  },
  {
    name: "channel_turn_result",
    method: "POST",
    path: `${BASE}/:channel_id/turn-result`,
    idempotency: "required",
    handle: (ctx) => {
      const channel = leased(ctx);
      const result = ctx.json;
      if (!isObject(result) || Object.keys(result).sort().join(",") !== [...RESULT_MEMBERS].sort().join(",")
          || !isObject(result.content) || !isObject(result.usage) || result.channel_id !== channel.channel_id) {
        fail(400, "TURN_RESULT_INVALID");
      }
      const message = messageOf(channel, result.turn_token);
      const device = ctx.state.devices.get(result.device_id);
      if (!device || device.device_id !== channel.device_id || result.signing_key_id !== device.signing_key_id
          || result.attempt !== message.sequence) {
        fail(409, "TURN_RESULT_BINDING_MISMATCH");
      }
      const holds = signatureHolds(device, {
        taskId: channel.channel_id, attempt: message.sequence, content: result.content, usage: result.usage,
        requestedModel: result.requested_model_identifier, reportedModel: result.provider_reported_model_identifier,
        assurance: result.model_assurance, protocolVersion: "v3",
      }, result.signature);
      if (!holds) fail(401, "TURN_RESULT_SIGNATURE_INVALID");
      if (message.result !== null) fail(409, "TURN_RESULT_ALREADY_RECORDED");
      message.result = { result, idempotency_key: ctx.key, verified: true };
      return ok();
    },
  },
  {
    name: "channel_failure",
    method: "POST",
    path: `${BASE}/:channel_id/failure`,
    idempotency: "required",
    handle: (ctx) => {
      const channel = leased(ctx);
      const body = ctx.json;
      if (!isObject(body) || body.channel_id !== channel.channel_id || typeof body.failure_code !== "string") {
        fail(400, "REQUEST_BODY_INVALID");
      }
      const message = body.turn_token === undefined ? null : messageOf(channel, body.turn_token);
      if (message) message.failure = body.failure_code;
      channel.failures.push({ failure_code: body.failure_code, turn_token: body.turn_token ?? null, idempotency_key: ctx.key });
      return ok();
    },
  },
  {
    name: "channel_heartbeat",
    method: "POST",
    path: `${BASE}/:channel_id/heartbeat`,
    idempotency: "required",
    handle: (ctx) => {
      leased(ctx).heartbeats += 1;
      return ok();
    },
  },
  {
    name: "channel_release",
    method: "POST",
    path: `${BASE}/:channel_id/release`,
    idempotency: "required",
    handle: (ctx) => {
      const channel = leased(ctx);
      channel.lease_token = null;
      channel.releases += 1;
      return ok();
    },
  },
];

export const controls = [
  {
    // {execution_session_id, fixtures: [name...], role?} -> {channel_id, messages: [{sequence, turn_token, turn}]}
    method: "POST",
    path: "/channels/offer",
    handle: ({ state, json }) => {
      const session = state.sessions.get(json?.execution_session_id);
      if (!session) return { status: 404, body: { error: "no such session" } };
      const { channel_id: channelId, messages } = offerChannel(state, session, { fixtures: json.fixtures ?? [], role: json.role });
      return { body: { channel_id: channelId, messages: messages.map(({ sequence, turn_token: token, turn }) => ({ sequence, turn_token: token, turn })) } };
    },
  },
  {
    method: "GET",
    path: "/channels/:channel_id",
    handle: ({ state, params }) => {
      const channel = state.extra.channels.get(params.channel_id);
      if (!channel) return { status: 404, body: { error: "no such channel" } };
      return { body: { ...channel, messages: channel.messages.map(({ wire: _, ...m }) => m) } };
    },
  },
];

// Opens a channel for an open session whose messages are turns of the given
// fixtures (changes, when given, apply to each turn), as the service does when
// a case needs a turn run over a channel.
export function offerChannel(state, session, { fixtures, role = "owner", caseId = newId(), changes = {} }) {
  const device = state.devices.get(session.device_id);
  const channelId = newId();
  const messages = fixtures.map((fixture, i) => {
    const turn = turnForSession(fixture, session, changes);
    const message = {
      sequence: i + 1, turn_token: randomBytes(32).toString("hex"), turn, result: null, failure: null, started: 0,
    };
    message.wire = {
      message_id: newId(), message_type: "turn_request", channel_id: channelId, sequence: message.sequence,
      turn_token: message.turn_token, payload_ciphertext_b64: sealEnvelope(JSON.stringify(turn), device.encryption_public_key_b64),
      profile_id: turn.profile_id, profile_version: turn.profile_version, requested_model_identifier: session.requested_model_identifier,
      model_assurance: session.model_assurance, provider_idempotency_key: turn.idempotency_key, timeout_seconds: turn.timeout_seconds,
      max_output_tokens: turn.body.max_output_tokens, request_kind: "responses_turn", protocol_version: "v3",
    };
    return message;
  });
  const channel = {
    channel_id: channelId, invocation_id: newId(), case_id: caseId, role: role ?? "owner", epoch: 0, lease_token: null,
    execution_session_id: session.execution_session_id, device_id: session.device_id, messages, claims: 0, polls: 0,
    heartbeats: 0, releases: 0, failures: [],
  };
  state.extra.channels.set(channelId, channel);
  return channel;
}
