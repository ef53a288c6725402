// The page's contract: generated validators with the contract's semantics,
// the lookup functions, the catalogue functions and the build's checksum gate.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";

import {
  ContractValidationError, conformsToContract, contractValidators, modelAssuranceHint, modelsForConnector,
  pinnedContractChecksum, requireContract,
} from "../contract/contract.js";
import { ContractBuildError, generateContractModules, pageContractChecksum } from "../generate_contract.mjs";
import * as m from "./fixtures/contract_messages.mjs";

const root = path.resolve(import.meta.dirname, "..", "..");
const documentPath = path.join(root, "contract", "desktop-contract.json");
const documentText = readFileSync(documentPath, "utf8");

// [case, model, value or a function making it from a fixture, conforms]
const edit = (make, change) => () => {
  const value = make();
  change(value);
  return value;
};
const astral = (n) => "\u{1F600}".repeat(n);
const withLabel = (label) => ({ label, signing_public_key_b64: "A".repeat(44), encryption_public_key_b64: "B".repeat(44) });
const receiptAt = (at) => ({ contract_version: "max-owner-memo-rendering-receipt-v2", final_content_sha256: "a".repeat(64), client_rendered_at: at });
const asOf = (date) => ({ ...m.question(), as_of_date: date });
const enrolled = (id) => ({ device_id: id, signing_key_id: m.ID, encryption_key_id: m.ID });

