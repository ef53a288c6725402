// The page's module-level state, in one object so that every area of the page
// reads and writes the same values. Nothing here is persisted; the page is
// one module evaluated once per window load.
import { referenceModelIdentifier } from "./catalogue.js";
import { SerialActionQueue } from "./queue.js";
import { DesktopUpdateController } from "./update_controller.js";

function initialState(referenceModel) {
  return {
    deploymentConfig: null,
    authClient: null,
    deviceBridge: null,
    apiClient: null,
    publicAccountConfig: null,
    accountSetupUserId: null,
    sessionConnectorKind: null,
    lastConnectorKind: null,
    sessionModelIdentifier: referenceModel,
    sessionModelAssurance: "reference",
    sessionCatalogueVersion: "unavailable",
    lastCapabilityReceipt: null,
    deviceRegistration: null,
    openExecutionSessionId: null,
    workerAbort: null,
    workersDone: null,
    questionCheck: null,
    registrationKey: null,
    caseWorkspaceKey: null,
    // The IndexedDB storage of the sealed delivery records (start-up makes it).
    recordStorage: null,
    sessionEndHandling: false,
    signOutRequested: false,
    connectorActionBusy: false,
    journeyStage: "startup",
    journeyMode: false,
    actionQueue: new SerialActionQueue(),
    updateController: new DesktopUpdateController(),
    offeredUpdateVersion: null,
    sentRenderingReceipts: new Set(),
    codexLoginCancelled: false,
    currentCaseView: null,
    currentCase: null,
    checkedQuestionText: null,
    caseViewGeneration: 0,
    enquiryListGeneration: 0,
  };
}

export const page = initialState(referenceModelIdentifier());

// For tests: back to the values of a fresh load.
export function resetAllPageStateForTests() {
  Object.assign(page, initialState(referenceModelIdentifier()));
}

// The memorandum product of this deployment is switched on: the
// configuration loaded and says so.
export function currentProductEnabled() {
  return page.publicAccountConfig !== null && page.publicAccountConfig.max_owner_memo_enabled === true;
}

export function publicConfigEnabled() {
  return page.publicAccountConfig !== null && page.publicAccountConfig.enabled === true;
}
