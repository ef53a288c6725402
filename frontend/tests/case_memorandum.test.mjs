// The memorandum: the markdown subset as plain data, the answer's reading,
// the panel drawn on a small document tree, the exact copy text of both
// wordings and the one receipt per case and answer.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { beforeEach, test } from "node:test";

import { page, resetAllPageStateForTests } from "../page/state.js";
import {
  inlineTokens, markdownBlocks, memorandumCopyText, parseMemorandumAnswer, renderMemorandum, sendRenderingReceipt,
} from "../case/memorandum.js";
import { miniDocument, texts } from "./support/mini_dom.mjs";

const CASE_ID = "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b";
const RUN_ID = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

const answerOf = (members = {}) => ({
  contract_version: "public-max-owner-vat-memo-v3",
  answer_markdown: "# Findings\n\n**Note** see [^2]",
  sources: [{ footnote: 2, label: "VAT Act, Article 10", official_url: "https://legislation.example.mt/vat?a=1" }],
  ...members,
});
const viewOf = (answer, contract = "public-max-owner-vat-memo-v3") => ({
  contract_version: contract, case_id: CASE_ID, run_id: RUN_ID, status: "completed", auditor_round: 0, answer,
});

beforeEach(() => {
  resetAllPageStateForTests();
  globalThis.document = miniDocument([["alert"], ["panel"]]);
});

const p = (text) => ({ type: "paragraph", text });
const h = (level, text) => ({ type: "heading", level, text });
const ul = (...items) => ({ type: "list", ordered: false, items });
const ol = (...items) => ({ type: "list", ordered: true, items });

test("markdown blocks", () => {
  const cases = [
    ["one # and a word is a heading", "# Word", [h(1, "Word")]],
    ["six # still a heading, text trimmed", "######   Deep  ", [h(6, "Deep")]],
    ["seven # is text", "####### Word", [p("####### Word")]],
    ["# without white space is text", "#Word", [p("#Word")]],
    ["a lone # is text", "#", [p("#")]],
    ["ordered kinds mixed, then unordered", "1) first\n2. second\n- third", [ol("first", "second"), ul("third")]],
    ["unordered marks share one list", "- a\n* b\n+ c", [ul("a", "b", "c")]],
    ["lines join with one space", "line one\nline two", [p("line one line two")]],
    ["an empty line splits paragraphs", "one\n\n  \ntwo", [p("one"), p("two")]],
    ["CR LF is a line break", "one\r\ntwo\r\n\r\nthree", [p("one two"), p("three")]],
    ["indentation is trimmed away", "  - a\n      - b", [ul("a", "b")]],
    ["a text line ends the list", "- a\nafter", [ul("a"), p("after")]],
    ["an item ends the paragraph", "before\n3. item", [p("before"), ol("item")]],
    ["a heading ends paragraph and list", "text\n## Head\n- a\n# Next", [p("text"), h(2, "Head"), ul("a"), h(1, "Next")]],
    ["a mark without white space is text", "-a\n1.b\n**bold** start", [p("-a 1.b **bold** start")]],
    ["quotes, code and links stay text", "> quote\n```\n[x](https://e.mt)", [p("> quote ``` [x](https://e.mt)")]],
    ["nothing at all", "\n\n", []],
  ];
  for (const [name, text, expected] of cases) assert.deepEqual(markdownBlocks(text), expected, name);
});

test("inline tokens", () => {
  const t = (text) => ({ type: "text", text });
  const strong = (text) => ({ type: "strong", text });
  const note = (number, linked) => ({ type: "footnote", number, linked });
  const cases = [
    ["strong and a known footnote", "**Note** see [^2]", [2], [strong("Note"), t(" see "), note(2, true)]],
    ["an unknown footnote", "**Note** see [^2]", [], [strong("Note"), t(" see "), note(2, false)]],
    ["leading zeros name the same footnote", "x[^02]", [2], [t("x"), note(2, true)]],
    ["the first of two marks wins", "[^1]**a [^1]**", [1], [note(1, true), strong("a [^1]")]],
    ["an asterisk inside ends no strong", "***a**", [], [t("*"), strong("a")]],
    ["unclosed marks stay text", "**open [^ [^x] [^3", [3], [t("**open [^ [^x] [^3")]],
    ["empty strong is text", "****", [], [t("****")]],
  ];
  for (const [name, text, footnotes, expected] of cases) {
    assert.deepEqual(inlineTokens(text, new Set(footnotes)), expected, name);
  }
});