const CASES = [
  // Closed objects and required members with defaults
  ["delivery status as sent", "CustomerDeliveryStatus", m.deliveryStatus, true],
  ["one member more", "CustomerDeliveryStatus", edit(m.deliveryStatus, (v) => { v.extra = null; }), false],
  ["checksum member with a default left out", "CustomerDeliveryStatus", edit(m.deliveryStatus, (v) => { delete v.response_checksum_sha256; }), false],
  ["checksum in upper case", "CustomerDeliveryStatus", edit(m.deliveryStatus, (v) => { v.response_checksum_sha256 = "A".repeat(64); }), false],
  ["no-task reply", "NoTaskResponse", { task_id: null }, true],
  ["no-task reply with a further member", "NoTaskResponse", { task_id: null, attempt: 1 }, false],
  ["no-channel reply with any text", "NoChannelResponse", { status: "anything at all" }, true],
  ["contract reply with checksum in upper case", "DesktopContractCompatibilityResponse",
    { schema_version: "velmo-desktop-contract-compatibility-v1", contract_checksum_sha256: "A".repeat(64), active_protocol_version: "v3" }, false],
  // Lengths in code points
  ["label of 200 astral characters", "EnrollDeviceBody", withLabel(astral(200)), true],
  ["label of 201 astral characters", "EnrollDeviceBody", withLabel(astral(201)), false],
  ["label of one unpaired surrogate", "EnrollDeviceBody", withLabel("\ud800"), true],
  // Claimed turns
  ["claimed turn", "ClaimedCustomerTurnResponse", m.claimedCustomerTurn, true],
  ["attempt 1001", "ClaimedCustomerTurnResponse", edit(m.claimedCustomerTurn, (v) => { v.attempt = 1001; }), false],
  ["timeout 0", "ClaimedCustomerTurnResponse", edit(m.claimedCustomerTurn, (v) => { v.timeout_seconds = 0; }), false],
  ["timeout 600.5", "ClaimedCustomerTurnResponse", edit(m.claimedCustomerTurn, (v) => { v.timeout_seconds = 600.5; }), false],
  ["max output tokens 0", "ClaimedCustomerTurnResponse", edit(m.claimedCustomerTurn, (v) => { v.max_output_tokens = 0; }), false],
  ["max output tokens 200001", "ClaimedCustomerTurnResponse", edit(m.claimedCustomerTurn, (v) => { v.max_output_tokens = 200001; }), false],
  ["ciphertext outside base64", "ClaimedCustomerTurnResponse", edit(m.claimedCustomerTurn, (v) => { v.ciphertext_b64 = "QTE-AA=="; }), false],
  ["attempt infinite", "ClaimedCustomerTurnResponse", edit(m.claimedCustomerTurn, (v) => { v.attempt = Infinity; }), false],
  ["advisor turn as a customer claim", "ClaimedCustomerTurnResponse", edit(m.claimedCustomerTurn, (v) => { v.request_kind = "question_advisor"; }), false],
  // Signed results
  ["signed result", "SignedCustomerTurnResult", m.signedResult, true],
  ["result without completed_at", "SignedCustomerTurnResult", edit(m.signedResult, (v) => { delete v.completed_at; }), false],
  ["result completed_at without zone", "SignedCustomerTurnResult", edit(m.signedResult, (v) => { v.completed_at = "2026-01-02T03:04:05.678"; }), false],
  ["result of protocol v2", "SignedCustomerTurnResult", edit(m.signedResult, (v) => { v.protocol_version = "v2"; }), false],
  ["usage with an extra member", "SignedCustomerTurnResult", edit(m.signedResult, (v) => { v.usage.cached_tokens = 0; }), false],
  ["usage of a channel result lets any member through", "ChannelTurnResultRequest", {
    channel_id: m.ID, turn_token: "t".repeat(64), attempt: 1, device_id: m.ID2, content: {}, usage: { anything: [1] },
    requested_model_identifier: "gpt-6.1-sol", provider_reported_model_identifier: null, model_assurance: "reference",
    signature: "s", signing_key_id: m.ID2,
  }, true],
  // Question checks and cases
  ["question", "MaxOwnerQuestionV2", m.question, true],
  ["empty question", "MaxOwnerQuestionV2", edit(m.question, (v) => { v.question = ""; }), false],
  ["question of 20001 characters", "MaxOwnerQuestionV2", edit(m.question, (v) => { v.question = "q".repeat(20001); }), false],
  ["language of seven letters", "MaxOwnerQuestionV2", edit(m.question, (v) => { v.answer_language = "english"; }), false],
  ["language with an underscore", "MaxOwnerQuestionV2", edit(m.question, (v) => { v.answer_language = "en_GB"; }), false],
  ["language with a region", "MaxOwnerQuestionV2", edit(m.question, (v) => { v.answer_language = "en-GB"; }), true],
  ["assessment status", "AssessmentStatus", m.assessmentStatus, true],
  ...["result", "failure_code", "case_id"].map((name) => [`assessment without ${name}`, "AssessmentStatus",
    edit(m.assessmentStatus, (v) => { delete v[name]; }), false]),
  ["advisor result with four reasons", "AdvisorResult", { warn_user: true, reasons: ["a", "b", "c", "d"] }, false],
  ["advisor result with an empty reason", "AdvisorResult", { warn_user: true, reasons: [""] }, false],
  ["case", "PublicMaxOwnerCaseResponse", m.caseResponse, true],
  ["case of another contract version text", "PublicMaxOwnerCaseResponse", edit(m.caseResponse, (v) => { v.contract_version = "other"; }), true],
  ["case without preparer_count", "PublicMaxOwnerCaseResponse", edit(m.caseResponse, (v) => { delete v.preparer_count; }), false],
  ["case with an extra member in an intake message", "PublicMaxOwnerCaseResponse",
    edit(m.caseResponse, (v) => { v.intake.messages[0].extra = 1; }), false],
  // Turn payloads
  ["customer turn", "CustomerResponsesTurn", m.customerTurn, true],
  ["customer turn without run_id", "CustomerResponsesTurn", edit(m.customerTurn, (v) => { delete v.run_id; }), false],
  ["customer turn timeout 30.5", "CustomerResponsesTurn", edit(m.customerTurn, (v) => { v.timeout_seconds = 30.5; }), true],
  ["advisor turn", "QuestionAdvisorTurn", m.advisorTurn, true],
  ["advisor turn timeout 30.5", "QuestionAdvisorTurn", edit(m.advisorTurn, (v) => { v.timeout_seconds = 30.5; }), false],
  ["include holding its string twice", "CustomerResponsesTurn",
    edit(m.customerTurn, (v) => { v.body.include.push("reasoning.encrypted_content"); }), false],
  ["store true", "CustomerResponsesTurn", edit(m.customerTurn, (v) => { v.body.store = true; }), false],
  ["tool choice none", "CustomerResponsesTurn", edit(m.customerTurn, (v) => { v.body.tool_choice = "none"; }), false],
  ["tool outside the list", "CustomerResponsesTurn", edit(m.customerTurn, (v) => { v.body.tools[0].name = "shell"; }), false],
  ["tool not strict", "CustomerResponsesTurn", edit(m.customerTurn, (v) => { v.body.tools[0].strict = false; }), false],
  ["33 tools", "CustomerResponsesTurn", edit(m.customerTurn, (v) => { v.body.tools = Array(33).fill(v.body.tools[0]); }), false],
  ["32 tools", "CustomerResponsesTurn", edit(m.customerTurn, (v) => { v.body.tools = Array(32).fill(v.body.tools[0]); }), true],
  ["metadata value a number", "CustomerResponsesTurn", edit(m.customerTurn, (v) => { v.body.metadata.velmo_role = 1; }), false],
  ["temperature in the body", "CustomerResponsesTurn", edit(m.customerTurn, (v) => { v.body.temperature = 0; }), false],
  // Formats, through the models that carry them
  ["uuid in upper case", "EnrollDeviceResponse", enrolled(m.ID.toUpperCase()), true],
  ["uuid with urn prefix", "EnrollDeviceResponse", enrolled(`urn:uuid:${m.ID}`), true],
  ["uuid of version 7", "EnrollDeviceResponse", enrolled("017f22e2-79b0-7cc3-98c4-dc0c0c07398f"), true],
  ["uuid in braces", "EnrollDeviceResponse", enrolled(`{${m.ID}}`), false],
  ["uuid without hyphens", "EnrollDeviceResponse", enrolled(m.ID.replaceAll("-", "")), false],
  ["date 2000-02-29", "MaxOwnerQuestionV2", asOf("2000-02-29"), true],
  ["date 2100-02-29", "MaxOwnerQuestionV2", asOf("2100-02-29"), false],
  ["date 2024-02-29", "MaxOwnerQuestionV2", asOf("2024-02-29"), true],
  ["date 2023-02-29", "MaxOwnerQuestionV2", asOf("2023-02-29"), false],
  ["date 2023-04-31", "MaxOwnerQuestionV2", asOf("2023-04-31"), false],
  ["date with Arabic-Indic digits", "MaxOwnerQuestionV2", asOf("\u0662\u0660\u0662\u0664-01-01"), false],
  ["date-time with lower-case t and z", "RenderingReceiptRequestV2", receiptAt("2026-01-02t03:04:05z"), true],
  ["date-time with a space", "RenderingReceiptRequestV2", receiptAt("2026-01-02 03:04:05Z"), true],
  ["date-time zone of hours only", "RenderingReceiptRequestV2", receiptAt("2026-01-02T03:04:05+02"), true],
  ["date-time zone without colon", "RenderingReceiptRequestV2", receiptAt("2026-01-02T03:04:05+0230"), true],
  ["date-time without zone", "RenderingReceiptRequestV2", receiptAt("2026-01-02T03:04:05"), false],
  ["date-time February 29 of 2023", "RenderingReceiptRequestV2", receiptAt("2023-02-29T03:04:05Z"), false],
  ["leap second 22:59:60 one hour behind UTC", "RenderingReceiptRequestV2", receiptAt("2016-12-31T22:59:60-01:00"), true],
  ["leap second 23:59:60 one hour behind UTC", "RenderingReceiptRequestV2", receiptAt("2016-12-31T23:59:60-01:00"), false],
  ["leap second 23:59:60.5Z", "RenderingReceiptRequestV2", receiptAt("2016-12-31T23:59:60.5Z"), true],
  ["hour 24", "RenderingReceiptRequestV2", receiptAt("2016-12-31T24:59:60+01:00"), false],
  ["minute 60", "RenderingReceiptRequestV2", receiptAt("2016-12-31T23:60:60+00:01"), false],
  ["zone hours 24", "RenderingReceiptRequestV2", receiptAt("2016-12-31T12:00:00+24:00"), false],
  ["two separators", "RenderingReceiptRequestV2", receiptAt("2016-12-31T12:00:00Z 12:00:00Z"), false],
];

