// Research cases. A question check's decision opens a case; from then on the
// case follows a fixed script, moved on whenever the case is read or acted
// on:
//   1. intake: an owner turn is queued for the user's open session; once the
//      device has completed it, the assistant writes a clarifying question
//      (awaiting the customer); the customer's reply queues the next owner
//      turn, whose completion gives an understanding to confirm (a further
//      reply gives a corrected understanding);
//   2. confirmation: the customer confirms the latest understanding's
//      checksum over the desktop transport; the case is queued for research;
//   3. research: a turn for the worker and a channel turn are offered; once
//      both are completed a review turn for the worker follows;
//   4. completion with a memorandum answer.
// Turns are always offered to the user's newest open session, and offered
// again there when the session they went to has gone without completing
// them. A turn the device reports as failed fails the case with its code.
// Knobs on the control listener change the script: failures, stage labels,
// retry guidance, holding the case in research, the answer, saved cases.
import { createHash } from "node:crypto";

import { fail, newId } from "../common.mjs";
import { isObject, isUuid, requireBody } from "./proved.mjs";
import { openSession } from "./sessions.mjs";
import { offerChannel } from "./channels.mjs";
import { offerTurn } from "./turns.mjs";

const BASE = "/v3/vat-research-cases";
const CURRENT_PRODUCT = "public-max-owner-vat-memo-v3";
const TRANSPORT = "customer-invocation-channel-v1";
const PAGE_SIZE = 20;
const FINAL = ["completed", "failed", "cancelled"];
const MAX_OWNER_TURNS = 8;
const MAX_USER_MESSAGES = 6;

const STAGE_LABELS = {
  intake: "Clarifying your question",
  queued: "Waiting to start research",
  research: "Researching official sources",
  review: "Independent review",
  completed: "Memorandum ready",
  failed: "Research stopped",
  cancelled: "Cancelled",
};

const DEFAULT_PLAN = {
  // {at: "intake" | "research", code, retry_guidance?}
  failure: null,
  // A text shown as the stage label at every stage, in place of the script's own.
  stage_label: null,
  // Retry guidance given with a failure or a cancellation.
  retry_guidance: null,
  // The case stays in research after its first research round.
  hold_research: false,
  // The answer given at completion in place of the memorandum (any JSON value).
  answer: undefined,
  contract_version: CURRENT_PRODUCT,
};

export function init(state) {
  state.extra.cases = { byId: new Map(), plan: structuredClone(DEFAULT_PLAN), order: 0 };
}

const casesOf = (state) => state.extra.cases;
const nowText = (ms = Date.now()) => new Date(ms).toISOString();

// Compact JSON, object members sorted by key, characters as they are: the
// text the memorandum's checksum is taken over.
export function sortedText(value) {
  if (Array.isArray(value)) return `[${value.map(sortedText).join(",")}]`;
  if (isObject(value)) {
    return `{${Object.keys(value).sort().map((key) => `${JSON.stringify(key)}:${sortedText(value[key])}`).join(",")}}`;
  }
  return JSON.stringify(value);
}
export const answerChecksum = (answer) => createHash("sha256").update(sortedText(answer), "utf8").digest("hex");
const textChecksum = (text) => createHash("sha256").update(text, "utf8").digest("hex");

