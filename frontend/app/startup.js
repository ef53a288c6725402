// Start-up: the page's clients, the start-up sequence and its failure path,
// and the wiring of the page document's forms and buttons.
import { loadAccountManagement, wireAccountManagement } from "../account/management.js";
import { acceptInvitation, setWorkspaceOpener, submitAccountSetup } from "../account/setup.js";
import { createAuthClient, authTokenSource } from "../auth/client.js";
import {
  completePasswordRecovery, completeSignIn, loadPublicAccountConfiguration, offerSignInOnly, openSignedInWorkspace,
  registerAccount, requestPasswordRecovery, restoreSavedCaseSelection, setSignInHooks, startPasswordRecovery, submitSignIn,
  watchSignedOut,
} from "../auth/signin.js";
import { activationNextScreen, followCase, installCaseArea } from "../case/follow.js";
import { requireCurrentProduct } from "../case/intake.js";
import { caseView } from "../case/progress.js";
import { storedCurrentCaseId } from "../case/workspace.js";
import { setQuestionCheckHooks, submitQuestionForCheck, wireQuestionCheck } from "../question_check/screen.js";
import { setActivationHooks, submitConnectorForm } from "../session/activation.js";
import {
  cancelCodexLogin, checkCodexLogin, copyLoginLink, disconnectCodex, loginCodexFromSettings, openLoginLink, refreshDiagnostics,
  removeStoredOpenAiKey, runCodexBrowserLogin,
} from "../session/settings.js";
import { cleanUpFailedJourney, installCloseRequestHook, revokeThisDevice, shutdownExecutionSession, signOut } from "../session/shutdown.js";
import { resetSignInPanel } from "../session/reset.js";
import { checkForDesktopUpdate, installDesktopUpdate } from "../updates/panel.js";
import { isDeliveryStorageKey } from "../workers/delivery_store.js";
import { makeServiceClient, makeDeviceBridge } from "./clients.js";
import { applyConnectorKind, fillModelOptions } from "../page/connector_form.js";
import { invoke } from "../page/host.js";
import { IndexedRecordStorage } from "../page/record_storage.js";
import { page } from "../page/state.js";
import {
  el, journeyFailureCode, markJourneyStep, runConnectorAction, SCREENS, setStoredCaseIdReader, showError, showScreen, wireForm,
} from "../page/ui.js";

export const POSITIONING_TEXT = "VELMO assists with Maltese VAT research and analysis and produces a source-backed " +
  "research memorandum. It does not make the professional tax decision, file a return or replace the judgment of " +
  "the user or their tax professional.";

// The exits of a session; tests hand in their own.
const hooks = {
  installCloseRequestHook: () => installCloseRequestHook(),
  cleanUpFailedJourney: () => cleanUpFailedJourney(),
};
export function setStartupHooks(given) {
  Object.assign(hooks, given);
}

export function createClients(config) {
  page.deploymentConfig = config;
  page.authClient = createAuthClient(config, invoke);
  page.deviceBridge = makeDeviceBridge(authTokenSource(page.authClient), invoke);
  page.apiClient = makeServiceClient(config.serviceOrigin, page.deviceBridge);
}

function wireDocument() {
  wireForm("sign-in-form", ["email", "password"], submitSignIn);
  el("forgot-password-button").addEventListener("click", () => startPasswordRecovery());
  el("cancel-password-recovery-button").addEventListener("click", () => resetSignInPanel());
  wireForm("password-recovery-request-form", ["email"], requestPasswordRecovery);
  wireForm("password-recovery-complete-form", ["email", "token", "password"], completePasswordRecovery);
  wireForm("sign-up-form", ["organizationName", "email", "password"], registerAccount);
  wireForm("account-setup-form", ["organizationName"], submitAccountSetup);
  wireForm("account-invitation-accept-form", ["invitationToken"], acceptInvitation, { busy: false });
  wireForm("case-form", ["question"], (question) => {
    requireCurrentProduct(page.publicAccountConfig);
    return submitQuestionForCheck(question);
  });
  wireQuestionCheck();
  wireAccountManagement();
  const kindSelect = el("connector-form").elements.connectorKind;
  kindSelect.addEventListener("change", () => {
    applyConnectorKind(kindSelect.value);
    fillModelOptions(kindSelect.value);
  });
  el("connector-form").addEventListener("submit", (event) => submitConnectorForm(event));
  el("manage-connection-button").addEventListener("click", manageConnection);
  el("sign-out-button").addEventListener("click", () => queued(() => signOut()));
  el("revoke-device-button").addEventListener("click", () => queued(() => revokeThisDevice()));
  el("remove-api-key-button").addEventListener("click", () => queued(() => removeStoredOpenAiKey()));
  el("codex-login-button").addEventListener("click", () => runConnectorAction(() => loginCodexFromSettings()));
  el("codex-status-button").addEventListener("click", () => runConnectorAction(() => checkCodexLogin()));
  el("codex-logout-button").addEventListener("click", () => runConnectorAction(() => disconnectCodex()));
  // The running sign-in holds the queue: these act at once.
  el("codex-open-browser").addEventListener("click", () => openLoginLink());
  el("codex-copy-link").addEventListener("click", () => copyLoginLink());
  el("codex-cancel-login").addEventListener("click", () => cancelCodexLogin());
  el("diagnostics-button").addEventListener("click", () => refreshDiagnostics());
  el("check-desktop-update-button").addEventListener("click", () => checkForDesktopUpdate().catch(showError));
  el("install-desktop-update-button").addEventListener("click", () => installDesktopUpdate().catch(showError));
  // Forms whose actions come with later screens still never submit the page away.
  for (const form of globalThis.document.querySelectorAll("form")) {
    form.addEventListener("submit", (event) => event.preventDefault());
  }
}

