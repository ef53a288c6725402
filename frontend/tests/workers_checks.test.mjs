// The page's checks of a turn's payload and of the provider's reply: tables
// of mutations of a valid fixture, each with the code it must fail with.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ConnectorError } from "../workers/connector_error.js";
import {
  PAYLOAD_LIMIT_BYTES, checkAdvisorTurnPayload, checkCustomerReply, checkCustomerTurnPayload, checkAdvisorReply, matchesModelIdentifier,
} from "../workers/checks.js";
import { canonicalJson } from "../proofs/encoding.js";
import { replyFor, turnCase } from "./support/worker_fakes.mjs";

const bindingOf = (turn, connectorKind = "openai_api") => ({
  connectorKind,
  userId: turn.user_id,
  deviceId: turn.device_id,
  executionSessionId: turn.execution_session_id,
  requestedModelIdentifier: turn.requested_model_identifier,
  modelAssurance: "reference",
});

const rejectsWith = async (promise, code) => assert.rejects(promise, (e) => e instanceof ConnectorError && e.code === code);

// Mutations apply to {turn, claim, binding}; after them the prompt checksum
// is left as it was, unless the mutation says otherwise.
const CUSTOMER_CASES = [
  ["not JSON", { text: "{" }, "connector_task_not_json"],
  ["a member the contract lacks", { turn: (t) => { t.extra = 1; } }, "connector_turn_contract_invalid"],
  ["user id differs in letter case only", { turn: (t) => { t.user_id = t.user_id.toUpperCase(); } }, "connector_turn_session_binding_mismatch"],
  ["another execution session", { binding: (b) => { b.executionSessionId = "22222222-2222-4333-8444-555555555555"; } },
    "connector_turn_session_binding_mismatch"],
  ["connector kind outside the two", { binding: (b) => { b.connectorKind = "fake_local"; } }, "connector_turn_session_binding_mismatch"],
  ["claim of protocol v2", { claim: (c) => { c.protocol_version = "v2"; } }, "connector_turn_session_binding_mismatch"],
  ["claim's provider key differs", { claim: (c) => { c.provider_idempotency_key = "another-key"; } }, "connector_turn_session_binding_mismatch"],
  ["claim's required revision differs", { claim: (c) => { c.required_provider_model_revision = "gpt-6-astra"; } },
    "connector_turn_session_binding_mismatch"],
  ["time limit differs from the claim", { claim: (c) => { c.timeout_seconds += 1; } }, "connector_turn_envelope_mismatch"],
  ["token limit differs from the claim", { claim: (c) => { c.max_output_tokens -= 1; } }, "connector_turn_envelope_mismatch"],
  ["invocation id in metadata differs", { turn: (t) => { t.body.metadata.velmo_invocation_id = t.case_id; } },
    "connector_turn_role_binding_mismatch"],
  ["owner with effort medium", { turn: (t) => { t.body.reasoning.effort = "medium"; } }, "connector_turn_role_binding_mismatch"],
  ["research turn without run id", { turn: (t) => { t.run_id = null; } }, "connector_turn_role_binding_mismatch"],
  ["intake turn with a run id", { fixture: "customer-intake-owner", turn: (t) => { t.run_id = t.case_id; } },
    "connector_turn_role_binding_mismatch"],
  ["preparer offered a commission tool", { fixture: "customer-research-preparer",
    turn: (t) => { t.body.tools[0].name = "commission_preparer"; } }, "connector_turn_role_binding_mismatch"],
  ["instructions changed", { turn: (t) => { t.body.instructions += " "; } }, "connector_turn_prompt_mismatch"],
  // First failure wins: a binding fault and a prompt fault give the binding's code.
  ["binding and prompt both wrong", { turn: (t) => { t.device_id = t.user_id; t.body.instructions += "x"; } },
    "connector_turn_session_binding_mismatch"],
];

test("customer payload checks: each mutation fails with its code, first failure wins", async () => {
  for (const [name, change, code] of CUSTOMER_CASES) {
    const { turn, claim } = turnCase(change.fixture ?? "customer-research-owner");
    const binding = bindingOf(turn);
    change.turn?.(turn);
    change.claim?.(claim);
    change.binding?.(binding);
    await rejectsWith(checkCustomerTurnPayload(change.text ?? JSON.stringify(turn), claim, binding), code).catch((e) => {
      throw new Error(`${name}: ${e.message}`);
    });
  }
  for (const fixture of ["customer-intake-owner", "customer-research-owner", "customer-research-preparer"]) {
    const { turn, text, claim } = turnCase(fixture);
    assert.deepEqual(await checkCustomerTurnPayload(text, claim, bindingOf(turn)), turn, fixture);
  }
});

// Pads a free-form input item of the turn so that its text is exactly
// `bytes` UTF-8 bytes; `unit` is the padding character.
async function paddedTo(bytes, unit = "a") {
  const { turn, claim } = turnCase("customer-research-owner");
  const base = Buffer.byteLength(JSON.stringify(turn));
  const unitBytes = Buffer.byteLength(unit);
  const count = Math.floor((bytes - base) / unitBytes);
  turn.body.input[1].output += unit.repeat(count) + "a".repeat(bytes - base - count * unitBytes);
  const text = JSON.stringify(turn);
  assert.equal(Buffer.byteLength(text), bytes);
  return { turn, text, claim };
}

