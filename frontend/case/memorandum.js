// The memorandum of a completed case: reading the case's answer, the small
// markdown subset it is written in, the panel built from elements and text
// nodes only, its plain-text copy and the one rendering receipt per case and
// answer. The answer is the service's text: nothing in it is ever parsed as
// markup, so it can add no element, attribute or script to the page.
import { page } from "../page/state.js";
import { idempotencyKey, makeElement, showError } from "../page/ui.js";
import { sha256Hex } from "../proofs/digest.js";
import { sortedJson } from "../proofs/encoding.js";

// The case contract of the current product; any other case gets the
// audited-answer wording.
export const CURRENT_CASE_CONTRACT = "public-max-owner-vat-memo-v3";
const MEMORANDUM_VERSIONS = [CURRENT_CASE_CONTRACT, "public-agentic-vat-memo-v1"];

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const stringItems = (value) => (Array.isArray(value) ? value.filter((item) => typeof item === "string") : []);

// An https link in its normalised form; anything else is no link at all, so
// that neither the panel nor the copy can carry another scheme.
function httpsUrl(value) {
  if (typeof value !== "string") return null;
  let url;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  return url.protocol === "https:" ? url.href : null;
}

// The case's answer read as a memorandum, or null when it is not one. A
// source without a number footnote or a text label spoils the whole answer:
// footnote links would point nowhere.
export function parseMemorandumAnswer(answer) {
  if (!isObject(answer) || !MEMORANDUM_VERSIONS.includes(answer.contract_version)) return null;
  if (typeof answer.answer_markdown !== "string" || answer.answer_markdown === "") return null;
  const sources = [];
  for (const item of Array.isArray(answer.sources) ? answer.sources : []) {
    if (!isObject(item) || typeof item.footnote !== "number" || typeof item.label !== "string") return null;
    sources.push({ footnote: item.footnote, label: item.label, official_url: httpsUrl(item.official_url) });
  }
  const provenance = isObject(answer.provenance)
    ? Object.entries(answer.provenance).filter(([, value]) => typeof value === "string" || typeof value === "number")
    : [];
  return {
    answer_markdown: answer.answer_markdown,
    assumptions: stringItems(answer.assumptions),
    limitations: stringItems(answer.limitations),
    limitation_notice: typeof answer.limitation_notice === "string" ? answer.limitation_notice : null,
    sources,
    provenance,
  };
}

const HEADING = /^(#{1,6})\s+(.*)$/s;
const UNORDERED_ITEM = /^[-*+]\s+(.*)$/s;
const ORDERED_ITEM = /^[0-9]+[.)]\s+(.*)$/s;

// The block structure of the answer's markdown as plain data:
// {type: "heading", level, text}, {type: "list", ordered, items} and
// {type: "paragraph", text}. No nesting, quotes, code, tables, links or
// images: their marks stay as text.
export function markdownBlocks(text) {
  const blocks = [];
  let open = null;
  const close = () => {
    if (open !== null) blocks.push(open.type === "paragraph" ? { type: "paragraph", text: open.lines.join(" ") } : open);
    open = null;
  };
  for (const rawLine of text.replaceAll("\r\n", "\n").split("\n")) {
    const line = rawLine.trim();
    if (line === "") {
      close();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      close();
      blocks.push({ type: "heading", level: heading[1].length, text: heading[2].trim() });
      continue;
    }
    const unordered = UNORDERED_ITEM.exec(line);
    const ordered = unordered ? null : ORDERED_ITEM.exec(line);
    if (unordered || ordered) {
      const isOrdered = ordered !== null;
      if (open !== null && !(open.type === "list" && open.ordered === isOrdered)) close();
      if (open === null) open = { type: "list", ordered: isOrdered, items: [] };
      open.items.push((unordered ?? ordered)[1].trim());
      continue;
    }
    if (open !== null && open.type !== "paragraph") close();
    if (open === null) open = { type: "paragraph", lines: [] };
    open.lines.push(line);
  }
  close();
  return blocks;
}

const INLINE = /\[\^([0-9]+)\]|\*\*([^*]+)\*\*/g;