// The memorandum of a completed case: headings, both kinds of list, strong
// text, footnote references, and sources with an https link, an http link
// (which the page drops) and none.
export function memorandumAnswer(question) {
  return {
    contract_version: CURRENT_PRODUCT,
    answer_markdown: [
      "# Short answer",
      "",
      "The supply described is **taxable in Malta** at the standard rate, because the place of supply is where the",
      "supplier has established its business [^1].",
      "",
      "## Analysis",
      "",
      "1. The operator buys in and re-supplies travel services in its own name [^2].",
      "2) The margin scheme therefore applies to the package as a whole.",
      "- The customer's country of residence does not move the place of supply.",
      "- Input tax on the bought-in services is not deductible under the scheme [^3].",
      "",
      "### What to check",
      "",
      "Confirm that no part of the package is supplied outside the scheme [^9].",
    ].join("\n"),
    assumptions: ["The operator is established only in Malta.", "The package is sold to a private individual."],
    limitations: ["The corpus was read as published on the date of the enquiry.", "Amounts are in € and exclude VAT."],
    limitation_notice: "This memorandum covers Maltese VAT only.",
    sources: [
      { footnote: 1, label: "VAT Act (Cap. 406), Third Schedule, Item 2", official_url: "https://legislation.mt/eli/cap/406/eng" },
      { footnote: 2, label: "Council Directive 2006/112/EC, Article 306",
        official_url: "http://eur-lex.europa.eu/legal-content/EN/TXT/?uri=CELEX:32006L0112" },
      { footnote: 3, label: "Commissioner for Revenue guidelines on tour operators", official_url: null },
    ],
    provenance: { question_characters: question.length, corpus_release: "2026-11", reviewer_rounds: 1 },
  };
}

function stageLabel(record, stage) {
  return record.plan.stage_label ?? STAGE_LABELS[stage];
}

// The user's newest open session: where the case's turns go.
function currentSession(state, userId) {
  let newest = null;
  for (const session of state.sessions.values()) {
    if (session.user_id === userId && !session.revoked) newest = session;
  }
  return newest;
}

// One step of the script that needs a turn: a worker task or a channel
// message, re-offered when its session is gone and it is not done.
function stepState(state, step) {
  if (step.kind === "task") {
    const task = state.extra.turns.tasks.get(step.id);
    if (task.state === "accepted") return { done: true };
    if (task.state === "rejected") return { failed: task.failures.at(-1)?.failure_code ?? "desktop_turn_failed" };
    return { claimed: task.state !== "queued", session: task.execution_session_id };
  }
  const channel = state.extra.channels.get(step.id);
  const message = channel.messages[0];
  if (message.result !== null) return { done: true };
  if (message.failure !== null) return { failed: message.failure };
  return { claimed: channel.claims > 0, session: channel.execution_session_id };
}

function offerStep(state, record, session, step) {
  const changes = { case_id: record.case_id, run_id: step.fixture === "customer-intake-owner" ? null : record.run_id };
  if (step.channel) {
    const channel = offerChannel(state, session, { fixtures: [step.fixture], role: step.role, caseId: record.case_id, changes });
    return { ...step, kind: "channel", id: channel.channel_id };
  }
  // A turn of a gone session never comes back: take it out of the queue.
  const task = offerTurn(state, session, { kind: "responses_turn", fixture: step.fixture, changes });
  return { ...step, kind: "task", id: task.task_id };
}

// Offers the steps not yet offered, and offers again those stranded on a
// session that is no longer the user's newest; gives the steps' states.
function runSteps(state, record, steps) {
  const session = currentSession(state, record.user_id);
  const states = [];
  for (let i = 0; i < steps.length; i += 1) {
    let seen = steps[i].id === undefined ? null : stepState(state, steps[i]);
    const stranded = seen !== null && !seen.done && seen.failed === undefined && session !== null
      && seen.session !== session.execution_session_id;
    if ((seen === null || stranded) && session !== null) {
      if (stranded && steps[i].kind === "task") {
        const queue = state.extra.turns.queue;
        const at = queue.findIndex((task) => task.task_id === steps[i].id);
        if (at >= 0) queue.splice(at, 1);
      }
      steps[i] = offerStep(state, record, session, steps[i]);
      record.offered.push({ ...steps[i], execution_session_id: session.execution_session_id });
      seen = stepState(state, steps[i]);
    }
    states.push(seen ?? { pending: true });
  }
  return states;
}

