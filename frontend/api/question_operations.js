// Question checks and research cases. The question-check calls capture the
// execution session when they start and refuse to hand over a reply that
// arrived after the client's session changed: code that now runs under
// another session must never act on it. Case calls read the session when
// their headers are built.
import { conformsToContract, requireContract } from "../contract/contract.js";
import { sha256Hex } from "../proofs/digest.js";
import { ServiceHttpError } from "./errors.js";
import { pathId } from "./proved_call.js";
import { SHORT_TIME_LIMIT_MS, UUID_PATTERN } from "./transport_constants.js";

// The confirmation starts research and may wait long: its limit is given explicitly.
const CONFIRMATION_TIME_LIMIT_MS = 1_260_000;

const ASSESSMENTS = "/v3/question-assessments";
const CASES = "/v3/vat-research-cases";
const MAX_CREATE_KEY_LENGTH = 200;
const CASE_PAGE_SIZE = 20;
// Looser than the id pattern: any version digit.
const CURSOR_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

const invalidRequest = () => new ServiceHttpError(0, "QUESTION_ASSESSMENT_REQUEST_INVALID");
const bindingInvalid = () => new ServiceHttpError(0, "QUESTION_ASSESSMENT_BINDING_INVALID");

function checkAssessmentId(assessmentId) {
  if (typeof assessmentId !== "string" || !UUID_PATTERN.test(assessmentId)) throw invalidRequest();
}

// One question-check exchange under the session current when it began.
export async function requestAssessment(client, method, suffix, body, idempotencyKey) {
  const sessionId = client.executionSessionId;
  const generation = client.sessionGeneration;
  if (sessionId === null) throw new ServiceHttpError(0, "CUSTOMER_EXECUTION_SESSION_REQUIRED");
  const reply = await client.requestJson(method, ASSESSMENTS + suffix, body, idempotencyKey, false, SHORT_TIME_LIMIT_MS,
    { "X-VELMO-Execution-Session": sessionId });
  if (client.sessionGeneration !== generation) throw new ServiceHttpError(0, "QUESTION_ASSESSMENT_SESSION_CHANGED");
  return reply;
}

async function requestAssessmentById(client, method, assessmentId, step, body, idempotencyKey) {
  checkAssessmentId(assessmentId);
  const reply = requireContract("AssessmentStatus",
    await requestAssessment(client, method, `/${assessmentId}${step}`, body, idempotencyKey));
  if (reply.assessment_id !== assessmentId) throw bindingInvalid();
  return reply;
}

const sameMember = (a, b) => (a === null && b === null) || (typeof a === typeof b && a === b);

// The service must have taken exactly the question that was sent.
async function checkCreationBinding(question, reply) {
  const echoed = reply.question;
  const names = Object.keys(question);
  if (Object.keys(echoed).length !== names.length) throw bindingInvalid();
  for (const name of names) {
    if (!Object.hasOwn(echoed, name) || !sameMember(question[name], echoed[name])) throw bindingInvalid();
  }
  if (reply.question_checksum_sha256 !== await sha256Hex(question.question)) throw bindingInvalid();
  return reply;
}

export function checkCaseReply(reply) {
  if (!conformsToContract("PublicMaxOwnerCaseResponse", reply)) throw new ServiceHttpError(0, "MAX_OWNER_CASE_RESPONSE_INVALID");
  return reply;
}

function checkCaseList(reply) {
  const { items } = reply;
  if (!Array.isArray(items) || items.length > CASE_PAGE_SIZE || !Object.hasOwn(reply, "next_before")
      || !(reply.next_before === null || (typeof reply.next_before === "string" && CURSOR_PATTERN.test(reply.next_before)))) {
    throw new ServiceHttpError(0, "MAX_OWNER_CASE_LIST_INVALID");
  }
  items.forEach(checkCaseReply);
  return { items, next_before: reply.next_before };
}

// The reply of a body check that fails before anything is sent.
function requireBody(model, body, code) {
  if (!conformsToContract(model, body)) throw new ServiceHttpError(0, code);
  return body;
}

