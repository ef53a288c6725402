// Connector activation: the connector form's submit, the connect flow before
// it, the choice between resuming, replacing and opening an execution session
// and the start of the session's workers.
import { ServiceHttpError } from "../api/errors.js";
import { referenceModelIdentifier } from "../page/catalogue.js";
import { invoke as hostInvoke } from "../page/host.js";
import { page } from "../page/state.js";
import {
  el, idempotencyKey, isServiceHttpError, markJourneyStep, refreshExecutionSummary, setConnectorButtonsDisabled, setFormBusy,
  showError, showInfo, showScreen, SCREENS,
} from "../page/ui.js";
import { requireCurrentProduct } from "../case/intake.js";
import { checkSavedCaseSelection } from "../case/workspace.js";
import { modelAssuranceHint } from "../contract/contract.js";
import { ensureDeviceEnrollment } from "../device/enrolment.js";
import { CONNECTOR_KINDS, isRegistrationUuid } from "../device/registration.js";
import { recoverAdvisorDelivery, recoverCustomerDelivery } from "../workers/delivery.js";
import {
  DeliverySealer, DeliveryStore, deliveryIdentity, deliveryRecordStored, deliveryStorageKey,
} from "../workers/delivery_store.js";
import { showWorkerEvent, startWorkers } from "../workers/reactions.js";
import { TurnRuntimeBridge } from "../workers/turn_binding.js";
import { recoverQuestionCheck, resumeQuestionCheck, startQuestionCheck } from "../question_check/screen.js";
import { shutdownExecutionSession } from "./shutdown.js";

const storage = () => globalThis.localStorage;

// Steps owned by other areas (the Codex sign-in, the next screen without a
// saved check), handed in by the start-up.
const hooks = {
  runCodexBrowserLogin: async () => { throw new Error("CODEX_LOGIN_NOT_CONFIRMED"); },
  nextScreen: async () => {
    showScreen(SCREENS.case);
  },
};
export function setActivationHooks(given) {
  Object.assign(hooks, given);
}

export const CONFIRMATION_TEXT = {
  codex_subscription: "Your Codex subscription is connected. You are ready to continue.",
  openai_api: "Your OpenAI API account is connected. You are ready to continue.",
};
export const CONNECT_FAILED_TEXT = "Connection could not be completed. Check the message above before trying again.";
export const RESTORING_TEXT = "Restoring your saved delivery using its original connection…";
export const PREPARING_TEXT = "Checking your selected model and preparing your connection…";

const kindCode = (kind) => kind.toUpperCase();
const modelCode = (model) => model.toUpperCase().replaceAll("-", "_");
const failureText = (error) => (error instanceof Error ? error.message : error);
const isReplacementAllowed = (error) => isServiceHttpError(error) && error.status === 410 &&
  error.errorCode === "EXECUTION_SESSION_REPLACEMENT_ALLOWED";

// The first matching row of the stored record decides.
export function decideSessionOpen(registration, kind, model) {
  const active = registration?.activeSession;
  if (active) {
    if (active.connectorKind === kind && active.requestedModelIdentifier === model) {
      return { action: "resume_active", executionSessionId: active.executionSessionId, sessionOpenKey: active.sessionOpenKey };
    }
    return { action: "replace_active", activeSession: active };
  }
  const pending = registration?.pendingSessionOpen;
  if (pending) {
    if (pending.connectorKind === kind && pending.requestedModelIdentifier === model) {
      return { action: "resume_pending", sessionOpenKey: pending.sessionOpenKey };
    }
    return {
      action: "pending_selection_conflict", connectorKind: pending.connectorKind, requestedModelIdentifier: pending.requestedModelIdentifier,
    };
  }
  const legacy = registration?.sessionOpenKeys ?? {};
  if (typeof legacy[kind] === "string" && legacy[kind] !== "") return { action: "resume_legacy", sessionOpenKey: legacy[kind] };
  const other = CONNECTOR_KINDS.find((name) => name !== kind && Object.hasOwn(legacy, name));
  if (other) return { action: "legacy_connector_conflict", connectorKind: other };
  return { action: "new" };
}