function failCase(record, code, intakeToo) {
  record.status = "failed";
  record.failure_code = code;
  record.retry_guidance = record.plan.failure?.retry_guidance ?? record.plan.retry_guidance;
  if (intakeToo) record.intake.status = "failed";
  record.stage = "failed";
  record.completed_at = nowText();
}

function addMessage(record, author, kind, content, understanding = null) {
  const messages = record.intake.messages;
  messages.push({
    sequence: messages.length + 1, author, kind, content_markdown: content, understanding_markdown: understanding,
    checksum_sha256: textChecksum(`${record.case_id}\n${messages.length + 1}\n${understanding ?? content}`),
  });
  return messages.at(-1);
}

// The assistant's side of the intake, once its turn is done: a clarifying
// question first, an understanding after every later reply.
function ownerWrites(record) {
  const intake = record.intake;
  intake.owner_turn_count += 1;
  if (intake.user_message_count === 0) {
    addMessage(record, "owner", "message",
      "Thank you. To answer precisely: is the customer a private individual or a business, and is any part of the package supplied outside Malta?");
  } else {
    // The first customer message is the checked question itself.
    const replies = intake.messages.filter((m) => m.author === "user" && m.kind === "message").slice(1).map((m) => m.content_markdown);
    const understanding = `Your question: ${record.question}\nYour details: ${replies.join(" ")}`;
    const written = addMessage(record, "owner", "understanding",
      `Here is my understanding of your enquiry (version ${intake.user_message_count}). Please confirm it or send a correction.`,
      understanding);
    intake.latest_understanding_checksum_sha256 = written.checksum_sha256;
  }
  intake.status = "awaiting_user";
  intake.awaiting = "user";
}

function complete(record) {
  record.status = "completed";
  record.phase = "finalize";
  record.stage = "completed";
  record.answer = record.plan.answer === undefined ? memorandumAnswer(record.question) : structuredClone(record.plan.answer);
  record.completed_at = nowText();
}

// Moves the case along its script as far as the device's work allows.
function advance(state, record) {
  if (FINAL.includes(record.status)) return;
  if (record.intake.status === "awaiting_owner") {
    const [turn] = runSteps(state, record, record.intakeSteps);
    if (turn.failed !== undefined) return failCase(record, turn.failed, true);
    if (!turn.done) return;
    record.intakeSteps = [];
    const failure = record.plan.failure;
    if (failure?.at === "intake") return failCase(record, failure.code, true);
    ownerWrites(record);
    return;
  }
  if (record.intake.status !== "confirmed") return;
  const states = runSteps(state, record, record.researchSteps);
  const failed = states.find((s) => s.failed !== undefined);
  if (failed) return failCase(record, failed.failed, false);
  if (states.some((s) => s.claimed || s.done)) {
    record.status = "running";
    if (record.stage === "queued") record.stage = "research";
  }
  if (!states.every((s) => s.done)) return;
  if (record.round === 1) {
    const failure = record.plan.failure;
    if (failure?.at === "research") return failCase(record, failure.code, false);
    if (record.plan.hold_research) return;
    record.round = 2;
    record.stage = "review";
    record.reviewer_count = 1;
    record.researchSteps = [{ fixture: "customer-research-owner" }];
    return advance(state, record);
  }
  complete(record);
}

// The case as the service answers it.
function publicCase(record) {
  const intake = structuredClone(record.intake);
  return {
    contract_version: record.plan.contract_version,
    case_id: record.case_id,
    run_id: record.run_id,
    status: record.status,
    phase: record.phase,
    stage_label: stageLabel(record, record.stage),
    intake,
    preparer_count: record.preparer_count,
    reviewer_count: record.reviewer_count,
    delegation_count: 0,
    replayed: false,
    created_at: record.created_at,
    updated_at: nowText(),
    completed_at: record.completed_at,
    failure_code: record.failure_code,
    retry_guidance: record.retry_guidance,
    poll_url: `${BASE}/${record.case_id}`,
    answer: structuredClone(record.answer),
  };
}

