// Question checks. A creation echoes the question with its checksum and
// queues a question-advisor turn for the calling session; the state follows
// that turn (its completed result decides "clear" or "warning", a failed turn
// "unavailable") unless a plan set through the control listener says
// otherwise. The decision answers with a new case; the cancellation closes
// the check. Every call names its execution session in a header. The
// decision opens the case, whose script is the cases module's.
import { fail, newId } from "../common.mjs";
import { sha256Hex } from "../proof_check.mjs";
import { caseView, openCase } from "./cases.mjs";
import { isObject, isUuid, requireBody } from "./proved.mjs";
import { openSession } from "./sessions.mjs";
import { offerTurn } from "./turns.mjs";

const BASE = "/v3/question-assessments";
const ADVISOR_FIXTURE = "advisor-ascii";
const CHOICE_BY_STATE = { clear: "automatic", warning: "proceed", unavailable: "proceed_without_check" };
const CLOSED = ["cancelled", "expired"];
const PLANNED = ["clear", "warning", "unavailable", "expired", "proceeded"];
const LIFETIME_MS = 3_600_000;

export function init(state) {
  // plan: {checking, outcome, reasons} copied into every later assessment.
  state.extra.assessments = { byId: new Map(), plan: { checking: 0, outcome: null, reasons: [] } };
}

const assessmentsOf = (ctx) => ctx.state.extra.assessments;

function callingSession(ctx) {
  return openSession(ctx, ctx.headers["x-velmo-execution-session"]);
}

function checkQuestion(question) {
  const holds = isObject(question)
    && Object.keys(question).sort().join(",") === "answer_language,as_of_date,contract_version,question"
    && question.contract_version === "max-owner-memo-question-v2"
    && typeof question.question === "string" && question.question.length >= 1 && question.question.length <= 20_000
    && typeof question.answer_language === "string" && /^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/.test(question.answer_language)
    && (question.as_of_date === null || (typeof question.as_of_date === "string" && /^\d{4}-\d{2}-\d{2}$/.test(question.as_of_date)));
  if (!holds) fail(400, "REQUEST_BODY_INVALID");
}

// The assessment of the path, of the calling user and session.
function assessmentOf(ctx, session) {
  const found = isUuid(ctx.params.assessment_id) ? assessmentsOf(ctx).byId.get(ctx.params.assessment_id) : undefined;
  if (!found || found.user_id !== ctx.user.id || found.execution_session_id !== session.execution_session_id) fail(404, "NOT_FOUND");
  return found;
}

// Moves an open check on: the planned "checking" replies first, then the
// planned outcome, else what the advisor turn came to.
function advance(ctx, assessment) {
  if (CLOSED.includes(assessment.state) || assessment.state === "proceeded") return;
  if (assessment.plan.checking > 0) {
    assessment.plan.checking -= 1;
    assessment.state = "checking";
    return;
  }
  const outcome = assessment.plan.outcome;
  if (outcome === "clear" || outcome === "warning") {
    assessment.state = outcome;
    assessment.result = { warn_user: outcome === "warning", reasons: outcome === "warning" ? [...assessment.plan.reasons] : [] };
  } else if (outcome === "unavailable") {
    assessment.state = "unavailable";
    assessment.result = null;
    assessment.failure_code = "question_advisor_unavailable";
  } else if (outcome === "expired" || outcome === "proceeded") {
    assessment.state = outcome;
  } else {
    const task = ctx.state.extra.turns.tasks.get(assessment.task_id);
    const advice = task?.state === "accepted" ? advisorResult(task.results[0].result.content) : null;
    if (advice) {
      assessment.state = advice.warn_user ? "warning" : "clear";
      assessment.result = advice;
    } else if (task?.state === "accepted") {
      assessment.state = "unavailable";
      assessment.failure_code = "question_advisor_result_invalid";
    } else if (task?.state === "rejected") {
      assessment.state = "unavailable";
      assessment.failure_code = task.failures.at(-1)?.failure_code ?? "question_advisor_unavailable";
    } else {
      assessment.state = "checking";
    }
  }
}

const isAdvice = (value) => isObject(value) && Object.keys(value).sort().join(",") === "reasons,warn_user"
  && typeof value.warn_user === "boolean" && Array.isArray(value.reasons) && value.reasons.length <= 3
  && value.reasons.every((reason) => typeof reason === "string" && reason.length >= 1 && reason.length <= 300);

// The advisor's structured result: the content itself, or the output text of
// a provider response document.
function advisorResult(content) {
  if (isAdvice(content)) return structuredClone(content);
  for (const item of Array.isArray(content?.output) ? content.output : []) {
    for (const part of Array.isArray(item?.content) ? item.content : []) {
      if (part?.type !== "output_text" || typeof part.text !== "string") continue;
      try {
        const parsed = JSON.parse(part.text);
        if (isAdvice(parsed)) return parsed;
      } catch {
        // not the advisor's result; look further
      }
    }
  }
  return null;
}

function view(assessment) {
  return {
    status: 200,
    body: {
      assessment_id: assessment.assessment_id,
      state: assessment.state,
      question: structuredClone(assessment.question),
      question_checksum_sha256: assessment.question_checksum_sha256,
      result: structuredClone(assessment.result),
      failure_code: assessment.failure_code,
      case_id: assessment.case_id,
      expires_at: assessment.expires_at,
    },
  };
}