test("reading the answer as a memorandum", () => {
  const base = answerOf();
  const unreadable = [
    ["null", null], ["a list", [base]], ["a text", "memo"],
    ["another answer version", answerOf({ contract_version: "public-max-owner-vat-memo-v2" })],
    ["empty markdown", answerOf({ answer_markdown: "" })],
    ["markdown not a text", answerOf({ answer_markdown: ["x"] })],
    ["a footnote written as text", answerOf({ sources: [{ footnote: "2", label: "x" }] })],
    ["a source without footnote among good ones", answerOf({ sources: [...base.sources, { label: "x" }] })],
    ["a label that is a number", answerOf({ sources: [{ footnote: 1, label: 1 }] })],
    ["a source that is not an object", answerOf({ sources: ["x"] })],
  ];
  for (const [name, answer] of unreadable) assert.equal(parseMemorandumAnswer(answer), null, name);

  assert.deepEqual(parseMemorandumAnswer(answerOf({
    contract_version: "public-agentic-vat-memo-v1",
    assumptions: ["a1", 7, null, "a2"],
    limitations: "not a list",
    limitation_notice: 3,
    sources: [
      { footnote: 1, label: "plain http", official_url: "http://legislation.example.mt/" },
      { footnote: 2, label: "normalised", official_url: "HTTPS://Legislation.EXAMPLE.mt/a b" },
      { footnote: 3, label: "relative", official_url: "/vat" },
      { footnote: 4, label: "script", official_url: "javascript:alert(1)" },
      { footnote: 5, label: "none" },
    ],
    provenance: { model: "m-1", rounds: 2, nested: { a: 1 }, flag: true, empty: null },
  })), {
    answer_markdown: base.answer_markdown,
    assumptions: ["a1", "a2"],
    limitations: [],
    limitation_notice: null,
    sources: [
      { footnote: 1, label: "plain http", official_url: null },
      { footnote: 2, label: "normalised", official_url: "https://legislation.example.mt/a%20b" },
      { footnote: 3, label: "relative", official_url: null },
      { footnote: 4, label: "script", official_url: null },
      { footnote: 5, label: "none", official_url: null },
    ],
    provenance: [["model", "m-1"], ["rounds", 2]],
  });
  assert.deepEqual(parseMemorandumAnswer(answerOf({ sources: "x", provenance: ["a"] })).sources, []);
});

const tags = (element) => element.children.map((child) => child.tagName);

test("the current product's memorandum panel", async () => {
  const panel = document.getElementById("panel");
  const copied = [];
  const answer = answerOf({
    answer_markdown: "# Findings\n##### Deep\n\n**Note** see [^2] and [^7]\n\n1. one\n2. two",
    assumptions: ["Resident supplier"],
    limitation_notice: "Law as of 2026.",
    sources: [
      { footnote: 2, label: "VAT Act, Article 10", official_url: "https://legislation.example.mt/vat" },
      { footnote: 3, label: "Old notice", official_url: "http://legislation.example.mt/old" },
    ],
  });
  let another = 0;
  assert.equal(renderMemorandum(panel, viewOf(answer), {
    exportAnswer: (memorandum) => { copied.push(memorandum); }, startAnother: () => { another += 1; },
  }), true);

  assert.deepEqual(tags(panel), ["P", "H1", "P", "DIV"]);
  assert.deepEqual(panel.children.slice(0, 3).map((c) => [c.className, c.textContent]), [
    ["eyebrow", "AI-generated Maltese VAT research"], ["", "Your memorandum"],
    ["memo-help", "Read the response to your enquiry and consult its supporting references."],
  ]);
  const paper = panel.children[3];
  assert.equal(paper.className, "research-paper");
  assert.deepEqual(tags(paper), ["P", "DIV", "P", "H2", "UL", "H2", "OL", "DIV"]);
  assert.equal(paper.children[0].className, "memo-notice");
  assert.deepEqual([paper.children[2].className, paper.children[2].textContent], ["memo-notice", "Law as of 2026."]);

  const body = paper.children[1];
  assert.equal(body.className, "agentic-answer-body");
  assert.deepEqual(tags(body), ["H2", "H6", "P", "OL"]);
  const paragraph = body.children[2];
  assert.deepEqual(paragraph.children.map((c) => [c.tagName, c.textContent]), [
    ["STRONG", "Note"], ["#text", " see "], ["SUP", "[2]"], ["#text", " and "], ["#text", "[7]"],
  ]);
  const sup = paragraph.children[2];
  assert.equal(sup.className, "agentic-footnote");
  assert.deepEqual(sup.children.map((c) => [c.tagName, c.getAttribute("href")]), [["A", "#agentic-source-2"]]);
  assert.deepEqual(texts(body.children[3], "li"), ["one", "two"]);

  assert.deepEqual(paper.children.slice(3, 5).map((c) => c.textContent), ["Assumptions", "Resident supplier"]);
  const sources = paper.children[6];
  assert.equal(sources.className, "agentic-sources");
  assert.deepEqual(sources.children.map((item) => [item.id, item.textContent]), [
    ["agentic-source-2", "VAT Act, Article 10https://legislation.example.mt/vat"], ["agentic-source-3", "Old notice"],
  ]);
  assert.equal(sources.querySelectorAll("a").length, 0, "the current product shows addresses as text");
  assert.equal(sources.children[0].querySelector("p").className, "source-reference-url");

  const row = paper.children[7];
  assert.equal(row.className, "action-row");
  assert.deepEqual(row.children.map((b) => [b.textContent, b.className, b.type]),
    [["Copy memorandum", "", "button"], ["New enquiry", "secondary", "button"]]);
  await row.children[0].click();
  await row.children[1].click();
  assert.equal(another, 1);
  assert.deepEqual(copied, [parseMemorandumAnswer(answer)]);
});

