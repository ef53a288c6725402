// A research case in the built page in Chromium on the program's real
// commands: the case a question check returns goes through the intake
// conversation (owner turns run by the page's worker through the fake
// provider), is confirmed, and is followed on the page's clock while the
// worker and an invocation channel run its research turns, to the memorandum;
// service texts stay text; a reload and a native restart in the middle of
// the research leave it interrupted until the next activation resumes it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { caseView } from "../../frontend/case/progress.js";
import { WAIT_LIMIT_MS } from "./harness.mjs";
import { memorandumCopyText, parseMemorandumAnswer } from "../../frontend/case/memorandum.js";
import { connect, endSession, restart as restartPage, signInNewAccount, startSession, until } from "./session_setup.mjs";

const QUESTION = "Is a tour package sold by a Maltese operator to a German client taxable in Malta?";
const REPLY = "A private individual.\r\nEverything is supplied in Malta <img src=x onerror=alert(1)>.";

let pageServer;
let service;
let browser;
let relay;
let page;
let provider;

before(async () => {
  ({ provider, pageServer, service, browser, relay, page } = await startSession());
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: pageServer.origin });
  // The page's clock runs as usual until a test moves it.
  await page.clock.install();
  await signInNewAccount({ service, page, pageServer }, "case@example.com");
  await activate("sk-case-key");
});

after(() => endSession({ provider, pageServer, service, browser, relay }));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const screen = () => page.evaluate(() => document.body.getAttribute("data-screen"));
const recordsOf = async (endpoint) => (await service.records()).filter((r) => r.endpoint === endpoint);
const newestCase = async () => (await service.call("GET", "/cases")).items.at(-1);
const caseState = (id) => service.call("GET", `/cases/${id}`);

// Moves the page's clock on by whole polls until the condition holds; the
// turns the page runs meanwhile take real time, so the limit is real time.
async function pollUntil(condition, what) {
  const deadline = Date.now() + WAIT_LIMIT_MS;
  while (Date.now() < deadline) {
    for (let j = 0; j < 20; j += 1) {
      if (await condition()) return;
      await sleep(50);
    }
    await page.clock.fastForward(30_000);
  }
  assert.fail(`timed out polling: ${what}; ${await whereItStands()}`);
}

// What a poll that never came to its end leaves to look at: the program
// commands still unanswered, the page's status lines and the service's cases.
async function whereItStands() {
  const unanswered = [...relay.pending.keys()].map((id) => relay.calls[id - 1]?.cmd ?? `call ${id}`);
  const shown = { status: await text("#connection-status"), alert: await text("#alert"), heading: await text("#case-result h1") };
  const cases = (await service.call("GET", "/cases")).items.slice(-1)
    .map((c) => ({ status: c.status, stage: c.stage, steps: c.research_steps, offered: c.offered?.map((o) => o.kind) }));
  const turns = (await service.call("GET", "/turns")).items.slice(-4).map((t) => `${t.fixture ?? ""} ${t.state}`);
  const recent = (await service.records()).slice(-15).map((r) => `${r.endpoint ?? r.path} ${r.status}`);
  const stacks = unanswered.length ? `\n${relay.threadStacks()}` : "";
  return JSON.stringify({ unanswered, shown, cases, turns, recent }) + stacks;
}

async function activate(apiKey) {
  await connect(page, apiKey);
  await page.waitForFunction(() => document.getElementById("connection-status").textContent !== "Checking your selected model and preparing your connection…"
    && (document.body.getAttribute("data-screen") !== "connector-panel" || document.getElementById("alert").getAttribute("data-tone") === "error"));
  assert.equal(await text("#alert"), "");
}