const byIdRoute = (name, method, suffix, handle) => ({
  name: `question_assessment_${name}`,
  method,
  path: `${BASE}/:assessment_id${suffix}`,
  idempotency: method === "POST" ? "required" : undefined,
  handle: (ctx) => {
    const session = callingSession(ctx);
    return handle(ctx, assessmentOf(ctx, session), session);
  },
});

export const routes = [
  {
    name: "question_assessment_create",
    method: "POST",
    path: BASE,
    idempotency: "required",
    handle: (ctx) => {
      const session = callingSession(ctx);
      checkQuestion(ctx.json);
      const question = structuredClone(ctx.json);
      const id = newId();
      const task = offerTurn(ctx.state, session, {
        kind: "question_advisor",
        fixture: ADVISOR_FIXTURE,
        changes: { assessment_id: id },
        edit: (turn) => {
          const input = JSON.parse(turn.body.input[0].content);
          turn.body.input[0].content = JSON.stringify({ ...input, question: question.question, language: question.answer_language });
          turn.body.metadata.velmo_assessment_id = id;
        },
      });
      const assessment = {
        assessment_id: id, user_id: ctx.user.id, execution_session_id: session.execution_session_id, create_key: ctx.key,
        question, question_checksum_sha256: sha256Hex(question.question), state: "created", result: null, failure_code: null,
        case_id: null, expires_at: new Date(Date.now() + LIFETIME_MS).toISOString(), task_id: task.task_id,
        plan: structuredClone(assessmentsOf(ctx).plan), decisions: [], cancellations: [], reconciles: 0,
      };
      assessmentsOf(ctx).byId.set(id, assessment);
      advance(ctx, assessment);
      return view(assessment);
    },
  },
  {
    name: "question_assessment_by_submission",
    method: "GET",
    path: `${BASE}/by-submission/:create_key`,
    handle: (ctx) => {
      const session = callingSession(ctx);
      const found = [...assessmentsOf(ctx).byId.values()].find((a) => a.user_id === ctx.user.id
        && a.execution_session_id === session.execution_session_id && a.create_key === ctx.params.create_key);
      if (!found) fail(404, "NOT_FOUND");
      return view(found);
    },
  },
  byIdRoute("status", "GET", "", (ctx, assessment) => view(assessment)),
  byIdRoute("reconcile", "POST", "/reconcile", (ctx, assessment) => {
    assessment.reconciles += 1;
    advance(ctx, assessment);
    return view(assessment);
  }),
  byIdRoute("cancel", "POST", "/cancel", (ctx, assessment) => {
    const body = requireBody(ctx, ["edit_question"]);
    if (typeof body.edit_question !== "boolean") fail(400, "REQUEST_BODY_INVALID");
    if (assessment.state === "proceeded") fail(409, "QUESTION_ASSESSMENT_ALREADY_DECIDED");
    assessment.cancellations.push({ edit_question: body.edit_question, idempotency_key: ctx.key });
    if (assessment.state !== "expired") assessment.state = "cancelled";
    return view(assessment);
  }),
  byIdRoute("decision", "POST", "/decision", (ctx, assessment) => {
    const body = requireBody(ctx, ["choice"]);
    if (assessment.state === "expired") fail(409, "QUESTION_ASSESSMENT_EXPIRED");
    if (assessment.state !== "proceeded" && CHOICE_BY_STATE[assessment.state] !== body.choice) {
      fail(409, "QUESTION_ASSESSMENT_DECISION_INVALID");
    }
    assessment.decisions.push({ choice: body.choice, idempotency_key: ctx.key });
    if (assessment.case_id === null) assessment.case_id = openCase(ctx.state, ctx.user.id, assessment.question).case_id;
    assessment.state = "proceeded";
    return { status: 200, body: caseView(ctx.state, assessment.case_id) };
  }),
];

export const controls = [
  {
    // {checking?, outcome?, reasons?}: for the checks created from now on.
    method: "POST",
    path: "/question-assessments/plan",
    handle: ({ state, json }) => {
      const outcome = json?.outcome ?? null;
      if (outcome !== null && !PLANNED.includes(outcome)) return { status: 400, body: { error: "unknown outcome" } };
      state.extra.assessments.plan = { checking: Number(json?.checking ?? 0), outcome, reasons: [...(json?.reasons ?? [])] };
      return { body: state.extra.assessments.plan };
    },
  },
  {
    // Changes the plan of one existing check (for example, to let it expire).
    method: "POST",
    path: "/question-assessments/:assessment_id/plan",
    handle: ({ state, params, json }) => {
      const assessment = state.extra.assessments.byId.get(params.assessment_id);
      if (!assessment) return { status: 404, body: { error: "no such assessment" } };
      const outcome = json?.outcome ?? null;
      if (outcome !== null && !PLANNED.includes(outcome)) return { status: 400, body: { error: "unknown outcome" } };
      assessment.plan = { checking: Number(json?.checking ?? 0), outcome, reasons: [...(json?.reasons ?? [])] };
      return { body: { ...assessment, plan: assessment.plan } };
    },
  },
  {
    method: "GET",
    path: "/question-assessments",
    handle: ({ state }) => ({ body: { items: [...state.extra.assessments.byId.values()] } }),
  },
];