// The inline tokens of one block's text: {type: "text", text},
// {type: "strong", text} and {type: "footnote", number, linked}, where
// linked says that one of the answer's sources carries that footnote.
export function inlineTokens(text, footnotes) {
  const tokens = [];
  let at = 0;
  for (const match of text.matchAll(INLINE)) {
    if (match.index > at) tokens.push({ type: "text", text: text.slice(at, match.index) });
    if (match[1] !== undefined) {
      const number = Number(match[1]);
      tokens.push({ type: "footnote", number, linked: footnotes.has(number) });
    } else {
      tokens.push({ type: "strong", text: match[2] });
    }
    at = match.index + match[0].length;
  }
  if (at < text.length) tokens.push({ type: "text", text: text.slice(at) });
  return tokens;
}

export const SOURCE_ID_PREFIX = "agentic-source-";

function inlineNodes(text, footnotes) {
  const document = globalThis.document;
  return inlineTokens(text, footnotes).map((token) => {
    if (token.type === "text") return document.createTextNode(token.text);
    if (token.type === "strong") return makeElement("strong", token.text);
    const label = `[${token.number}]`;
    if (!token.linked) return document.createTextNode(label);
    const link = makeElement("a", label);
    link.setAttribute("href", `#${SOURCE_ID_PREFIX}${token.number}`);
    const sup = globalThis.document.createElement("sup");
    sup.className = "agentic-footnote";
    sup.append(link);
    return sup;
  });
}

function withInline(tag, text, footnotes) {
  const element = globalThis.document.createElement(tag);
  element.append(...inlineNodes(text, footnotes));
  return element;
}

function blockElement(block, footnotes) {
  if (block.type === "heading") return withInline(`h${Math.min(block.level + 1, 6)}`, block.text, footnotes);
  if (block.type === "paragraph") return withInline("p", block.text, footnotes);
  const list = globalThis.document.createElement(block.ordered ? "ol" : "ul");
  list.append(...block.items.map((item) => withInline("li", item, footnotes)));
  return list;
}

function bulletList(items) {
  const list = globalThis.document.createElement("ul");
  list.append(...items.map((item) => makeElement("li", item)));
  return list;
}

