// Desktop updates: the version texts the controller accepts, its exclusive
// check and install with the refusals in their order, the offer's life
// (closed when replaced or malformed, gone after an install), the download
// events turned into the panel's texts, and the panel driven by its buttons.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

import { page, resetAllPageStateForTests } from "../page/state.js";
import { DesktopUpdateController, isVersionText, progressText } from "../page/update_controller.js";
import {
  checkForDesktopUpdate, hostUpdateCheck, installDesktopUpdate, setUpdateHooks, UPDATE_CHECK_TIME_LIMIT_MS,
} from "../updates/panel.js";
import { fakeDocument } from "./support/fake_dom.mjs";

// An offer as the host's check gives it; its install plays the given events.
function offer(version, currentVersion = "1.0.0", { events = [], installError = null, closeError = null } = {}) {
  const made = {
    version, currentVersion, closed: 0, installs: 0,
    async downloadAndInstall(onEvent) {
      made.installs += 1;
      for (const event of events) onEvent(event);
      if (installError) throw installError;
    },
    async close() {
      made.closed += 1;
      if (closeError) throw closeError;
    },
  };
  return made;
}

// A check function that settles when the test says.
function heldCheck() {
  let settle;
  const promise = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  return { check: () => promise, settle };
}

const code = (message) => ({ message });
const tick = () => new Promise((resolve) => setImmediate(resolve));

test("version texts: three numbers, optionally a suffix after - or +, at most 100 characters", () => {
  const cases = [
    ["1.2.3", true],
    ["0.0.0", true],
    ["10.20.30-beta.1", true],
    ["1.2.3+build-7.x", true],
    ["1.2.3-rc-1", true],
    [`1.2.3-${"a".repeat(94)}`, true], // 100 characters
    [`1.2.3-${"a".repeat(95)}`, false], // 101 characters
    ["1.2", false],
    ["v1.2.3", false],
    ["1.2.3-", false],
    ["1.2.3+", false],
    ["1.2.3_x", false],
    ["1.2.3-beta_1", false],
    [" 1.2.3", false],
    ["1.2.3\n", false],
    ["", false],
    [null, false],
    [123, false],
  ];
  for (const [value, accepted] of cases) assert.equal(isVersionText(value), accepted, JSON.stringify(value));
});

describe("check", () => {
  test("a new offer replaces the pending one, which is closed; no update closes it too", async () => {
    const controller = new DesktopUpdateController();
    const first = offer("1.1.0");
    assert.deepEqual(await controller.check(async () => first), { version: "1.1.0", currentVersion: "1.0.0" });
    assert.equal(controller.pending, first);
    // A close that fails changes nothing.
    first.close = async () => { first.closed += 1; throw new Error("command host:resources|close not allowed"); };
    const second = offer("1.2.0");
    await controller.check(async () => second);
    assert.equal(first.closed, 1);
    assert.equal(controller.pending, second);
    assert.equal(await controller.check(async () => null), null);
    assert.equal(second.closed, 1);
    assert.equal(controller.pending, null);
    assert.equal(controller.operationInProgress, false);
  });

  test("a failed check keeps the pending offer and frees the controller", async () => {
    const controller = new DesktopUpdateController();
    const pending = offer("1.1.0");
    await controller.check(async () => pending);
    await assert.rejects(controller.check(async () => { throw "update check refused: no update endpoint is configured"; }),
      code("desktop_update_check_failed"));
    assert.equal(controller.pending, pending);
    assert.equal(pending.closed, 0);
    assert.equal(controller.operationInProgress, false);
  });

  test("malformed metadata is refused, the offer closed and nothing kept", async () => {
    for (const [version, current] of [["1.1.0", "1.0"], ["latest", "1.0.0"], ["1.1.0", null], [null, "1.0.0"], ["1.1.0", " 1.0.0"]]) {
      const controller = new DesktopUpdateController();
      const old = offer("1.0.5");
      await controller.check(async () => old);
      const bad = offer(version, current);
      await assert.rejects(controller.check(async () => bad), code("desktop_update_metadata_invalid"), `${version}/${current}`);
      assert.equal(bad.closed, 1);
      assert.equal(old.closed, 1);
      assert.equal(controller.pending, null);
      assert.equal(controller.operationInProgress, false);
    }
  });

  test("a second check or an install while a check runs is refused, and the running check goes on", async () => {
    const controller = new DesktopUpdateController();
    const held = heldCheck();
    const running = controller.check(held.check);
    await assert.rejects(controller.check(async () => null), code("desktop_update_operation_in_progress"));
    await assert.rejects(controller.install("1.1.0", () => {}), code("desktop_update_operation_in_progress"));
    const update = offer("1.1.0");
    held.settle.resolve(update);
    assert.deepEqual(await running, { version: "1.1.0", currentVersion: "1.0.0" });
    assert.equal(controller.pending, update);
  });
});