test("the audited-answer wording", async () => {
  const panel = document.getElementById("panel");
  const answer = answerOf({
    contract_version: "public-agentic-vat-memo-v1",
    answer_markdown: "Answer text",
    sources: [
      { footnote: 1, label: "Linked", official_url: "https://legislation.example.mt/one" },
      { footnote: 2, label: "Unlinked", official_url: "http://legislation.example.mt/two" },
    ],
    provenance: { corpus: "2026-01", round: 3 },
  });
  for (const [actions, buttons] of [
    [{ exportAnswer: () => {}, startAnother: () => {} }, [["Copy answer as text", "secondary"], ["Start another question", ""]]],
    [{ startAnother: () => {}, startAnotherLabel: "Back to Your enquiries" }, [["Back to Your enquiries", ""]]],
  ]) {
    assert.equal(renderMemorandum(panel, viewOf(answer, "public-agentic-vat-memo-v0"), actions), true);
    assert.deepEqual(tags(panel), ["P", "H1", "DIV", "H2", "OL", "DETAILS", "DIV"]);
    assert.deepEqual(panel.children.slice(0, 2).map((c) => c.textContent), ["Audited Maltese VAT answer", "Answer"]);
    const [linked, unlinked] = panel.children[4].children;
    const link = linked.children[0];
    assert.deepEqual([link.tagName, link.textContent, link.getAttribute("href"), link.getAttribute("target"), link.getAttribute("rel")],
      ["A", "Linked", "https://legislation.example.mt/one", "_blank", "noopener noreferrer"]);
    assert.deepEqual(unlinked.children.map((c) => [c.tagName, c.textContent]), [["#text", "Unlinked"]]);
    const details = panel.children[5];
    assert.equal(details.className, "agentic-provenance");
    assert.equal(details.getAttribute("open"), null);
    assert.deepEqual(details.children.map((c) => c.tagName), ["SUMMARY", "DL"]);
    assert.deepEqual(texts(details, "dt, dd"), ["corpus", "2026-01", "round", "3"]);
    assert.deepEqual(panel.children[6].children.map((b) => [b.textContent, b.className]), buttons);
  }
});

test("an answer that is not a memorandum leaves the panel empty", () => {
  const panel = document.getElementById("panel");
  panel.append(document.createElement("p"));
  assert.equal(renderMemorandum(panel, viewOf(answerOf({ sources: [{ label: "no footnote" }] })), { startAnother: () => {} }), false);
  assert.deepEqual(panel.children, []);
  assert.equal(renderMemorandum(panel, viewOf(null), { startAnother: () => {} }), false);
});

test("markup in the answer stays text", () => {
  const panel = document.getElementById("panel");
  const hostile = "<img src=x onerror=alert(1)> <script>alert(2)</script>";
  renderMemorandum(panel, viewOf(answerOf({
    answer_markdown: `# ${hostile}\n\n${hostile} **${hostile}**\n- ${hostile}`,
    assumptions: [hostile], limitation_notice: hostile,
    sources: [{ footnote: 1, label: hostile, official_url: "https://e.mt/<script>" }],
  })), { exportAnswer: () => {}, startAnother: () => {} });
  assert.deepEqual(panel.querySelectorAll("img, script, iframe").length, 0);
  const body = panel.children[3].children[1];
  assert.deepEqual(body.children.map((c) => c.textContent), [hostile, `${hostile} ${hostile}`, hostile]);
  assert.equal(panel.querySelector("li").textContent, hostile);
  assert.equal(panel.children[3].children[6].children[0].textContent, `${hostile}https://e.mt/%3Cscript%3E`);
});

