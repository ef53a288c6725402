// The question check of the built page in Chromium on the program's real
// commands: after a connector activation a submitted question is assessed by
// the development service, whose question-advisor turn the page's own worker
// claims and answers through the fake provider; the customer's decision
// returns the case. A check cut off by a killed program continues after the
// restart under its saved keys, or, reconnected with another model, is
// closed through the recovery screen.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { connect, endSession, restart as restartPage, signInNewAccount, startSession, until } from "./session_setup.mjs";

const QUESTION = "Is a tour package sold by a Maltese operator to a German client taxable in Malta?";

let pageServer;
let service;
let browser;
let relay;
let page;
let provider;

before(async () => {
  ({ provider, pageServer, service, browser, relay, page } = await startSession());
});
after(() => endSession({ provider, pageServer, service, browser, relay }));

const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const recordsOf = async (endpoint) => (await service.records()).filter((r) => r.endpoint === endpoint);
const assessments = async () => (await service.call("GET", "/question-assessments")).items;
const plan = (value) => service.call("POST", "/question-assessments/plan", value);
const panelButtons = () => page.evaluate(() => [...document.querySelectorAll("#question-advisor button")]
  .map((b) => ({ label: b.textContent, disabled: b.disabled })));
// The sealed saved checks of the page (their content is not readable here).
const savedChecks = () => page.evaluate(() => Object.keys(localStorage).filter((k) => k.includes("question-assessment")));

// Every case a decision opens queues an intake turn for the page's worker,
// beside the advisor turns of the checks. A kill or a close inside one of
// their provider calls leaves an outcome the next activation must report
// before anything else, so before either the workers are kept from claiming
// more and those they hold are let finish; the claims come free again with
// the service's faults.
async function settleWorkers() {
  for (const endpoint of ["responses_turn_claim", "question_advisor_claim"]) {
    await service.fault({ endpoint, hang: true, persist: true });
  }
  await until(async () => (await service.call("GET", "/turns")).items.every((t) => t.state !== "leased" && t.state !== "provider_started"),
    "the claimed turns finished");
}

// The connect flow's end: the session open, or the error it showed.
async function waitForEnquiry() {
  await page.waitForFunction(() => document.getElementById("connection-status").textContent === "Your enquiry" ||
    document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await text("alert"), "");
}

async function signInAndActivate(email) {
  await signInNewAccount({ service, page, pageServer }, email);
  await connect(page, "sk-question-check-key");
  await waitForEnquiry();
}

// A decided check hands its case to the case screen: the customer cancels
// that case and starts another question.
async function leaveCase() {
  if (await page.evaluate(() => document.body.getAttribute("data-screen")) !== "case-result") return;
  await page.click("#case-result button:text('Cancel this case')");
  await page.click("#case-result button:text('Start another question')");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "case-panel");
}

async function submitQuestion(question) {
  await leaveCase();
  await page.waitForFunction(() => !document.getElementById("case-form").hidden);
  await page.fill("#question", question);
  await page.click("#case-form button[type=submit]");
}

