// Execution sessions: opened and revoked with device proofs.
import { fail, newId } from "../common.mjs";
import { isUuid, proveWith, requireBody } from "./proved.mjs";

const SESSION_KINDS = new Set(["openai_api", "codex_subscription"]);

export const routes = [
  {
    name: "session_open",
    method: "POST",
    path: "/v1/execution-sessions",
    idempotency: "required",
    prove: proveWith(
      (ctx) => ctx.state.contract.protocol.proof_purposes.session_open,
      ({ json }) => ({
        connector_kind: json?.connector_kind,
        device_id: json?.device_id,
        requested_model_identifier: json?.requested_model_identifier,
      }),
    ),
    // Resuming a session by its open key: a revoked one may be replaced.
    replay: (ctx, reply) => {
      if (ctx.state.sessions.get(reply.body?.execution_session_id)?.revoked) fail(410, "EXECUTION_SESSION_REPLACEMENT_ALLOWED");
    },
    handle: (ctx) => {
      const body = requireBody(ctx, ["device_id", "connector_kind", "requested_model_identifier", "proof"]);
      const catalogue = ctx.state.contract.model_catalogue;
      const model = catalogue.models.find((m) => m.model_identifier === body.requested_model_identifier);
      if (!SESSION_KINDS.has(body.connector_kind)) fail(400, "REQUEST_BODY_INVALID");
      if (!model || !model.connector_kinds.includes(body.connector_kind)) fail(422, "MODEL_NOT_AVAILABLE");
      const session = {
        execution_session_id: newId(),
        device_id: body.device_id,
        user_id: ctx.user.id,
        connector_kind: body.connector_kind,
        requested_model_identifier: model.model_identifier,
        model_assurance: model.selection_status,
        catalogue_version: catalogue.catalogue_version,
        revoked: false,
      };
      ctx.state.sessions.set(session.execution_session_id, session);
      return {
        status: 200,
        body: {
          execution_session_id: session.execution_session_id,
          requested_model_identifier: session.requested_model_identifier,
          model_assurance: session.model_assurance,
          catalogue_version: session.catalogue_version,
        },
      };
    },
  },
  {
    name: "session_revoke",
    method: "POST",
    path: "/v1/execution-sessions/:execution_session_id/revoke",
    idempotency: "required",
    prove: proveWith(
      (ctx) => ctx.state.contract.protocol.proof_purposes.session_revoke,
      (ctx) => ({ device_id: ctx.json?.device_id, execution_session_id: ctx.params.execution_session_id }),
    ),
    handle: (ctx) => {
      requireBody(ctx, ["device_id", "proof"]);
      const id = ctx.params.execution_session_id;
      const session = isUuid(id) ? ctx.state.sessions.get(id) : undefined;
      if (!session || session.device_id !== ctx.device.device_id) fail(404, "NOT_FOUND");
      if (session.revoked) fail(410, "EXECUTION_SESSION_REPLACEMENT_ALLOWED");
      session.revoked = true;
      return { status: 200, body: { execution_session_id: id, revoked: true } };
    },
  },
];

// The open session named by an id, of the calling device or user.
export function openSession(ctx, sessionId) {
  const session = isUuid(sessionId) ? ctx.state.sessions.get(sessionId) : undefined;
  if (!session || session.user_id !== ctx.user.id) fail(404, "NOT_FOUND");
  if (session.revoked) fail(410, "EXECUTION_SESSION_REPLACEMENT_ALLOWED");
  return session;
}