// From a question to an understanding waiting for confirmation; the reply is
// sent with the form busy until the service answers.
async function intakeToConfirmation() {
  await service.call("POST", "/question-assessments/plan", { outcome: "clear" });
  await service.clearRecords();
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "case-panel");
  await page.fill("#question", QUESTION);
  await page.click("#case-form button[type=submit]");
  await until(async () => (await screen()) === "case-result", "the case shown");
  const record = await newestCase();
  assert.equal(await text("#case-result h1"), "Understanding your question");
  assert.equal(await text("#connection-status"), "Understanding your question");

  // The owner's first turn runs on the worker; a poll brings its question.
  await pollUntil(async () => (await text("#case-result h1")) === "A few details to clarify", "the clarifying question");
  assert.equal(await text("#case-result .max-owner-reply-form button[type=submit]"), "Send reply");
  // The service holds the reply's answer until the busy form has been seen.
  await service.fault({ endpoint: "case_message", hold: true });
  await page.fill("#case-result textarea[name=max-owner-reply]", REPLY);
  await page.click("#case-result .max-owner-reply-form button[type=submit]");
  await until(async () => (await recordsOf("case_message")).length === 1, "the reply on the wire");
  assert.deepEqual(await page.evaluate(() => [document.querySelector("#case-result textarea").disabled,
    document.querySelector("#case-result .max-owner-reply-form button[type=submit]").disabled]), [true, true]);
  assert.equal(await service.release("case_message"), 1);
  await pollUntil(async () => (await text("#case-result h1")) === "Confirm your enquiry", "the understanding");
  const [sent] = await recordsOf("case_message");
  assert.match(sent.headers["idempotency-key"], /^max-owner-message-[0-9a-f-]{36}$/);
  assert.deepEqual(JSON.parse(sent.body), { contract_version: "max-owner-intake-message-v2",
    text: "A private individual.\nEverything is supplied in Malta <img src=x onerror=alert(1)>." });
  // The customer's markup is a message like any other: text, no element.
  assert.equal(await page.evaluate(() => document.querySelector("#case-result img")), null);
  assert.match(await page.evaluate(() => [...document.querySelectorAll("#case-result .max-owner-message-user")].at(-1).textContent),
    /onerror=alert\(1\)/);
  return record.case_id;
}

const confirm = () => page.click("#case-result button:text('Confirm and start research')");

// The settings' "Connection and model": back to the connector form.
async function openConnectionSettings() {
  await page.click("#workspace-settings > summary");
  await page.click("#manage-connection-button");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");
}

test("intake, confirmation, research polled after 5, 10, 20 and 30 s while the worker and a channel run it, the memorandum", async (t) => {
  // The research waits after its first round until the polls are counted.
  await service.call("POST", "/cases/plan", { hold_research: true });
  const caseId = await intakeToConfirmation();
  const latest = (await caseState(caseId)).intake.latest_understanding_checksum_sha256;
  await service.clearRecords();

  // The page's time stands still from here unless the test moves it.
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1_000);
  t.after(() => page.clock.resume());
  await confirm();
  await until(async () => (await recordsOf("case_confirm")).some((r) => r.status === 200), "the confirmation");
  const [confirmation] = await recordsOf("case_confirm");
  assert.equal(confirmation.headers["x-velmo-desktop-transport"], "customer-invocation-channel-v1");
  assert.deepEqual(JSON.parse(confirmation.body),
    { contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: latest });
  await page.waitForFunction(() => document.querySelector("#case-result h1")?.textContent === "Your enquiry is waiting to be processed");

  // Reads at 5 s, then 10, 20 and 30 s after each; the turns run meanwhile.
  // The next wait starts once the page has drawn the read's answer, so the
  // clock moves on only after that.
  await page.evaluate(() => {
    globalThis.__caseRenders = 0;
    new MutationObserver(() => { globalThis.__caseRenders += 1; })
      .observe(document.getElementById("case-result"), { childList: true });
  });
  const renders = () => page.evaluate(() => globalThis.__caseRenders);
  const reads = async () => (await recordsOf("case_get")).length;
  const run = async (ms) => {
    for (let left = ms; left > 0; left -= Math.min(left, 1_000)) {
      await page.clock.runFor(Math.min(left, 1_000));
      await sleep(40);
    }
  };
  for (const [step, wait] of [5_000, 10_000, 20_000, 30_000, 30_000].entries()) {
    const drawn = await renders();
    await run(wait - 1);
    assert.equal(await reads(), step, `no read before ${wait} ms`);
    await run(1);
    await until(async () => (await reads()) === step + 1 && (await renders()) > drawn, `read ${step + 1} at ${wait} ms, drawn`);
  }
  await service.call("POST", `/cases/${caseId}/plan`, { hold_research: false });
  await pollUntil(async () => (await text("#connection-status")) === "Memorandum ready", "the memorandum");

  // The research turns went to the worker and to a channel, and both ran.
  const done = await caseState(caseId);
  assert.equal(done.status, "completed");
  assert.deepEqual(done.offered.map((o) => o.kind), ["task", "task", "task", "channel", "task"]);
  for (const endpoint of ["responses_turn_complete", "channel_turn_result"]) {
    assert.ok((await recordsOf(endpoint)).some((r) => r.status === 200), endpoint);
  }

  // The memorandum as text and headings; one receipt for two renders.
  assert.equal(await text("#case-result h1"), "Your memorandum");
  assert.equal(await text("#case-result .agentic-answer-body h2"), "Short answer");
  assert.equal(await page.evaluate(() => document.querySelector("#case-result .agentic-footnote a")?.getAttribute("href")),
    "#agentic-source-1");
  await until(async () => (await recordsOf("case_rendering_receipt")).length === 1, "the receipt");
  await openConnectionSettings();
  await page.click("#return-to-enquiry-button");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "case-result");
  await sleep(300);
  const receipts = (await caseState(caseId)).receipts;
  assert.deepEqual(receipts.map((r) => r.matches), [true], "two renders, one receipt of the right checksum");

  // "Copy memorandum" puts exactly the copy text on the clipboard.
  await page.click("#case-result button:text('Copy memorandum')");
  await page.waitForFunction(() => document.getElementById("alert").textContent === "The memorandum was copied as text.");
  const view = caseView(done.view);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), memorandumCopyText(view, parseMemorandumAnswer(view.answer)));
  assert.deepEqual(browser.takeProblems(), []);
});

