// The connector form's fields for the chosen connector kind and its model list.
import { modelsForConnector } from "../contract/contract.js";
import { referenceModelIdentifier } from "./catalogue.js";
import { el, makeElement } from "./ui.js";

export function fillModelOptions(kind) {
  const select = el("connector-form").elements.requestedModelIdentifier;
  const reference = referenceModelIdentifier();
  select.replaceChildren(...modelsForConnector(kind).map((model) => {
    const option = makeElement("option", model.recommended ? `${model.label} — recommended` : model.label);
    option.value = model.identifier;
    option.selected = model.identifier === reference;
    return option;
  }));
}

export function applyConnectorKind(kind) {
  const openai = kind === "openai_api";
  const codex = kind === "codex_subscription";
  for (const id of ["api-key-label", "api-key-help", "remove-api-key-button"]) el(id).hidden = !openai;
  for (const id of ["codex-login-button", "codex-status-button", "codex-logout-button"]) el(id).hidden = !codex;
  el("connect-account-button").textContent = codex ? "Connect Codex subscription →" : "Connect OpenAI API →";
  el("connector-setup-status").textContent = codex
    ? "Sign in with the ChatGPT account you use for Codex. Connection checks may use your provider allowance."
    : "Connect with your own API key. Connection checks may use your provider allowance.";
}
