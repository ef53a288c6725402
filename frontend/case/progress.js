// A case as the page follows it: its view, its step, the texts of its
// progress and failure, the sidebar step list and the progress and failure
// panels. Every service text (stage label, guidance, failure code) goes in
// as text.
import { currentProductEnabled, page } from "../page/state.js";
import { el, makeElement } from "../page/ui.js";
import { cancelButton, confirmableUnderstanding, lastOwnerMessage } from "./intake.js";
import { makePanelButton } from "./memorandum.js";

export const CURRENT_PRODUCT = "public-max-owner-vat-memo-v3";
const FINAL = ["completed", "failed", "cancelled"];

export function caseView(record) {
  let phase = "preparer_initial";
  if (record.phase === "finalize") phase = "finalize";
  else if (record.reviewer_count >= 1) phase = "reviewer_review";
  return {
    contract_version: record.contract_version,
    case_id: record.case_id,
    run_id: record.run_id ?? record.case_id,
    status: record.status,
    phase,
    stage_label: record.stage_label,
    auditor_round: 0,
    created_at: record.created_at,
    completed_at: record.completed_at,
    failure_code: record.failure_code,
    retry_guidance: record.retry_guidance,
    answer: record.answer,
  };
}

export const isFinalCaseStatus = (status) => FINAL.includes(status);

export const caseNeedsPolling = (record) => !isFinalCaseStatus(record.status) && record.intake.status !== "awaiting_user";

export function caseOutcome(view) {
  if (view.status === "completed") return view.answer !== null ? "answer" : "failed";
  if (view.status === "failed") return "failed";
  if (view.status === "cancelled") return "cancelled";
  return "in_progress";
}

export function caseStep(record) {
  const intake = record.intake;
  if (record.status === "completed") return "memo";
  if (intake.status === "confirmed") return record.reviewer_count > 0 ? "review" : "research";
  if (confirmableUnderstanding(record) !== null) return "confirmation";
  const last = lastOwnerMessage(record);
  if (last?.kind === "understanding" || (intake.status === "awaiting_owner" && intake.owner_turn_count > 0)) return "reformulation";
  if (intake.user_message_count > 0) return "conversation";
  return "question";
}

// 5 s, 10 s, 20 s, then 30 s before every later read.
export const pollDelay = (n) => Math.min(30_000, 5_000 * 2 ** Math.min(n, 8));

const isCurrentProduct = (view) => view.contract_version === CURRENT_PRODUCT;

export function caseHeadline(view) {
  if (!isCurrentProduct(view)) return view.stage_label;
  switch (view.status) {
    case "completed": return "Your memorandum is ready";
    case "cancelled": return "Research cancelled";
    case "failed": return "Research could not be completed";
    case "queued": return "Your enquiry is waiting to be processed";
    default: return "Research and review in progress";
  }
}

export function elapsedText(view, now = Date.now()) {
  const start = Date.parse(view.created_at);
  const end = view.completed_at === null || view.completed_at === undefined ? now : Date.parse(view.completed_at);
  const seconds = Number.isNaN(start) || Number.isNaN(end) ? 0 : Math.max(0, Math.floor((end - start) / 1000));
  const minutes = Math.floor(seconds / 60);
  return minutes > 0 ? `${minutes} min ${seconds % 60} s` : `${seconds} s`;
}

const USAGE_CODE = /^connector_codex_usage_(input_limit|output_limit|cached_delta|reasoning_delta)_([0-9]{1,16})_([0-9]{1,16})$/;
const LARGEST_EXACT = 9_007_199_254_740_991n;
const LIMIT_SENTENCES = {
  input_limit: "Input tokens exceeded the per-exchange limit",
  output_limit: "Output tokens exceeded the per-exchange limit",
  cached_delta: "Cached-token increment exceeded the input-token increment",
  reasoning_delta: "Reasoning-token increment exceeded the output-token increment",
};
const NO_RESUME = "Automatic resume is unavailable for this failed case; recovery requires verification of the last saved "
  + "checkpoint and call outcome.";

export function failureText(view) {
  const guidance = view.retry_guidance ?? "";
  if (view.status === "cancelled") return guidance !== "" ? guidance : "This case was cancelled before an audited answer was published.";
  const code = view.failure_code ?? "not_published";
  const usage = USAGE_CODE.exec(code);
  // The digits are shown as they stand in the code, leading zeros included.
  if (usage && BigInt(usage[2]) <= LARGEST_EXACT && BigInt(usage[3]) <= LARGEST_EXACT) {
    return `${LIMIT_SENTENCES[usage[1]]}. Observed: ${usage[2]}; allowed: ${usage[3]}. VELMO stopped this case. This diagnostic `
      + `does not indicate subscription quota exhaustion. ${NO_RESUME} (${code})`;
  }
  if (code === "connector_codex_usage_limit_exceeded") {
    return "VELMO stopped this case at its token-usage check. This older diagnostic did not record which limit or counter failed. "
      + `Subscription quota exhaustion is not established. ${NO_RESUME} (${code})`;
  }
  return `${guidance !== "" ? guidance : "The audited answer could not be published."} (${code})`.trim();
}

