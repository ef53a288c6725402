// Invocation channels: the claim names the session in its header. Nothing
// waits yet.
import { fail } from "../common.mjs";
import { requireBody } from "./proved.mjs";
import { openSession } from "./sessions.mjs";

export const routes = [
  {
    name: "channel_claim",
    method: "POST",
    path: "/v3/model-invocations/claim",
    idempotency: "required",
    handle: (ctx) => {
      const body = requireBody(ctx, ["connector_kind"]);
      const session = openSession(ctx, ctx.headers["x-velmo-execution-session"]);
      if (session.connector_kind !== body.connector_kind) fail(409, "EXECUTION_SESSION_BINDING_MISMATCH");
      return { status: 200, body: { status: "none" } };
    },
  },
];
