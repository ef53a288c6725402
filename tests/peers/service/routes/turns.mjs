// Model turns of both task kinds. The control listener offers turns built
// from the committed fixtures for an open session; the device claims them,
// reports the provider start, heartbeats, and completes or fails them; one
// state machine per task attempt answers the delivery-status call. Results
// are checked by the service's own code: the signature over the typed
// checksums, and the binding to the claim.
import { fail, newId } from "../common.mjs";
import { signatureHolds, typedChecksum } from "../result_check.mjs";
import { padTurn, sealEnvelope, turnForSession } from "../turn_source.mjs";
import { isObject, isUuid, proveWith, requireBody } from "./proved.mjs";
import { openSession } from "./sessions.mjs";

const TASK_KINDS = [
  { kind: "responses_turn", base: "/v3/model-turns", purposes: "turn_proof_purposes" },
  { kind: "question_advisor", base: "/v3/question-advisor-turns", purposes: "advisor_proof_purposes" },
];
const RESULT_MEMBERS = ["task_id", "attempt", "device_id", "content", "usage", "requested_model_identifier",
  "provider_reported_model_identifier", "model_assurance", "protocol_version", "signature", "signing_key_id", "completed_at"];
const USAGE_MEMBERS = ["input_tokens", "output_tokens", "served_provider_model_revision", "cost_known", "estimated_customer_cost", "currency"];

export function init(state) {
  state.extra.turns = { tasks: new Map(), queue: [] };
}

const turnsOf = (ctx) => ctx.state.extra.turns;

// The delivery view of an attempt: what the device asks after a restart.
function disposition(task) {
  if (task.forced) return task.forced;
  if (task.state === "accepted") return { disposition: "recorded", reason: "response_recorded" };
  if (task.state === "rejected") return { disposition: "closed", reason: "task_terminal" };
  return { disposition: "pending", reason: "delivery_open" };
}

// The task of the path, leased to the calling device at the body's attempt.
function leasedTask(ctx, kind) {
  const task = isUuid(ctx.params.task_id) ? turnsOf(ctx).tasks.get(ctx.params.task_id) : undefined;
  if (!task || task.kind !== kind || task.device_id !== ctx.device.device_id) fail(404, "NOT_FOUND");
  if (ctx.json?.attempt !== task.attempt) fail(409, "TASK_ATTEMPT_SUPERSEDED");
  return task;
}

function stepRoute(kind, base, purposes, name, action, handle) {
  return {
    name: `${kind}_${name.replace(/-/g, "_")}`,
    method: "POST",
    path: `${base}/:task_id/${name}`,
    idempotency: "required",
    prove: proveWith(
      (ctx) => ctx.state.contract.protocol[purposes][action],
      (ctx) => ({
        action: name, attempt: ctx.json?.attempt, device_id: ctx.json?.device_id, task_id: ctx.params.task_id,
        ...(name === "fail"
          ? { failure_code: ctx.json?.failure_code, provider_call_conclusively_absent: ctx.json?.provider_call_conclusively_absent }
          : {}),
      }),
    ),
    handle: (ctx) => handle(ctx, leasedTask(ctx, kind)),
  };
}

function checkResult(ctx, task, result) {
  if (!isObject(result) || Object.keys(result).sort().join(",") !== [...RESULT_MEMBERS].sort().join(",")
      || !isObject(result.usage) || Object.keys(result.usage).sort().join(",") !== [...USAGE_MEMBERS].sort().join(",")
      || !isObject(result.content)) {
    fail(400, "TURN_RESULT_INVALID");
  }
  const device = ctx.state.devices.get(result.device_id);
  const claim = task.claim;
  if (!device || device.device_id !== task.device_id || device.user_id !== ctx.user.id || result.signing_key_id !== device.signing_key_id
      || result.attempt !== claim.attempt || result.protocol_version !== "v3"
      || result.requested_model_identifier !== claim.requested_model_identifier || result.model_assurance !== claim.model_assurance) {
    fail(409, "TURN_RESULT_BINDING_MISMATCH");
  }
  const holds = signatureHolds(device, {
    taskId: result.task_id, attempt: result.attempt, content: result.content, usage: result.usage,
    requestedModel: result.requested_model_identifier, reportedModel: result.provider_reported_model_identifier,
    assurance: result.model_assurance, protocolVersion: result.protocol_version,
  }, result.signature);
  if (!holds) fail(401, "TURN_RESULT_SIGNATURE_INVALID");
}

