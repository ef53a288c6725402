// The case area's checks, texts and polling: the reply and confirmation
// checks, the step and the failure texts as tables, and followCase on a small
// document tree with the page's waits and reads in the test's hands.
import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

import { ServiceHttpError } from "../api/errors.js";
import { page, resetAllPageStateForTests } from "../page/state.js";
import { showError, showInfo } from "../page/ui.js";
import { followCase, intakeActions, setCaseHooks, startAnother } from "../case/follow.js";
import { confirmableUnderstanding, intakeMessageBody, intakeTitle } from "../case/intake.js";
import { caseStep, caseView, elapsedText, failureText, pollDelay } from "../case/progress.js";
import { resetPageState } from "../session/reset.js";
import { caseResponse } from "./fixtures/contract_messages.mjs";
import { miniDocument } from "./support/mini_dom.mjs";
import { MemoryStorage } from "./support/worker_fakes.mjs";

const CHECKSUM_A = "a".repeat(64);
const CHECKSUM_B = "b".repeat(64);

test("intakeMessageBody: normalised, bounded and free of control characters", () => {
  const code = (text) => {
    try {
      return intakeMessageBody(text).text;
    } catch (error) {
      assert.equal(error.name, "MaxOwnerIntakeFlowError");
      assert.equal(error.code, error.message);
      return error.code;
    }
  };
  const cases = [
    ["spaces and line breaks only", " \n\r\n\t ", "intake_message_required"],
    ["20,000 characters after trimming", `  ${"x".repeat(20_000)}\n`, "x".repeat(20_000)],
    ["20,001 characters", "x".repeat(20_001), "intake_message_too_long"],
    ["20,000 UTF-16 units of astral characters", "😀".repeat(10_000), "😀".repeat(10_000)],
    ["20,002 UTF-16 units of astral characters", "😀".repeat(10_001), "intake_message_too_long"],
    ["tab and line feed kept", "a\tb\nc", "a\tb\nc"],
    ["CR LF posted as LF, a lone CR kept", "a\r\nb\rc", "a\nb\rc"],
    ["U+0007", "ring\u0007", "intake_message_contains_control_character"],
    ["U+007F", "del\u007f", "intake_message_contains_control_character"],
    ["U+000B", "a\u000bb", "intake_message_contains_control_character"],
    ["U+0080 is no control character here", "a\u0080b", "a\u0080b"],
  ];
  for (const [name, text, expected] of cases) assert.equal(code(text), expected, name);
  assert.equal(intakeMessageBody("ok").contract_version, "max-owner-intake-message-v2");
});

const message = (sequence, author, kind, checksum, understanding = null, content = `m${sequence}`) =>
  ({ sequence, author, kind, content_markdown: content, understanding_markdown: understanding, checksum_sha256: checksum });

function record({ status = "running", intake = {}, reviewers = 0 } = {}) {
  const base = caseResponse();
  return { ...base, status, reviewer_count: reviewers, intake: { ...base.intake, ...intake } };
}

test("the confirmable understanding, the title and the step of a case", () => {
  const understanding = (checksum, text = "Summary") => message(2, "owner", "understanding", checksum, text);
  const cases = [
    ["asked a question", { messages: [message(1, "owner", "message", CHECKSUM_A)] }, null, "A few details to clarify", "question"],
    ["the customer replied", { status: "awaiting_owner", awaiting: "owner", user_message_count: 1, owner_turn_count: 0,
      messages: [message(1, "user", "message", CHECKSUM_A)] }, null, "Understanding your question", "conversation"],
    ["waiting for the next owner turn", { status: "awaiting_owner", owner_turn_count: 1, user_message_count: 1 }, null,
      "Understanding your question", "reformulation"],
    ["a summary to confirm", { latest_understanding_checksum_sha256: CHECKSUM_B, messages: [understanding(CHECKSUM_B)] }, 2,
      "Confirm your enquiry", "confirmation"],
    ["a blank summary cannot be confirmed", { latest_understanding_checksum_sha256: CHECKSUM_B,
      messages: [understanding(CHECKSUM_B, "  \n ")] }, null, "A few details to clarify", "reformulation"],
    ["the latest checksum names an older summary", { latest_understanding_checksum_sha256: CHECKSUM_A,
      messages: [understanding(CHECKSUM_B)] }, null, "A few details to clarify", "reformulation"],
    ["two summaries with one checksum: the later", { latest_understanding_checksum_sha256: CHECKSUM_B,
      messages: [understanding(CHECKSUM_B), message(3, "user", "message", CHECKSUM_A), { ...understanding(CHECKSUM_B), sequence: 4 }] },
    4, "Confirm your enquiry", "confirmation"],
    ["a summary while the owner writes", { status: "awaiting_owner", latest_understanding_checksum_sha256: CHECKSUM_B,
      messages: [understanding(CHECKSUM_B)] }, null, "Understanding your question", "reformulation"],
  ];
  for (const [name, intake, sequence, title, step] of cases) {
    const value = record({ intake });
    assert.equal(confirmableUnderstanding(value)?.sequence ?? null, sequence, name);
    assert.equal(intakeTitle(value), title, name);
    assert.equal(caseStep(value), step, name);
  }
  const confirmed = { status: "confirmed", awaiting: null };
  assert.equal(caseStep(record({ intake: confirmed })), "research");
  assert.equal(caseStep(record({ intake: confirmed, reviewers: 1 })), "review");
  assert.equal(caseStep(record({ status: "completed", intake: confirmed })), "memo");
});

