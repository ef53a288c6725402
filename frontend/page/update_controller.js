// The desktop update controller: one check or install at a time, only
// well-formed version texts, only the version the user was shown installed,
// and the host's download events turned into progress figures. The host's
// update facility downloads, verifies and installs; nothing here does.

const VERSION_TEXT = /^[0-9]+\.[0-9]+\.[0-9]+(?:[-+][A-Za-z0-9.-]+)?$/;
const VERSION_TEXT_MAX_LENGTH = 100;
const BYTES_PER_MIB = 1048576;

export function isVersionText(value) {
  return typeof value === "string" && value.length <= VERSION_TEXT_MAX_LENGTH && VERSION_TEXT.test(value);
}

const fail = (code) => new Error(code);

// Releases the host's resource behind an offer. The host may refuse the
// release (it grants the page no such command); that changes nothing here,
// and a release that never answers must not hold up the caller.
function closeQuietly(offer) {
  try {
    Promise.resolve(offer.close()).catch(() => {});
  } catch {
    // As above.
  }
}

export class DesktopUpdateController {
  constructor() {
    this.pending = null;
    this.operationInProgress = false;
  }

  // checkFunction: the host's check; resolves with an offer {version,
  // currentVersion, downloadAndInstall(onEvent), close()} or null.
  async check(checkFunction) {
    if (this.operationInProgress) throw fail("desktop_update_operation_in_progress");
    this.operationInProgress = true;
    try {
      let result;
      try {
        result = await checkFunction();
      } catch {
        throw fail("desktop_update_check_failed");
      }
      if (this.pending !== null) closeQuietly(this.pending);
      this.pending = null;
      if (result === null || result === undefined) return null;
      if (!isVersionText(result.version) || !isVersionText(result.currentVersion)) {
        closeQuietly(result);
        throw fail("desktop_update_metadata_invalid");
      }
      this.pending = result;
      return { version: result.version, currentVersion: result.currentVersion };
    } finally {
      this.operationInProgress = false;
    }
  }

  async install(version, onProgress) {
    if (this.operationInProgress) throw fail("desktop_update_operation_in_progress");
    if (!isVersionText(version)) throw fail("desktop_update_version_invalid");
    if (this.pending === null) throw fail("desktop_update_not_checked");
    if (this.pending.version !== version) throw fail("desktop_update_version_mismatch");
    // Taken out before the install starts: a failed install is not retried
    // on the same offer; the user checks again.
    const offer = this.pending;
    this.pending = null;
    this.operationInProgress = true;
    let downloaded = 0;
    let total = null;
    const onEvent = (event) => {
      const name = event?.event;
      if (name === "Started") {
        const length = event.data?.contentLength;
        total = Number.isSafeInteger(length) && length > 0 ? length : null;
        onProgress({ phase: "downloading", downloadedBytes: downloaded, totalBytes: total });
      } else if (name === "Progress") {
        const chunk = event.data?.chunkLength;
        if (!Number.isSafeInteger(chunk) || chunk < 0) return;
        downloaded = Math.min(Number.MAX_SAFE_INTEGER, downloaded + chunk);
        onProgress({ phase: "downloading", downloadedBytes: downloaded, totalBytes: total });
      } else {
        onProgress({ phase: "downloaded", downloadedBytes: downloaded, totalBytes: total });
      }
    };
    try {
      await offer.downloadAndInstall(onEvent);
    } catch {
      throw fail("desktop_update_install_failed");
    } finally {
      this.operationInProgress = false;
    }
  }
}

const mib = (bytes) => (bytes / BYTES_PER_MIB).toFixed(1);

// The panel's status line for one progress report.
export function progressText({ phase, downloadedBytes, totalBytes }) {
  if (phase === "downloaded") return "Download verified. Installing the update…";
  if (totalBytes === null) return `${mib(downloadedBytes)} MiB downloaded`;
  return `${mib(downloadedBytes)} of ${mib(totalBytes)} MiB downloaded`;
}