export async function runConnectFlow(kind, { hasPendingDelivery, authStatus, login, activate, progress }) {
  if (kind === "codex_subscription" && !hasPendingDelivery) {
    progress("Checking your Codex sign-in…");
    let status;
    try {
      status = await authStatus();
    } catch (error) {
      if (failureText(error) !== "connector_codex_not_authenticated") throw error;
      progress("Complete your ChatGPT sign-in in the authentication window.");
      status = await login();
    }
    if (status !== "connected") throw new Error("CODEX_LOGIN_NOT_CONFIRMED");
  }
  progress(hasPendingDelivery ? RESTORING_TEXT : PREPARING_TEXT);
  await activate();
}

// Changes the record only once storage holds the change: a copy is changed
// and written, then the page's record (the same object) takes it over. A
// failed write leaves both as they were.
function commitRecord(change) {
  const record = page.deviceRegistration;
  const next = structuredClone(record);
  change(next);
  storage().setItem(page.registrationKey, JSON.stringify(next));
  for (const name of Object.keys(record)) if (!Object.hasOwn(next, name)) delete record[name];
  Object.assign(record, next);
}

const dropSessionMembers = (kind) => (record) => {
  delete record.activeSession;
  delete record.pendingSessionOpen;
  delete record.sessionOpenKeys[kind];
};

// Stores a new open key as pending (after `before`, in the same write).
function storePendingOpen(kind, model, before = () => {}) {
  const openKey = idempotencyKey("session-open");
  commitRecord((record) => {
    before(record);
    record.pendingSessionOpen = { connectorKind: kind, requestedModelIdentifier: model, sessionOpenKey: openKey };
  });
  return openKey;
}

function clearApiKeyField() {
  const field = el("connector-form")?.elements?.apiKey;
  if (field) field.value = "";
}

function hasStoredEntry(part, sessionId) {
  return storage().getItem(`${page.registrationKey}:${part}:${sessionId}`) !== null;
}

function hasDeliveryRecord(requestKind, sessionId) {
  return deliveryRecordStored(page.recordStorage, deliveryStorageKey(page.registrationKey, requestKind, sessionId));
}

// The members every WorkerContext of one session shares.
function sessionContext(kind, model, assurance, sessionId, userId, runtime, invoke, signal) {
  const { deviceId, signingKeyId } = page.deviceRegistration;
  return {
    api: page.apiClient,
    runtime,
    connectorKind: kind,
    requestedModelIdentifier: model,
    modelAssurance: assurance,
    deviceId,
    signingKeyId,
    executionSessionId: sessionId,
    authenticatedUserId: userId,
    signal,
    openEnvelope: (ciphertext) => page.deviceBridge.openTaskEnvelope(ciphertext),
    signWithDeviceKey: (bytes) => page.deviceBridge.signWithDeviceKey(bytes),
    onEvent: showWorkerEvent,
    _store: (requestKind) => new DeliveryStore(page.recordStorage, deliveryStorageKey(page.registrationKey, requestKind, sessionId),
      deliveryIdentity({ userId, deviceId, executionSessionId: sessionId, signingKeyId, connectorKind: kind }),
      new DeliverySealer(invoke), requestKind),
  };
}

// A delivery's recovery reads the store of its own kind as deliveryStore.
function withStore(context, requestKind) {
  const { _store, ...rest } = context;
  return { ...rest, deliveryStore: _store(requestKind) };
}