test("a question is checked by the worker's advisor turn, decided and returned as a case; a warning proceeds or cancels", async () => {
  await signInAndActivate("question-check@example.com");
  const [sessionId] = (await service.call("GET", "/state")).sessions.map((s) => s.execution_session_id);

  // One "checking" answer before the advisor turn decides: the panel shows
  // the check under way.
  await plan({ checking: 1 });
  await submitQuestion(QUESTION);
  await page.waitForFunction(() => document.getElementById("connection-status").textContent === "Checking your question");
  assert.equal(await page.evaluate(() => document.querySelector("#question-advisor progress")?.getAttribute("aria-label")),
    "Checking your question");

  // The advisor turn was claimed and answered by the page's worker; the
  // fake provider's advice clears the question, and the page decides alone.
  await until(async () => (await recordsOf("question_assessment_decision")).length === 1, "the decision");
  const [created] = await recordsOf("question_assessment_create");
  assert.equal(created.headers["x-velmo-execution-session"], sessionId);
  assert.match(created.headers["idempotency-key"], /^advisor-create-[0-9a-f-]{36}$/);
  assert.equal(JSON.parse(created.body).question, QUESTION);
  const [first] = await assessments();
  const task = await service.call("GET", `/turns/${first.task_id}`);
  assert.equal(task.state, "accepted", "the worker claimed and completed the advisor turn");
  assert.ok((await recordsOf("question_advisor_claim")).length >= 1);
  assert.ok((await recordsOf("question_advisor_complete")).length >= 1);
  assert.equal(first.state, "proceeded");
  assert.deepEqual(first.result, { warn_user: false, reasons: [] });
  assert.deepEqual(first.decisions.map((d) => d.choice), ["automatic"]);
  assert.match(first.decisions[0].idempotency_key, /^advisor-decision-[0-9a-f-]{36}$/);
  assert.ok(first.case_id);
  // The case is the page's now: the panel is gone and the check forgotten.
  await page.waitForFunction(() => document.getElementById("question-advisor").hidden);
  await until(async () => (await savedChecks()).length === 0, "the saved check removed");

  // A warning with two reasons, inserted as text: "Proceed anyway" sends
  // "proceed" with every button of the panel disabled until the answer.
  const reasons = ["It asks about <b>two</b> supplies.", "It also asks about registration."];
  await plan({ outcome: "warning", reasons });
  await service.call("POST", "/faults", { endpoint: "question_assessment_decision", hold: true });
  await submitQuestion(`${QUESTION} And what about registration?`);
  await page.waitForFunction(() => document.getElementById("question-advisor-title")?.textContent === "Consider splitting your question");
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#question-advisor li")].map((li) => li.textContent)), reasons);
  assert.equal(await page.evaluate(() => document.querySelector("#question-advisor b")), null);
  assert.match(await page.evaluate(() => document.getElementById("question-advisor").textContent),
    /VELMO will not be able to deliver a completed answer/);
  assert.deepEqual(await panelButtons(), [{ label: "Proceed anyway", disabled: false }, { label: "Edit question", disabled: false }]);
  await page.click("#question-advisor button:text('Proceed anyway')");
  // The request is on the wire (the service holds its answer): the panel is locked.
  await until(async () => (await recordsOf("question_assessment_decision")).length === 2, "the proceed decision");
  assert.deepEqual(await panelButtons(), [{ label: "Proceed anyway", disabled: true }, { label: "Edit question", disabled: true }]);
  assert.equal(await service.release("question_assessment_decision"), 1);
  await page.waitForFunction(() => document.getElementById("question-advisor").hidden);
  const second = (await assessments()).find((a) => a.assessment_id !== first.assessment_id);
  assert.deepEqual(second.decisions.map((d) => d.choice), ["proceed"]);

  // "Cancel check" of a check still under way closes it and gives the
  // question back to the form.
  const third = "A third question about a single supply of goods?";
  await plan({ checking: 1000 });
  await submitQuestion(third);
  await page.waitForFunction(() => document.querySelector("#question-advisor button:nth-child(2)")?.textContent === "Cancel check");
  // The panel shows before the creation is sent; a check cancelled that
  // early never reaches the service. This one is under way there.
  await until(async () => (await assessments()).at(-1).question.question === third, "the third check created");
  await page.evaluate(() => { document.getElementById("question").value = ""; });
  await page.click("#question-advisor button:text('Cancel check')");
  await page.waitForFunction(() => document.getElementById("question-advisor").hidden);
  assert.equal(await page.evaluate(() => document.getElementById("question").value), third);
  const cancelled = (await assessments()).at(-1);
  assert.equal(cancelled.state, "cancelled");
  assert.deepEqual(cancelled.cancellations.map((c) => c.edit_question), [false]);
  await until(async () => (await savedChecks()).length === 0, "the saved check removed after cancelling");
  assert.deepEqual(browser.takeProblems(), []);
});

// Kills the native side outright and drops the page, then starts both again
// with the same keyring and storage.
async function restart() {
  ({ relay, page } = await restartPage({ browser, pageServer, relay, page }));
}

test("killed while the creation is unanswered: after a restart the saved create key is sent again", async () => {
  const question = "Does the reverse charge apply to consultancy bought from Italy?";
  await plan({});
  await service.fault({ endpoint: "question_assessment_create", hang: true });
  const before = (await assessments()).length;
  await submitQuestion(question);
  await until(async () => (await recordsOf("question_assessment_create")).some((r) => r.status === "hang")
    && (await savedChecks()).length === 1, "the check saved and its creation sent");
  const hung = (await recordsOf("question_assessment_create")).find((r) => r.status === "hang");
  assert.equal((await assessments()).length, before, "the service never answered");

  await settleWorkers();
  await restart();
  await service.clearFaults();
  await service.clearRecords();
  // The key is in the keyring already: the form is sent without one.
  await connect(page, "");
  // The saved check continues to its case under the key it was saved with.
  await until(async () => (await assessments()).length === before + 1
    && (await assessments()).at(-1).state === "proceeded", "the check created again and decided");
  const creates = await recordsOf("question_assessment_create");
  assert.ok(creates.length >= 1);
  for (const create of creates) assert.equal(create.headers["idempotency-key"], hung.headers["idempotency-key"]);
  const resumed = (await assessments()).at(-1);
  assert.equal(resumed.create_key, hung.headers["idempotency-key"]);
  assert.equal(resumed.question.question, question);
  assert.deepEqual(resumed.decisions.map((d) => d.choice), ["automatic"]);
  await until(async () => (await savedChecks()).length === 0, "the saved check removed");
  assert.deepEqual(browser.takeProblems(), []);
});