test("payload size: the limit passes, one byte more fails, UTF-8 counts over code units", async () => {
  const at = await paddedTo(PAYLOAD_LIMIT_BYTES);
  // The canonical text escapes nothing here, so it is as long as the text.
  assert.ok(Buffer.byteLength(canonicalJson(at.turn)) <= PAYLOAD_LIMIT_BYTES);
  await checkCustomerTurnPayload(at.text, at.claim, bindingOf(at.turn));
  const over = await paddedTo(PAYLOAD_LIMIT_BYTES + 1);
  await rejectsWith(checkCustomerTurnPayload(over.text, over.claim, bindingOf(over.turn)), "connector_turn_payload_too_large");
  // Two-byte characters: well under the limit in code units, over it in bytes.
  const wide = await paddedTo(PAYLOAD_LIMIT_BYTES + 2, "\u00e9");
  assert.ok(wide.text.length < PAYLOAD_LIMIT_BYTES);
  await rejectsWith(checkCustomerTurnPayload(wide.text, wide.claim, bindingOf(wide.turn)), "connector_turn_payload_too_large");
  // The canonical text writes each as a six-character escape: within the
  // payload limit as sent, over it once canonical.
  const escaped = await paddedTo(PAYLOAD_LIMIT_BYTES - 600_000, "\u00e9");
  await rejectsWith(checkCustomerTurnPayload(escaped.text, escaped.claim, bindingOf(escaped.turn)), "connector_turn_envelope_mismatch");
  const advisor = turnCase("advisor-ascii");
  const trimmed = advisor.text.trimEnd();
  const padded = `${trimmed.slice(0, -1)}${" ".repeat(PAYLOAD_LIMIT_BYTES + 1 - Buffer.byteLength(trimmed))}}`;
  assert.equal(Buffer.byteLength(padded), PAYLOAD_LIMIT_BYTES + 1);
  await rejectsWith(checkAdvisorTurnPayload(padded, advisor.claim, bindingOf(advisor.turn)), "connector_advisor_payload_too_large");
});

const ADVISOR_CASES = [
  ["not JSON", { text: "[" }, "connector_advisor_not_json"],
  ["contract model fails", { turn: (t) => { delete t.assessment_id; } }, "connector_advisor_contract_invalid"],
  ["metadata with one extra member", { turn: (t) => { t.body.metadata.velmo_extra = "x"; } }, "connector_advisor_purpose_mismatch"],
  ["a tool offered", { turn: (t) => { t.body.tools = turnCase("customer-research-owner").turn.body.tools.slice(0, 1); } }, "connector_advisor_purpose_mismatch"],
  ["output schema changed", { turn: (t) => { t.body.text.format.schema.properties.reasons.maxItems = 4; } },
    "connector_advisor_purpose_mismatch"],
  ["two input items", { turn: (t) => { t.body.input.push(t.body.input[0]); } }, "connector_advisor_input_invalid"],
  ["input content an array", { turn: (t) => { t.body.input[0].content = "[1]"; } }, "connector_advisor_input_invalid"],
  ["instructions changed", { turn: (t) => { t.body.instructions += "."; } }, "connector_advisor_checksum_mismatch"],
  ["examples checksum wrong", { turn: (t) => { t.examples_checksum_sha256 = "0".repeat(64); } }, "connector_advisor_checksum_mismatch"],
  ["other connector kind", { binding: (b) => { b.connectorKind = "codex_subscription"; } }, "connector_advisor_session_binding_mismatch"],
  ["time limit differs", { claim: (c) => { c.timeout_seconds = 121; } }, "connector_advisor_session_binding_mismatch"],
  ["customer claim", { claim: (c) => { c.request_kind = "responses_turn"; } }, "connector_advisor_session_binding_mismatch"],
];

test("advisor payload checks: each mutation fails with its code", async () => {
  for (const [name, change, code] of ADVISOR_CASES) {
    const { turn, claim } = turnCase("advisor-ascii");
    const binding = bindingOf(turn);
    change.turn?.(turn);
    change.claim?.(claim);
    change.binding?.(binding);
    await rejectsWith(checkAdvisorTurnPayload(change.text ?? JSON.stringify(turn), claim, binding), code).catch((e) => {
      throw new Error(`${name}: ${e.message}`);
    });
  }
  const { turn, text, claim } = turnCase("advisor-non-ascii");
  assert.equal((await checkAdvisorTurnPayload(text, claim, bindingOf(turn, "codex_subscription"))).assessment_id, turn.assessment_id);
});