describe("install", () => {
  test("refusals come in their order and keep the offer", async () => {
    const cases = [
      // [what the controller holds, asked version, expected code]
      ["running", "not a version", "desktop_update_operation_in_progress"],
      ["none", "not a version", "desktop_update_version_invalid"],
      ["1.1.0", "1.1", "desktop_update_version_invalid"],
      ["none", "1.1.0", "desktop_update_not_checked"],
      ["1.1.0", "1.2.0", "desktop_update_version_mismatch"],
    ];
    for (const [holds, version, expected] of cases) {
      const controller = new DesktopUpdateController();
      let pending = null;
      if (holds !== "none" && holds !== "running") {
        pending = offer(holds);
        await controller.check(async () => pending);
      }
      let held;
      if (holds === "running") {
        held = heldCheck();
        controller.check(held.check);
      }
      await assert.rejects(controller.install(version, () => {}), code(expected), `${holds} ${version}`);
      if (pending) {
        assert.equal(controller.pending, pending);
        assert.equal(pending.installs, 0);
      }
      held?.settle.resolve(null);
    }
  });

  test("download events become progress reports; malformed chunks and sizes change nothing", async () => {
    const events = [
      { event: "Started", data: { contentLength: 10485760 } },
      { event: "Progress", data: { chunkLength: 2621440 } },
      { event: "Progress", data: { chunkLength: -5 } },
      { event: "Progress", data: { chunkLength: 1.5 } },
      { event: "Progress", data: {} },
      { event: "Progress", data: { chunkLength: 2621440 } },
      { event: "Finished" },
    ];
    const controller = new DesktopUpdateController();
    const update = offer("1.1.0", "1.0.0", { events });
    await controller.check(async () => update);
    const reports = [];
    await controller.install("1.1.0", (report) => reports.push(report));
    assert.deepEqual(reports, [
      { phase: "downloading", downloadedBytes: 0, totalBytes: 10485760 },
      { phase: "downloading", downloadedBytes: 2621440, totalBytes: 10485760 },
      { phase: "downloading", downloadedBytes: 5242880, totalBytes: 10485760 },
      { phase: "downloaded", downloadedBytes: 5242880, totalBytes: 10485760 },
    ]);
    assert.equal(progressText(reports[2]), "5.0 of 10.0 MiB downloaded");
    assert.equal(progressText(reports[3]), "Download verified. Installing the update…");
    assert.equal(controller.pending, null);
    assert.equal(controller.operationInProgress, false);
  });

  test("a size that is absent, zero or not a safe integer leaves the total unknown; the count stops at 2^53 - 1", async () => {
    for (const contentLength of [undefined, 0, -1, 2.5, 2 ** 53, "100"]) {
      const controller = new DesktopUpdateController();
      const events = [{ event: "Started", data: contentLength === undefined ? {} : { contentLength } }];
      await controller.check(async () => offer("1.1.0", "1.0.0", { events }));
      const reports = [];
      await controller.install("1.1.0", (report) => reports.push(report));
      assert.deepEqual(reports, [{ phase: "downloading", downloadedBytes: 0, totalBytes: null }], String(contentLength));
      assert.equal(progressText(reports[0]), "0.0 MiB downloaded");
    }
    const controller = new DesktopUpdateController();
    const big = Number.MAX_SAFE_INTEGER - 1;
    const events = [{ event: "Progress", data: { chunkLength: big } }, { event: "Progress", data: { chunkLength: big } }];
    await controller.check(async () => offer("1.1.0", "1.0.0", { events }));
    const reports = [];
    await controller.install("1.1.0", (report) => reports.push(report));
    assert.equal(reports[1].downloadedBytes, Number.MAX_SAFE_INTEGER);
  });

  test("a failed install is not retried on the same offer: the next install needs a new check", async () => {
    const controller = new DesktopUpdateController();
    const update = offer("1.1.0", "1.0.0", { installError: new Error("signature mismatch") });
    await controller.check(async () => update);
    await assert.rejects(controller.install("1.1.0", () => {}), code("desktop_update_install_failed"));
    assert.equal(controller.operationInProgress, false);
    await assert.rejects(controller.install("1.1.0", () => {}), code("desktop_update_not_checked"));
    assert.equal(update.installs, 1);
  });
});