function newRecord(state, userId, question, createdMs = Date.now()) {
  const cases = casesOf(state);
  cases.order += 1;
  return {
    case_id: newId(), user_id: userId, question, order: cases.order, plan: structuredClone(cases.plan),
    run_id: null, status: "running", phase: "owner_session", stage: "intake", round: 0,
    intake: {
      status: "awaiting_owner", awaiting: "owner", owner_turn_count: 0, user_message_count: 0,
      max_owner_turns: MAX_OWNER_TURNS, max_user_messages: MAX_USER_MESSAGES,
      latest_understanding_checksum_sha256: null, confirmed_understanding_checksum_sha256: null, confirmed_at: null,
      messages: [],
    },
    preparer_count: 0, reviewer_count: 0, created_at: nowText(createdMs), completed_at: null, failure_code: null,
    retry_guidance: null, answer: null, intakeSteps: [], researchSteps: [], offered: [], messages: [], confirmations: [],
    cancellations: [], receipts: [],
  };
}

// A new case for a decided question check: its intake starts with an owner
// turn for the deciding session. Answers the case as the service gives it.
export function openCase(state, userId, question) {
  const record = newRecord(state, userId, question.question);
  addMessage(record, "user", "message", question.question);
  record.intakeSteps = [{ fixture: "customer-intake-owner" }];
  casesOf(state).byId.set(record.case_id, record);
  advance(state, record);
  return record;
}

export function caseView(state, caseId) {
  return publicCase(casesOf(state).byId.get(caseId));
}

// The case of the path, of the calling user, moved on first.
function caseOf(ctx) {
  const record = isUuid(ctx.params.case_id) ? casesOf(ctx.state).byId.get(ctx.params.case_id) : undefined;
  if (!record || record.user_id !== ctx.user.id) fail(404, "NOT_FOUND");
  advance(ctx.state, record);
  return record;
}

const answer = (record) => ({ status: 200, body: publicCase(record) });

function userCases(state, userId) {
  return [...casesOf(state).byId.values()].filter((r) => r.user_id === userId)
    .sort((a, b) => Date.parse(b.created_at) - Date.parse(a.created_at) || b.order - a.order);
}