// The phase step list's item for a case whose product is not enabled.
export function casePhaseStep(phase, status) {
  if (status === "completed") return "answer";
  switch (phase) {
    case "preparer_initial": return "research";
    case "reviewer_review":
    case "preparer_reviewed_revision": return "review";
    case "auditor_review":
    case "preparer_audit_revision": return "audit";
    case "finalize": return "answer";
    default: return null;
  }
}

const CASE_STEPS = [["question", "Your question"], ["confirmation", "Confirmation"], ["research", "Research & review"],
  ["memo", "Memorandum"]];
const SHOWN_STEP = { memo: "memo", research: "research", review: "research", reformulation: "confirmation",
  confirmation: "confirmation", question: "question", conversation: "question" };
const PHASE_STEPS = [["sign_in", "Sign in"], ["question", "Question"], ["research", "Researching official sources"],
  ["review", "Independent review"], ["audit", "Final audit"], ["answer", "Audited answer"]];

export function renderCaseSteps(view) {
  const list = el("journey-steps");
  if (!list) return;
  const item = (id, label, active, current) => {
    const entry = makeElement("li", label, active ? "active" : "");
    entry.setAttribute("data-step", id);
    if (active && current) entry.setAttribute("aria-current", "step");
    return entry;
  };
  if (currentProductEnabled()) {
    const active = SHOWN_STEP[page.currentCase === null ? "question" : caseStep(page.currentCase)];
    list.replaceChildren(...CASE_STEPS.map(([id, label]) => item(id, label, id === active, true)));
  } else {
    const active = view === null ? "question" : casePhaseStep(view.phase, view.status);
    list.replaceChildren(...PHASE_STEPS.map(([id, label]) => item(id, label, id === active, false)));
  }
}

const actionRow = (...buttons) => {
  const row = makeElement("div", "", "action-row");
  row.append(...buttons);
  return row;
};

export function renderProgressPanel(panel, view, question, actions, interrupted, now = Date.now()) {
  const current = isCurrentProduct(view);
  panel.replaceChildren(
    makeElement("p", current ? "AI-powered tax research" : "Audited answer in progress", "eyebrow"),
    makeElement("h1", interrupted ? "Research interrupted" : caseHeadline(view)),
  );
  let body = panel;
  if (current) {
    panel.append(makeElement("p", "VELMO uses AI to research your confirmed question and review its analysis before preparing a "
      + "memorandum. This is automated research, not a review by a human tax professional. Please keep the app open and your "
      + "computer connected during processing.", "memo-help"));
    body = makeElement("div", "", "research-paper");
    panel.append(body);
    body.append(
      makeElement("h2", interrupted ? "Your connection needs attention" : "No action needed from you"),
      makeElement("p", interrupted
        ? "Check your connection. An interrupted enquiry may not be recoverable; it will not restart automatically."
        : "Keep VELMO open and your computer connected. Your memorandum will appear here when it is ready.", "research-guidance"),
    );
  } else {
    panel.append(makeElement("p", "VELMO researches the published official corpus, has the draft independently reviewed and audits "
      + "it before anything is shown. A complex question can take tens of minutes; you can leave and return."));
  }
  if (typeof question === "string" && question !== "") {
    const details = makeElement("details", "", "agentic-question");
    details.append(makeElement("summary", "Your question"), makeElement("p", question));
    body.append(details);
  }
  let statusText;
  if (interrupted) statusText = "Research interrupted: your account connection is unavailable";
  else if (current) statusText = view.status === "queued" ? "Waiting to start" : "In progress";
  else statusText = view.status;
  const status = makeElement("p", "", "agentic-status");
  status.append(
    makeElement("span", current ? statusText : `Status: ${statusText}`),
    globalThis.document.createTextNode(" · "),
    makeElement("span", `Elapsed: ${elapsedText(view, now)}`, "agentic-elapsed"),
  );
  body.append(status);
  const row = actionRow();
  if (view.status === "queued" || view.status === "running") row.append(cancelButton(view, actions));
  body.append(row);
}

export function renderFailurePanel(panel, view, actions) {
  const cancelled = view.status === "cancelled";
  const current = isCurrentProduct(view);
  let eyebrow = cancelled ? "Research cancelled" : "No memorandum available";
  if (!current && !cancelled) eyebrow = "No audited answer";
  panel.replaceChildren(
    makeElement("p", eyebrow, "eyebrow"),
    makeElement("h1", cancelled ? "This case was cancelled" : "The answer was not published"),
  );
  const again = actionRow(makePanelButton("Start another question", () => actions.startAnother()));
  if (!current) {
    panel.append(
      makeElement("p", failureText(view), "agentic-terminal"),
      makeElement("p", "VELMO never shows a partial or unaudited answer. You may submit the question again later."),
      again,
    );
    return;
  }
  const paper = makeElement("div", "", "research-paper");
  const support = makeElement("details");
  support.append(makeElement("summary", "Support details"), makeElement("p", failureText(view)));
  paper.append(
    makeElement("p", cancelled ? "Your enquiry has been cancelled." : "VELMO could not complete this enquiry. No final memorandum is available.",
      "agentic-terminal"),
    support,
    makeElement("p", "This enquiry will not restart automatically.", "memo-help"),
    again,
  );
  panel.append(paper);
}