export const routes = TASK_KINDS.flatMap(({ kind, base, purposes }) => [
  {
    name: `${kind}_claim`,
    method: "POST",
    path: `${base}/claim`,
    idempotency: "required",
    prove: proveWith(
      (ctx) => ctx.state.contract.protocol[purposes].claim,
      ({ json }) => ({ connector_kind: json?.connector_kind, device_id: json?.device_id, execution_session_id: json?.execution_session_id }),
    ),
    handle: (ctx) => {
      const body = requireBody(ctx, ["device_id", "execution_session_id", "connector_kind", "proof"]);
      const session = openSession(ctx, body.execution_session_id);
      if (session.device_id !== body.device_id || session.connector_kind !== body.connector_kind) {
        fail(409, "EXECUTION_SESSION_BINDING_MISMATCH");
      }
      const queue = turnsOf(ctx).queue;
      const index = queue.findIndex((task) => task.kind === kind && task.execution_session_id === session.execution_session_id);
      if (index < 0) return { status: 200, body: { task_id: null } };
      const [task] = queue.splice(index, 1);
      task.state = "leased";
      task.claims += 1;
      return { status: 200, body: task.claim };
    },
  },
  stepRoute(kind, base, purposes, "heartbeat", "heartbeat", (ctx, task) => {
    if (task.state !== "leased" && task.state !== "provider_started") fail(409, "TASK_NOT_RUNNING");
    task.heartbeats += 1;
    return { status: 200, body: { task_id: task.task_id, state: task.state } };
  }),
  stepRoute(kind, base, purposes, "provider-started", "provider_started", (ctx, task) => {
    if (task.state === "leased") task.state = "provider_started";
    if (task.state !== "provider_started") fail(409, "TASK_NOT_RUNNING");
    return { status: 200, body: { task_id: task.task_id, state: task.state } };
  }),
  stepRoute(kind, base, purposes, "fail", "fail", (ctx, task) => {
    const body = requireBody(ctx, ["device_id", "attempt", "failure_code", "provider_call_conclusively_absent", "proof"]);
    if (typeof body.failure_code !== "string" || typeof body.provider_call_conclusively_absent !== "boolean") {
      fail(400, "REQUEST_BODY_INVALID");
    }
    if (task.state === "accepted") fail(409, "TASK_ALREADY_COMPLETED");
    task.state = "rejected";
    task.failures.push({ failure_code: body.failure_code, provider_call_conclusively_absent: body.provider_call_conclusively_absent,
      idempotency_key: ctx.key });
    return { status: 200, body: { task_id: task.task_id, state: task.state } };
  }),
  stepRoute(kind, base, purposes, "delivery-status", "delivery_status", (ctx, task) => {
    requireBody(ctx, ["device_id", "attempt", "proof"]);
    const view = disposition(task);
    return {
      status: 200,
      body: {
        task_id: task.task_id, device_id: task.device_id, execution_session_id: task.execution_session_id, attempt: task.attempt,
        state: task.state, ...view, response_checksum_sha256: view.disposition === "recorded" ? task.response_checksum : null,
      },
    };
  }),
  {
    name: `${kind}_complete`,
    method: "POST",
    path: `${base}/:task_id/complete`,
    idempotency: "required",
    handle: (ctx) => {
      const task = isUuid(ctx.params.task_id) ? turnsOf(ctx).tasks.get(ctx.params.task_id) : undefined;
      if (!task || task.kind !== kind || ctx.json?.task_id !== task.task_id) fail(404, "NOT_FOUND");
      checkResult(ctx, task, ctx.json);
      if (task.state === "rejected") fail(409, "TASK_ALREADY_FAILED");
      if (task.state !== "accepted") {
        task.state = "accepted";
        task.response_checksum = typedChecksum(ctx.json.content);
        task.results.push({ result: ctx.json, idempotency_key: ctx.key, verified: true });
      }
      return { status: 200, body: { task_id: task.task_id, state: task.state } };
    },
  },
]);