export const questionOperations = {
  async createQuestionAssessment(question, idempotencyKey) {
    if (!conformsToContract("MaxOwnerQuestionV2", question)) throw invalidRequest();
    const reply = requireContract("AssessmentStatus", await requestAssessment(this, "POST", "", question, idempotencyKey));
    return checkCreationBinding(question, reply);
  },

  async findQuestionAssessmentSubmission(createKey) {
    if (typeof createKey !== "string" || createKey === "" || createKey.length > MAX_CREATE_KEY_LENGTH) throw invalidRequest();
    return requireContract("AssessmentStatus",
      await requestAssessment(this, "GET", `/by-submission/${encodeURIComponent(createKey)}`, undefined, undefined));
  },

  async questionAssessment(assessmentId) {
    return requestAssessmentById(this, "GET", assessmentId, "", undefined, undefined);
  },

  async reconcileQuestionAssessment(assessmentId, idempotencyKey) {
    return requestAssessmentById(this, "POST", assessmentId, "/reconcile", undefined, idempotencyKey);
  },

  async cancelQuestionAssessment(assessmentId, editQuestion, idempotencyKey) {
    const body = { edit_question: editQuestion };
    if (!conformsToContract("AssessmentCancel", body)) throw invalidRequest();
    return requestAssessmentById(this, "POST", assessmentId, "/cancel", body, idempotencyKey);
  },

  async decideQuestionAssessment(assessmentId, choice, idempotencyKey) {
    checkAssessmentId(assessmentId);
    const body = { choice };
    if (!conformsToContract("AssessmentDecision", body)) throw invalidRequest();
    return checkCaseReply(await requestAssessment(this, "POST", `/${assessmentId}/decision`, body, idempotencyKey));
  },
};

export const caseOperations = {
  async listMaxOwnerCases(before) {
    const cursor = typeof before === "string" && before !== "" ? `&before=${encodeURIComponent(before)}` : "";
    return checkCaseList(await this.requestJson("GET", `${CASES}?limit=${CASE_PAGE_SIZE}${cursor}`, undefined, undefined, false));
  },

  async maxOwnerCase(caseId) {
    return checkCaseReply(await this.requestJson("GET", `${CASES}/${pathId(caseId)}`));
  },

  async submitMaxOwnerIntakeMessage(caseId, text, idempotencyKey) {
    const body = requireBody("IntakeMessageV2", { contract_version: "max-owner-intake-message-v2", text },
      "MAX_OWNER_INTAKE_MESSAGE_REQUEST_INVALID");
    return checkCaseReply(await this.requestJson("POST", `${CASES}/${pathId(caseId)}/messages`, body, idempotencyKey));
  },

  async confirmMaxOwnerUnderstanding(caseId, understandingChecksum, idempotencyKey) {
    const body = requireBody("IntakeConfirmationV2",
      { contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: understandingChecksum },
      "MAX_OWNER_INTAKE_CONFIRMATION_REQUEST_INVALID");
    return checkCaseReply(await this.requestJson("POST", `${CASES}/${pathId(caseId)}/confirm`, body, idempotencyKey, true,
      CONFIRMATION_TIME_LIMIT_MS, { "X-VELMO-Desktop-Transport": "customer-invocation-channel-v1" }));
  },

  async cancelMaxOwnerCase(caseId, idempotencyKey) {
    return checkCaseReply(await this.requestJson("POST", `${CASES}/${pathId(caseId)}/cancel`, undefined, idempotencyKey, false));
  },

  // renderedAt: a Date or a time in milliseconds.
  async recordMaxOwnerRenderingReceipt(caseId, finalContentSha256, idempotencyKey, renderedAt) {
    let renderedText;
    try {
      renderedText = new Date(renderedAt).toISOString();
    } catch {
      throw new ServiceHttpError(0, "MAX_OWNER_RENDERING_RECEIPT_INVALID");
    }
    const body = requireBody("RenderingReceiptRequestV2", {
      contract_version: "max-owner-memo-rendering-receipt-v2", final_content_sha256: finalContentSha256, client_rendered_at: renderedText,
    }, "MAX_OWNER_RENDERING_RECEIPT_INVALID");
    return checkCaseReply(await this.requestJson("POST", `${CASES}/${pathId(caseId)}/rendering-receipt`, body, idempotencyKey));
  },
};
