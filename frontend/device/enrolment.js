// The device registration steps of sign-in and activation: checking a stored
// record against this device's key pair, and enrolling the key pair.
import { ServiceHttpError } from "../api/errors.js";
import { page } from "../page/state.js";
import { el } from "../page/ui.js";
import {
  deriveDeviceScope, deriveEnrollmentKey, deviceRegistrationStorageKey, isRegistrationUuid,
  legacyDeviceRegistrationStorageKey, resolveStoredRegistration,
} from "./registration.js";

const storage = () => globalThis.localStorage;

export async function checkDeviceRegistration(userId) {
  if (!page.deploymentConfig || !page.deviceBridge) throw new Error("configuration required");
  const config = page.deploymentConfig;
  page.registrationKey = deviceRegistrationStorageKey(config, userId);
  const scope = await deriveDeviceScope(config.serviceOrigin, config.supabaseUrl, userId);
  const { registration } = resolveStoredRegistration(storage().getItem(page.registrationKey), scope);
  if (registration === null) {
    page.deviceRegistration = null;
    return;
  }
  const keys = await page.deviceBridge.devicePublicKeys(scope, false);
  const expected = await deriveEnrollmentKey(config.serviceOrigin, config.supabaseUrl, userId,
    keys.signing_public_key_b64, keys.encryption_public_key_b64);
  if (registration.enrollmentKey !== expected) throw new Error("DEVICE_REGISTRATION_KEY_MISMATCH");
  page.deviceRegistration = registration;
}

export async function ensureDeviceEnrollment(userId) {
  const config = page.deploymentConfig;
  const origin = page.apiClient.origin;
  page.registrationKey = deviceRegistrationStorageKey(config, userId);
  const scope = await deriveDeviceScope(origin, config.supabaseUrl, userId);
  const { registration: stored, createIfMissing } =
    resolveStoredRegistration(storage().getItem(page.registrationKey), scope);
  const keys = await page.deviceBridge.devicePublicKeys(scope, createIfMissing);
  const key = await deriveEnrollmentKey(origin, config.supabaseUrl, userId, keys.signing_public_key_b64,
    keys.encryption_public_key_b64);
  if (stored !== null && stored.enrollmentKey !== key) throw new Error("DEVICE_REGISTRATION_KEY_MISMATCH");
  const reply = await page.apiClient.enrollDevice({
    label: "VELMO desktop",
    signingPublicKeyB64: keys.signing_public_key_b64,
    encryptionPublicKeyB64: keys.encryption_public_key_b64,
    idempotencyKey: key,
  });
  // The contract's uuid format admits ids that the stored record's parser
  // refuses; storing one would lock the user out at the next sign-in.
  if (![reply.device_id, reply.signing_key_id, reply.encryption_key_id].every(isRegistrationUuid)) {
    throw new ServiceHttpError(0, "DEVICE_ENROLLMENT_RESPONSE_INVALID");
  }
  const record = {
    deviceScope: scope,
    enrollmentKey: key,
    deviceId: reply.device_id,
    signingKeyId: reply.signing_key_id,
    encryptionKeyId: reply.encryption_key_id,
    sessionOpenKeys: stored ? { ...stored.sessionOpenKeys } : {},
  };
  if (stored?.pendingSessionOpen) record.pendingSessionOpen = stored.pendingSessionOpen;
  if (stored?.activeSession) record.activeSession = stored.activeSession;
  page.deviceRegistration = record;
  storage().setItem(page.registrationKey, JSON.stringify(record));
  storage().removeItem(legacyDeviceRegistrationStorageKey(config, userId));
  el("revoke-device-button").hidden = false;
  return record;
}
