// Saved enquiries on a small document tree with a scripted service client:
// the list and its paging, the read-only opening of a completed and a failed
// case, answers of an abandoned list or case dropped, the resumption of the
// stored case and the two ways back.
import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

import { page, resetAllPageStateForTests } from "../page/state.js";
import { memorandumCopyText, parseMemorandumAnswer } from "../case/memorandum.js";
import { caseView } from "../case/progress.js";
import {
  backToEnquiryFromList, resumeStoredCase, returnToEnquiry, setSavedEnquiryHooks, showSavedEnquiries,
} from "../case/saved.js";
import { storeCurrentCaseId } from "../case/workspace.js";
import { miniDocument, texts } from "./support/mini_dom.mjs";
import { MemoryStorage } from "./support/worker_fakes.mjs";

const KEY = "velmo-case-workspace-v2:https://api.velmo.test:https://auth.test:user:agentic-memo-max-owner-v2";
const HOSTILE = "<img src=x onerror=alert(1)><script>alert(2)</script>";
let serial = 0;
const caseId = () => `${String(serial).padStart(8, "0")}-abcd-4ef0-8abc-${String(serial++).padStart(12, "0")}`;

function record(members = {}) {
  const id = members.case_id ?? caseId();
  return {
    contract_version: "public-max-owner-vat-memo-v3", case_id: id, run_id: null, status: "failed", phase: null,
    stage_label: "Research stopped", created_at: "2026-03-04T05:06:07.000Z", completed_at: null, failure_code: null,
    retry_guidance: null, answer: null, reviewer_count: 0,
    intake: { status: "confirmed", messages: [{ author: "user", kind: "message", content_markdown: `Question of ${id}` }] },
    ...members,
  };
}

const memorandum = {
  contract_version: "public-max-owner-vat-memo-v3",
  answer_markdown: "Exempt [^1], see also [^2] and [^4].",
  sources: [{ footnote: 1, label: "One", official_url: "https://e.mt/1" }, { footnote: 2, label: "Two" }],
};

// A client whose replies the test releases one by one.
function scriptedClient() {
  const calls = [];
  const client = {
    calls,
    pending: [],
    call(name, args) {
      let settle;
      const promise = new Promise((resolve, reject) => { settle = { resolve, reject }; });
      calls.push([name, ...args]);
      client.pending.push(settle);
      return promise;
    },
    listMaxOwnerCases(before) { return client.call("list", [before]); },
    maxOwnerCase(id) { return client.call("get", [id]); },
    recordMaxOwnerRenderingReceipt(id, checksum) { calls.push(["receipt", id, checksum]); return Promise.resolve({}); },
    // Answers the oldest waiting call.
    async answer(value) { client.pending.shift().resolve(value); await settle(); },
    async refuse(error) { client.pending.shift().reject(error); await settle(); },
  };
  return client;
}
const settle = () => new Promise((resolve) => setImmediate(resolve));
// The receipt's checksum is taken off the main thread: wait for its post.
async function receiptsAfter(client, count) {
  const receipts = () => client.calls.filter(([n]) => n === "receipt");
  for (let i = 0; i < 200 && receipts().length < count; i += 1) await new Promise((resolve) => setTimeout(resolve, 1));
  await settle();
  return receipts();
}

let clipboard;
let shown;
let followed;
beforeEach(() => {
  resetAllPageStateForTests();
  globalThis.document = miniDocument([
    ["alert"], ["journey-steps", "ol"], ["connection-confirmation"], ["connector-panel"], ["case-panel"], ["case-result"],
    ["saved-enquiries-panel"],
  ]);
  globalThis.localStorage = new MemoryStorage();
  page.caseWorkspaceKey = KEY;
  page.apiClient = scriptedClient();
  clipboard = [];
  shown = [];
  followed = [];
  setSavedEnquiryHooks({
    caseView,
    showCase: (view) => shown.push(view),
    followCase: async (view) => { followed.push(view); },
    renderCaseSteps: (view) => shown.push(["steps", view]),
    writeClipboard: async (text) => { clipboard.push(text); },
    now: () => Date.UTC(2026, 5, 1),
  });
});

const panel = () => document.getElementById("saved-enquiries-panel");
const listBlock = () => panel().children[3];
const buttons = (root) => root.querySelectorAll("button").map((b) => b.textContent);
const button = (root, label) => root.querySelectorAll("button").find((b) => b.textContent === label);

