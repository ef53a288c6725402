// The device registration of a signed-in user: the scope of the native key
// pair, the enrolment key, the stored record (parsed strictly) and the
// enrolment call.
import { sha256Hex } from "../proofs/digest.js";

export const REGISTRATION_TEXT_LIMIT = 8192;
export const CONNECTOR_KINDS = ["openai_api", "codex_subscription", "fake_local"];

const SCOPE = /^[0-9a-f]{64}$/;
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;
const MODEL_IDENTIFIER = /^[A-Za-z0-9._-]{1,200}$/;

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const isText = (value, min, max) => typeof value === "string" && value.length >= min && value.length <= max;
const isUuid = (value) => typeof value === "string" && UUID.test(value);
const isKind = (value) => CONNECTOR_KINDS.includes(value);
const isCatalogueVersion = (value) => isText(value, 1, 200) && !/[\u0000-\u001f\u007f]/.test(value);
// A pattern's test would read a number or a boolean as its text.
const isModelIdentifier = (value) => typeof value === "string" && MODEL_IDENTIFIER.test(value);

export const isDeviceScope = (value) => typeof value === "string" && SCOPE.test(value);
export const isRegistrationUuid = isUuid;

export async function deriveDeviceScope(serviceOrigin, authOrigin, userId) {
  return sha256Hex(["velmo-device-scope-v2", serviceOrigin, authOrigin, userId.toLowerCase()].join("\n"));
}

export async function deriveEnrollmentKey(serviceOrigin, authOrigin, userId, signingPublicKeyB64, encryptionPublicKeyB64) {
  const text = ["velmo-device-enrollment-v1", serviceOrigin, authOrigin, userId, signingPublicKeyB64,
    encryptionPublicKeyB64].join("\n");
  return `desktop-enroll-${await sha256Hex(text)}`;
}

export function deviceRegistrationStorageKey(deploymentConfig, userId) {
  return `velmo-device-registration-v2:${deploymentConfig.serviceOrigin}:${deploymentConfig.supabaseUrl}:${userId}`;
}

export function legacyDeviceRegistrationStorageKey(deploymentConfig, userId) {
  return `velmo-device-registration-v1:${deploymentConfig.serviceOrigin}:${userId}`;
}

function parsePending(value) {
  if (!isObject(value) || !isKind(value.connectorKind) || !isModelIdentifier(value.requestedModelIdentifier) ||
      !isText(value.sessionOpenKey, 8, 200)) {
    return null;
  }
  return {
    connectorKind: value.connectorKind,
    requestedModelIdentifier: value.requestedModelIdentifier,
    sessionOpenKey: value.sessionOpenKey,
  };
}

function parseActive(value) {
  if (!isObject(value) || !isUuid(value.executionSessionId) || !isKind(value.connectorKind) ||
      !isModelIdentifier(value.requestedModelIdentifier) || !isText(value.sessionOpenKey, 8, 200)) {
    return null;
  }
  if ("modelAssurance" in value && !["reference", "experimental"].includes(value.modelAssurance)) return null;
  if ("catalogueVersion" in value && !isCatalogueVersion(value.catalogueVersion)) return null;
  const active = {
    executionSessionId: value.executionSessionId,
    connectorKind: value.connectorKind,
    requestedModelIdentifier: value.requestedModelIdentifier,
    sessionOpenKey: value.sessionOpenKey,
  };
  if ("modelAssurance" in value) active.modelAssurance = value.modelAssurance;
  if ("catalogueVersion" in value) active.catalogueVersion = value.catalogueVersion;
  return active;
}

// A new record from the stored text, or null when the text breaks a rule.
export function parseDeviceRegistration(text) {
  if (typeof text !== "string" || text.length > REGISTRATION_TEXT_LIMIT) return null;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(value)) return null;
  if (!isDeviceScope(value.deviceScope) || !isText(value.enrollmentKey, 8, 200) || !isUuid(value.deviceId) ||
      !isUuid(value.signingKeyId) || !isUuid(value.encryptionKeyId)) {
    return null;
  }
  const sessionOpenKeys = {};
  if ("sessionOpenKeys" in value) {
    if (!isObject(value.sessionOpenKeys)) return null;
    for (const [kind, key] of Object.entries(value.sessionOpenKeys)) {
      if (!isKind(kind) || !isText(key, 8, 200)) return null;
      sessionOpenKeys[kind] = key;
    }
  }
  const record = {
    deviceScope: value.deviceScope,
    enrollmentKey: value.enrollmentKey,
    deviceId: value.deviceId,
    signingKeyId: value.signingKeyId,
    encryptionKeyId: value.encryptionKeyId,
    sessionOpenKeys,
  };
  const hasPending = "pendingSessionOpen" in value;
  const hasActive = "activeSession" in value;
  if (hasPending && hasActive) return null;
  if (hasPending) {
    record.pendingSessionOpen = parsePending(value.pendingSessionOpen);
    if (record.pendingSessionOpen === null) return null;
  }
  if (hasActive) {
    record.activeSession = parseActive(value.activeSession);
    if (record.activeSession === null) return null;
  }
  return record;
}

export function resolveStoredRegistration(text, scope) {
  if (!isDeviceScope(scope)) throw new Error("DEVICE_SCOPE_INVALID");
  if (text === null || text === undefined) return { registration: null, createIfMissing: true };
  const registration = parseDeviceRegistration(text);
  if (registration === null) throw new Error("DEVICE_REGISTRATION_INVALID");
  if (registration.deviceScope !== scope) throw new Error("DEVICE_REGISTRATION_SCOPE_CONFLICT");
  return { registration, createIfMissing: false };
}

export function registrationUsesConnector(registration, kind) {
  if (!registration) return false;
  return registration.activeSession?.connectorKind === kind || registration.pendingSessionOpen?.connectorKind === kind ||
    Object.hasOwn(registration.sessionOpenKeys ?? {}, kind);
}
