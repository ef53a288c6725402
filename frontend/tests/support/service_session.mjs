// A device enrolled on the development service with an OpenAI API execution
// session open for it, through the page's real service client. The device's
// proofs are signed with Node's own Ed25519 key, so the service checks them
// against an implementation that is not the page's.
import { generateKeyPairSync, randomUUID, sign } from "node:crypto";

import { ServiceApiClient } from "../../api/service_api_client.js";

export const SERVICE_TOKEN = "tok";
const rawKey = (key) => key.export({ format: "jwk" }).x.replace(/-/g, "+").replace(/_/g, "/") + "=";

// Seeds a bearer token for `userId`; resolves with the client (its session
// header set), the service's enrolment answer and the session's id.
export async function openServiceSession(service, userId) {
  await service.seed({ tokens: { [SERVICE_TOKEN]: userId } });
  const signing = generateKeyPairSync("ed25519");
  const encryption = generateKeyPairSync("x25519");
  let counter = 0;
  const api = new ServiceApiClient(service.origin, {
    accessToken: async () => SERVICE_TOKEN,
    nextProofCounter: async () => { counter += 1; return counter; },
    signWithDeviceKey: async (bytes) => sign(null, Buffer.from(bytes), signing.privateKey).toString("base64"),
  });
  const device = await api.enrollDevice({ label: "VELMO desktop", signingPublicKeyB64: rawKey(signing.publicKey),
    encryptionPublicKeyB64: rawKey(encryption.publicKey), idempotencyKey: `desktop-enroll-${randomUUID()}` });
  const session = await api.openExecutionSession({ deviceId: device.device_id, connectorKind: "openai_api",
    requestedModelIdentifier: "gpt-6.1-sol", idempotencyKey: `session-open-${randomUUID()}` });
  api.setExecutionSession(session.execution_session_id);
  return { api, device, sessionId: session.execution_session_id };
}