test("validators follow the contract's semantics", () => {
  for (const [name, model, make, expected] of CASES) {
    const value = typeof make === "function" ? make() : make;
    const before = JSON.stringify(value);
    assert.equal(conformsToContract(model, value), expected, `${name} (${model})`);
    assert.equal(JSON.stringify(value), before, `${name}: the validator changed the value`);
  }
});

test("non-JSON and odd values give false, never an exception", () => {
  for (const model of Object.keys(contractValidators)) {
    for (const value of [null, undefined, [], "x", 1, Infinity]) assert.equal(contractValidators[model](value), false, model);
  }
  // Inherited members are not members.
  assert.equal(conformsToContract("NoTaskResponse", Object.create({ task_id: null })), false);
});

test("only the 58 own model names are looked up; requireContract gives the value or throws", () => {
  assert.equal(Object.keys(contractValidators).length, 58);
  for (const name of ["toString", "__proto__", "constructor", "hasOwnProperty", ""]) {
    assert.equal(conformsToContract(name, {}), false, name);
    assert.throws(() => requireContract(name, {}), (e) => e instanceof ContractValidationError && e.contractName === name);
  }
  const value = m.deliveryStatus();
  assert.equal(requireContract("CustomerDeliveryStatus", value), value);
  assert.throws(() => requireContract("CustomerDeliveryStatus", { ...value, attempt: 0 }),
    (e) => e instanceof ContractValidationError && e.message === "BACKEND_CONTRACT_INVALID" && e.contractName === "CustomerDeliveryStatus");
});

