// The page's error texts, journey failure codes and action queue.
import assert from "node:assert/strict";
import { test } from "node:test";

import { SerialActionQueue } from "../page/queue.js";
import { errorText, journeyFailureCode, showError, showInfo, showSecurityAlarm } from "../page/ui.js";
import { fakeDocument } from "./support/fake_dom.mjs";

class ServiceHttpError extends Error {
  constructor(status, errorCode) {
    super(`${status}:${errorCode}`);
    this.status = status;
    this.errorCode = errorCode;
  }
}

test("error texts", () => {
  const cases = [
    [new Error("SIGN_IN_FAILED"), "SIGN_IN_FAILED"],
    ["credential_store_unavailable", "credential_store_unavailable"],
    [new ServiceHttpError(0, "TRANSPORT_UNAVAILABLE"), "0:TRANSPORT_UNAVAILABLE"],
    [new Error("x".repeat(300)), "x".repeat(240)],
    ["y".repeat(241), "y".repeat(240)],
    [42, "The operation failed safely. Please retry."],
    [null, "The operation failed safely. Please retry."],
    [{ message: "not an error" }, "The operation failed safely. Please retry."],
  ];
  for (const [value, text] of cases) assert.equal(errorText(value), text);
});

test("journey failure codes", () => {
  const cases = [
    [new ServiceHttpError(503, "ACCOUNT_CONFIGURATION_UNAVAILABLE"), "ACCOUNT_CONFIGURATION_UNAVAILABLE"],
    ["deployment_config_invalid", "deployment_config_invalid"],
    [new Error("LEGACY_JOURNEY_NOT_CUSTOMER_PRODUCT"), "LEGACY_JOURNEY_NOT_CUSTOMER_PRODUCT"],
    [new Error("configuration required"), "JOURNEY_FAILED"],
    ["a".repeat(120), "a".repeat(120)],
    ["a".repeat(121), "JOURNEY_FAILED"],
    ["_leading", "JOURNEY_FAILED"],
    ["0:TRANSPORT_UNAVAILABLE", "0:TRANSPORT_UNAVAILABLE"],
    [7, "JOURNEY_FAILED"],
    ["", "JOURNEY_FAILED"],
  ];
  for (const [value, code] of cases) assert.equal(journeyFailureCode(value), code, String(value).slice(0, 30));
});

test("showError: tones, the special texts and the security alarm", () => {
  globalThis.document = fakeDocument(["alert", "connection-confirmation"]);
  const alert = document.getElementById("alert");
  const cases = [
    ["connector_auth_cancelled", "Sign-in cancelled. You can connect again when ready.", "info", "status", false],
    ["connector_auth_timeout",
      "Sign-in timed out. Connect again to get a new link, then open it in a browser on this computer.", "info",
      "status", false],
    [new ServiceHttpError(401, "AUTHENTICATION_REQUIRED"), "401:AUTHENTICATION_REQUIRED", "error", "alert", false],
    ["connector_tool_action_rejected",
      "Security alarm: VELMO stopped the model turn because it attempted an unavailable action " +
      "(connector_tool_action_rejected). No partial result was accepted and there is no Continue button.", "error",
      "alert", true],
  ];
  for (const [value, text, tone, role, alarm] of cases) {
    showInfo();
    document.getElementById("connection-confirmation").hidden = false;
    showError(value);
    assert.equal(alert.textContent, text);
    assert.equal(alert.getAttribute("data-tone"), tone);
    assert.equal(alert.getAttribute("role"), role);
    assert.equal(alert.classList.contains("fire-alarm"), alarm);
    assert.equal(document.getElementById("connection-confirmation").hidden, tone === "error");
  }
  // The alarm's look stays through an info text and goes when the alert is cleared.
  showSecurityAlarm("connector_tool_action_rejected");
  showInfo("later");
  assert.equal(alert.classList.contains("fire-alarm"), true);
  showInfo();
  assert.equal(alert.classList.contains("fire-alarm"), false);
  delete globalThis.document;
});

test("the action queue runs actions one at a time, in order, past failures", async () => {
  const queue = new SerialActionQueue();
  const log = [];
  let releaseFirst;
  const first = queue.run(() => new Promise((resolve, reject) => {
    log.push("first started");
    releaseFirst = () => reject(new Error("first failed"));
  }));
  const second = queue.run(() => {
    log.push("second started");
    return "second";
  });
  const third = queue.run(() => {
    throw new Error("thrown before a promise");
  });
  const fourth = queue.run(async () => "fourth");
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.deepEqual(log, ["first started"]);
  releaseFirst();
  await assert.rejects(first, { message: "first failed" });
  assert.equal(await second, "second");
  await assert.rejects(third, { message: "thrown before a promise" });
  assert.equal(await fourth, "fourth");
  assert.deepEqual(log, ["first started", "second started"]);
});