export const controls = [
  {
    // {kind, fixture, execution_session_id, changes?, expires_in_ms?, claim_changes?, pad_to_bytes?} -> {task_id, turn, claim}
    method: "POST",
    path: "/turns/offer",
    handle: ({ state, json }) => {
      const session = state.sessions.get(json?.execution_session_id);
      if (!session) return { status: 404, body: { error: "no such session" } };
      const task = offerTurn(state, session, {
        kind: json.kind, fixture: json.fixture, changes: json.changes, expiresInMs: json.expires_in_ms, claimChanges: json.claim_changes,
        padToBytes: json.pad_to_bytes,
      });
      return { body: { task_id: task.task_id, turn: task.turn, claim: task.claim } };
    },
  },
  {
    // Every task offered so far, in brief.
    method: "GET",
    path: "/turns",
    handle: ({ state }) => ({
      body: { items: [...state.extra.turns.tasks.values()].map(({ task_id, kind, state: taskState, execution_session_id }) => ({
        task_id, kind, state: taskState, execution_session_id,
      })) },
    }),
  },
  {
    method: "GET",
    path: "/turns/:task_id",
    handle: ({ state, params }) => {
      const task = state.extra.turns.tasks.get(params.task_id);
      return task ? { body: { ...task, disposition: disposition(task) } } : { status: 404, body: { error: "no such task" } };
    },
  },
  {
    // Forces the delivery-status answer of a task: {disposition, reason}, or null to follow the state again.
    method: "POST",
    path: "/turns/:task_id/disposition",
    handle: ({ state, params, json }) => {
      const task = state.extra.turns.tasks.get(params.task_id);
      if (!task) return { status: 404, body: { error: "no such task" } };
      task.forced = json?.disposition ? { disposition: json.disposition, reason: json.reason } : null;
      return { body: {} };
    },
  },
];

// Queues a turn of a fixture for an open session, as the service does when
// work for the device arises (the control listener, a question check).
export function offerTurn(state, session, { kind, fixture, changes = {}, edit = null, expiresInMs = 900_000, claimChanges = {},
  padToBytes = null }) {
  const device = state.devices.get(session.device_id);
  const turn = turnForSession(fixture, session, changes ?? {}, edit);
  if (padToBytes !== null && padToBytes !== undefined) padTurn(turn, padToBytes);
  const text = JSON.stringify(turn);
  const taskId = newId();
  const taskKind = kind === "question_advisor" ? "question_advisor" : "responses_turn";
  const claim = {
    request_kind: taskKind,
    task_id: taskId,
    attempt: 1,
    profile_id: turn.profile_id,
    profile_version: turn.profile_version,
    required_provider_model_revision: session.requested_model_identifier,
    requested_model_identifier: session.requested_model_identifier,
    model_assurance: session.model_assurance,
    protocol_version: "v3",
    ciphertext_b64: sealEnvelope(text, device.encryption_public_key_b64),
    encryption_key_id: device.encryption_key_id,
    server_idempotency_key: `server-${taskId}`,
    provider_idempotency_key: turn.idempotency_key,
    max_output_tokens: turn.body.max_output_tokens,
    timeout_seconds: turn.timeout_seconds,
    expires_at: new Date(Date.now() + (expiresInMs ?? 900_000)).toISOString(),
    ...(claimChanges ?? {}),
  };
  const task = {
    task_id: taskId, kind: taskKind, attempt: 1, device_id: session.device_id, execution_session_id: session.execution_session_id,
    claim, turn, state: "queued", claims: 0, heartbeats: 0, failures: [], results: [], response_checksum: null, forced: null,
  };
  state.extra.turns.tasks.set(taskId, task);
  state.extra.turns.queue.push(task);
  return task;
}