test("copy text of both wordings", () => {
  const current = answerOf({
    answer_markdown: "# Findings\r\nSupply is **exempt** [^2].",
    limitation_notice: "Not in the copy",
    limitations: ["Only Malta"],
    sources: [
      { footnote: 2, label: "VAT Act, Article 10", official_url: "https://legislation.example.mt/vat" },
      { footnote: 3, label: "Old notice", official_url: "http://legislation.example.mt/old" },
    ],
    provenance: { model: "not in the copy" },
  });
  assert.equal(memorandumCopyText(viewOf(current), parseMemorandumAnswer(current)), [
    "# Maltese VAT research",
    "",
    "AI-generated research",
    "AI can make mistakes. Have this response reviewed and confirmed by a qualified tax professional before relying on it.",
    "",
    "# Findings\r\nSupply is **exempt** [^2].",
    "",
    "## Assumptions",
    "",
    "## Limitations",
    "- Only Malta",
    "",
    "## Sources",
    "[^2]: VAT Act, Article 10 — https://legislation.example.mt/vat",
    "[^3]: Old notice",
    "",
    `Enquiry reference: ${CASE_ID}`,
  ].join("\n"));

  const audited = answerOf({ contract_version: "public-agentic-vat-memo-v1", answer_markdown: "Yes.", assumptions: ["A", "B"], sources: [] });
  assert.equal(memorandumCopyText(viewOf(audited, "public-agentic-vat-memo-v1"), parseMemorandumAnswer(audited)), [
    "# Audited Maltese VAT answer",
    "",
    "Yes.",
    "",
    "## Assumptions",
    "- A",
    "- B",
    "",
    "## Limitations",
    "",
    "## Sources",
    "",
    `Case ${CASE_ID} · run ${RUN_ID} · audit round 0`,
  ].join("\n"));
});

// An independent sorted compact JSON text: keys by UTF-16 code units, no
// escaping beyond what JSON requires.
function sortedText(value) {
  if (Array.isArray(value)) return `[${value.map(sortedText).join(",")}]`;
  if (value !== null && typeof value === "object") {
    return `{${Object.keys(value).sort().map((key) => `${JSON.stringify(key)}:${sortedText(value[key])}`).join(",")}}`;
  }
  return JSON.stringify(value);
}

test("one rendering receipt per case and answer", async () => {
  const posted = [];
  let refuse = false;
  page.apiClient = {
    async recordMaxOwnerRenderingReceipt(caseId, checksum, key, renderedAt) {
      posted.push({ caseId, checksum, key, renderedAt });
      if (refuse) throw new Error("503:UNAVAILABLE");
      return {};
    },
  };
  const answer = answerOf({ zeta: "ä€😀", alpha: [{ b: 1, a: 2.5 }] });
  const view = viewOf(answer);
  const at = Date.UTC(2026, 0, 2, 3, 4, 5, 6);
  await Promise.all([sendRenderingReceipt(view, at), sendRenderingReceipt(view, at)]);
  await sendRenderingReceipt(view, at);
  const expected = createHash("sha256").update(Buffer.from(sortedText(answer), "utf8")).digest("hex");
  assert.equal(posted.length, 1);
  assert.equal(posted[0].caseId, CASE_ID);
  assert.equal(posted[0].checksum, expected);
  assert.match(posted[0].key, /^rendering-receipt-[0-9a-f-]{36}$/);
  assert.equal(posted[0].renderedAt, at);

  refuse = true;
  const changed = viewOf(answerOf({ answer_markdown: "Changed" }));
  await sendRenderingReceipt(changed, at);
  await sendRenderingReceipt(changed, at);
  assert.equal(posted.length, 2, "a changed answer posts once more; a refused receipt is not retried");
  assert.notEqual(posted[1].checksum, expected);

  await sendRenderingReceipt({ ...view, case_id: RUN_ID }, at);
  assert.equal(posted.length, 3, "another case with the same answer posts its own receipt");

  await sendRenderingReceipt(viewOf(null), at);
  page.apiClient = null;
  await sendRenderingReceipt(viewOf(answerOf({ answer_markdown: "No client" })), at);
  assert.equal(posted.length, 3);
});
