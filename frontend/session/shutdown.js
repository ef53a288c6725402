// The one way out of an execution session, and the exits that use it: the
// window's close request, sign-out, device revocation and the clean-up after
// a failed recorded journey.
import { invoke as hostInvoke, onCloseRequested } from "../page/host.js";
import { page } from "../page/state.js";
import {
  el, idempotencyKey, isServiceHttpError, markJourneyStep, refreshExecutionSummary, SCREENS, showError, showInfo, showScreen,
} from "../page/ui.js";
import { quiesceQuestionCheck } from "../question_check/screen.js";
import { deliveryRecordStored, deliveryStorageKey } from "../workers/delivery_store.js";
import { resetPageState, resetSignInPanel, signOutLocally } from "./reset.js";

const storage = () => globalThis.localStorage;

const hooks = {
  confirm: (text) => globalThis.confirm(text),
};
export function setShutdownHooks(given) {
  Object.assign(hooks, given);
}

export const CLOSING_TEXT = "VELMO is finishing any active model task before closing.";
export const REVOKE_CONFIRM_TEXT = "Revoke this device and remove its local keys? This cannot be undone.";

const isGone = (error) => isServiceHttpError(error) && error.status === 410 &&
  error.errorCode === "EXECUTION_SESSION_REPLACEMENT_ALLOWED";
const isNotFound = (error) => isServiceHttpError(error) && error.status === 404 && error.errorCode === "NOT_FOUND";

// The first matching row of the page's and the record's session state decides.
export function decideSessionShutdown(registration, openId, kind) {
  if ((openId === null) !== (kind === null)) throw new Error("EXECUTION_SESSION_STATE_CONFLICT");
  const active = registration?.activeSession;
  const pending = registration?.pendingSessionOpen;
  if (openId !== null) {
    if (pending || (active && (active.executionSessionId !== openId || active.connectorKind !== kind))) {
      throw new Error("EXECUTION_SESSION_STATE_CONFLICT");
    }
    return { action: "revoke", executionSessionId: openId, connectorKind: kind };
  }
  if (active) return { action: "revoke", executionSessionId: active.executionSessionId, connectorKind: active.connectorKind };
  if (pending) {
    return {
      action: "resolve_pending", connectorKind: pending.connectorKind, requestedModelIdentifier: pending.requestedModelIdentifier,
      sessionOpenKey: pending.sessionOpenKey,
    };
  }
  if (Object.keys(registration?.sessionOpenKeys ?? {}).length > 0) throw new Error("EXECUTION_SESSION_LEGACY_RECOVERY_REQUIRED");
  return { action: "none" };
}

function activeEntry(part) {
  const active = page.deviceRegistration?.activeSession;
  if (!active || !page.registrationKey) return false;
  return storage().getItem(`${page.registrationKey}:${part}:${active.executionSessionId}`) !== null;
}

async function activeDelivery(requestKind) {
  const active = page.deviceRegistration?.activeSession;
  if (!active || !page.registrationKey) return false;
  return deliveryRecordStored(page.recordStorage, deliveryStorageKey(page.registrationKey, requestKind, active.executionSessionId));
}

function writeRecord() {
  storage().setItem(page.registrationKey, JSON.stringify(page.deviceRegistration));
}

async function stopWorkers() {
  const done = page.workersDone;
  page.workerAbort?.abort();
  if (done) await done;
  page.workerAbort = null;
}

// `pageResetFollows`: the caller resets the page state whatever the shutdown
// does (the end of the sign-in, the clean-up after a failed journey). A check
// that cannot be settled then still lets the workers stop and the runtime
// close before its failure is reported, so that no worker runs for a session
// the page no longer holds. Every other exit keeps the user signed in, and
// such a failure leaves the workers running and the runtime open.
export async function shutdownExecutionSession({ invoke = hostInvoke, pageResetFollows = false } = {}) {
  if (page.questionCheck === null && activeEntry("question-assessment")) {
    throw new Error("QUESTION_ASSESSMENT_REQUIRES_ORIGINAL_SESSION");
  }
  try {
    await quiesceQuestionCheck();
  } catch (error) {
    if (pageResetFollows) {
      await stopWorkers();
      // The check's failure is the one reported; a refused close stays
      // unconfirmed on the native side and is met again at the next shutdown.
      await Promise.resolve().then(() => invoke("close_customer_runtime", {})).catch(() => {});
    }
    throw error;
  }
  await stopWorkers();
  await invoke("close_customer_runtime", {});
  if (await activeDelivery("responses_turn") || await activeDelivery("question_advisor")) throw new Error("CUSTOMER_DELIVERY_PENDING");
  let decision = decideSessionShutdown(page.deviceRegistration, page.openExecutionSessionId, page.sessionConnectorKind);
  if (decision.action !== "none" && (!page.apiClient || !page.deviceRegistration || !page.registrationKey)) {
    throw new Error("EXECUTION_SESSION_SHUTDOWN_UNAVAILABLE");
  }
  const record = page.deviceRegistration;
  if (decision.action === "resolve_pending") {
    // The same key tells which session, if any, the unanswered open made.
    try {
      const reply = await page.apiClient.openExecutionSession({
        deviceId: record.deviceId, connectorKind: decision.connectorKind,
        requestedModelIdentifier: decision.requestedModelIdentifier, idempotencyKey: decision.sessionOpenKey,
      });
      if (reply.requested_model_identifier !== decision.requestedModelIdentifier) throw new Error("CONNECTOR_SESSION_BINDING_INVALID");
      decision = { action: "revoke", executionSessionId: reply.execution_session_id, connectorKind: decision.connectorKind };
    } catch (error) {
      if (!isGone(error)) throw error;
      delete record.pendingSessionOpen;
      delete record.sessionOpenKeys[decision.connectorKind];
      writeRecord();
      decision = { action: "none" };
    }
  }
  if (decision.action === "revoke") {
    try {
      await page.apiClient.revokeExecutionSession({
        deviceId: record.deviceId, executionSessionId: decision.executionSessionId, idempotencyKey: idempotencyKey("session-revoke"),
      });
    } catch (error) {
      if (!isGone(error)) throw error;
    }
    delete record.sessionOpenKeys[decision.connectorKind];
    if (record.pendingSessionOpen?.connectorKind === decision.connectorKind) delete record.pendingSessionOpen;
    if (record.activeSession?.executionSessionId === decision.executionSessionId) delete record.activeSession;
    writeRecord();
  }
  page.apiClient?.setExecutionSession?.(null);
  page.openExecutionSessionId = null;
  page.sessionConnectorKind = null;
  refreshExecutionSummary();
}