test("a check answered \"checking\" three times is reconciled 1,000 ms after each answer, then clears", async (t) => {
  await plan({ checking: 3, outcome: "clear" });
  await until(async () => (await savedChecks()).length === 0 && !(await page.evaluate(() => document.getElementById("case-form").hidden)),
    "the form free");
  await page.evaluate(() => {
    globalThis.__advisorRenders = 0;
    new MutationObserver(() => { globalThis.__advisorRenders += 1; })
      .observe(document.getElementById("question-advisor"), { childList: true });
  });
  // The page's time stands still unless the test moves it.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1_000);
  // Time flows again for the next test whatever this one comes to.
  t.after(() => page.clock.resume());
  await service.clearRecords();
  const settled = async () => {
    // The step has ended once the panel stops being redrawn.
    let last = -1;
    for (let i = 0; i < 400; i += 1) {
      const renders = await page.evaluate(() => globalThis.__advisorRenders);
      if (renders === last) return;
      last = renders;
      await new Promise((r) => setTimeout(r, 150));
    }
  };
  const reconciles = async () => (await recordsOf("question_assessment_reconcile")).filter((r) => r.status === 200).length;

  await submitQuestion("When is VAT due on a deposit paid for a wedding venue?");
  await until(async () => (await recordsOf("question_assessment_create")).some((r) => r.status === 200), "the creation answered");
  for (let step = 0; step < 3; step += 1) {
    await settled();
    assert.equal(await reconciles(), step);
    await page.clock.runFor(999);
    await settled();
    assert.equal((await recordsOf("question_assessment_reconcile")).length, step, `no reconcile before 1,000 ms (step ${step})`);
    await page.clock.runFor(1);
    await until(async () => (await reconciles()) === step + 1, `reconcile ${step + 1} at 1,000 ms`);
  }
  // The third reconcile cleared the check: the page decides without waiting.
  await until(async () => (await recordsOf("question_assessment_decision")).length === 1, "the automatic decision");
  const checked = (await assessments()).at(-1);
  assert.equal(checked.reconciles, 3);
  assert.deepEqual(checked.decisions.map((d) => d.choice), ["automatic"]);
  await page.waitForFunction(() => document.getElementById("question-advisor").hidden);
  assert.deepEqual(browser.takeProblems(), []);
});

test("closing the window during a check cancels it once and forgets it", async () => {
  await plan({ checking: 1000 });
  await submitQuestion("Is the supply of a yacht charter within territorial waters exempt?");
  await page.waitForFunction(() => document.getElementById("connection-status").textContent === "Checking your question");
  await until(async () => (await assessments()).at(-1)?.state === "checking", "the check under way");
  const open = (await assessments()).at(-1);

  await settleWorkers();
  relay.requestClose();
  relay.requestClose();
  await until(async () => relay.exitRequests.length > 0, "the exit request");
  assert.deepEqual(relay.exitRequests, [0]);
  const closed = (await assessments()).find((a) => a.assessment_id === open.assessment_id);
  assert.equal(closed.state, "cancelled");
  assert.equal(closed.cancellations.length, 1, "two close requests, one cancellation");
  assert.match(closed.cancellations[0].idempotency_key, /^advisor-shutdown-[0-9a-f-]{36}$/);
  assert.deepEqual(await savedChecks(), []);
  assert.deepEqual(browser.takeProblems(), []);
});

// The execution session the stored device registration names as active.
const activeSessionId = () => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("velmo-device-registration"))
  .map((k) => { try { return JSON.parse(localStorage.getItem(k)); } catch { return null; } })
  .find((r) => r?.activeSession)?.activeSession.executionSessionId ?? null);

// A warning the customer proceeds past: the service records the decision
// and opens the case, but its answer is lost with the program, killed before
// it arrives. The saved check still holds the decision.
async function proceedAndLoseTheAnswer(question) {
  await plan({ outcome: "warning", reasons: ["It asks about two supplies."] });
  await submitQuestion(question);
  await page.waitForFunction(() => document.getElementById("question-advisor-title")?.textContent === "Consider splitting your question");
  await service.fault({ endpoint: "question_assessment_decision", drop_reply: true });
  await page.click("#question-advisor button:text('Proceed anyway')");
  await until(async () => (await recordsOf("question_assessment_decision")).some((r) => r.status === "dropped"),
    "the decision recorded, its answer lost");
  const decided = (await assessments()).at(-1);
  assert.equal(decided.question.question, question);
  assert.equal(decided.state, "proceeded");
  assert.ok(decided.case_id);
  assert.equal((await savedChecks()).length, 1, "the check is still saved");
  await settleWorkers();
  await restart();
  await service.clearFaults();
  return decided;
}

