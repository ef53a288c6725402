// The update check of the built page on the program's own update facility,
// which has no update source in this build: the footer's "Check for updates"
// ends in "desktop_update_check_failed" and the update panel stays hidden.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { closePage, forgetStoredCredentials, openPage } from "./session_setup.mjs";

let opened;

before(async () => {
  opened = await openPage();
  // Earlier files may have left a signed-in session behind; start signed out.
  await forgetStoredCredentials(opened.relay);
});

after(async () => {
  await closePage(opened ?? {});
});

test("checking for updates fails with the host's refusal and shows no panel", async () => {
  const { page, pageServer, browser } = opened;
  await page.goto(pageServer.origin + "/");
  // The buttons are wired before start-up goes further; whatever start-up
  // shows (earlier files leave the keyring as they leave it), the check
  // answers on its own.
  await page.waitForFunction(() => document.body.hasAttribute("data-screen") ||
    document.getElementById("alert").textContent !== "");
  browser.takeProblems(); // start-up's own, not the check's
  await page.click("#workspace-settings summary");
  await page.click("#check-desktop-update-button");
  await page.waitForFunction(() => document.getElementById("alert").textContent === "desktop_update_check_failed");
  const seen = await page.evaluate(() => ({
    alert: document.getElementById("alert").textContent,
    tone: document.getElementById("alert").getAttribute("data-tone"),
    panelHidden: document.getElementById("desktop-update-panel").hidden,
    checkDisabled: document.getElementById("check-desktop-update-button").disabled,
    installHidden: document.getElementById("install-desktop-update-button").hidden,
  }));
  assert.deepEqual(seen, {
    alert: "desktop_update_check_failed", tone: "error", panelHidden: true, checkDisabled: false, installHidden: true,
  });
  assert.deepEqual(browser.takeProblems(), []);
});