describe("host check under its time limit", () => {
  let timers;
  beforeEach(() => {
    timers = [];
    setUpdateHooks({
      setTimer: (callback, ms) => { timers.push({ callback, ms, cleared: false }); return timers.length - 1; },
      clearTimer: (index) => { timers[index].cleared = true; },
    });
  });

  test("the host's offer is passed on with its events unchanged, and the limit is cleared", async () => {
    const seen = [];
    let asked;
    setUpdateHooks({
      hostCheck: async (options) => {
        asked = options;
        return {
          version: "2.0.0", currentVersion: "1.0.0",
          downloadAndInstall: async (onEvent) => onEvent({ event: "Progress", data: { chunkLength: 3 } }),
          close: async () => {},
        };
      },
    });
    const result = await hostUpdateCheck();
    assert.deepEqual(asked, { timeoutMs: UPDATE_CHECK_TIME_LIMIT_MS });
    assert.equal(timers[0].ms, 30000);
    assert.equal(timers[0].cleared, true);
    assert.equal(result.version, "2.0.0");
    await result.downloadAndInstall((event) => seen.push(event));
    assert.deepEqual(seen, [{ event: "Progress", data: { chunkLength: 3 } }]);
  });

  test("a host that does not answer in time fails the check, and its late offer is released", async () => {
    let answer;
    let closed = 0;
    setUpdateHooks({ hostCheck: () => new Promise((resolve) => { answer = resolve; }) });
    const controller = new DesktopUpdateController();
    const checking = controller.check(hostUpdateCheck);
    await tick();
    timers[0].callback();
    await assert.rejects(checking, code("desktop_update_check_failed"));
    answer({ version: "2.0.0", currentVersion: "1.0.0", downloadAndInstall: async () => {}, close: async () => { closed += 1; } });
    await tick();
    assert.equal(closed, 1);
    assert.equal(controller.pending, null);
  });
});

