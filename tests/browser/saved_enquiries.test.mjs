// Saved enquiries of the built page in Chromium on the program's real
// commands, signed in without any connection: the empty list, both paging
// buttons over the development service's cursor, a completed case opened
// read-only (source ids renamed, footnote links to them, its copy on the
// clipboard, one rendering receipt that the service checks against its own
// checksum) and a failed one whose service texts stay text. Then a stored
// completed case taken up from the connector panel as the current case: its
// "Copy memorandum" text on the clipboard, and renders that post one receipt
// per page life.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { memorandumAnswer } from "../peers/service/routes/cases.mjs";
import { closePage, forgetStoredCredentials, openPage, signInNewAccount, until } from "./session_setup.mjs";

// Each would leave a mark on the window if it ever became an element.
const HOSTILE = "<img src=x onerror=\"window.__injected='img'\"><script>window.__injected='script'</script>";

let pageServer;
let service;
let browser;
let relay;
let page;
let userId;

before(async () => {
  ({ pageServer, service, browser, relay, page } = await openPage());
});

after(async () => {
  await forgetStoredCredentials(relay);
  await closePage({ pageServer, service, browser, relay });
});

const screen = () => page.evaluate(() => document.body.getAttribute("data-screen"));
// The list block is the panel's fourth child, after its heading, paragraph and back button.
const listTexts = () => page.evaluate(() => [...document.querySelector("#saved-enquiries-panel").children[3].children]
  .map((c) => (c.tagName === "BUTTON" ? `[${c.textContent}]` : c.querySelector("h2")?.textContent ?? c.textContent)));
const clickInList = (label, index = 0) => page.evaluate(([l, i]) => {
  [...document.querySelectorAll("#saved-enquiries-panel button")].filter((b) => b.textContent === l)[i].click();
}, [label, index]);
const waitForListText = (text) => page.waitForFunction((t) =>
  document.querySelector("#saved-enquiries-panel")?.children[3]?.textContent.includes(t), text);
const injectedElements = () => page.evaluate(() =>
  document.querySelectorAll("#saved-enquiries-panel img, #saved-enquiries-panel script").length);
const savedCase = (id) => service.call("GET", `/cases/${id}`);

// The copy of the development service's memorandum, written out here from
// the answer it publishes: the http source loses its address.
function expectedCopy(caseId, question) {
  const answer = memorandumAnswer(question);
  return [
    "# Maltese VAT research",
    "",
    "AI-generated research",
    "AI can make mistakes. Have this response reviewed and confirmed by a qualified tax professional before relying on it.",
    "",
    answer.answer_markdown,
    "",
    "## Assumptions",
    "- The operator is established only in Malta.",
    "- The package is sold to a private individual.",
    "",
    "## Limitations",
    "- The corpus was read as published on the date of the enquiry.",
    "- Amounts are in € and exclude VAT.",
    "",
    "## Sources",
    "[^1]: VAT Act (Cap. 406), Third Schedule, Item 2 — https://legislation.mt/eli/cap/406/eng",
    "[^2]: Council Directive 2006/112/EC, Article 306",
    "[^3]: Commissioner for Revenue guidelines on tour operators",
    "",
    `Enquiry reference: ${caseId}`,
  ].join("\n");
}

