// Shared steps of the proof-bearing endpoints: the device named by the call,
// owned by the caller and not revoked, and its proof over the digest object.
import { fail } from "../common.mjs";
import { checkProof } from "../proof_check.mjs";

export const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
export const isUuid = (v) => typeof v === "string" && UUID.test(v);

export function ownDevice(ctx, deviceId) {
  const device = ctx.state.devices.get(deviceId);
  if (!device || device.user_id !== ctx.user.id) fail(404, "NOT_FOUND");
  if (device.revoked) fail(403, "DEVICE_REVOKED");
  return device;
}

export function requireBody(ctx, members) {
  if (!isObject(ctx.json)) fail(400, "REQUEST_BODY_INVALID");
  const names = Object.keys(ctx.json).sort().join(",");
  if (names !== [...members].sort().join(",")) fail(400, "REQUEST_BODY_INVALID");
  return ctx.json;
}

// The proof of a call: device from the body (or the path), the digest object
// built from the request and the Idempotency-Key.
export function proveWith(purpose, digestObject) {
  return (ctx) => {
    const deviceId = ctx.json?.device_id ?? ctx.params.device_id;
    if (!isUuid(deviceId)) fail(400, "REQUEST_BODY_INVALID");
    const device = ownDevice(ctx, deviceId);
    const refusal = checkProof(device, ctx.json?.proof, purpose(ctx), { ...digestObject(ctx), idempotency_key: ctx.key });
    if (refusal) fail(refusal.status, refusal.code);
    ctx.device = device;
  };
}