export const routes = [
  {
    name: "case_list",
    method: "GET",
    path: BASE,
    handle: (ctx) => {
      const limit = Number(ctx.query.get("limit"));
      if (!Number.isInteger(limit) || limit < 1 || limit > PAGE_SIZE) fail(400, "REQUEST_QUERY_INVALID");
      const all = userCases(ctx.state, ctx.user.id);
      let start = 0;
      const before = ctx.query.get("before");
      if (before !== null) {
        const at = all.findIndex((r) => r.case_id === before);
        if (at < 0) fail(400, "REQUEST_QUERY_INVALID");
        start = at + 1;
      }
      const page = all.slice(start, start + limit);
      for (const record of page) advance(ctx.state, record);
      const more = start + limit < all.length;
      return { status: 200, body: { items: page.map(publicCase), next_before: more ? page.at(-1).case_id : null } };
    },
  },
  {
    name: "case_get",
    method: "GET",
    path: `${BASE}/:case_id`,
    handle: (ctx) => answer(caseOf(ctx)),
  },
  {
    name: "case_message",
    method: "POST",
    path: `${BASE}/:case_id/messages`,
    idempotency: "required",
    handle: (ctx) => {
      openSession(ctx, ctx.headers["x-velmo-execution-session"]);
      const body = requireBody(ctx, ["contract_version", "text"]);
      if (body.contract_version !== "max-owner-intake-message-v2" || typeof body.text !== "string" || body.text.length < 1
          || [...body.text].length > 20_000) {
        fail(400, "REQUEST_BODY_INVALID");
      }
      const record = caseOf(ctx);
      if (FINAL.includes(record.status) || record.intake.status !== "awaiting_user") fail(409, "INTAKE_NOT_AWAITING_USER");
      if (record.intake.user_message_count >= record.intake.max_user_messages) fail(409, "INTAKE_MESSAGE_LIMIT_REACHED");
      record.messages.push({ text: body.text, idempotency_key: ctx.key });
      addMessage(record, "user", "message", body.text);
      record.intake.user_message_count += 1;
      record.intake.status = "awaiting_owner";
      record.intake.awaiting = "owner";
      record.intakeSteps = [{ fixture: "customer-intake-owner" }];
      advance(ctx.state, record);
      return answer(record);
    },
  },
  {
    name: "case_confirm",
    method: "POST",
    path: `${BASE}/:case_id/confirm`,
    idempotency: "required",
    handle: (ctx) => {
      openSession(ctx, ctx.headers["x-velmo-execution-session"]);
      if (ctx.headers["x-velmo-desktop-transport"] !== TRANSPORT) fail(400, "DESKTOP_TRANSPORT_UNSUPPORTED");
      const body = requireBody(ctx, ["contract_version", "understanding_checksum_sha256"]);
      if (body.contract_version !== "max-owner-intake-confirmation-v2") fail(400, "REQUEST_BODY_INVALID");
      const record = caseOf(ctx);
      const intake = record.intake;
      if (FINAL.includes(record.status) || intake.status !== "awaiting_user" || intake.latest_understanding_checksum_sha256 === null) {
        fail(409, "INTAKE_NOT_CONFIRMABLE");
      }
      if (body.understanding_checksum_sha256 !== intake.latest_understanding_checksum_sha256) fail(409, "UNDERSTANDING_CHECKSUM_MISMATCH");
      record.confirmations.push({ checksum: body.understanding_checksum_sha256, transport: ctx.headers["x-velmo-desktop-transport"],
        idempotency_key: ctx.key });
      addMessage(record, "user", "confirmation", "Confirmed.");
      intake.status = "confirmed";
      intake.awaiting = null;
      intake.confirmed_understanding_checksum_sha256 = body.understanding_checksum_sha256;
      intake.confirmed_at = nowText();
      record.status = "queued";
      record.stage = "queued";
      record.run_id = newId();
      record.round = 1;
      record.preparer_count = 1;
      record.researchSteps = [{ fixture: "customer-research-owner" }, { fixture: "customer-research-preparer", channel: true,
        role: "preparer" }];
      advance(ctx.state, record);
      return answer(record);
    },
  },
  {
    name: "case_cancel",
    method: "POST",
    path: `${BASE}/:case_id/cancel`,
    idempotency: "required",
    handle: (ctx) => {
      if (ctx.json !== undefined) fail(400, "REQUEST_BODY_INVALID");
      const record = caseOf(ctx);
      if (record.status === "completed" || record.status === "failed") fail(409, "CASE_ALREADY_FINAL");
      record.cancellations.push({ idempotency_key: ctx.key });
      if (record.status !== "cancelled") {
        record.status = "cancelled";
        record.stage = "cancelled";
        if (record.intake.status !== "confirmed") record.intake.status = "cancelled";
        record.intake.awaiting = null;
        record.retry_guidance = record.plan.retry_guidance;
        record.completed_at = nowText();
      }
      return answer(record);
    },
  },
  {
    name: "case_rendering_receipt",
    method: "POST",
    path: `${BASE}/:case_id/rendering-receipt`,
    idempotency: "required",
    handle: (ctx) => {
      const body = requireBody(ctx, ["contract_version", "final_content_sha256", "client_rendered_at"]);
      if (body.contract_version !== "max-owner-memo-rendering-receipt-v2" || typeof body.final_content_sha256 !== "string"
          || !/^[0-9a-f]{64}$/.test(body.final_content_sha256) || typeof body.client_rendered_at !== "string"
          || !/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/.test(body.client_rendered_at)) {
        fail(400, "REQUEST_BODY_INVALID");
      }
      const record = caseOf(ctx);
      if (record.status !== "completed" || record.answer === null) fail(409, "CASE_NOT_COMPLETED");
      const checksum = answerChecksum(record.answer);
      const matches = body.final_content_sha256 === checksum;
      record.receipts.push({ checksum: body.final_content_sha256, matches, rendered_at: body.client_rendered_at,
        idempotency_key: ctx.key });
      if (!matches) fail(409, "RENDERING_RECEIPT_CHECKSUM_MISMATCH");
      return answer(record);
    },
  },
];