test("saved enquiries: the empty list, both paging buttons, a completed and a failed case", async () => {
  userId = await signInNewAccount({ service, page, pageServer }, "saved-enquiries@example.com");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: pageServer.origin });

  // Nothing saved yet.
  await page.click("#saved-enquiries-button");
  await waitForListText("No saved enquiries yet.");
  assert.equal(await screen(), "saved-enquiries-panel");
  assert.deepEqual(await listTexts(), ["No saved enquiries yet."]);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#journey-steps li")].map((l) => l.textContent)),
    ["Saved enquiries"]);

  // A failed case whose texts carry markup, then 21 completed ones, each older than the last.
  await service.call("POST", "/cases/plan", { stage_label: HOSTILE });
  const { case_ids: [failedId] } = await service.call("POST", "/cases/saved",
    { user_id: userId, count: 1, status: "failed", question: HOSTILE });
  await service.call("POST", "/cases/plan", {});
  const { case_ids: completed } = await service.call("POST", "/cases/saved", { user_id: userId, count: 21 });

  await page.click("#saved-enquiries-button");
  await waitForListText("Older enquiries");
  const first = await listTexts();
  assert.equal(first.length, 21);
  assert.equal(first[0], HOSTILE);
  assert.equal(first[1], "Saved enquiry 1: is VAT due on a supply of type 1?");
  assert.equal(first.at(-1), "[Older enquiries]");
  assert.equal(await injectedElements(), 0);

  await clickInList("Older enquiries");
  await waitForListText("Most recent enquiries");
  assert.deepEqual(await listTexts(), [
    "Saved enquiry 20: is VAT due on a supply of type 20?", "Saved enquiry 21: is VAT due on a supply of type 21?",
    "[Most recent enquiries]",
  ]);

  // The completed case, opened beside no current case: its ids carry its own prefix.
  const openedId = completed[19];
  await clickInList("Open enquiry", 0);
  await waitForListText("Your memorandum");
  const prefix = `saved-${openedId}-agentic-source-`;
  const drawn = await page.evaluate(() => {
    const panel = document.querySelector("#saved-enquiries-panel");
    return {
      ids: [...panel.querySelectorAll(".agentic-sources li")].map((li) => li.id),
      footnotes: [...panel.querySelectorAll(".agentic-answer-body a")].map((a) => [a.textContent, a.getAttribute("href")]),
      unrenamed: panel.querySelectorAll("[id^='agentic-source-']").length,
      plainNine: panel.querySelector(".agentic-answer-body").textContent.includes("[9]"),
      buttons: [...panel.querySelectorAll("button")].map((b) => b.textContent),
    };
  });
  assert.deepEqual(drawn, {
    ids: [`${prefix}1`, `${prefix}2`, `${prefix}3`],
    footnotes: [["[1]", `#${prefix}1`], ["[2]", `#${prefix}2`], ["[3]", `#${prefix}3`]],
    unrenamed: 0,
    plainNine: true,
    buttons: ["Back to your enquiry", "Copy memorandum", "Back to Your enquiries"],
  });
  await until(async () => (await savedCase(openedId)).receipts.length === 1, "the rendering receipt");
  const [receipt] = (await savedCase(openedId)).receipts;
  assert.equal(receipt.matches, true, "the page's checksum is the service's own");
  assert.match(receipt.idempotency_key, /^rendering-receipt-[0-9a-f-]{36}$/);

  await clickInList("Copy memorandum");
  await page.waitForFunction(() => document.getElementById("alert").textContent === "The memorandum was copied as text.");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
    expectedCopy(openedId, "Saved enquiry 20: is VAT due on a supply of type 20?"));

  // Back to the same page of the list and open it again: already receipted.
  await clickInList("Back to Your enquiries");
  await waitForListText("Most recent enquiries");
  await clickInList("Open enquiry", 0);
  await waitForListText("Your memorandum");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await savedCase(openedId)).receipts.length, 1);
  assert.equal(await screen(), "saved-enquiries-panel");

  // The failed case: its stage label and conversation as text, no receipt.
  await clickInList("Back to Your enquiries");
  await waitForListText("Most recent enquiries");
  await clickInList("Most recent enquiries");
  await waitForListText("Older enquiries");
  await clickInList("Open enquiry", 0);
  await waitForListText("No completed memorandum is available for this enquiry.");
  assert.deepEqual(await page.evaluate(() => [...document.querySelector("#saved-enquiries-panel").children[3].children[0].children]
    .map((c) => [c.tagName, c.textContent])), [
    ["H2", "Saved enquiry"], ["P", HOSTILE], ["P", "No completed memorandum is available for this enquiry."], ["P", HOSTILE],
    ["BUTTON", "Back to Your enquiries"],
  ]);
  assert.equal(await injectedElements(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal((await savedCase(failedId)).receipts.length, 0);

  // With no case and no connection, the way back leads to the connector panel.
  await clickInList("Back to your enquiry");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");
  assert.deepEqual(browser.takeProblems(), []);
});

// The page's key of this user's current case, from the deployment it runs.
async function currentCaseKey() {
  const { serviceOrigin, supabaseUrl } = await relay.invoke("deployment_config");
  return `velmo-case-workspace-v2:${serviceOrigin}:${supabaseUrl}:${userId}:agentic-memo-max-owner-v2:agentic-memo-max-owner-v2`;
}

async function resumeFromConnectorPanel() {
  await page.reload();
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel"
    && !document.getElementById("return-to-enquiry-button").hidden);
  await page.click("#return-to-enquiry-button");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "case-result"
    && document.querySelector("#case-result h1")?.textContent === "Your memorandum");
}