test("killed after the decision was recorded but before its answer: after a restart the saved decision is sent again", async () => {
  // The window was closed by the previous test: start the program again.
  await restart();
  await service.clearFaults();
  await connect(page, "");
  await waitForEnquiry();
  await service.clearRecords();
  const decided = await proceedAndLoseTheAnswer("Is VAT due on the deposit and the balance of a holiday let?");
  const [lost] = await recordsOf("question_assessment_decision");

  await connect(page, "");
  await waitForEnquiry();
  // The case is handed over once the resent decision is answered; only
  // then is the saved check removed.
  await until(async () => (await savedChecks()).length === 0, "the saved check removed");
  await page.waitForFunction(() => document.getElementById("question-advisor").hidden && !document.getElementById("case-form").hidden);
  const decisions = await recordsOf("question_assessment_decision");
  assert.deepEqual(decisions.map((r) => [r.headers["idempotency-key"], r.status, r.replayed ?? false]),
    [[lost.headers["idempotency-key"], "dropped", false], [lost.headers["idempotency-key"], 200, true]],
    "the same decision key, answered with the stored reply");
  const after = (await assessments()).find((a) => a.assessment_id === decided.assessment_id);
  assert.deepEqual(after.decisions.map((d) => d.choice), ["proceed"], "one decision on the service");
  assert.equal(after.case_id, decided.case_id, "one case");
  // The check was looked up by its saved id; nothing else was asked again.
  assert.equal((await recordsOf("question_assessment_create")).length, 1);
  assert.deepEqual((await recordsOf("question_assessment_status")).map((r) => r.path),
    [`/v3/question-assessments/${decided.assessment_id}`]);
  assert.equal(await text("alert"), "");
  assert.deepEqual(browser.takeProblems(), []);
});

test("reconnected with another model while a decided check is saved: the recovery screen; \"Recover enquiry\" saves its case", async () => {
  await service.clearRecords();
  const question = "Does a Maltese company charge VAT on software licences sold to a Swiss bank?";
  const sessionId = await activeSessionId();
  assert.ok(sessionId);
  const decided = await proceedAndLoseTheAnswer(question);
  await service.clearRecords();

  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");
  const other = await page.evaluate(() => {
    const select = document.querySelector("#connector-form select[name=requestedModelIdentifier]");
    return [...select.options].map((o) => o.value).find((v) => v !== select.value) ?? null;
  });
  assert.ok(other, "the form offers another model");
  await connect(page, "", other);
  await page.waitForFunction(() => document.querySelector("#question-advisor button")?.textContent === "Recover enquiry" ||
    document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await text("alert"), "");
  assert.equal(await text("connection-status"), "Question check unavailable");
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#question-advisor h2, #question-advisor p")].map((e) => e.textContent)), [
    "Question check unavailable",
    "The original AI connection is unavailable. You can close this check and keep your question before reconnecting.",
  ]);
  assert.equal(await page.evaluate(() => document.getElementById("case-form").hidden), true);
  // No session was opened or revoked: the check was looked up by its saved
  // id under its own session, which the page does not have open.
  assert.deepEqual((await service.records()).filter((r) => r.endpoint?.startsWith("session_")).map((r) => r.endpoint), []);
  const assessmentCalls = async () => (await service.records())
    .filter((r) => r.path.startsWith("/v3/question-assessments") && r.method !== "OPTIONS");
  const lookups = await assessmentCalls();
  assert.deepEqual(lookups.map((r) => [r.endpoint, r.headers["x-velmo-execution-session"]]), [["question_assessment_status", sessionId]]);
  assert.equal(lookups[0].path, `/v3/question-assessments/${decided.assessment_id}`);

  await page.click("#question-advisor button:text('Recover enquiry')");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel" ||
    document.getElementById("alert").getAttribute("data-tone") === "error");
  assert.equal(await text("alert"), "Your enquiry is saved. Reconnect to open it.");
  assert.equal(await text("connection-status"), "Reconnect to continue");
  assert.equal(await page.evaluate(() => document.getElementById("question").value), question);
  assert.equal(await page.evaluate(() => document.getElementById("question-advisor").hidden), true);
  // The proceeded case is the saved enquiry; the check is gone, closed
  // without another request.
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("velmo-case-workspace-v2:"))
    .map((k) => localStorage.getItem(k))), [decided.case_id]);
  assert.deepEqual(await savedChecks(), []);
  assert.equal((await assessmentCalls()).length, lookups.length);
  assert.equal((await service.call("GET", "/state")).sessions.find((s) => s.execution_session_id === sessionId).revoked, false);
  assert.deepEqual(browser.takeProblems(), []);
});