// The opened session's binding against the selection, the receipt and the
// saved case; then the record names it as active, and only once that is
// stored does the page take the session's model, assurance and version.
function acceptOpenedSession(reply, { kind, model, openKey, expectedSessionId, savedBinding }) {
  const sessionId = reply.execution_session_id;
  const receipt = page.lastCapabilityReceipt;
  if ((expectedSessionId && expectedSessionId !== sessionId) || reply.requested_model_identifier !== model ||
      (receipt !== null && (receipt.requested_model_identifier !== reply.requested_model_identifier ||
        receipt.model_assurance !== reply.model_assurance)) ||
      (savedBinding !== null && savedBinding.modelAssurance !== reply.model_assurance)) {
    throw new Error("CONNECTOR_SESSION_BINDING_INVALID");
  }
  commitRecord((record) => {
    delete record.pendingSessionOpen;
    delete record.sessionOpenKeys[kind];
    record.activeSession = {
      executionSessionId: sessionId,
      connectorKind: kind,
      requestedModelIdentifier: reply.requested_model_identifier,
      sessionOpenKey: openKey,
      modelAssurance: reply.model_assurance,
      catalogueVersion: reply.catalogue_version,
    };
  });
  page.sessionModelIdentifier = reply.requested_model_identifier;
  page.sessionModelAssurance = reply.model_assurance;
  page.sessionCatalogueVersion = savedBinding !== null ? savedBinding.catalogueVersion : reply.catalogue_version;
}

