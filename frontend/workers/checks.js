// The page's own checks of a claimed turn's payload and of the provider's
// reply, each with its failure code. Nothing is signed or sent after a
// failed check.
import { canonicalJson } from "../proofs/encoding.js";
import { sha256Hex } from "../proofs/digest.js";
import { conformsToContract, models, protocol } from "../contract/contract.js";
import { ConnectorError } from "./connector_error.js";

export const PAYLOAD_LIMIT_BYTES = protocol.limits.sealed_payload_bytes - 1024;
const RESULT_LIMIT_BYTES = protocol.limits.structured_result_bytes;
const OUTPUT_TOKEN_LIMIT = protocol.limits.customer_turn_output_tokens;
const INPUT_TOKEN_LIMIT = 1_000_000;
const ROLE_EFFORT = Object.freeze({ owner: "max", preparer: "medium", reviewer: "xhigh" });
const KINDS = ["openai_api", "codex_subscription"];
const ADVISOR_PURPOSE = "question-suitability-advisor-v1";

const encoder = new TextEncoder();
export const utf8Length = (text) => encoder.encode(text).length;
const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const has = (value, name) => isObject(value) && Object.hasOwn(value, name);

function check(holds, code) {
  if (!holds) throw new ConnectorError(code);
}

function parseJson(text, code) {
  try {
    return JSON.parse(text);
  } catch {
    throw new ConnectorError(code);
  }
}

// The claim's own members against the session (before the payload is opened).
export function claimMatchesSession(claim, binding) {
  return claim.requested_model_identifier === binding.requestedModelIdentifier
    && claim.required_provider_model_revision === binding.requestedModelIdentifier
    && claim.model_assurance === binding.modelAssurance;
}

// The opened turn against the session and its claim: whose it is, where it
// runs, which model and profile, and the provider idempotency key.
function turnMatchesSession(turn, claim, binding) {
  const model = binding.requestedModelIdentifier;
  return turn.user_id === binding.userId
    && turn.device_id === binding.deviceId
    && turn.execution_session_id === binding.executionSessionId
    && turn.requested_model_identifier === model
    && turn.body.model === model
    && claimMatchesSession(claim, binding)
    && turn.profile_id === claim.profile_id
    && turn.profile_version === claim.profile_version
    && turn.idempotency_key === claim.provider_idempotency_key;
}

export async function checkCustomerTurnPayload(payloadText, claim, binding) {
  check(typeof payloadText === "string" && payloadText.length <= PAYLOAD_LIMIT_BYTES && utf8Length(payloadText) <= PAYLOAD_LIMIT_BYTES,
    "connector_turn_payload_too_large");
  const turn = parseJson(payloadText, "connector_task_not_json");
  check(conformsToContract("CustomerResponsesTurn", turn), "connector_turn_contract_invalid");
  check(KINDS.includes(binding.connectorKind)
    && claim.request_kind === "responses_turn"
    && claim.protocol_version === "v3"
    && turnMatchesSession(turn, claim, binding), "connector_turn_session_binding_mismatch");
  check(turn.timeout_seconds === claim.timeout_seconds
    && turn.body.max_output_tokens === claim.max_output_tokens
    && utf8Length(canonicalJson(turn)) <= PAYLOAD_LIMIT_BYTES, "connector_turn_envelope_mismatch");
  const { body } = turn;
  const tools = Array.isArray(body.tools) ? body.tools : [];
  let rolesHold = body.metadata?.velmo_invocation_id === turn.invocation_id
    && body.metadata?.velmo_role === turn.role
    && Object.hasOwn(ROLE_EFFORT, turn.role)
    && body.reasoning?.effort === ROLE_EFFORT[turn.role];
  if (turn.phase === "intake") rolesHold &&= turn.role === "owner" && turn.run_id === null && tools.length === 0;
  else rolesHold &&= turn.run_id !== null;
  if (turn.role !== "owner") rolesHold &&= !tools.some((tool) => typeof tool?.name === "string" && tool.name.startsWith("commission_"));
  check(rolesHold, "connector_turn_role_binding_mismatch");
  check(await sha256Hex(body.instructions) === turn.prompt_checksum_sha256, "connector_turn_prompt_mismatch");
  return turn;
}

