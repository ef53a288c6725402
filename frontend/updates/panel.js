// The update panel of the footer's settings: "Check for updates" asks the
// host's update facility, "Install verified update" installs the version the
// panel showed. Both act at once, outside the page's action queue.
import { checkForUpdate } from "../page/host.js";
import { page } from "../page/state.js";
import { el } from "../page/ui.js";
import { progressText } from "../page/update_controller.js";

export const UPDATE_CHECK_TIME_LIMIT_MS = 30000;

const hooks = {
  confirm: (text) => globalThis.confirm(text),
  hostCheck: (options) => checkForUpdate(options),
  setTimer: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimer: (timer) => globalThis.clearTimeout(timer),
};
export function setUpdateHooks(given) {
  Object.assign(hooks, given);
}

// The host's check under its time limit, its answer as the controller's
// offer. The limit is also kept here, so that a host that never answers
// cannot leave the panel's buttons disabled; an offer that arrives after the
// limit is released.
export function hostUpdateCheck() {
  return new Promise((resolve, reject) => {
    let settled = false;
    const timer = hooks.setTimer(() => {
      if (settled) return;
      settled = true;
      reject(new Error("desktop_update_check_timed_out"));
    }, UPDATE_CHECK_TIME_LIMIT_MS);
    Promise.resolve()
      .then(() => hooks.hostCheck({ timeoutMs: UPDATE_CHECK_TIME_LIMIT_MS }))
      .then((update) => {
        const offer = update ? asOffer(update) : null;
        if (settled) {
          if (offer) Promise.resolve().then(() => offer.close()).catch(() => {});
          return;
        }
        settled = true;
        hooks.clearTimer(timer);
        resolve(offer);
      }, (error) => {
        if (settled) return;
        settled = true;
        hooks.clearTimer(timer);
        reject(error);
      });
  });
}

// Each download event goes to the handler as the host sent it.
function asOffer(update) {
  return {
    version: update.version,
    currentVersion: update.currentVersion,
    downloadAndInstall: (onEvent) => update.downloadAndInstall((event) => onEvent(event)),
    close: () => update.close(),
  };
}

function setButtonsDisabled(disabled) {
  el("check-desktop-update-button").disabled = disabled;
  el("install-desktop-update-button").disabled = disabled;
}

const status = (text) => { el("desktop-update-status").textContent = text; };

export async function checkForDesktopUpdate() {
  setButtonsDisabled(true);
  page.offeredUpdateVersion = null;
  try {
    const offered = await page.updateController.check(hostUpdateCheck);
    el("desktop-update-panel").hidden = false;
    const install = el("install-desktop-update-button");
    if (offered === null) {
      status("This installation is up to date.");
      install.hidden = true;
    } else {
      page.offeredUpdateVersion = offered.version;
      status(`Verified update ${offered.version} is available for VELMO ${offered.currentVersion}.`);
      install.hidden = false;
      install.disabled = false;
    }
  } finally {
    // The install button stays disabled after a failed check, until a check
    // succeeds.
    el("check-desktop-update-button").disabled = false;
  }
}

export async function installDesktopUpdate() {
  const version = page.offeredUpdateVersion;
  if (version === null) throw new Error("desktop_update_not_checked");
  const prompt = `Install the verified VELMO ${version} update now? On Windows VELMO will close during installation. ` +
    "Save any text you have not submitted.";
  if (!hooks.confirm(prompt)) return;
  setButtonsDisabled(true);
  status("Downloading the verified update…");
  try {
    await page.updateController.install(version, (report) => status(progressText(report)));
    page.offeredUpdateVersion = null;
    el("install-desktop-update-button").hidden = true;
    status("Update installed. Restart VELMO to use the new version.");
  } finally {
    setButtonsDisabled(false);
  }
}
