// Enrolment and revocation of the device, and its execution sessions.
import { conformsToContract, protocol } from "../contract/contract.js";
import { ServiceHttpError } from "./errors.js";
import { pathId, provedCall } from "./proved_call.js";
import { SHORT_TIME_LIMIT_MS } from "./transport_constants.js";

export const deviceOperations = {
  // No proof: the enrolment key (the Idempotency-Key) names the key pair.
  async enrollDevice({ label, signingPublicKeyB64, encryptionPublicKeyB64, idempotencyKey }) {
    const reply = await this.requestJson(
      "POST",
      "/v1/devices/enroll",
      { label, signing_public_key_b64: signingPublicKeyB64, encryption_public_key_b64: encryptionPublicKeyB64 },
      idempotencyKey,
      false,
      SHORT_TIME_LIMIT_MS,
    );
    if (!conformsToContract("EnrollDeviceResponse", reply)) throw new ServiceHttpError(0, "DEVICE_ENROLLMENT_RESPONSE_INVALID");
    return reply;
  },

  revokeDevice({ deviceId, reason, idempotencyKey }) {
    return provedCall(this, {
      path: `/v1/devices/${pathId(deviceId)}/revoke`,
      purpose: protocol.proof_purposes.device_revoke,
      deviceId,
      digest: { device_id: deviceId, reason },
      body: { reason },
      idempotencyKey,
    });
  },

  async openExecutionSession({ deviceId, connectorKind, requestedModelIdentifier, idempotencyKey }) {
    const reply = await provedCall(this, {
      path: "/v1/execution-sessions",
      purpose: protocol.proof_purposes.session_open,
      deviceId,
      digest: { connector_kind: connectorKind, device_id: deviceId, requested_model_identifier: requestedModelIdentifier },
      body: { device_id: deviceId, connector_kind: connectorKind, requested_model_identifier: requestedModelIdentifier },
      idempotencyKey,
    });
    if (!conformsToContract("ExecutionSessionResponse", reply)) throw new ServiceHttpError(0, "EXECUTION_SESSION_RESPONSE_INVALID");
    return reply;
  },

  revokeExecutionSession({ deviceId, executionSessionId, idempotencyKey }) {
    return provedCall(this, {
      path: `/v1/execution-sessions/${pathId(executionSessionId)}/revoke`,
      purpose: protocol.proof_purposes.session_revoke,
      deviceId,
      digest: { device_id: deviceId, execution_session_id: executionSessionId },
      body: { device_id: deviceId },
      idempotencyKey,
    });
  },
};