export async function activateConnector(kind, apiKeyText, model = referenceModelIdentifier(), { invoke = hostInvoke } = {}) {
  if (!page.deploymentConfig || !page.authClient || !page.deviceBridge || !page.apiClient) throw new Error("sign in required");
  requireCurrentProduct(page.publicAccountConfig);
  const { data } = await page.authClient.getSession();
  const session = data?.session;
  if (!session) throw new Error("sign in required");
  const userId = session.user.id;
  const { serviceOrigin, supabaseUrl } = page.deploymentConfig;
  page.caseWorkspaceKey = `velmo-case-workspace-v2:${serviceOrigin}:${supabaseUrl}:${userId}:agentic-memo-max-owner-v2`;
  const assurance = modelAssuranceHint(model);
  const savedBinding = checkSavedCaseSelection({ connectorKind: kind, requestedModelIdentifier: model, modelAssurance: assurance });
  const apiKey = String(apiKeyText ?? "").trim();

  const loaded = page.deviceRegistration;
  const namesSession = loaded && (loaded.activeSession || loaded.pendingSessionOpen ||
    Object.keys(loaded.sessionOpenKeys ?? {}).length > 0);
  if (page.openExecutionSessionId !== null || (apiKey !== "" && namesSession)) await shutdownExecutionSession({ invoke });
  if (kind === "openai_api" && apiKey !== "") {
    await invoke("credential_set", { name: "openai-api-key", value: apiKey });
    // The keyring holds it now; the form does not keep it, whatever the
    // rest of the activation comes to.
    clearApiKeyField();
  }

  const runtime = new TurnRuntimeBridge(invoke);
  markJourneyStep("capability_check");
  await ensureDeviceEnrollment(userId);
  let decision = decideSessionOpen(page.deviceRegistration, kind, model);
  const active = page.deviceRegistration.activeSession;
  const pendingDelivery = active ? await hasDeliveryRecord("responses_turn", active.executionSessionId) : false;
  const savedCheck = active ? hasStoredEntry("question-assessment", active.executionSessionId) : false;
  const pendingAdvisorDelivery = active ? await hasDeliveryRecord("question_advisor", active.executionSessionId) : false;
  // A saved check belongs to its own session: another selection closes it
  // through the recovery screen instead of opening anything.
  const recoverCheck = () => recoverQuestionCheck(page.registrationKey, userId);
  if ((savedCheck || pendingAdvisorDelivery) && decision.action !== "resume_active") {
    if (savedCheck) {
      await recoverCheck();
      return;
    }
    throw new Error("QUESTION_ASSESSMENT_REQUIRES_ORIGINAL_SESSION");
  }
  if (pendingDelivery && decision.action !== "resume_active") throw new Error("CUSTOMER_DELIVERY_REQUIRES_ORIGINAL_SESSION");
  if (pendingDelivery || pendingAdvisorDelivery) {
    if (active.modelAssurance !== "reference" && active.modelAssurance !== "experimental") {
      throw new Error("CUSTOMER_DELIVERY_SESSION_BINDING_INVALID");
    }
    // Never aborted: the recovery settles the delivery or fails.
    const context = sessionContext(kind, model, active.modelAssurance, active.executionSessionId, userId, runtime, invoke,
      new AbortController().signal);
    if (pendingDelivery) await recoverCustomerDelivery(withStore(context, "responses_turn"));
    if (pendingAdvisorDelivery) {
      try {
        await recoverAdvisorDelivery(withStore(context, "question_advisor"));
      } catch (error) {
        if (!savedCheck) throw error;
        await recoverCheck();
        showError(error);
        return;
      }
    }
  }
  const { deviceId } = page.deviceRegistration;
  if (decision.action === "replace_active") {
    try {
      await page.apiClient.revokeExecutionSession({
        deviceId, executionSessionId: decision.activeSession.executionSessionId,
        idempotencyKey: idempotencyKey("session-revoke-selection-change"),
      });
    } catch (error) {
      if (!isReplacementAllowed(error)) throw error;
    }
    commitRecord((record) => {
      delete record.sessionOpenKeys[decision.activeSession.connectorKind];
      delete record.activeSession;
    });
    decision = { action: "new" };
  }
  let openKey = null;
  let expectedSessionId = null;
  if (decision.action === "resume_active") {
    openKey = decision.sessionOpenKey;
    expectedSessionId = decision.executionSessionId;
  } else if (decision.action === "resume_pending" || decision.action === "resume_legacy") {
    openKey = decision.sessionOpenKey;
  } else if (decision.action === "pending_selection_conflict") {
    throw new Error(`PENDING_SESSION_REQUIRES_${kindCode(decision.connectorKind)}_${modelCode(decision.requestedModelIdentifier)}`);
  } else if (decision.action === "legacy_connector_conflict") {
    throw new Error(`LEGACY_SESSION_REQUIRES_${kindCode(decision.connectorKind)}`);
  }
  const resuming = ["resume_active", "resume_pending", "resume_legacy"].includes(decision.action);

  try {
    await runtime.preflight(kind, model);
  } catch (error) {
    if (!savedCheck) throw error;
    await recoverCheck();
    return;
  }
  page.lastCapabilityReceipt = decision.action === "new" ? await runtime.capabilityCheck(kind, model, assurance) : null;
  if (openKey === null) openKey = storePendingOpen(kind, model);
  const open = (key) => page.apiClient.openExecutionSession({ deviceId, connectorKind: kind, requestedModelIdentifier: model, idempotencyKey: key });
  let reply;
  try {
    reply = await open(openKey);
  } catch (error) {
    if (savedCheck && isReplacementAllowed(error)) {
      await recoverCheck();
      return;
    }
    if (savedCheck || pendingAdvisorDelivery) throw error;
    if (isServiceHttpError(error) && error.status === 409) throw new Error("SESSION_OPEN_SELECTION_RECOVERY_REQUIRED");
    if (!resuming || !isReplacementAllowed(error)) throw error;
    // The resumed session is gone and may be replaced within this activation.
    page.lastCapabilityReceipt = await runtime.capabilityCheck(kind, model, assurance);
    expectedSessionId = null;
    openKey = storePendingOpen(kind, model, dropSessionMembers(kind));
    reply = await open(openKey);
  }

  const sessionId = reply.execution_session_id;
  // The record's parser and the client's session header accept only the
  // narrower UUID form; an id outside it would be stored as active and lock
  // the user out at the next sign-in. The pending open stays for a retry.
  if (!isRegistrationUuid(sessionId)) throw new ServiceHttpError(0, "EXECUTION_SESSION_RESPONSE_INVALID");
  try {
    acceptOpenedSession(reply, { kind, model, openKey, expectedSessionId, savedBinding });
  } catch (failure) {
    try {
      await page.apiClient.revokeExecutionSession({
        deviceId, executionSessionId: sessionId, idempotencyKey: idempotencyKey("session-revoke-activation-failed"),
      });
    } catch (error) {
      if (!isReplacementAllowed(error)) throw new Error("CONNECTOR_SESSION_ACTIVATION_CLEANUP_FAILED");
    }
    commitRecord(dropSessionMembers(kind));
    throw failure;
  }

  page.openExecutionSessionId = sessionId;
  page.apiClient.setExecutionSession(sessionId);
  page.sessionConnectorKind = kind;
  page.lastConnectorKind = kind;
  try {
    await startQuestionCheck(page.registrationKey, userId, sessionId, kind);
  } catch (error) {
    // The session stays open and active in the record: the next activation resumes it.
    page.apiClient.setExecutionSession(null);
    page.openExecutionSessionId = null;
    page.sessionConnectorKind = null;
    throw error;
  }
  startWorkers((signal) => {
    const context = sessionContext(kind, page.sessionModelIdentifier, page.sessionModelAssurance, sessionId, userId, runtime,
      invoke, signal);
    const { _store, ...rest } = context;
    return {
      ...rest,
      deliveryStore: _store("responses_turn"),
      advisorDeliveryStore: _store("question_advisor"),
      advisorPending: () => page.questionCheck?.sessionId === sessionId && page.questionCheck.pending === true,
    };
  }, { onHandlerError: showError, invoke });
  el("connection-status").textContent = "Your enquiry";
  el("diagnostics-button").hidden = false;
  el("revoke-device-button").hidden = false;
  clearApiKeyField();
  if (page.questionCheck?.initial) resumeQuestionCheck(page.questionCheck);
  else await hooks.nextScreen();
  refreshExecutionSummary();
}

