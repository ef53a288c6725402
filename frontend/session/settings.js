// Connection settings: the stored OpenAI key, the Codex sign-in in the
// browser with its link, copy and cancel, the sign-in check and the Codex
// disconnect. A credential a session depends on is removed only after that
// session has been shut down.
import { createChannel, invoke as hostInvoke } from "../page/host.js";
import { page } from "../page/state.js";
import { el, markJourneyStep, SCREENS, showInfo, showScreen } from "../page/ui.js";
import { registrationUsesConnector } from "../device/registration.js";
import { shutdownExecutionSession } from "./shutdown.js";

const hooks = {
  confirm: (text) => globalThis.confirm(text),
  writeClipboard: (text) => globalThis.navigator.clipboard.writeText(text),
  channel: (onMessage) => createChannel(onMessage),
};
export function setSettingsHooks(given) {
  Object.assign(hooks, given);
}

export const TEXTS = {
  preparing: "Preparing secure sign-in…",
  linkShown: "Complete sign-in in your browser. If it did not open, use Open browser or copy the link into a browser on this computer. " +
    "VELMO will continue automatically.",
  browserFailed: "The browser could not be opened. Copy the link and paste it into a browser on this computer.",
  copied: "Link copied. Paste it into a browser on this computer and complete sign-in. VELMO will continue automatically.",
  copyFailed: "Select the sign-in link and press Ctrl+C, then paste it into your browser on this computer.",
  cancelling: "Cancelling sign-in…",
  cancelUnconfirmed: "Cancellation could not be confirmed. Try Cancel again.",
};

const status = (text) => { el("codex-browser-login-status").textContent = text; };
const disable = (ids, disabled) => { for (const id of ids) el(id).disabled = disabled; };
const LINK_BUTTONS = ["codex-open-browser", "codex-copy-link"];

// Ends the session a credential belongs to before the credential goes.
async function shutdownFor(kind, invoke) {
  if (page.sessionConnectorKind !== kind && !registrationUsesConnector(page.deviceRegistration, kind)) return;
  await shutdownExecutionSession({ invoke });
  el("connection-status").textContent = "Signed in · connector required";
  showScreen(SCREENS.connector);
  markJourneyStep("connector_setup");
}

export async function removeStoredOpenAiKey({ invoke = hostInvoke } = {}) {
  if (!hooks.confirm("Remove the OpenAI API key stored by Windows Credential Manager?")) return;
  await shutdownFor("openai_api", invoke);
  await invoke("credential_delete", { name: "openai-api-key" });
  const field = el("connector-form")?.elements?.apiKey;
  if (field) field.value = "";
  showInfo("Stored OpenAI API key removed.");
}

export async function runCodexBrowserLogin({ invoke = hostInvoke } = {}) {
  el("codex-browser-login").hidden = false;
  page.codexLoginCancelled = false;
  status(TEXTS.preparing);
  el("codex-login-url").value = "";
  el("codex-login-url-label").hidden = true;
  disable([...LINK_BUTTONS, "codex-cancel-login"], true);
  let active = true;
  const channel = hooks.channel((message) => {
    if (!active || page.codexLoginCancelled || message === null || typeof message !== "object") return;
    if (message.started === true) el("codex-cancel-login").disabled = false;
    if (typeof message.authorization_url === "string" && message.authorization_url !== "") {
      el("codex-login-url").value = message.authorization_url;
      el("codex-login-url-label").hidden = false;
      disable(LINK_BUTTONS, false);
      status(TEXTS.linkShown);
    }
  });
  try {
    return await invoke("codex_login", { onProgress: channel });
  } finally {
    active = false;
    channel.close?.();
    el("codex-login-url").value = "";
    el("codex-browser-login").hidden = true;
  }
}

export async function openLoginLink({ invoke = hostInvoke } = {}) {
  const url = el("codex-login-url").value;
  if (url === "") return;
  try {
    await invoke("open_external_https", { url });
  } catch {
    status(TEXTS.browserFailed);
  }
}

export async function copyLoginLink() {
  const field = el("codex-login-url");
  if (field.value === "") return;
  try {
    await hooks.writeClipboard(field.value);
    status(TEXTS.copied);
  } catch {
    field.focus();
    field.select();
    status(TEXTS.copyFailed);
  }
}

export async function cancelCodexLogin({ invoke = hostInvoke } = {}) {
  page.codexLoginCancelled = true;
  disable(["codex-cancel-login", ...LINK_BUTTONS], true);
  el("codex-login-url").value = "";
  el("codex-login-url-label").hidden = true;
  status(TEXTS.cancelling);
  try {
    await invoke("codex_cancel_login", {});
  } catch {
    el("codex-cancel-login").disabled = false;
    status(TEXTS.cancelUnconfirmed);
  }
}

export async function loginCodexFromSettings({ invoke = hostInvoke } = {}) {
  if ((await runCodexBrowserLogin({ invoke })) !== "connected") throw new Error("CODEX_LOGIN_FAILED");
  showInfo("ChatGPT / Codex login completed. Select Connect Codex subscription to connect the selected model.");
}

export async function checkCodexLogin({ invoke = hostInvoke } = {}) {
  if ((await invoke("codex_auth_status", {})) !== "connected") throw new Error("CODEX_LOGIN_UNAVAILABLE");
  showInfo(page.sessionConnectorKind === "codex_subscription" ? "ChatGPT / Codex login is active."
    : "ChatGPT / Codex login is active. Select Connect Codex subscription to connect the selected model.");
}

export async function disconnectCodex({ invoke = hostInvoke } = {}) {
  if (!hooks.confirm("Disconnect the VELMO Codex connector and remove its official login?")) return;
  await shutdownFor("codex_subscription", invoke);
  if ((await invoke("codex_logout", {})) !== "disconnected") throw new Error("CODEX_LOGOUT_FAILED");
  showInfo("ChatGPT / Codex disconnected; VELMO-owned Codex metadata was removed.");
}

// The diagnostics panel is filled only for a case chosen for diagnostics,
// and no screen chooses one: the button has nothing to show.
export function refreshDiagnostics() {}