// The window's close request: one shutdown at a time, then the native side
// ends the program. Only a failed native shutdown keeps the window open.
export async function installCloseRequestHook({ listen = onCloseRequested, invoke = hostInvoke } = {}) {
  let closing = false;
  const handler = () => {
    if (closing) return null;
    closing = true;
    showInfo(CLOSING_TEXT);
    const run = page.actionQueue.run(async () => {
      try {
        await shutdownExecutionSession({ invoke });
      } catch (error) {
        showError(error);
      }
      try {
        await invoke("close_interactive_app", {});
      } catch (error) {
        showError(error);
      }
    });
    return run.finally(() => {
      closing = false;
    });
  };
  try {
    await listen(handler);
  } catch (error) {
    showError(error);
  }
  return handler;
}

export async function signOut({ invoke = hostInvoke } = {}) {
  await shutdownExecutionSession({ invoke });
  page.signOutRequested = true;
  try {
    await signOutLocally();
  } catch (error) {
    page.signOutRequested = false;
    throw error;
  }
  resetPageState();
  resetSignInPanel();
  el("connection-status").textContent = "Not connected";
  for (const id of ["sign-out-button", "diagnostics-button", "revoke-device-button"]) el(id).hidden = true;
  showScreen(SCREENS.signIn);
  markJourneyStep("sign_in");
}

function forgetDevice() {
  page.apiClient?.setExecutionSession?.(null);
  page.deviceBridge?.setDeviceScope?.(null);
  page.deviceRegistration = null;
  page.sessionConnectorKind = null;
  page.openExecutionSessionId = null;
  page.registrationKey = null;
}

export async function revokeThisDevice({ invoke = hostInvoke } = {}) {
  if (!page.apiClient || !page.deviceRegistration) throw new Error("DEVICE_REGISTRATION_UNAVAILABLE");
  if (!hooks.confirm(REVOKE_CONFIRM_TEXT)) return;
  const registration = page.deviceRegistration;
  const key = page.registrationKey;
  const scope = registration.deviceScope;
  try {
    await shutdownExecutionSession({ invoke });
  } catch (error) {
    if (!isNotFound(error)) throw error;
  }
  try {
    await page.apiClient.revokeDevice({
      deviceId: registration.deviceId, reason: "revoked by desktop user", idempotencyKey: idempotencyKey("device-revoke"),
    });
  } catch (error) {
    if (!isNotFound(error)) throw error;
  }
  try {
    await invoke("delete_device_credentials", { scope });
  } catch {
    throw new Error("DEVICE_REVOKED_LOCAL_CREDENTIAL_DELETE_FAILED");
  }
  if (key) storage().removeItem(key);
  forgetDevice();
  for (const id of ["revoke-device-button", "diagnostics-button"]) el(id).hidden = true;
  el("connection-status").textContent = "Signed in · device revoked";
  showScreen(SCREENS.connector);
  markJourneyStep("connector_setup");
  showInfo("Device revoked and local device keys removed.");
}

// Best effort throughout: the program is about to end after a failed
// recorded journey, and nothing here may stop that.
export async function cleanUpFailedJourney({ invoke = hostInvoke } = {}) {
  const registration = page.deviceRegistration;
  const key = page.registrationKey;
  const caseKey = page.caseWorkspaceKey;
  const attempt = async (step) => {
    try {
      await step();
    } catch {
      // Left for the next start.
    }
  };
  await attempt(() => shutdownExecutionSession({ invoke, pageResetFollows: true }));
  if (page.apiClient && registration) {
    await attempt(() => page.apiClient.revokeDevice({
      deviceId: registration.deviceId, reason: "recorded Windows journey failed",
      idempotencyKey: idempotencyKey("journey-failed-device-revoke"),
    }));
    await attempt(() => invoke("delete_device_credentials", { scope: registration.deviceScope }));
  }
  await attempt(() => {
    if (key) storage().removeItem(key);
    if (caseKey) storage().removeItem(caseKey);
  });
  await attempt(() => forgetDevice());
  await attempt(() => signOutLocally());
}