// The connector form's submit: the connect flow on the action queue, its
// outcome under the form.
export async function submitConnectorForm(event, { invoke = hostInvoke } = {}) {
  event.preventDefault();
  if (page.connectorActionBusy) return;
  const form = event.currentTarget ?? el("connector-form");
  const data = new FormData(form);
  setFormBusy(form, true);
  page.connectorActionBusy = true;
  setConnectorButtonsDisabled(true);
  el("connection-confirmation").hidden = true;
  showInfo();
  const model = String(data.get("requestedModelIdentifier") ?? "") || referenceModelIdentifier();
  const status = el("connector-setup-status");
  try {
    await page.actionQueue.run(async () => {
      const kind = String(data.get("connectorKind") ?? "");
      if (kind !== "codex_subscription" && kind !== "openai_api") throw new Error("CUSTOMER_CONNECTOR_UNAVAILABLE");
      checkSavedCaseSelection({ connectorKind: kind, requestedModelIdentifier: model, modelAssurance: modelAssuranceHint(model) });
      const active = page.deviceRegistration?.activeSession;
      await runConnectFlow(kind, {
        hasPendingDelivery: Boolean(active && page.registrationKey && await hasDeliveryRecord("responses_turn", active.executionSessionId)),
        authStatus: () => invoke("codex_auth_status", {}),
        login: () => hooks.runCodexBrowserLogin(),
        activate: () => activateConnector(kind, String(data.get("apiKey") ?? ""), model, { invoke }),
        progress: (text) => { status.textContent = text; },
      });
      if (page.openExecutionSessionId !== null) {
        const confirmation = el("connection-confirmation");
        confirmation.textContent = CONFIRMATION_TEXT[kind];
        confirmation.hidden = false;
        el("connection-settings").open = false;
      }
    });
  } catch (error) {
    status.textContent = CONNECT_FAILED_TEXT;
    showError(error);
  } finally {
    setFormBusy(form, false);
    page.connectorActionBusy = false;
    setConnectorButtonsDisabled(false);
    refreshExecutionSummary();
  }
}