test("reported model identifiers: the requested one, or it with a real date", () => {
  const cases = [
    ["gpt-6.1-sol", true], ["gpt-6.1-sol-2024-02-29", true], ["gpt-6.1-sol-2000-02-29", true], ["gpt-6.1-sol-2024-12-31", true],
    ["gpt-6.1-sol-2023-02-29", false], ["gpt-6.1-sol-1900-02-29", false], ["gpt-6.1-sol-2024-13-01", false],
    ["gpt-6.1-sol-0000-01-01", false], ["gpt-6.1-sol-2024-04-31", false], ["gpt-6.1-sol-2024-1-01", false],
    ["gpt-6.1-sol-2024-01-01x", false], ["gpt-6.1-solx", false], ["GPT-6.1-SOL", false], ["gpt-6.1-sol-\u0662024-01-01", false],
  ];
  for (const [reported, expected] of cases) assert.equal(matchesModelIdentifier("gpt-6.1-sol", reported), expected, reported);
  // The requested text is taken literally, not as a pattern.
  assert.equal(matchesModelIdentifier("gpt.6", "gptx6"), false);
});

const REPLY_CASES = [
  ["content an array", "openai_api", (r) => { r.content = []; }, "connector_turn_response_invalid"],
  ["usage differs by one", "openai_api", (r) => { r.content.usage.output_tokens += 1; }, "connector_turn_usage_mismatch"],
  ["negative tokens", "openai_api", (r) => { r.input_tokens = -1; r.content.usage.input_tokens = -1; }, "connector_turn_usage_mismatch"],
  ["1,500,000 input tokens from the API", "openai_api", (r) => { r.input_tokens = 1_500_000; r.content.usage.input_tokens = 1_500_000; },
    "connector_turn_usage_mismatch"],
  ["1,500,000 input tokens from Codex", "codex_subscription", (r) => {
    r.input_tokens = 1_500_000; r.content.usage.input_tokens = 1_500_000; r.provider_reported_model_identifier = null; delete r.content.model;
  }, null],
  ["no reported model from the API", "openai_api", (r) => { r.provider_reported_model_identifier = null; delete r.content.model; },
    "connector_wrong_model_revision"],
  ["content model differs from the reported one", "openai_api", (r) => { r.content.model = "gpt-6.1-sol-2024-01-01"; },
    "connector_wrong_model_revision"],
  ["dated reported model", "openai_api", (r) => { r.content.model = "gpt-6.1-sol-2024-02-29"; r.provider_reported_model_identifier = r.content.model; },
    null],
  ["a served revision", "openai_api", (r) => { r.served_provider_model_revision = "rev"; }, "connector_wrong_model_revision"],
  ["currency without a known cost", "openai_api", (r) => { r.currency = "EUR"; }, "connector_cost_claim_invalid"],
  ["known cost 0 in EUR", "openai_api", (r) => { r.cost_known = true; r.estimated_customer_cost = 0; r.currency = "EUR"; }, null],
  ["known cost below 0", "openai_api", (r) => { r.cost_known = true; r.estimated_customer_cost = -0.01; r.currency = "EUR"; },
    "connector_cost_claim_invalid"],
  ["content over the result limit", "openai_api", (r) => { r.content.text = "x".repeat(2_097_152); }, "connector_turn_response_too_large"],
];

// A reply whose content's canonical text is exactly `bytes` UTF-8 bytes,
// padded with `unit` (and ASCII for the rest); the canonical text writes a
// character outside ASCII as an escape, so such a unit counts as its escape.
function replyOfSize(turn, bytes, unit = "x") {
  const reply = replyFor(turn);
  reply.content.text = "";
  const base = Buffer.byteLength(canonicalJson(reply.content));
  const unitBytes = Buffer.byteLength(canonicalJson(unit)) - 2;
  const count = Math.floor((bytes - base) / unitBytes);
  reply.content.text = unit.repeat(count) + "x".repeat(bytes - base - count * unitBytes);
  assert.equal(Buffer.byteLength(canonicalJson(reply.content)), bytes);
  return reply;
}

test("reply size: canonical content of exactly 2,097,152 bytes passes, one byte more fails", () => {
  const { turn, claim } = turnCase("customer-research-owner");
  for (const unit of ["x", "\u00e9", "\u{1f600}"]) {
    const at = replyOfSize(turn, 2_097_152, unit);
    assert.equal(checkCustomerReply("openai_api", claim, at), at, `at the limit (${unit})`);
    assert.throws(() => checkCustomerReply("openai_api", claim, replyOfSize(turn, 2_097_153, unit)),
      { code: "connector_turn_response_too_large" }, `one byte over (${unit})`);
  }
});

test("reply checks: each mutation fails with its code; the valid variants pass", () => {
  const { turn, claim } = turnCase("customer-research-owner");
  for (const [name, kind, change, code] of REPLY_CASES) {
    const reply = replyFor(turn);
    change(reply);
    if (code === null) assert.equal(checkCustomerReply(kind, claim, reply), reply, name);
    else assert.throws(() => checkCustomerReply(kind, claim, reply), (e) => e.code === code, name);
  }
  // A reply checked for the other task kind.
  assert.throws(() => checkAdvisorReply("openai_api", claim, replyFor(turn)), { code: "connector_advisor_response_invalid" });
});
