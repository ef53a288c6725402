// Saved enquiries: the paged list of the account's cases, each opened
// read-only beside whatever case is current; the resumption of the stored
// current case; and the two ways back to the enquiry. Reading needs no
// execution session. A list load or an opened case whose answer arrives after
// a newer load, another user's sign-in or a new client is dropped, so an
// abandoned list never draws over the screen.
import { page } from "../page/state.js";
import { SCREENS, el, makeElement, markJourneyStep, showError, showInfo, showScreen } from "../page/ui.js";
import { makePanelButton, memorandumCopyText, renderMemorandum, sendRenderingReceipt, SOURCE_ID_PREFIX } from "./memorandum.js";
import { storedCurrentCaseId } from "./workspace.js";

// What the case area lends this one (the case view, showing and following a
// case, the step list) and the clipboard; the page's start-up and tests set them.
const hooks = {
  caseView: null,
  showCase: null,
  followCase: null,
  renderCaseSteps: null,
  writeClipboard: (text) => globalThis.navigator.clipboard.writeText(text),
  now: () => Date.now(),
};
export function setSavedEnquiryHooks(given) {
  Object.assign(hooks, given);
}

const HEADING_LENGTH = 240;

const listButton = (label, action) => makePanelButton(label, action, "secondary");

// The customer's own first words, cut at a whole character.
function enquiryHeading(record) {
  const first = record.intake.messages.find((message) => message.author === "user");
  const text = first?.content_markdown ?? "";
  return text === "" ? "Saved enquiry" : Array.from(text).slice(0, HEADING_LENGTH).join("");
}

function createdText(createdAt) {
  const date = new Date(createdAt);
  return Number.isNaN(date.getTime()) ? createdAt : date.toLocaleString();
}

const statusText = (status) => (status === "completed" ? "Memorandum ready" : status.replaceAll("_", " "));

export async function showSavedEnquiries(before = null) {
  const client = page.apiClient;
  const key = page.caseWorkspaceKey;
  if (!client || key === null) return;
  page.enquiryListGeneration += 1;
  const generation = page.enquiryListGeneration;
  const current = () => page.enquiryListGeneration === generation && page.caseWorkspaceKey === key && page.apiClient === client;

  const document = globalThis.document;
  const block = makeElement("div", "Loading saved enquiries…");
  el(SCREENS.history).replaceChildren(
    makeElement("h1", "Your enquiries"),
    makeElement("p", "Saved replies can be read without connecting an AI account."),
    listButton("Back to your enquiry", () => backToEnquiryFromList()),
    block,
  );
  showScreen(SCREENS.history);
  const step = makeElement("li", "Saved enquiries");
  el("journey-steps")?.replaceChildren(step);

  let reply;
  try {
    reply = await client.listMaxOwnerCases(before);
  } catch (error) {
    if (!current()) return;
    block.replaceChildren(
      makeElement("p", "Saved enquiries could not be loaded. Check your connection and try again."),
      listButton("Try again", () => showSavedEnquiries(before)),
    );
    showError(error);
    return;
  }
  if (!current()) return;

  block.replaceChildren();
  if (reply.items.length === 0) block.append(makeElement("p", "No saved enquiries yet."));
  for (const record of reply.items) {
    const entry = document.createElement("div");
    entry.className = "research-paper";
    entry.append(
      makeElement("h2", enquiryHeading(record)),
      makeElement("p", `${createdText(record.created_at)} · ${statusText(record.status)}`),
      listButton("Open enquiry", () => openSavedEnquiry(client, record.case_id, before, block, current)),
    );
    block.append(entry);
  }
  if (reply.next_before !== null) block.append(listButton("Older enquiries", () => showSavedEnquiries(reply.next_before)));
  if (before) block.append(listButton("Most recent enquiries", () => showSavedEnquiries()));
}