test("service texts with markup in the stage label and the guidance show as text; the output-limit code is decoded", async () => {
  await service.call("POST", "/cases/plan", {});
  await page.click("#case-result button:text('New enquiry')");
  const label = "<img src=x onerror=alert(1)>Researching";
  const guidance = "<script>alert(2)</script>Ask again later.";
  await service.call("POST", "/cases/plan", { contract_version: "public-agentic-vat-memo-v1", stage_label: label,
    retry_guidance: guidance, hold_research: true });
  const caseId = await intakeToConfirmation();
  await confirm();
  await pollUntil(async () => (await text("#case-result h1")) === label, "the stage label as the heading");
  assert.equal(await text("#connection-status"), label);
  await service.call("POST", `/cases/${caseId}/plan`, { failure: { at: "research", code: "research_not_published" } });
  await pollUntil(async () => (await text("#connection-status")) === "Not published", "the failure");
  assert.equal(await text("#case-result .agentic-terminal"), `${guidance} (research_not_published)`);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#case-result img, #case-result script, #connection-status *").length), 0);

  await page.click("#case-result button:text('Start another question')");
  const code = "connector_codex_usage_output_limit_0000123_100";
  await service.call("POST", "/cases/plan", { failure: { at: "intake", code } });
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "case-panel");
  await page.fill("#question", QUESTION);
  await page.click("#case-form button[type=submit]");
  await pollUntil(async () => (await text("#connection-status")) === "Not published", "the failed intake");
  assert.equal(await text("#case-result h1"), "The answer was not published");
  assert.match(await text("#case-result details p"),
    new RegExp(`^Output tokens exceeded the per-exchange limit\\. Observed: 0000123; allowed: 100\\. .*\\(${code}\\)$`));
  await service.call("POST", "/cases/plan", {});
  assert.deepEqual(browser.takeProblems(), []);
});

// Drops the page and kills the native side, then starts both again with the
// same keyring and storage; the page signs in from the stored session.
async function restart() {
  ({ relay, page } = await restartPage({ browser, pageServer, relay, page }));
  await page.clock.install();
}

test("a reload and a native restart mid-research: interrupted until the next activation resumes it to the memorandum", async () => {
  await page.click("#case-result button:text('Start another question')");
  await service.call("POST", "/cases/plan", { hold_research: true });
  const caseId = await intakeToConfirmation();
  await confirm();
  await pollUntil(async () => {
    const state = await caseState(caseId);
    if (state.status !== "running" || state.research_steps.length !== 2) return false;
    const [task, channel] = state.research_steps;
    return (await service.call("GET", `/turns/${task.id}`)).state === "accepted"
      && (await service.call("GET", `/channels/${channel.id}`)).messages[0].result !== null;
  }, "the first research round done");
  const offeredBefore = (await caseState(caseId)).offered.length;

  await restart();
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");
  await page.waitForFunction(() => !document.getElementById("return-to-enquiry-button").hidden);
  await page.click("#return-to-enquiry-button");
  await page.waitForFunction(() => document.querySelector("#case-result h1")?.textContent === "Research interrupted");
  assert.equal(await text("#connection-status"), "Research interrupted");
  assert.equal(await text("#case-result .agentic-status span"), "Research interrupted: your account connection is unavailable");

  await openConnectionSettings();
  await activate("");
  await page.waitForFunction(() => document.querySelector("#case-result h1")?.textContent === "Research and review in progress");
  await service.call("POST", `/cases/${caseId}/plan`, { hold_research: false });
  await pollUntil(async () => (await text("#connection-status")) === "Memorandum ready", "the memorandum after the restart");
  const done = await caseState(caseId);
  assert.equal(done.status, "completed");
  // The review turn was offered after the restart and run by the new native side.
  assert.equal(done.offered.length, offeredBefore + 1);
  const review = done.offered.at(-1);
  assert.equal(review.fixture, "customer-research-owner");
  assert.equal((await service.call("GET", `/turns/${review.id}`)).state, "accepted");
  assert.deepEqual(browser.takeProblems(), []);
});