function queued(action) {
  return page.actionQueue.run(action).catch(showError);
}

// The settings' "Connection and model": back to the connector form, showing
// the open session's or the saved case's selection.
function manageConnection() {
  if (page.connectorActionBusy) return;
  el("workspace-settings").open = false;
  el("connection-confirmation").hidden = true;
  const form = el("connector-form");
  const kindSelect = form.elements.connectorKind;
  if (page.sessionConnectorKind === "openai_api" || page.sessionConnectorKind === "codex_subscription") {
    kindSelect.value = page.sessionConnectorKind;
    fillModelOptions(kindSelect.value);
    form.elements.requestedModelIdentifier.value = page.sessionModelIdentifier;
  }
  applyConnectorKind(kindSelect.value);
  try {
    restoreSavedCaseSelection();
  } catch (error) {
    showError(error);
    return;
  }
  showScreen(SCREENS.connector);
  markJourneyStep("connector_setup");
}

// The delivery records' storage; records an earlier version kept in local
// storage move on its first opening. A failed opening is not fatal here:
// every use of the records opens again and reports its failure.
async function openRecordStorage() {
  page.recordStorage = new IndexedRecordStorage(globalThis.indexedDB, {
    legacy: globalThis.localStorage, moves: isDeliveryStorageKey,
  });
  try {
    await page.recordStorage.ready();
  } catch {
    // As above.
  }
}

async function startupSequence() {
  page.journeyMode = (await invoke("journey_mode_requested")) === true;
  await openRecordStorage();
  const pack = await invoke("journey_config");
  if (pack !== null) throw new Error("LEGACY_JOURNEY_NOT_CUSTOMER_PRODUCT");
  createClients(await invoke("deployment_config"));
  watchSignedOut();
  try {
    await loadPublicAccountConfiguration();
  } catch {
    offerSignInOnly();
  }
  let stored;
  try {
    stored = await page.authClient.getSession();
  } catch {
    stored = { error: true };
  }
  const { data, error } = stored;
  if (error) throw new Error("AUTH_SESSION_UNAVAILABLE");
  if (data?.session) {
    await completeSignIn(data.session.user.id);
  } else {
    el("connection-status").textContent = "Not connected";
    showScreen(SCREENS.signIn);
    markJourneyStep("sign_in");
    el("sign-out-button").hidden = true;
  }
}

async function startupFailed(error) {
  showError(error);
  const code = journeyFailureCode(error);
  if (!page.journeyMode && code !== "journey_argument_invalid") return;
  try {
    await invoke("record_journey_failure", { stage: page.journeyStage, errorCode: code });
  } catch {
    // The failure path must reach its end whatever the recording did.
  }
  await hooks.cleanUpFailedJourney();
  try {
    await invoke("close_recorded_journey", { successful: false });
  } catch {
    // As above.
  }
}

export async function startPage() {
  setWorkspaceOpener(openSignedInWorkspace);
  setSignInHooks({
    shutdownExecutionSession: (options) => shutdownExecutionSession(options),
    loadAccountManagement: (status) => loadAccountManagement(status),
  });
  setActivationHooks({ runCodexBrowserLogin: () => runCodexBrowserLogin() });
  el("positioning").textContent = POSITIONING_TEXT;
  setStoredCaseIdReader(() => storedCurrentCaseId());
  installCaseArea();
  // A decided question check and an activation hand over to the case.
  setQuestionCheckHooks({ followCase: (record) => followCase(caseView(record)) });
  setActivationHooks({ nextScreen: activationNextScreen });
  markJourneyStep("sign_in");
  wireDocument();
  const kind = el("connector-form").elements.connectorKind.value;
  fillModelOptions(kind);
  applyConnectorKind(kind);
  globalThis.addEventListener("beforeunload", () => page.workerAbort?.abort());
  try {
    await startupSequence();
  } catch (error) {
    await startupFailed(error);
    return;
  }
  await hooks.installCloseRequestHook();
}