test("catalogue functions", () => {
  assert.deepEqual(modelsForConnector("openai_api").map((x) => x.identifier), ["gpt-6.1-sol", "gpt-6-astra"]);
  assert.deepEqual(modelsForConnector("codex_subscription").map((x) => x.identifier), ["gpt-6.1-sol", "gpt-6-astra"]);
  assert.deepEqual(modelsForConnector("fake_local"), []);
  assert.deepEqual(modelsForConnector("openai_api")[0], {
    identifier: "gpt-6.1-sol", label: "GPT-6.1 Sol (VELMO reference)", assuranceHint: "reference", recommended: true,
    connectorKinds: ["openai_api", "codex_subscription"],
  });
  for (const [identifier, hint] of [["gpt-6.1-sol", "reference"], ["gpt-5.6-sol", "experimental"], ["", "experimental"], ["gpt-6-astra", "experimental"]]) {
    assert.equal(modelAssuranceHint(identifier), hint, identifier);
  }
});

test("the pinned checksum is the document's, by the native build's script and by Python", () => {
  const printed = execFileSync(process.execPath, [path.join(root, "contract", "check-contract.mjs"), "--print-checksum"], { encoding: "utf8" });
  assert.equal(printed.trim(), pinnedContractChecksum);
  const python = spawnSync("python3", [path.join(root, "tests", "contract", "contract_checksum.py"), documentPath], { encoding: "utf8" });
  assert.equal(python.status, 0, python.stderr);
  assert.equal(JSON.parse(documentText).contract_checksum_sha256, pinnedContractChecksum);
});

test("re-indenting or reordering changes nothing; any other change fails the build", async () => {
  const document = JSON.parse(documentText);
  const reordered = Object.fromEntries(Object.entries(document).reverse());
  assert.equal(pageContractChecksum(JSON.parse(JSON.stringify(reordered, null, 7))), pinnedContractChecksum);

  const dir = mkdtempSync(path.join(tmpdir(), "velmo-contract-"));
  const write = (name, text) => {
    writeFileSync(path.join(dir, name), text);
    return path.join(dir, name);
  };
  const stored = (doc) => `${JSON.stringify(sortKeys(doc), null, 2)}\n`;
  const described = structuredClone(document);
  described.models.NoTaskResponse.description = `${described.models.NoTaskResponse.description ?? ""}.`;
  const opened = structuredClone(document);
  opened.models.NoTaskResponse.additionalProperties = true;
  opened.contract_checksum_sha256 = pageContractChecksum(opened);
  for (const [name, text, fault] of [
    ["a description changed", stored(described), /checksum/],
    ["a closed object opened, checksum updated", stored(opened), /additionalProperties/],
    ["re-indented", `${JSON.stringify(document, null, 4)}\n`, /stored form/],
  ]) {
    await assert.rejects(generateContractModules({ documentPath: write("doc.json", text), outDir: path.join(dir, "out") }),
      (e) => e instanceof ContractBuildError && fault.test(e.message), name);
  }
  const good = await generateContractModules({ documentPath: write("good.json", documentText), outDir: path.join(dir, "out") });
  assert.equal(good.checksum, pinnedContractChecksum);
});

function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value && typeof value === "object") return Object.fromEntries(Object.keys(value).sort().map((k) => [k, sortKeys(value[k])]));
  return value;
}