test("pollDelay: 5, 10 and 20 s, then 30 s", () => {
  assert.deepEqual([0, 1, 2, 3, 4, 8, 9, 50].map(pollDelay), [5_000, 10_000, 20_000, 30_000, 30_000, 30_000, 30_000, 30_000]);
});

test("elapsedText: whole seconds, minutes past 59, zero for a time that cannot be read", () => {
  const at = Date.parse("2026-01-02T03:00:00.000Z");
  const cases = [
    ["running 125 s", { created_at: "2026-01-02T03:00:00.000Z", completed_at: null }, at + 125_900, "2 min 5 s"],
    ["completed after 59.9 s", { created_at: "2026-01-02T03:00:00.000Z", completed_at: "2026-01-02T03:00:59.900Z" }, at + 1e9, "59 s"],
    ["an hour", { created_at: "2026-01-02T03:00:00.000Z", completed_at: "2026-01-02T04:00:00.000Z" }, at, "60 min 0 s"],
    ["a start that cannot be read", { created_at: "yesterday", completed_at: null }, at, "0 s"],
    ["a clock behind the start", { created_at: "2026-01-02T03:00:00.000Z", completed_at: null }, at - 5_000, "0 s"],
  ];
  for (const [name, view, now, expected] of cases) assert.equal(elapsedText(view, now), expected, name);
});

test("failureText: usage diagnostics decoded with their digits as written, every other code as received", () => {
  const tail = "VELMO stopped this case. This diagnostic does not indicate subscription quota exhaustion. Automatic resume is "
    + "unavailable for this failed case; recovery requires verification of the last saved checkpoint and call outcome.";
  const fallback = (code, guidance = "The audited answer could not be published.") => `${guidance} (${code})`;
  const cases = [
    ["output limit, observed written with leading zeros", "failed", "connector_codex_usage_output_limit_0000123_100", null,
      `Output tokens exceeded the per-exchange limit. Observed: 0000123; allowed: 100. ${tail} (connector_codex_usage_output_limit_0000123_100)`],
    ["input limit at the largest exact number", "failed", "connector_codex_usage_input_limit_9007199254740991_1", null,
      `Input tokens exceeded the per-exchange limit. Observed: 9007199254740991; allowed: 1. ${tail} `
      + "(connector_codex_usage_input_limit_9007199254740991_1)"],
    ["a 17-digit number", "failed", "connector_codex_usage_cached_delta_12345678901234567_1", null,
      fallback("connector_codex_usage_cached_delta_12345678901234567_1")],
    ["16 digits above the largest exact number", "failed", "connector_codex_usage_reasoning_delta_1_9007199254740992", "Retry later.",
      fallback("connector_codex_usage_reasoning_delta_1_9007199254740992", "Retry later.")],
    ["the older usage code", "failed", "connector_codex_usage_limit_exceeded", null,
      "VELMO stopped this case at its token-usage check. This older diagnostic did not record which limit or counter failed. "
      + "Subscription quota exhaustion is not established. Automatic resume is unavailable for this failed case; recovery requires "
      + "verification of the last saved checkpoint and call outcome. (connector_codex_usage_limit_exceeded)"],
    ["no code and no guidance", "failed", null, null, "The audited answer could not be published. (not_published)"],
    ["a worker's code with guidance", "failed", "desktop_api_transport_unavailable", "  Reconnect and ask again. ",
      "Reconnect and ask again.  (desktop_api_transport_unavailable)"],
    ["cancelled with guidance", "cancelled", "ignored", "You cancelled this case.", "You cancelled this case."],
    ["cancelled without guidance", "cancelled", null, null, "This case was cancelled before an audited answer was published."],
  ];
  for (const [name, status, code, guidance, expected] of cases) {
    assert.equal(failureText({ status, failure_code: code, retry_guidance: guidance }), expected, name);
  }
});

