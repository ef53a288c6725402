// The intake conversation of a case of the current product: the checks and
// bodies of the customer's reply and confirmation, and the panel showing the
// conversation (its actions are handed in). Every service text goes in as
// text; the messages' markdown is shown as written.
import { makeElement, showError } from "../page/ui.js";
import { makePanelButton } from "./memorandum.js";

export class MaxOwnerIntakeFlowError extends Error {
  constructor(code) {
    super(code);
    this.name = "MaxOwnerIntakeFlowError";
    this.code = code;
  }
}

// The memorandum product must be switched on by the account configuration.
export function requireCurrentProduct(publicAccountConfig) {
  if (publicAccountConfig === null || typeof publicAccountConfig !== "object" || publicAccountConfig.max_owner_memo_enabled !== true) {
    throw new MaxOwnerIntakeFlowError("CUSTOMER_V2_UNAVAILABLE");
  }
}

export const MAX_REPLY_LENGTH = 20_000;
// Tab, LF and CR are the only control characters a reply may hold.
const CONTROL_CHARACTER = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/;

// The normalised reply as it is posted, checked before anything is sent.
export function intakeMessageBody(text) {
  const normalised = String(text).replaceAll("\r\n", "\n").trim();
  if (normalised === "") throw new MaxOwnerIntakeFlowError("intake_message_required");
  if (normalised.length > MAX_REPLY_LENGTH) throw new MaxOwnerIntakeFlowError("intake_message_too_long");
  if (CONTROL_CHARACTER.test(normalised)) throw new MaxOwnerIntakeFlowError("intake_message_contains_control_character");
  return { contract_version: "max-owner-intake-message-v2", text: normalised };
}

// The latest owner summary that names the checksum the service offers for
// confirmation, while the intake waits for the customer; else null.
export function confirmableUnderstanding(record) {
  const intake = record?.intake;
  if (!intake || intake.status !== "awaiting_user" || intake.latest_understanding_checksum_sha256 === null) return null;
  for (let i = intake.messages.length - 1; i >= 0; i -= 1) {
    const message = intake.messages[i];
    if (message.author === "owner" && message.kind === "understanding"
        && message.checksum_sha256 === intake.latest_understanding_checksum_sha256
        && typeof message.understanding_markdown === "string" && message.understanding_markdown.trim() !== "") {
      return message;
    }
  }
  return null;
}

export function intakeConfirmationBody(record) {
  const understanding = confirmableUnderstanding(record);
  if (understanding === null) throw new MaxOwnerIntakeFlowError("confirmable_understanding_missing");
  return { contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: understanding.checksum_sha256 };
}

export function lastOwnerMessage(record) {
  const messages = record?.intake?.messages ?? [];
  for (let i = messages.length - 1; i >= 0; i -= 1) if (messages[i].author === "owner") return messages[i];
  return null;
}

export function intakeTitle(record) {
  if (confirmableUnderstanding(record) !== null) return "Confirm your enquiry";
  if (record?.intake?.status === "awaiting_user") return "A few details to clarify";
  return "Understanding your question";
}

const actionRow = (...buttons) => {
  const row = makeElement("div", "", "action-row");
  row.append(...buttons);
  return row;
};

// A confirmation or cancel of this case still under way from an earlier
// drawing of the panel, or null.
const underWay = (actions, kind, record) => actions.inFlight?.(kind, record.case_id) ?? null;

export const cancelButton = (record, actions) =>
  makePanelButton("Cancel this case", () => actions.cancel(), "secondary", underWay(actions, "cancel", record));

function replyForm(record, correcting, actions) {
  const form = makeElement("form", "", "max-owner-reply-form");
  const label = makeElement("label", correcting ? "Correction or additional context" : "Your reply");
  const area = globalThis.document.createElement("textarea");
  area.name = "max-owner-reply";
  area.maxLength = MAX_REPLY_LENGTH;
  area.required = true;
  area.rows = 4;
  label.append(area);
  const submit = makeElement("button", correcting ? "Send correction" : "Send reply");
  submit.type = "submit";
  const row = actionRow(submit);
  if (!correcting) row.append(cancelButton(record, actions));
  form.append(label, row);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    submit.disabled = true;
    area.disabled = true;
    try {
      await actions.reply(area.value);
    } catch (error) {
      showError(error);
    } finally {
      submit.disabled = false;
      area.disabled = false;
    }
  });
  return form;
}

function transcriptEntry(message) {
  const article = makeElement("article", "", `max-owner-message max-owner-message-${message.author}`);
  article.append(makeElement("p", message.author === "user" ? "You" : "VELMO · AI assistant", "eyebrow"));
  article.append(makeElement("p", message.content_markdown, "max-owner-message-content"));
  const understanding = message.understanding_markdown;
  if (message.kind === "understanding" && typeof understanding === "string" && understanding !== ""
      && understanding !== message.content_markdown) {
    article.append(makeElement("p", understanding, "max-owner-understanding"));
  }
  return article;
}

export function renderIntakePanel(panel, record, actions) {
  const intake = record.intake;
  const understanding = confirmableUnderstanding(record);
  panel.replaceChildren(
    makeElement("p", "Conversation before research", "eyebrow"),
    makeElement("h1", intakeTitle(record)),
    makeElement("p", "VELMO will clarify your question and prepare a summary. Research begins only after you confirm that summary.",
      "memo-help"),
  );
  const paper = makeElement("div", "", "research-paper");
  panel.append(paper);
  const transcript = makeElement("section", "", "max-owner-transcript");
  transcript.setAttribute("aria-label", "Conversation with VELMO");
  for (const message of intake.messages) if (message.kind !== "confirmation") transcript.append(transcriptEntry(message));
  paper.append(transcript);
  if (intake.status === "awaiting_owner") {
    paper.append(
      makeElement("p", "VELMO is preparing a reply or an updated summary. This page updates automatically.", "max-owner-waiting"),
      actionRow(cancelButton(record, actions)),
    );
  } else if (intake.status === "awaiting_user" && understanding === null) {
    if (lastOwnerMessage(record) !== null) paper.append(makeElement("p", "Reply to VELMO to clarify your enquiry."));
    paper.append(replyForm(record, false, actions));
  } else if (intake.status === "awaiting_user") {
    const correction = makeElement("details", "", "correction-panel");
    correction.append(makeElement("summary", "Correct the summary"), replyForm(record, true, actions));
    paper.append(
      makeElement("p", "Check the summary above. Confirm it to start research, or send a correction to receive an updated summary.",
        "memo-notice"),
      makeElement("p", "After confirmation, VELMO will research your question and review its analysis before preparing your memorandum.",
        "research-guidance"),
      actionRow(makePanelButton("Confirm and start research", () => actions.confirm(), "", underWay(actions, "confirm", record)),
        cancelButton(record, actions)),
      correction,
    );
  }
  paper.append(makeElement("p", `Conversation allowance: ${intake.user_message_count}/${intake.max_user_messages} messages sent · `
    + `${intake.owner_turn_count}/${intake.max_owner_turns} AI replies.`, "lane-limits"));
}