// Source ids and the footnote links to them get the case's prefix, so that a
// saved memorandum shown beside the current case's keeps its links unique.
function renameSourceIds(block, caseId) {
  const renamed = new Map();
  const links = [];
  const visit = (node) => {
    for (const child of Array.from(node.children ?? [])) {
      if (typeof child.id === "string" && child.id.startsWith(SOURCE_ID_PREFIX)) {
        const id = `saved-${caseId}-${child.id}`;
        renamed.set(`#${child.id}`, `#${id}`);
        child.id = id;
      }
      if (child.tagName === "A") links.push(child);
      visit(child);
    }
  };
  visit(block);
  for (const link of links) {
    const target = renamed.get(link.getAttribute("href"));
    if (target !== undefined) link.setAttribute("href", target);
  }
}

// Raised by every "Open enquiry" click: of two reads in flight, only the
// one clicked last may show its case (or its failure).
let openGeneration = 0;

// One listed case, read afresh and shown read-only in place of the list. The
// current case, its polling and the stored current case id stay as they are.
async function openSavedEnquiry(client, caseId, before, listBlock, listCurrent) {
  openGeneration += 1;
  const opening = openGeneration;
  const current = () => listCurrent() && openGeneration === opening;
  let record;
  try {
    record = await client.maxOwnerCase(caseId);
  } catch (error) {
    // A failure of a list the customer has left, or of a read overtaken by a
    // later click, is not reported over what they look at now.
    if (current()) throw error;
    return;
  }
  if (!current()) return;
  const view = hooks.caseView(record);
  const block = globalThis.document.createElement("div");
  const actions = {
    startAnother: () => showSavedEnquiries(before),
    startAnotherLabel: "Back to Your enquiries",
    exportAnswer: async (memorandum) => {
      await hooks.writeClipboard(memorandumCopyText(view, memorandum));
      showInfo("The memorandum was copied as text.");
    },
  };
  if (record.status === "completed" && renderMemorandum(block, view, actions)) {
    renameSourceIds(block, view.case_id);
    sendRenderingReceipt(view, hooks.now());
  } else {
    block.replaceChildren(
      makeElement("h2", "Saved enquiry"),
      makeElement("p", record.stage_label),
      makeElement("p", "No completed memorandum is available for this enquiry."),
      ...record.intake.messages.map((message) => makeElement("p", message.content_markdown)),
      listButton("Back to Your enquiries", () => showSavedEnquiries(before)),
    );
  }
  listBlock.replaceChildren(block);
}

// Takes up the stored current case: read, made current and followed. Returns
// once it is shown; a failure of the read is the caller's, one of the
// polling after it is shown in the alert area.
export async function resumeStoredCase() {
  const id = storedCurrentCaseId();
  const client = page.apiClient;
  if (id === null || !client) return;
  page.caseViewGeneration += 1;
  const generation = page.caseViewGeneration;
  const record = await client.maxOwnerCase(id);
  if (page.caseViewGeneration !== generation) return;
  page.currentCase = record;
  Promise.resolve(hooks.followCase(hooks.caseView(record))).catch(showError);
}

function showCaseEntry() {
  showScreen(SCREENS.case);
  hooks.renderCaseSteps(null);
}

// The list's "Back to your enquiry": a load still under way is dropped.
export function backToEnquiryFromList() {
  page.enquiryListGeneration += 1;
  if (page.currentCaseView !== null) {
    hooks.showCase(page.currentCaseView);
  } else if (page.openExecutionSessionId !== null) {
    showCaseEntry();
  } else {
    showScreen(SCREENS.connector);
    markJourneyStep("connector_setup");
  }
}

// The connector panel's "Back to your enquiry".
export async function returnToEnquiry() {
  if (page.connectorActionBusy) return;
  if (page.currentCaseView !== null) {
    hooks.showCase(page.currentCaseView);
  } else if (storedCurrentCaseId() !== null) {
    try {
      await resumeStoredCase();
    } catch (error) {
      showError(error);
    }
  } else if (page.openExecutionSessionId !== null) {
    showCaseEntry();
  }
}