export async function parseAdvisorTurnPayload(payloadText) {
  check(typeof payloadText === "string" && utf8Length(payloadText) <= PAYLOAD_LIMIT_BYTES, "connector_advisor_payload_too_large");
  const turn = parseJson(payloadText, "connector_advisor_not_json");
  check(conformsToContract("QuestionAdvisorTurn", turn), "connector_advisor_contract_invalid");
  const { body } = turn;
  const schema = body.text?.format?.schema;
  check(body.model === turn.requested_model_identifier
    && schema !== undefined && canonicalJson(schema) === canonicalJson(models.AdvisorResult)
    && body.reasoning?.effort === "max"
    && Array.isArray(body.tools) && body.tools.length === 0
    && body.parallel_tool_calls !== true
    && isObject(body.metadata)
    && canonicalJson(body.metadata) === canonicalJson({
      velmo_invocation_id: turn.invocation_id, velmo_assessment_id: turn.assessment_id, velmo_purpose: ADVISOR_PURPOSE,
    }), "connector_advisor_purpose_mismatch");
  const items = body.input;
  const item = Array.isArray(items) && items.length === 1 ? items[0] : null;
  let input = null;
  if (isObject(item) && Object.keys(item).length === 2 && item.role === "user" && typeof item.content === "string") {
    try {
      input = JSON.parse(item.content);
    } catch {
      input = null;
    }
  }
  check(isObject(input) && typeof input.question === "string" && has(input, "examples"), "connector_advisor_input_invalid");
  const digests = [
    [body.instructions, turn.prompt_checksum_sha256],
    [canonicalJson(schema), turn.output_schema_checksum_sha256],
    [canonicalJson(input), turn.input_checksum_sha256],
    [input.question, turn.question_checksum_sha256],
    [canonicalJson(input.examples), turn.examples_checksum_sha256],
  ];
  for (const [text, expected] of digests) check(await sha256Hex(text) === expected, "connector_advisor_checksum_mismatch");
  return turn;
}

export async function checkAdvisorTurnPayload(payloadText, claim, binding) {
  const turn = await parseAdvisorTurnPayload(payloadText);
  check(claim.request_kind === "question_advisor"
    && claim.protocol_version === "v3"
    && turn.connector_kind === binding.connectorKind
    && turnMatchesSession(turn, claim, binding)
    && turn.timeout_seconds === claim.timeout_seconds
    && turn.body.max_output_tokens === claim.max_output_tokens, "connector_advisor_session_binding_mismatch");
  return turn;
}

const DATED = /^-([0-9]{4})-([0-9]{2})-([0-9]{2})$/;
const DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

// The requested identifier, or it followed by a real date "-YYYY-MM-DD".
export function matchesModelIdentifier(requested, reported) {
  if (requested === reported) return true;
  if (typeof requested !== "string" || typeof reported !== "string" || !reported.startsWith(requested)) return false;
  const m = DATED.exec(reported.slice(requested.length));
  if (!m) return false;
  const [year, month, day] = m.slice(1).map(Number);
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= (month === 2 && leap ? 29 : DAYS[month - 1]);
}

const isCount = (value) => Number.isSafeInteger(value) && value >= 0;

export function checkProviderReply(connectorKind, claim, reply) {
  check(KINDS.includes(connectorKind)
    && (claim.request_kind === "responses_turn" || claim.request_kind === "question_advisor")
    && claim.protocol_version === "v3"
    && isObject(reply) && isObject(reply.content), "connector_turn_response_invalid");
  const codex = connectorKind === "codex_subscription";
  const usage = reply.content.usage;
  check(isCount(reply.input_tokens) && isCount(reply.output_tokens)
    && (codex || (reply.input_tokens <= INPUT_TOKEN_LIMIT && reply.output_tokens <= OUTPUT_TOKEN_LIMIT))
    && isObject(usage) && usage.input_tokens === reply.input_tokens && usage.output_tokens === reply.output_tokens,
  "connector_turn_usage_mismatch");
  const reported = reply.provider_reported_model_identifier;
  const contentModel = has(reply.content, "model") ? reply.content.model : null;
  check(reply.served_provider_model_revision === null
    && contentModel === reported
    && (reported === null ? codex : typeof reported === "string" && matchesModelIdentifier(claim.requested_model_identifier, reported)),
  "connector_wrong_model_revision");
  const costHolds = reply.cost_known === true
    ? typeof reply.estimated_customer_cost === "number" && Number.isFinite(reply.estimated_customer_cost)
      && reply.estimated_customer_cost >= 0
      && typeof reply.currency === "string" && reply.currency.length >= 1 && reply.currency.length <= 8
    : reply.cost_known === false && reply.estimated_customer_cost === null && reply.currency === null;
  check(costHolds, "connector_cost_claim_invalid");
  check(utf8Length(canonicalJson(reply.content)) <= RESULT_LIMIT_BYTES, "connector_turn_response_too_large");
  return reply;
}

export function checkCustomerReply(connectorKind, claim, reply) {
  check(claim.request_kind === "responses_turn", "connector_turn_response_invalid");
  return checkProviderReply(connectorKind, claim, reply);
}

export function checkAdvisorReply(connectorKind, claim, reply) {
  check(claim.request_kind === "question_advisor", "connector_advisor_response_invalid");
  return checkProviderReply(connectorKind, claim, reply);
}

export function checkTurnReply(context, claim, reply) {
  return claim.request_kind === "question_advisor"
    ? checkAdvisorReply(context.connectorKind, claim, reply)
    : checkCustomerReply(context.connectorKind, claim, reply);
}