test("the list: empty, headings, status texts and paging", async () => {
  const client = page.apiClient;
  const loading = showSavedEnquiries();
  assert.deepEqual(panel().children.map((c) => [c.tagName, c.textContent]), [
    ["H1", "Your enquiries"], ["P", "Saved replies can be read without connecting an AI account."],
    ["BUTTON", "Back to your enquiry"], ["DIV", "Loading saved enquiries…"],
  ]);
  assert.equal(panel().hidden, false);
  assert.equal(document.getElementById("connector-panel").hidden, true);
  assert.deepEqual(texts(document.getElementById("journey-steps"), "li"), ["Saved enquiries"]);
  await client.answer({ items: [], next_before: null });
  await loading;
  assert.deepEqual(listBlock().children.map((c) => c.textContent), ["No saved enquiries yet."]);
  assert.deepEqual(buttons(panel()), ["Back to your enquiry"]);

  const long = "é".repeat(250) + "x".repeat(50);
  const items = [
    record({ status: "completed", intake: { messages: [{ author: "owner", content_markdown: "Owner first" },
      { author: "user", content_markdown: long }] } }),
    record({ status: "running", intake: { messages: [{ author: "owner", content_markdown: "Only the owner" }] } }),
    record({ status: "queued", intake: { messages: [{ author: "user", content_markdown: "" }] } }),
  ];
  const cursor = items[2].case_id.toUpperCase();
  showSavedEnquiries();
  await client.answer({ items, next_before: cursor });
  const entries = listBlock().children.filter((c) => c.className === "research-paper");
  assert.deepEqual(entries.map((e) => e.children[0].textContent), ["é".repeat(240), "Saved enquiry", "Saved enquiry"]);
  const when = new Date("2026-03-04T05:06:07.000Z").toLocaleString();
  assert.deepEqual(entries.map((e) => e.children[1].textContent),
    [`${when} · Memorandum ready`, `${when} · running`, `${when} · queued`]);
  assert.deepEqual(buttons(listBlock()), ["Open enquiry", "Open enquiry", "Open enquiry", "Older enquiries"]);

  const pages = [
    [{ items: [record()], next_before: items[0].case_id }, ["Open enquiry", "Older enquiries", "Most recent enquiries"]],
    [{ items: [record()], next_before: null }, ["Open enquiry", "Most recent enquiries"]],
  ];
  for (const [reply, expected] of pages) {
    const older = button(listBlock(), "Older enquiries").click();
    assert.deepEqual(client.calls.at(-1), ["list", client.calls.at(-1)[1]]);
    await client.answer(reply);
    await older;
    assert.deepEqual(buttons(listBlock()), expected);
  }
  assert.deepEqual(client.calls.filter(([n]) => n === "list").map(([, before]) => before),
    [null, null, cursor, items[0].case_id]);
  const recent = button(listBlock(), "Most recent enquiries").click();
  await client.answer({ items: [], next_before: null });
  await recent;
  assert.equal(client.calls.at(-1)[1], null);
});