test("the stored completed case, resumed as the current case: its copy, and one receipt per page life", async () => {
  const question = "Is the resumed tour package taxable in Malta?";
  const { case_ids: [caseId] } = await service.call("POST", "/cases/saved", { user_id: userId, count: 1, question });
  const key = await currentCaseKey();
  await page.evaluate(([k, id]) => localStorage.setItem(k, id), [key, caseId]);

  await resumeFromConnectorPanel();
  assert.equal(await page.evaluate(() => document.getElementById("connection-status").textContent), "Memorandum ready");
  assert.deepEqual(await page.evaluate(() => ({
    ids: [...document.querySelectorAll("#case-result .agentic-sources li")].map((li) => li.id),
    footnotes: [...document.querySelectorAll("#case-result .agentic-answer-body a")].map((a) => a.getAttribute("href")),
    buttons: [...document.querySelectorAll("#case-result button")].map((b) => [b.textContent, b.className]),
  })), {
    ids: ["agentic-source-1", "agentic-source-2", "agentic-source-3"],
    footnotes: ["#agentic-source-1", "#agentic-source-2", "#agentic-source-3"],
    buttons: [["Copy memorandum", ""], ["New enquiry", "secondary"]],
  });
  await until(async () => (await savedCase(caseId)).receipts.length === 1, "the rendering receipt");

  await page.evaluate(() => [...document.querySelectorAll("#case-result button")].find((b) => b.textContent === "Copy memorandum").click());
  await page.waitForFunction(() => document.getElementById("alert").textContent === "The memorandum was copied as text.");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expectedCopy(caseId, question));

  // The same case opened among the saved enquiries beside it: its ids stay
  // unique on the page, and the receipt already sent is not sent again.
  await page.click("#saved-enquiries-button");
  await waitForListText("Open enquiry");
  let index;
  for (;;) {
    index = await page.evaluate((q) => [...document.querySelectorAll("#saved-enquiries-panel h2")]
      .findIndex((h) => h.textContent === q), question);
    if (index >= 0) break;
    await clickInList("Older enquiries");
    await waitForListText("Most recent enquiries");
  }
  await clickInList("Open enquiry", index);
  await waitForListText("Your memorandum");
  assert.deepEqual(await page.evaluate(() => {
    const ids = [...document.querySelectorAll("[id*='agentic-source-']")].map((e) => e.id);
    return { ids, unique: new Set(ids).size === ids.length,
      savedLinks: [...document.querySelectorAll("#saved-enquiries-panel .agentic-answer-body a")].map((a) => a.getAttribute("href")) };
  }), {
    ids: ["agentic-source-1", "agentic-source-2", "agentic-source-3",
      ...[1, 2, 3].map((n) => `saved-${caseId}-agentic-source-${n}`)],
    unique: true,
    savedLinks: [1, 2, 3].map((n) => `#saved-${caseId}-agentic-source-${n}`),
  });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await savedCase(caseId)).receipts.length, 1);

  // Two more renders at once: the memorandum is drawn again, nothing more is posted.
  await page.evaluate(() => {
    const back = document.getElementById("return-to-enquiry-button");
    back.click();
    back.click();
  });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.evaluate(() => document.querySelectorAll("#case-result h1").length), 1);
  assert.equal((await savedCase(caseId)).receipts.length, 1);

  // A new page life receipts the memorandum it shows once more.
  await resumeFromConnectorPanel();
  await until(async () => (await savedCase(caseId)).receipts.length === 2, "the receipt of the new page");
  const receipts = (await savedCase(caseId)).receipts;
  assert.deepEqual(receipts.map((r) => r.matches), [true, true]);
  assert.notEqual(receipts[0].idempotency_key, receipts[1].idempotency_key);
  assert.deepEqual(browser.takeProblems(), []);
});

test("markup in a memorandum stays text; the audited wording links only https sources, in a new context", async () => {
  const hostileAnswer = {
    contract_version: "public-agentic-vat-memo-v1",
    answer_markdown: `# ${HOSTILE}\n\n${HOSTILE} **${HOSTILE}** [^1]\n- ${HOSTILE}`,
    assumptions: [HOSTILE],
    limitation_notice: HOSTILE,
    sources: [
      { footnote: 1, label: HOSTILE, official_url: "https://legislation.mt/eli/cap/406/eng" },
      { footnote: 2, label: "Plain http", official_url: "http://legislation.mt/old" },
      { footnote: 3, label: "Script address", official_url: "javascript:window.__injected='link'" },
    ],
    provenance: { [HOSTILE]: HOSTILE },
  };
  await service.call("POST", "/cases/plan", { answer: hostileAnswer, contract_version: "public-agentic-vat-memo-v1" });
  const { case_ids: [caseId] } = await service.call("POST", "/cases/saved", { user_id: userId, count: 1 });
  await service.call("POST", "/cases/plan", {});
  await page.evaluate(([k, id]) => localStorage.setItem(k, id), [await currentCaseKey(), caseId]);

  await page.reload();
  await page.waitForFunction(() => !document.getElementById("return-to-enquiry-button").hidden);
  await page.click("#return-to-enquiry-button");
  await page.waitForFunction(() => document.querySelector("#case-result h1")?.textContent === "Answer");
  const drawn = await page.evaluate(() => {
    const panel = document.getElementById("case-result");
    return {
      elements: panel.querySelectorAll("img, script, iframe, object, embed").length,
      injected: window.__injected,
      body: [...panel.querySelector(".agentic-answer-body").children].map((c) => [c.tagName, c.textContent]),
      links: [...panel.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href"), a.target, a.rel]),
      sources: [...panel.querySelectorAll(".agentic-sources li")].map((li) => li.textContent),
      provenance: [...panel.querySelectorAll(".agentic-provenance dt, .agentic-provenance dd")].map((e) => e.textContent),
    };
  });
  assert.deepEqual(drawn, {
    elements: 0,
    injected: undefined,
    body: [["H2", HOSTILE], ["P", `${HOSTILE} ${HOSTILE} [1]`], ["UL", HOSTILE]],
    links: [
      ["[1]", "#agentic-source-1", "", ""],
      [HOSTILE, "https://legislation.mt/eli/cap/406/eng", "_blank", "noopener noreferrer"],
    ],
    sources: [HOSTILE, "Plain http", "Script address"],
    provenance: [HOSTILE, HOSTILE],
  });
  assert.deepEqual(browser.takeProblems(), []);
});
