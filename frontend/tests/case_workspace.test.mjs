// The case workspace record the page reads but never writes, and the stored
// current case id.
import assert from "node:assert/strict";
import { test } from "node:test";

import { page, resetAllPageStateForTests } from "../page/state.js";
import {
  caseWorkspaceBinding, checkSavedCaseSelection, readCaseWorkspace, storedCurrentCaseId, storeCurrentCaseId,
} from "../case/workspace.js";

const binding = { connector_kind: "openai_api", requested_model_identifier: "gpt-6.1-sol", model_assurance: "reference",
  catalogue_version: "velmo-model-catalogue-1.4" };
const active = { schema_version: "velmo-case-workspace-v2", active_case_id: "6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
  active_case_execution_binding: binding, pending_submission: null };
const pending = { idempotency_key: "case-submit-1", question_sha256: "a".repeat(64), started_at_unix_ms: 0,
  execution_binding: { ...binding, connector_kind: "codex_subscription" } };
const withPending = { ...active, active_case_id: null, active_case_execution_binding: null, pending_submission: pending };

const storageOf = (text) => ({ getItem: () => text });

test("workspace records", () => {
  const cases = [
    ["absent", null, null],
    ["an active case", JSON.stringify(active), "openai_api"],
    ["a pending submission", JSON.stringify(withPending), "codex_subscription"],
    ["not JSON", "{", "CASE_WORKSPACE_INVALID"],
    ["a list", "[]", "CASE_WORKSPACE_INVALID"],
    ["another schema", JSON.stringify({ ...active, schema_version: "velmo-case-workspace-v1" }), "CASE_WORKSPACE_INVALID"],
    ["an extra member", JSON.stringify({ ...active, extra: 1 }), "CASE_WORKSPACE_INVALID"],
    ["an active case without binding", JSON.stringify({ ...active, active_case_execution_binding: null }), "CASE_WORKSPACE_INVALID"],
    ["an active case and a pending submission", JSON.stringify({ ...active, pending_submission: pending }), "CASE_WORKSPACE_INVALID"],
    ["a binding of an unknown kind", JSON.stringify({ ...active, active_case_execution_binding: { ...binding, connector_kind: "x" } }), "CASE_WORKSPACE_INVALID"],
    ["a binding with an extra member", JSON.stringify({ ...active, active_case_execution_binding: { ...binding, x: 1 } }), "CASE_WORKSPACE_INVALID"],
    ["a start time past 2^53 - 1", JSON.stringify({ ...withPending, pending_submission: { ...pending, started_at_unix_ms: 2 ** 53 } }), "CASE_WORKSPACE_INVALID"],
    ["a question digest in capitals", JSON.stringify({ ...withPending, pending_submission: { ...pending, question_sha256: "A".repeat(64) } }), "CASE_WORKSPACE_INVALID"],
    ["a key with a control character", JSON.stringify({ ...withPending, pending_submission: { ...pending, idempotency_key: "case-\u0001-key" } }), "CASE_WORKSPACE_INVALID"],
  ];
  for (const [name, text, expected] of cases) {
    if (expected === "CASE_WORKSPACE_INVALID") {
      assert.throws(() => readCaseWorkspace(storageOf(text), "k"), { message: expected }, name);
    } else {
      assert.equal(caseWorkspaceBinding(readCaseWorkspace(storageOf(text), "k"))?.connectorKind ?? null, expected, name);
    }
  }
});

test("the stored current case id", () => {
  resetAllPageStateForTests();
  const entries = new Map();
  const storage = { getItem: (k) => entries.get(k) ?? null, setItem: (k, v) => entries.set(k, v), removeItem: (k) => entries.delete(k) };
  storeCurrentCaseId("6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", storage);
  assert.equal(entries.size, 0); // no workspace key yet: nothing written
  page.caseWorkspaceKey = "velmo-case-workspace-v2:s:a:u:agentic-memo-max-owner-v2";
  storeCurrentCaseId("6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", storage);
  assert.deepEqual([...entries.keys()], ["velmo-case-workspace-v2:s:a:u:agentic-memo-max-owner-v2:agentic-memo-max-owner-v2"]);
  assert.equal(storedCurrentCaseId(storage), "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  storeCurrentCaseId("6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", storage);
  assert.equal(storedCurrentCaseId(storage), null);
  assert.equal(storedCurrentCaseId({ getItem: () => { throw new Error("storage gone"); } }), null);
  storeCurrentCaseId(null, storage);
  assert.equal(entries.size, 0);
});

test("a connector selection is checked against the saved case's binding", () => {
  resetAllPageStateForTests();
  const sel = (connectorKind, requestedModelIdentifier, modelAssurance) =>
    ({ connectorKind, requestedModelIdentifier, modelAssurance });
  assert.throws(() => checkSavedCaseSelection(sel("openai_api", "gpt-6.1-sol")), { message: "CASE_WORKSPACE_UNAVAILABLE" });
  page.caseWorkspaceKey = "k";
  const entries = new Map();
  globalThis.localStorage = { getItem: (k) => entries.get(k) ?? null };
  assert.equal(checkSavedCaseSelection(sel("codex_subscription", "gpt-6-astra")), null);
  entries.set("k", JSON.stringify(active));
  assert.equal(checkSavedCaseSelection(sel("openai_api", "gpt-6.1-sol")).requestedModelIdentifier, "gpt-6.1-sol");
  assert.equal(checkSavedCaseSelection(sel("openai_api", "gpt-6.1-sol", "reference")).connectorKind, "openai_api");
  for (const other of [sel("codex_subscription", "gpt-6.1-sol"), sel("openai_api", "gpt-6-astra"),
    sel("openai_api", "gpt-6.1-sol", "experimental")]) {
    assert.throws(() => checkSavedCaseSelection(other), { message: "SAVED_CASE_REQUIRES_OPENAI_API_GPT_6.1_SOL" });
  }
  delete globalThis.localStorage;
});