// The page as followCase sees it: the panels, a client whose reads the test
// answers, and waits that resolve when the test says.
function setUpPage() {
  resetAllPageStateForTests();
  globalThis.document = miniDocument([
    ["alert"], ["connection-status"], ["connection-confirmation"], ["journey-steps", "ol"], ["connector-panel"], ["case-panel"],
    ["case-result"], ["saved-enquiries-panel"],
  ]);
  globalThis.localStorage = new MemoryStorage();
  page.publicAccountConfig = { max_owner_memo_enabled: true };
  page.caseWorkspaceKey = "velmo-case-workspace-v2:test";
  page.openExecutionSessionId = "11111111-2222-4333-8444-555555555555";
  const waits = [];
  const reads = [];
  setCaseHooks({
    delay: (ms) => new Promise((resolve) => waits.push({ ms, resolve })),
    now: () => Date.parse("2026-01-02T03:10:00.000Z"),
  });
  page.apiClient = { maxOwnerCase: (id) => new Promise((resolve, reject) => reads.push({ id, resolve, reject })) };
  return { waits, reads };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
const research = (status = "running") => record({ status, intake: { status: "confirmed", awaiting: null } });

beforeEach(() => setUpPage());

test("followCase: waits 5, 10, 20, then 30 s; failed reads keep the counter; a final answer ends it", async () => {
  const { waits, reads } = setUpPage();
  page.currentCase = research();
  const done = followCase(caseView(page.currentCase));
  assert.equal(document.getElementById("connection-status").textContent, "Research and review in progress");
  assert.equal(localStorage.getItem("velmo-case-workspace-v2:test:agentic-memo-max-owner-v2"), page.currentCase.case_id);
  const answers = ["fail", "fail", "fail", research(), research("failed")];
  for (const answer of answers) {
    await settle();
    waits.at(-1).resolve();
    await settle();
    if (answer === "fail") reads.at(-1).reject(new Error("TRANSPORT_UNAVAILABLE"));
    else reads.at(-1).resolve({ ...answer, failure_code: "connector_provider_failed" });
  }
  await done;
  assert.deepEqual(waits.map((w) => w.ms), [5_000, 10_000, 20_000, 30_000, 30_000]);
  assert.equal(reads.length, 5);
  assert.equal(page.currentCaseView.status, "failed");
  assert.equal(document.getElementById("connection-status").textContent, "Not published");
  assert.match(document.getElementById("case-result").textContent, /\(connector_provider_failed\)/);
});

test("followCase: a final case and an intake waiting for the customer are shown once and never read", async () => {
  for (const value of [research("completed"), research("cancelled"), record()]) {
    const { waits, reads } = setUpPage();
    page.currentCase = { ...value, answer: null };
    await followCase(caseView(page.currentCase));
    await settle();
    assert.deepEqual([waits.length, reads.length], [0, 0], value.status);
    assert.equal(document.getElementById("case-result").hidden, false);
  }
});

test("followCase: an answer arriving after startAnother is dropped; another screen is not drawn over", async () => {
  const { waits, reads } = setUpPage();
  page.currentCase = research("queued");
  const first = followCase(caseView(page.currentCase));
  await settle();
  waits[0].resolve();
  await settle();
  startAnother();
  assert.equal(document.getElementById("case-panel").hidden, false);
  reads[0].resolve(research("completed"));
  await first;
  assert.deepEqual([page.currentCase, page.currentCaseView], [null, null]);
  assert.equal(document.getElementById("case-result").children.length, 0);
  assert.equal(localStorage.getItem("velmo-case-workspace-v2:test:agentic-memo-max-owner-v2"), null);

  // A poll while the customer reads another screen updates the case only.
  page.currentCase = research("queued");
  const second = followCase(caseView(page.currentCase));
  document.getElementById("case-result").hidden = true;
  document.getElementById("saved-enquiries-panel").hidden = false;
  const drawn = document.getElementById("case-result").textContent;
  await settle();
  waits.at(-1).resolve();
  await settle();
  reads.at(-1).resolve(research("running"));
  await settle();
  assert.equal(page.currentCaseView.status, "running");
  assert.equal(document.getElementById("case-result").textContent, drawn);
  assert.equal(document.getElementById("saved-enquiries-panel").hidden, false);
  startAnother();
  await settle();
  waits.at(-1).resolve();
  await second;
  assert.equal(reads.length, 2, "no read after leaving the case");
});

test("a failed read's error goes once a later read of the case succeeds; a message shown since stays", async () => {
  const { waits, reads } = setUpPage();
  page.currentCase = research();
  const following = followCase(caseView(page.currentCase));
  const alert = document.getElementById("alert");
  const poll = async (outcome) => {
    await settle();
    waits.at(-1).resolve();
    await settle();
    outcome(reads.at(-1));
    await settle();
  };
  const failed = (read) => read.reject(new ServiceHttpError(500, "HTTP_ERROR"));
  const good = (read) => read.resolve(research());

  await poll(failed);
  assert.deepEqual([alert.textContent, alert.getAttribute("data-tone")], ["500:HTTP_ERROR", "error"]);
  await poll(failed);
  await poll(good);
  assert.equal(alert.textContent, "", "cleared by the good read");
  assert.equal(document.getElementById("case-result").querySelector("h1").textContent, "Research and review in progress");

  const cases = [
    ["an information shown since", () => showInfo("The memorandum was copied as text.")],
    ["another error shown since", () => showError(new ServiceHttpError(409, "MAX_OWNER_CASE_NOT_CANCELLABLE"))],
  ];
  for (const [name, meanwhile] of cases) {
    await poll(failed);
    meanwhile();
    const shown = alert.textContent;
    await poll(good);
    assert.equal(alert.textContent, shown, name);
  }
  startAnother();
  waits.at(-1).resolve();
  await following;
});

test("a failed cancel with the text of the failed read before it stays when the next read succeeds", async () => {
  const { waits, reads } = setUpPage();
  page.currentCase = research();
  const following = followCase(caseView(page.currentCase));
  const alert = document.getElementById("alert");
  const poll = async (outcome) => {
    await settle();
    waits.at(-1).resolve();
    await settle();
    outcome(reads.at(-1));
    await settle();
  };
  const unavailable = () => new ServiceHttpError(503, "SERVICE_UNAVAILABLE");
  page.apiClient.cancelMaxOwnerCase = async () => { throw unavailable(); };

  await poll((read) => read.reject(unavailable()));
  assert.deepEqual([alert.textContent, alert.getAttribute("data-tone")], ["503:SERVICE_UNAVAILABLE", "error"]);
  // The customer's "Cancel this case" fails the same way: the research goes on.
  await intakeActions.cancel();
  assert.deepEqual([alert.textContent, alert.getAttribute("data-tone")], ["503:SERVICE_UNAVAILABLE", "error"]);
  await poll((read) => read.resolve(research()));
  assert.deepEqual([alert.textContent, alert.getAttribute("data-tone")], ["503:SERVICE_UNAVAILABLE", "error"],
    "the cancel's failure stays");

  // The read's own failure, shown again by the next failed read, still goes.
  await poll((read) => read.reject(unavailable()));
  await poll((read) => read.resolve(research()));
  assert.equal(alert.textContent, "");
  startAnother();
  waits.at(-1).resolve();
  await following;
});

test("the progress panel says the research is interrupted while no session is open", () => {
  page.openExecutionSessionId = null;
  page.currentCase = research();
  followCase(caseView(page.currentCase));
  const panel = document.getElementById("case-result");
  assert.equal(document.getElementById("connection-status").textContent, "Research interrupted");
  assert.equal(panel.querySelector("h1").textContent, "Research interrupted");
  assert.equal(panel.querySelector("span").textContent, "Research interrupted: your account connection is unavailable");
  startAnother();
});

test("the page reset of a sign-out stops the poll in its wait and forgets the case", async () => {
  const { waits, reads } = setUpPage();
  page.currentCase = research();
  page.checkedQuestionText = "Is VAT due?";
  const following = followCase(caseView(page.currentCase));
  await settle();
  resetPageState();
  assert.deepEqual([page.currentCase, page.currentCaseView, page.checkedQuestionText], [null, null, null]);
  assert.equal(document.getElementById("case-result").children.length, 0);
  waits[0].resolve();
  await following;
  assert.equal(reads.length, 0, "no read after the reset");
});
