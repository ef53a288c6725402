// The signed result of a model turn.
import { protocol } from "../contract/contract.js";
import { strictUtf8 } from "./encoding.js";
import { typedChecksum } from "./digest.js";

const encoder = new TextEncoder();

// Nine parts joined by single 0x0A bytes. The reported model carries a marker
// byte (0x00 "none" when there is none, 0x01 before an identifier), so that a
// model called "none" differs from no model.
export function resultSignaturePayloadV3({
  taskId, attempt, responseChecksumSha256, usageChecksumSha256, requestedModelIdentifier,
  providerReportedModelIdentifier, modelAssurance, protocolVersion,
}) {
  const reported = providerReportedModelIdentifier === null || providerReportedModelIdentifier === undefined
    ? Uint8Array.of(0x00, ...encoder.encode("none"))
    : Uint8Array.of(0x01, ...strictUtf8(providerReportedModelIdentifier));
  const parts = [
    encoder.encode(protocol.result_signature_context_v3),
    strictUtf8(taskId),
    encoder.encode(String(attempt)),
    encoder.encode(responseChecksumSha256),
    encoder.encode(usageChecksumSha256),
    strictUtf8(requestedModelIdentifier),
    reported,
    strictUtf8(modelAssurance),
    strictUtf8(protocolVersion),
  ];
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0) + parts.length - 1);
  let at = 0;
  parts.forEach((part, i) => {
    if (i > 0) out[at++] = 0x0a;
    out.set(part, at);
    at += part.length;
  });
  return out;
}

export function usageReport(reply) {
  return {
    input_tokens: reply.input_tokens,
    output_tokens: reply.output_tokens,
    served_provider_model_revision: reply.served_provider_model_revision ?? null,
    cost_known: reply.cost_known === true,
    estimated_customer_cost: reply.estimated_customer_cost ?? null,
    currency: reply.currency ?? null,
  };
}

// Signs a checked provider reply for its claimed turn. `shell` signs bytes
// (the DeviceBridge's signWithDeviceKey). Throws before anything is signed
// when the content has no typed encoding.
export async function signTurnResult({ claimed, deviceId, signingKeyId, reply, shell, completedAt }) {
  const responseChecksum = await typedChecksum(reply.content);
  const usage = usageReport(reply);
  const usageChecksum = await typedChecksum(usage);
  const reportedModel = reply.provider_reported_model_identifier ?? null;
  const payload = resultSignaturePayloadV3({
    taskId: claimed.task_id,
    attempt: claimed.attempt,
    responseChecksumSha256: responseChecksum,
    usageChecksumSha256: usageChecksum,
    requestedModelIdentifier: claimed.requested_model_identifier,
    providerReportedModelIdentifier: reportedModel,
    modelAssurance: claimed.model_assurance,
    protocolVersion: claimed.protocol_version,
  });
  const signature = await shell.signWithDeviceKey(payload);
  return {
    task_id: claimed.task_id,
    attempt: claimed.attempt,
    device_id: deviceId,
    content: reply.content,
    usage,
    requested_model_identifier: claimed.requested_model_identifier,
    provider_reported_model_identifier: reportedModel,
    model_assurance: claimed.model_assurance,
    protocol_version: claimed.protocol_version,
    signature,
    signing_key_id: signingKeyId,
    completed_at: completedAt ?? new Date().toISOString(),
  };
}