// A result-panel button: not on the action queue, busy only while its own
// action runs.
// A result panel's button. `busyUntil`, when given, is a request of the
// same kind still under way from an earlier drawing of the panel: the new
// button stays disabled until it has settled.
export function makePanelButton(label, action, className = "", busyUntil = null) {
  const button = makeElement("button", label, className);
  button.type = "button";
  if (busyUntil) {
    button.disabled = true;
    const release = () => {
      button.disabled = false;
    };
    busyUntil.then(release, release);
  }
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      await action();
    } catch (error) {
      showError(error);
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

// Renders the memorandum of `view` into `panel`. `actions`: startAnother(),
// optionally exportAnswer(memorandum) (handed the parsed memorandum, the
// value memorandumCopyText takes) and startAnotherLabel. False, with the
// panel left empty, when the answer is not a memorandum.
export function renderMemorandum(panel, view, actions) {
  panel.replaceChildren();
  const memorandum = parseMemorandumAnswer(view.answer);
  if (memorandum === null) return false;
  const current = view.contract_version === CURRENT_CASE_CONTRACT;
  const document = globalThis.document;
  const footnotes = new Set(memorandum.sources.map((source) => source.footnote));

  let paper = panel;
  if (current) {
    panel.append(
      makeElement("p", "AI-generated Maltese VAT research", "eyebrow"),
      makeElement("h1", "Your memorandum"),
      makeElement("p", "Read the response to your enquiry and consult its supporting references.", "memo-help"),
    );
    paper = document.createElement("div");
    paper.className = "research-paper";
    panel.append(paper);
    paper.append(makeElement("p",
      "AI can make mistakes. Have this response reviewed and confirmed by a qualified tax professional before relying on it.",
      "memo-notice"));
  } else {
    panel.append(makeElement("p", "Audited Maltese VAT answer", "eyebrow"), makeElement("h1", "Answer"));
  }

  const body = document.createElement("div");
  body.className = "agentic-answer-body";
  body.append(...markdownBlocks(memorandum.answer_markdown).map((block) => blockElement(block, footnotes)));
  paper.append(body);

  if (memorandum.limitation_notice) paper.append(makeElement("p", memorandum.limitation_notice, "memo-notice"));
  if (memorandum.assumptions.length) paper.append(makeElement("h2", "Assumptions"), bulletList(memorandum.assumptions));
  if (memorandum.limitations.length) paper.append(makeElement("h2", "Limitations"), bulletList(memorandum.limitations));

  const sources = document.createElement("ol");
  sources.className = "agentic-sources";
  for (const source of memorandum.sources) {
    const item = document.createElement("li");
    item.id = `${SOURCE_ID_PREFIX}${source.footnote}`;
    if (!current && source.official_url !== null) {
      const link = makeElement("a", source.label);
      link.setAttribute("href", source.official_url);
      link.setAttribute("target", "_blank");
      link.setAttribute("rel", "noopener noreferrer");
      item.append(link);
    } else {
      item.append(document.createTextNode(source.label));
      if (source.official_url !== null) item.append(makeElement("p", source.official_url, "source-reference-url"));
    }
    sources.append(item);
  }
  paper.append(makeElement("h2", "Sources"), sources);

  if (!current) {
    const details = document.createElement("details");
    details.className = "agentic-provenance";
    const list = document.createElement("dl");
    for (const [name, value] of memorandum.provenance) list.append(makeElement("dt", name), makeElement("dd", String(value)));
    details.append(makeElement("summary", "Technical provenance"), list);
    paper.append(details);
  }

  const row = document.createElement("div");
  row.className = "action-row";
  const exportAnswer = actions.exportAnswer;
  if (exportAnswer) {
    row.append(makePanelButton(current ? "Copy memorandum" : "Copy answer as text", () => exportAnswer(memorandum),
      current ? "" : "secondary"));
  }
  const anotherLabel = actions.startAnotherLabel ?? (current ? "New enquiry" : "Start another question");
  row.append(makePanelButton(anotherLabel, () => actions.startAnother(), current && exportAnswer ? "secondary" : ""));
  paper.append(row);
  return true;
}

// The plain-text copy of a memorandum (the parsed value of
// parseMemorandumAnswer): lines joined by LF, none at the end. The
// limitation notice and the provenance stay out of it.
export function memorandumCopyText(view, memorandum) {
  const current = view.contract_version === CURRENT_CASE_CONTRACT;
  const lines = [`# ${current ? "Maltese VAT research" : "Audited Maltese VAT answer"}`];
  if (current) {
    lines.push("", "AI-generated research",
      "AI can make mistakes. Have this response reviewed and confirmed by a qualified tax professional before relying on it.");
  }
  lines.push("", memorandum.answer_markdown, "");
  lines.push("## Assumptions", ...memorandum.assumptions.map((item) => `- ${item}`), "");
  lines.push("## Limitations", ...memorandum.limitations.map((item) => `- ${item}`), "");
  lines.push("## Sources", ...memorandum.sources.map((source) =>
    `[^${source.footnote}]: ${source.label}${source.official_url !== null ? ` — ${source.official_url}` : ""}`), "");
  lines.push(current
    ? `Enquiry reference: ${view.case_id}`
    : `Case ${view.case_id} · run ${view.run_id} · audit round ${view.auditor_round}`);
  return lines.join("\n");
}

// Tells the service once per case and answer that the memorandum was shown.
// The set entry is taken before posting and kept whatever the post does, so
// a second render never posts again and a refused receipt is not retried.
// Nothing waits for it and it never rejects.
export async function sendRenderingReceipt(view, renderedAt) {
  const client = page.apiClient;
  if (client === null || view.answer === null || view.answer === undefined) return;
  try {
    const checksum = await sha256Hex(sortedJson(view.answer));
    const entry = `${view.case_id}:${checksum}`;
    if (page.sentRenderingReceipts.has(entry)) return;
    page.sentRenderingReceipts.add(entry);
    await client.recordMaxOwnerRenderingReceipt(view.case_id, checksum, idempotencyKey("rendering-receipt"), renderedAt);
  } catch {
    // A receipt is the service's record only; the memorandum stays on screen.
  }
}
