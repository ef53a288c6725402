// Claims of model turns of both task kinds. No turn waits yet: a proved,
// well-formed claim is answered with the no-task reply.
import { fail } from "../common.mjs";
import { proveWith, requireBody } from "./proved.mjs";
import { openSession } from "./sessions.mjs";

const TASK_KINDS = [
  { kind: "responses_turn", base: "/v3/model-turns", purposes: "turn_proof_purposes" },
  { kind: "question_advisor", base: "/v3/question-advisor-turns", purposes: "advisor_proof_purposes" },
];

export const routes = TASK_KINDS.map(({ kind, base, purposes }) => ({
  name: `${kind}_claim`,
  method: "POST",
  path: `${base}/claim`,
  idempotency: "required",
  prove: proveWith(
    (ctx) => ctx.state.contract.protocol[purposes].claim,
    ({ json }) => ({
      connector_kind: json?.connector_kind,
      device_id: json?.device_id,
      execution_session_id: json?.execution_session_id,
    }),
  ),
  handle: (ctx) => {
    const body = requireBody(ctx, ["device_id", "execution_session_id", "connector_kind", "proof"]);
    const session = openSession(ctx, body.execution_session_id);
    if (session.device_id !== body.device_id || session.connector_kind !== body.connector_kind) {
      fail(409, "EXECUTION_SESSION_BINDING_MISMATCH");
    }
    return { status: 200, body: { task_id: null } };
  },
}));
