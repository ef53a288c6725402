// Device enrolment (no proof; the Idempotency-Key names the key pair) and
// revocation (proved).
import { fail, newId } from "../common.mjs";
import { publicKeyFromBase64 } from "../proof_check.mjs";
import { isObject, proveWith, requireBody } from "./proved.mjs";

const isLength = (v, min, max) => typeof v === "string" && [...v].length >= min && [...v].length <= max;

export const routes = [
  {
    name: "enroll",
    method: "POST",
    path: "/v1/devices/enroll",
    idempotency: "required",
    handle: (ctx) => {
      const body = requireBody(ctx, ["label", "signing_public_key_b64", "encryption_public_key_b64"]);
      const signingKey = publicKeyFromBase64(body.signing_public_key_b64);
      if (!isLength(body.label, 1, 200) || !signingKey
          || !/^[A-Za-z0-9+/]{43}=$/.test(body.encryption_public_key_b64 ?? "")) {
        fail(400, "REQUEST_BODY_INVALID");
      }
      const device = {
        device_id: newId(),
        user_id: ctx.user.id,
        label: body.label,
        signing_public_key_b64: body.signing_public_key_b64,
        encryption_public_key_b64: body.encryption_public_key_b64,
        signing_key_id: newId(),
        encryption_key_id: newId(),
        signing_key: signingKey,
        last_counter: 0,
        revoked: false,
      };
      ctx.state.devices.set(device.device_id, device);
      return {
        status: 200,
        body: { device_id: device.device_id, signing_key_id: device.signing_key_id, encryption_key_id: device.encryption_key_id },
      };
    },
  },
  {
    name: "device_revoke",
    method: "POST",
    path: "/v1/devices/:device_id/revoke",
    idempotency: "required",
    prove: proveWith(
      (ctx) => ctx.state.contract.protocol.proof_purposes.device_revoke,
      (ctx) => ({ device_id: ctx.params.device_id, reason: ctx.json?.reason }),
    ),
    handle: (ctx) => {
      const body = requireBody(ctx, ["reason", "proof"]);
      if (!isLength(body.reason, 1, 500) || !isObject(body.proof)) fail(400, "REQUEST_BODY_INVALID");
      ctx.device.revoked = true;
      for (const session of ctx.state.sessions.values()) {
        if (session.device_id === ctx.device.device_id) session.revoked = true;
      }
      return { status: 200, body: { device_id: ctx.device.device_id, revoked: true } };
    },
  },
];