describe("panel", () => {
  let doc;
  let confirmations;
  let confirmAnswer;
  let hostAnswer;
  const el = (id) => doc.getElementById(id);

  beforeEach(() => {
    resetAllPageStateForTests();
    doc = fakeDocument();
    globalThis.document = doc;
    el("desktop-update-panel").hidden = true;
    el("install-desktop-update-button").hidden = true;
    confirmations = [];
    confirmAnswer = true;
    hostAnswer = async () => null;
    setUpdateHooks({
      confirm: (text) => { confirmations.push(text); return confirmAnswer; },
      hostCheck: () => hostAnswer(),
      setTimer: () => 0,
      clearTimer: () => {},
    });
  });

  function hostOffer(version, currentVersion, events = [], installError = null) {
    return async () => ({
      version, currentVersion,
      downloadAndInstall: async (onEvent) => {
        for (const event of events) {
          onEvent(event);
          statusLog.push(el("desktop-update-status").textContent);
        }
        if (installError) throw installError;
      },
      close: async () => {},
    });
  }
  let statusLog;
  beforeEach(() => { statusLog = []; });

  test("the refusing host of this build: check failed, panel hidden, check button usable again", async () => {
    hostAnswer = async () => { throw "update check refused: no update endpoint is configured"; };
    await assert.rejects(checkForDesktopUpdate(), code("desktop_update_check_failed"));
    assert.equal(el("desktop-update-panel").hidden, true);
    assert.equal(el("check-desktop-update-button").disabled, false);
    assert.equal(el("install-desktop-update-button").disabled, true);
    assert.equal(page.offeredUpdateVersion, null);
  });

  test("no update: the panel says so and offers no install", async () => {
    await checkForDesktopUpdate();
    assert.equal(el("desktop-update-panel").hidden, false);
    assert.equal(el("desktop-update-status").textContent, "This installation is up to date.");
    assert.equal(el("install-desktop-update-button").hidden, true);
  });

  test("an offer is shown, confirmed and installed with its progress texts", async () => {
    hostAnswer = hostOffer("1.4.0-beta.2", "1.3.9", [
      { event: "Started", data: { contentLength: 10485760 } },
      { event: "Progress", data: { chunkLength: 5242880 } },
      { event: "Finished" },
    ]);
    await checkForDesktopUpdate();
    assert.equal(el("desktop-update-status").textContent, "Verified update 1.4.0-beta.2 is available for VELMO 1.3.9.");
    assert.equal(el("install-desktop-update-button").hidden, false);
    assert.equal(el("install-desktop-update-button").disabled, false);
    assert.equal(page.offeredUpdateVersion, "1.4.0-beta.2");

    await installDesktopUpdate();
    assert.deepEqual(confirmations, ["Install the verified VELMO 1.4.0-beta.2 update now? On Windows VELMO will close " +
      "during installation. Save any text you have not submitted."]);
    assert.deepEqual(statusLog, ["0.0 of 10.0 MiB downloaded", "5.0 of 10.0 MiB downloaded",
      "Download verified. Installing the update…"]);
    assert.equal(el("desktop-update-status").textContent, "Update installed. Restart VELMO to use the new version.");
    assert.equal(el("install-desktop-update-button").hidden, true);
    assert.equal(page.offeredUpdateVersion, null);
    assert.equal(el("check-desktop-update-button").disabled, false);
  });

  test("a declined confirmation installs nothing and leaves the panel as it was", async () => {
    let installs = 0;
    hostAnswer = async () => ({
      version: "1.4.0", currentVersion: "1.3.9", downloadAndInstall: async () => { installs += 1; }, close: async () => {},
    });
    await checkForDesktopUpdate();
    confirmAnswer = false;
    await installDesktopUpdate();
    assert.equal(installs, 0);
    assert.equal(el("desktop-update-status").textContent, "Verified update 1.4.0 is available for VELMO 1.3.9.");
    assert.equal(page.offeredUpdateVersion, "1.4.0");
    assert.equal(page.updateController.pending.version, "1.4.0");
  });

  test("install without a shown offer, and again after a failed install, is not checked", async () => {
    await assert.rejects(installDesktopUpdate(), code("desktop_update_not_checked"));
    assert.deepEqual(confirmations, []);
    hostAnswer = hostOffer("1.4.0", "1.3.9", [], new Error("download failed"));
    await checkForDesktopUpdate();
    await assert.rejects(installDesktopUpdate(), code("desktop_update_install_failed"));
    assert.equal(el("check-desktop-update-button").disabled, false);
    assert.equal(el("install-desktop-update-button").disabled, false);
    await assert.rejects(installDesktopUpdate(), code("desktop_update_not_checked"));
  });

  test("malformed metadata from the host closes the offer and shows no version", async () => {
    let closed = 0;
    hostAnswer = async () => ({ version: "1.4.0", currentVersion: "1.3", downloadAndInstall: async () => {},
      close: async () => { closed += 1; } });
    await assert.rejects(checkForDesktopUpdate(), code("desktop_update_metadata_invalid"));
    assert.equal(closed, 1);
    assert.equal(el("desktop-update-panel").hidden, true);
    assert.equal(page.offeredUpdateVersion, null);
    assert.equal(page.updateController.pending, null);
  });

  test("a failed check after an offer clears the panel's offer and keeps install disabled", async () => {
    hostAnswer = hostOffer("1.4.0", "1.3.9");
    await checkForDesktopUpdate();
    hostAnswer = async () => { throw "offline"; };
    await assert.rejects(checkForDesktopUpdate(), code("desktop_update_check_failed"));
    assert.equal(page.offeredUpdateVersion, null);
    assert.equal(el("install-desktop-update-button").disabled, true);
    await assert.rejects(installDesktopUpdate(), code("desktop_update_not_checked"));
  });
});