// The internal record, for tests: everything the service saw of the case.
function inspect(state, record) {
  advance(state, record);
  const { plan, intakeSteps, researchSteps, ...rest } = record;
  return { ...rest, plan, intake_steps: intakeSteps, research_steps: researchSteps, view: publicCase(record),
    answer_checksum: record.answer === null ? null : answerChecksum(record.answer) };
}

function readPlan(json, base) {
  const plan = { ...base };
  for (const name of Object.keys(DEFAULT_PLAN)) if (json !== null && Object.hasOwn(json, name)) plan[name] = json[name];
  const failure = plan.failure;
  if (failure !== null && !(isObject(failure) && ["intake", "research"].includes(failure.at) && typeof failure.code === "string")) {
    return null;
  }
  return plan;
}

export const controls = [
  {
    // {failure?, stage_label?, retry_guidance?, hold_research?, answer?, contract_version?}: for the cases opened from now on.
    method: "POST",
    path: "/cases/plan",
    handle: ({ state, json }) => {
      const plan = readPlan(json, DEFAULT_PLAN);
      if (plan === null) return { status: 400, body: { error: "failure needs at (intake or research) and code" } };
      casesOf(state).plan = plan;
      return { body: plan };
    },
  },
  {
    // The same members for one existing case (for example, to release a held research).
    method: "POST",
    path: "/cases/:case_id/plan",
    handle: ({ state, params, json }) => {
      const record = casesOf(state).byId.get(params.case_id);
      if (!record) return { status: 404, body: { error: "no such case" } };
      const plan = readPlan(json, record.plan);
      if (plan === null) return { status: 400, body: { error: "failure needs at (intake or research) and code" } };
      record.plan = plan;
      return { body: inspect(state, record) };
    },
  },
  {
    // {user_id, count, status?: "completed" | "failed", question?}: saved cases older than any case so far, newest first.
    method: "POST",
    path: "/cases/saved",
    handle: ({ state, json }) => {
      const count = Number(json?.count ?? 0);
      if (typeof json?.user_id !== "string" || !Number.isInteger(count) || count < 0) return { status: 400, body: { error: "user_id, count" } };
      const oldest = Math.min(Date.now(), ...[...casesOf(state).byId.values()].map((r) => Date.parse(r.created_at)));
      const made = [];
      for (let i = 0; i < count; i += 1) {
        const question = typeof json.question === "string" ? json.question : `Saved enquiry ${i + 1}: is VAT due on a supply of type ${i + 1}?`;
        const record = newRecord(state, json.user_id, question, oldest - (i + 1) * 60_000);
        addMessage(record, "user", "message", question);
        record.intake.status = "confirmed";
        record.intake.awaiting = null;
        record.run_id = newId();
        if (json.status === "failed") failCase(record, "research_failed", false);
        else complete(record);
        casesOf(state).byId.set(record.case_id, record);
        made.push(record.case_id);
      }
      return { body: { case_ids: made } };
    },
  },
  {
    method: "GET",
    path: "/cases",
    handle: ({ state }) => ({ body: { items: [...casesOf(state).byId.values()].map((r) => inspect(state, r)) } }),
  },
  {
    method: "GET",
    path: "/cases/:case_id",
    handle: ({ state, params }) => {
      const record = casesOf(state).byId.get(params.case_id);
      return record ? { body: inspect(state, record) } : { status: 404, body: { error: "no such case" } };
    },
  },
];
