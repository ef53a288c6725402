// The per-user case workspace record, which the page reads and enforces but
// never writes, and the stored id of the current case.
import { page } from "../page/state.js";
import { caseWorkspaceKeyOrThrow } from "../page/ui.js";

export { currentProductEnabled } from "../page/state.js";

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;
const KINDS = ["openai_api", "codex_subscription", "fake_local"];
const CONTROL = /[\u0000-\u001f\u007f]/;

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const hasExactly = (value, names) =>
  isObject(value) && Object.keys(value).length === names.length && names.every((name) => Object.hasOwn(value, name));
const isPlainText = (value, min, max) =>
  typeof value === "string" && value.length >= min && value.length <= max && !CONTROL.test(value);

const invalid = () => new Error("CASE_WORKSPACE_INVALID");

function readBinding(value) {
  if (!hasExactly(value, ["connector_kind", "requested_model_identifier", "model_assurance", "catalogue_version"]) ||
      !KINDS.includes(value.connector_kind) ||
      typeof value.requested_model_identifier !== "string" ||
      !/^[A-Za-z0-9._-]{1,200}$/.test(value.requested_model_identifier) ||
      !["reference", "experimental"].includes(value.model_assurance) ||
      !isPlainText(value.catalogue_version, 1, 200)) {
    throw invalid();
  }
  return {
    connectorKind: value.connector_kind,
    requestedModelIdentifier: value.requested_model_identifier,
    modelAssurance: value.model_assurance,
    catalogueVersion: value.catalogue_version,
  };
}

export const EMPTY_WORKSPACE = Object.freeze({ activeCaseId: null, activeBinding: null, pendingSubmission: null });

export function readCaseWorkspace(storage, key) {
  const text = storage.getItem(key);
  if (text === null) return EMPTY_WORKSPACE;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw invalid();
  }
  if (!hasExactly(value, ["schema_version", "active_case_id", "active_case_execution_binding", "pending_submission"]) ||
      value.schema_version !== "velmo-case-workspace-v2") {
    throw invalid();
  }
  const activeCaseId = value.active_case_id;
  if (activeCaseId !== null && !(typeof activeCaseId === "string" && UUID.test(activeCaseId))) throw invalid();
  if ((activeCaseId === null) !== (value.active_case_execution_binding === null)) throw invalid();
  const activeBinding = activeCaseId === null ? null : readBinding(value.active_case_execution_binding);
  let pendingSubmission = null;
  if (value.pending_submission !== null) {
    const pending = value.pending_submission;
    if (activeCaseId !== null ||
        !hasExactly(pending, ["idempotency_key", "question_sha256", "started_at_unix_ms", "execution_binding"]) ||
        !isPlainText(pending.idempotency_key, 8, 200) ||
        typeof pending.question_sha256 !== "string" || !/^[0-9a-f]{64}$/.test(pending.question_sha256) ||
        !Number.isSafeInteger(pending.started_at_unix_ms) || pending.started_at_unix_ms < 0) {
      throw invalid();
    }
    pendingSubmission = {
      idempotencyKey: pending.idempotency_key,
      questionSha256: pending.question_sha256,
      startedAtUnixMs: pending.started_at_unix_ms,
      executionBinding: readBinding(pending.execution_binding),
    };
  }
  return { activeCaseId, activeBinding, pendingSubmission };
}

export function caseWorkspaceBinding(workspace) {
  return workspace.activeBinding ?? workspace.pendingSubmission?.executionBinding ?? null;
}

// The saved case's execution binding when the selection matches it, null
// without one; a different selection is refused before anything starts.
export function checkSavedCaseSelection(selection) {
  const binding = caseWorkspaceBinding(readCaseWorkspace(globalThis.localStorage, caseWorkspaceKeyOrThrow()));
  if (binding === null) return null;
  const assurance = selection.modelAssurance ?? binding.modelAssurance;
  if (selection.connectorKind === binding.connectorKind &&
      selection.requestedModelIdentifier === binding.requestedModelIdentifier && assurance === binding.modelAssurance) {
    return binding;
  }
  throw new Error(`SAVED_CASE_REQUIRES_${binding.connectorKind.toUpperCase()}_` +
    binding.requestedModelIdentifier.toUpperCase().replaceAll("-", "_"));
}

export function sameExecutionBinding(a, b) {
  return a.connectorKind === b.connectorKind && a.requestedModelIdentifier === b.requestedModelIdentifier &&
    a.modelAssurance === b.modelAssurance;
}

const currentCaseKey = () => `${page.caseWorkspaceKey}:agentic-memo-max-owner-v2`;

export function storedCurrentCaseId(storage = globalThis.localStorage) {
  if (page.caseWorkspaceKey === null) return null;
  try {
    const value = storage.getItem(currentCaseKey());
    return typeof value === "string" && /^[0-9a-f-]{36}$/.test(value) ? value : null;
  } catch {
    return null;
  }
}

export function storeCurrentCaseId(id, storage = globalThis.localStorage) {
  if (page.caseWorkspaceKey === null) return;
  try {
    if (id === null) storage.removeItem(currentCaseKey());
    else storage.setItem(currentCaseKey(), id);
  } catch {
    // The id only helps a later resumption; losing it loses nothing stored elsewhere.
  }
}