test("a failed load offers to try again", async () => {
  const client = page.apiClient;
  showSavedEnquiries("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  const error = Object.assign(new Error("0:MAX_OWNER_CASE_LIST_INVALID"), { status: 0, errorCode: "MAX_OWNER_CASE_LIST_INVALID" });
  await client.refuse(error);
  assert.deepEqual(listBlock().children.map((c) => c.textContent),
    ["Saved enquiries could not be loaded. Check your connection and try again.", "Try again"]);
  assert.equal(document.getElementById("alert").textContent, "0:MAX_OWNER_CASE_LIST_INVALID");
  assert.equal(document.getElementById("alert").getAttribute("data-tone"), "error");
  const retry = button(listBlock(), "Try again").click();
  assert.deepEqual(client.calls.at(-1), ["list", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"]);
  await client.answer({ items: [], next_before: null });
  await retry;
  assert.deepEqual(buttons(listBlock()), ["Most recent enquiries"]);
});

test("answers of an abandoned list are dropped", async (t) => {
  const abandon = {
    "a newer load": () => showSavedEnquiries(),
    "another user signed in": () => { page.caseWorkspaceKey = `${KEY}:other`; },
    "a new client": () => { page.apiClient = scriptedClient(); },
    "back to the enquiry": () => backToEnquiryFromList(),
  };
  const outcomes = {
    answered: (client) => client.answer({ items: [record()], next_before: null }),
    refused: (client) => client.refuse(new Error("late failure")),
  };
  for (const [name, leave] of Object.entries(abandon)) {
    for (const [outcome, arrive] of Object.entries(outcomes)) {
      await t.test(`${name}, ${outcome}`, async () => {
        const client = page.apiClient;
        document.getElementById("alert").textContent = "";
        showSavedEnquiries();
        const first = listBlock();
        leave();
        await arrive(client);
        assert.equal(first.textContent, "Loading saved enquiries…");
        assert.equal(document.getElementById("alert").textContent, "");
      });
    }
  }
});

test("opening a completed saved case", async () => {
  const client = page.apiClient;
  const listed = record({ status: "completed", answer: memorandum, run_id: "99999999-8888-4777-8666-555555555555" });
  page.currentCaseView = { case_id: "current" };
  showSavedEnquiries();
  await client.answer({ items: [listed], next_before: null });
  const opening = button(listBlock(), "Open enquiry").click();
  assert.deepEqual(client.calls.at(-1), ["get", listed.case_id]);
  await client.answer(listed);
  await opening;

  const block = listBlock().children[0];
  assert.equal(panel().children[2].textContent, "Back to your enquiry", "the panel's own parts stay");
  const sources = block.querySelector("ol");
  assert.deepEqual(sources.children.map((item) => item.id),
    [`saved-${listed.case_id}-agentic-source-1`, `saved-${listed.case_id}-agentic-source-2`]);
  assert.deepEqual(block.querySelectorAll("a").map((a) => [a.textContent, a.getAttribute("href")]), [
    ["[1]", `#saved-${listed.case_id}-agentic-source-1`], ["[2]", `#saved-${listed.case_id}-agentic-source-2`],
  ]);
  assert.deepEqual(buttons(block), ["Copy memorandum", "Back to Your enquiries"]);
  assert.deepEqual((await receiptsAfter(client, 1)).map(([, id]) => id), [listed.case_id]);

  await button(block, "Copy memorandum").click();
  const view = { contract_version: listed.contract_version, case_id: listed.case_id, run_id: listed.run_id, auditor_round: 0 };
  assert.deepEqual(clipboard, [memorandumCopyText(view, parseMemorandumAnswer(memorandum))]);
  assert.equal(document.getElementById("alert").textContent, "The memorandum was copied as text.");
  assert.deepEqual(page.currentCaseView, { case_id: "current" }, "opening a saved case leaves the current one");

  // Opened again: already receipted for that answer, so nothing more is posted.
  const back = button(block, "Back to Your enquiries").click();
  await client.answer({ items: [listed], next_before: null });
  await back;
  const again = button(listBlock(), "Open enquiry").click();
  await client.answer(listed);
  await again;
  assert.equal((await receiptsAfter(client, 2)).length, 1);
});

test("opening a failed saved case shows its conversation as text", async () => {
  const client = page.apiClient;
  const listed = record({
    stage_label: HOSTILE,
    intake: { messages: [
      { author: "user", kind: "message", content_markdown: HOSTILE },
      { author: "owner", kind: "understanding", content_markdown: "Understood **this**" },
      { author: "user", kind: "confirmation", content_markdown: "Confirmed." },
    ] },
  });
  showSavedEnquiries();
  await client.answer({ items: [listed], next_before: null });
  const opening = button(listBlock(), "Open enquiry").click();
  await client.answer(listed);
  await opening;
  const block = listBlock().children[0];
  assert.deepEqual(block.children.map((c) => [c.tagName, c.textContent]), [
    ["H2", "Saved enquiry"], ["P", HOSTILE], ["P", "No completed memorandum is available for this enquiry."],
    ["P", HOSTILE], ["P", "Understood **this**"], ["P", "Confirmed."], ["BUTTON", "Back to Your enquiries"],
  ]);
  assert.equal(panel().querySelectorAll("img, script, strong").length, 0);
  assert.equal(client.calls.filter(([n]) => n === "receipt").length, 0);

  // A completed case whose answer is no memorandum reads as one without.
  const unreadable = record({ status: "completed", answer: { contract_version: "other" } });
  const back = button(block, "Back to Your enquiries").click();
  await client.answer({ items: [unreadable], next_before: null });
  await back;
  const second = button(listBlock(), "Open enquiry").click();
  await client.answer(unreadable);
  await second;
  assert.equal(listBlock().children[0].children[0].textContent, "Saved enquiry");
});

test("an opened case of an abandoned list is dropped; a failed read keeps the list", async () => {
  const client = page.apiClient;
  showSavedEnquiries();
  await client.answer({ items: [record()], next_before: null });
  const list = listBlock();
  const failing = button(list, "Open enquiry").click();
  await client.refuse(Object.assign(new Error("0:MAX_OWNER_CASE_RESPONSE_INVALID"), { status: 0, errorCode: "x" }));
  await failing;
  assert.equal(document.getElementById("alert").textContent, "0:MAX_OWNER_CASE_RESPONSE_INVALID");
  assert.deepEqual(buttons(list), ["Open enquiry"]);

  const late = button(list, "Open enquiry").click();
  backToEnquiryFromList();
  await client.answer(record({ status: "completed", answer: memorandum }));
  await late;
  assert.deepEqual(buttons(list), ["Open enquiry"]);
  assert.equal(client.calls.filter(([n]) => n === "receipt").length, 0);

  // A read that fails after the list was left is not reported over the screen the customer moved to.
  showSavedEnquiries();
  await client.answer({ items: [record()], next_before: null });
  document.getElementById("alert").textContent = "";
  const abandoned = button(listBlock(), "Open enquiry").click();
  backToEnquiryFromList();
  await client.refuse(new Error("503:UNAVAILABLE"));
  await abandoned;
  assert.equal(document.getElementById("alert").textContent, "");
});

test("two \"Open enquiry\" reads in flight: the one clicked last is shown, whichever answers last", async () => {
  const client = page.apiClient;
  const first = record();
  const second = record();
  const cases = [
    ["the earlier click answers last", [1, 0], [first, second]],
    ["the earlier click answers first", [0, 1], [first, second]],
    ["the earlier click fails last", [1, 0], [new Error("503:UNAVAILABLE"), second]],
  ];
  for (const [name, order, answers] of cases) {
    showSavedEnquiries();
    await client.answer({ items: [first, second], next_before: null });
    document.getElementById("alert").textContent = "";
    const list = listBlock();
    const [openFirst, openSecond] = list.querySelectorAll("button").filter((b) => b.textContent === "Open enquiry");
    const clicks = [openFirst.click(), openSecond.click()];
    const reads = client.pending.splice(0);
    assert.deepEqual(client.calls.slice(-2).map(([, id]) => id), [first.case_id, second.case_id], name);
    for (const index of order) {
      if (answers[index] instanceof Error) reads[index].reject(answers[index]);
      else reads[index].resolve(answers[index]);
      await settle();
    }
    await Promise.all(clicks);
    assert.ok(listBlock().textContent.includes(`Question of ${second.case_id}`), name);
    assert.ok(!listBlock().textContent.includes(`Question of ${first.case_id}`), name);
    assert.equal(document.getElementById("alert").textContent, "", name);
  }
});

test("resuming the stored case", async () => {
  const client = page.apiClient;
  const stored = record({ status: "running" });
  storeCurrentCaseId(stored.case_id);

  const resuming = resumeStoredCase();
  assert.equal(page.caseViewGeneration, 1);
  await client.answer(stored);
  await resuming;
  assert.equal(page.currentCase, stored);
  assert.deepEqual(followed.map((v) => v.case_id), [stored.case_id]);

  const dropped = resumeStoredCase();
  page.caseViewGeneration += 1;
  await client.answer(record({ case_id: stored.case_id, status: "completed" }));
  await dropped;
  assert.equal(page.currentCase, stored, "a case left while it was read is not made current");
  assert.equal(followed.length, 1);

  const failing = assert.rejects(resumeStoredCase(), /503:UNAVAILABLE/);
  await client.refuse(new Error("503:UNAVAILABLE"));
  await failing;

  storeCurrentCaseId(stored.case_id.toUpperCase());
  await resumeStoredCase();
  assert.equal(client.pending.length, 0, "an id in upper case is not taken up");
});

test("the two ways back to the enquiry", async (t) => {
  const client = page.apiClient;
  const screen = () => document.body.getAttribute("data-screen");
  const cases = [
    ["a current case is shown", { currentCaseView: { case_id: "c" } }, () => assert.deepEqual(shown, [{ case_id: "c" }])],
    ["an open session shows the question form", { openExecutionSessionId: "s" }, () => {
      assert.equal(screen(), "case-panel");
      assert.deepEqual(shown, [["steps", null]]);
    }],
  ];
  for (const [name, state, check] of cases) {
    for (const back of [backToEnquiryFromList, returnToEnquiry]) {
      await t.test(`${name} (${back.name})`, async () => {
        resetAllPageStateForTests();
        Object.assign(page, { caseWorkspaceKey: KEY, apiClient: client }, state);
        shown = [];
        await back();
        check();
      });
    }
  }

  resetAllPageStateForTests();
  Object.assign(page, { caseWorkspaceKey: KEY, apiClient: client });
  backToEnquiryFromList();
  assert.equal(screen(), "connector-panel");
  assert.equal(page.enquiryListGeneration, 1);

  const stored = record({ status: "running" });
  storeCurrentCaseId(stored.case_id);
  page.connectorActionBusy = true;
  await returnToEnquiry();
  assert.equal(client.pending.length, 0, "nothing while a connector action runs");
  page.connectorActionBusy = false;
  const returning = returnToEnquiry();
  await client.answer(stored);
  await returning;
  assert.deepEqual(followed.map((v) => v.case_id), [stored.case_id]);
  const failing = returnToEnquiry();
  await client.refuse(new Error("404:NOT_FOUND"));
  await failing;
  assert.equal(document.getElementById("alert").textContent, "404:NOT_FOUND");
});
