// The account section of the built page in Chromium on the program's real
// commands: the owner's members and invitations behind their confirmations,
// the hosted checkout handed to the desktop's opener (a stand-in bound over
// it inside the namespace records its argument), the verified data export
// saved by export_memorandum, and a member's view.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { requiredEnv } from "./harness.mjs";
import { PASSWORD, endSession, forgetStoredCredentials, signInNewAccount, startSession, until } from "./session_setup.mjs";

const OPENER = "/usr/bin/xdg-open";
const BILLING_HOST = "pay.velmo.test";
const BILLING = {
  billing_enabled: true, billing_checkout_enabled: true, billing_provider: "hosted_checkout",
  billing_hosted_url_hostname: BILLING_HOST, billing_price_amount: "29.00", billing_currency: "EUR", billing_period: "month",
  billing_case_quota: 20, refund_policy_version: "2026-01", refund_policy_url: "https://velmo.test/refunds",
  controlled_subject_access_review_enabled: true, subject_access_policy_reference: "privacy-notice-2026-01 section 7",
};
const OWNER = "owner@example.com";
const UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

let pageServer;
let service;
let browser;
let relay;
let page;
let provider;
let openedLinks;
let ownerId;

// The desktop's opener, replaced inside this namespace only by a script that
// appends its one argument to a file.
function bindOpenerStandIn() {
  if (process.env.VELMO_IN_PROVIDER_NAMESPACE !== "1") throw new Error("the opener stand-in needs the private namespace");
  const scratch = requiredEnv("VELMO_SCRATCH");
  openedLinks = join(scratch, "opened-links");
  const standIn = join(scratch, "opener-stand-in");
  writeFileSync(standIn, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLinks}'\n`);
  chmodSync(standIn, 0o755);
  execFileSync("mount", ["--bind", standIn, OPENER]);
}

before(async () => {
  bindOpenerStandIn();
  // The scratch home starts empty; a desktop user's home has its Documents folder.
  mkdirSync(join(requiredEnv("HOME"), "Documents"), { recursive: true });
  ({ provider, pageServer, service, browser, relay, page } = await startSession());
  await service.seed({ configuration: BILLING });
});

after(async () => {
  await endSession({ provider, pageServer, service, browser, relay });
  try {
    execFileSync("umount", [OPENER]);
  } catch {
    // Not bound: the namespace ends with this run anyway.
  }
});

const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const hidden = (id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const recordsOf = async (endpoint) => (await service.records()).filter((r) => r.endpoint === endpoint);
const links = () => (existsSync(openedLinks) ? readFileSync(openedLinks, "utf8").split("\n").filter(Boolean) : []);
const alertState = () => page.evaluate(() => {
  const alert = document.getElementById("alert");
  return { text: alert.textContent, tone: alert.getAttribute("data-tone") };
});

const untilAlert = (expected) => until(async () => (await alertState()).text === expected, `the alert "${expected}"`);

// Each row of a list: its e-mail, its label and its buttons.
const rows = (listId) => page.evaluate((id) => [...document.getElementById(id).querySelectorAll(".member-row")].map((row) => ({
  email: row.querySelector("strong").textContent,
  label: row.querySelector("span").textContent,
  buttons: [...row.querySelectorAll("button")].map((b) => b.textContent),
})), listId);
const rowButton = (email) => page.locator(`[role=group][aria-label="${email}"] button`);

// Answers the next confirmation dialog and resolves with its message.
function nextDialog(accept) {
  return new Promise((resolve) => {
    page.once("dialog", async (dialog) => {
      const message = dialog.message();
      if (accept) await dialog.accept();
      else await dialog.dismiss();
      resolve(message);
    });
  });
}

test("the owner's members and invitations, changed behind accepted and declined confirmations", async () => {
  await signInNewAccount({ service, page, pageServer }, OWNER);
  ownerId = (await service.call("GET", "/auth/state")).users.find((u) => u.email === OWNER).id;
  for (const [email, status] of [["ann@example.com", "active"], ["ivy@example.com", "invited"], ["rex@example.com", "revoked"]]) {
    await service.call("POST", "/account/members", { owner_user_id: ownerId, email, status });
  }
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");
  await page.selectOption("#connector-form select[name=connectorKind]", "openai_api");
  await page.fill("#connector-form input[name=apiKey]", "sk-account-test-key");
  await page.click("#connect-account-button");
  await page.waitForFunction(() => !document.getElementById("case-form").hidden);
  // The seeded members arrived after the sign-in completion's load: the
  // organisation update draws the section again.
  await page.click("#account-management summary");
  await page.fill("#account-profile-form input[name=organizationName]", "Acme Holdings Ltd");
  await page.click("#account-profile-form button[type=submit]");
  await untilAlert("Organization details updated.");
  assert.match(await text("account-status"), /^Acme Holdings Ltd · trial · /);
  assert.deepEqual((await recordsOf("account_profile")).map((r) => JSON.parse(r.body)), [{ organization_name: "Acme Holdings Ltd" }]);

  assert.deepEqual(await rows("account-member-list"), [
    { email: OWNER, label: "Owner · You", buttons: [] },
    { email: "ann@example.com", label: "Member", buttons: ["Remove access"] },
    { email: "ivy@example.com", label: "invited", buttons: [] },
    { email: "rex@example.com", label: "revoked", buttons: [] },
  ]);
  assert.equal(await hidden("member-account-note"), true);
  assert.equal(await hidden("account-invitation-disabled-note"), true);

  // Declined: nothing is sent and the button stays usable.
  let dialog = nextDialog(false);
  await rowButton("ann@example.com").click();
  assert.equal(await dialog, "Remove VELMO access for ann@example.com?");
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await recordsOf("account_member_revoke"), []);
  assert.equal(await rowButton("ann@example.com").isEnabled(), true);

  // Accepted: one removal, and the list drawn again from a new read.
  await service.clearRecords();
  dialog = nextDialog(true);
  await rowButton("ann@example.com").click();
  await dialog;
  await untilAlert("Access removed for ann@example.com.");
  const sent = (await service.records()).filter((r) => r.endpoint?.startsWith("account_member"));
  assert.deepEqual(sent.map((r) => [r.endpoint, r.status]), [["account_member_revoke", 200], ["account_members", 200]]);
  assert.match(sent[0].path, new RegExp(`^/v1/account/members/${UUID}/revoke$`));
  assert.deepEqual(JSON.parse(sent[0].body), { confirm_member_access_revocation: true });
  assert.deepEqual((await rows("account-member-list"))[1], { email: "ann@example.com", label: "revoked", buttons: [] });

  // An invitation: the service answers with the normalised address; the
  // same address again finds the pending invitation.
  await page.fill("#account-invitation-form input[name=email]", "New.Member@Example.com");
  await page.click("#account-invitation-form button[type=submit]");
  await untilAlert("Invitation queued for secure email delivery.");
  const [invited] = await rows("account-invitation-list");
  assert.equal(invited.email, "new.member@example.com");
  assert.match(invited.label, /^pending · delivery sent · expires \S/);
  assert.deepEqual(invited.buttons, ["Revoke invite"]);
  assert.equal(await page.inputValue("#account-invitation-form input[name=email]"), "");
  await page.fill("#account-invitation-form input[name=email]", "new.member@example.com");
  await page.click("#account-invitation-form button[type=submit]");
  await untilAlert("An active invitation for that email already exists.");
  assert.equal((await rows("account-invitation-list")).length, 1);

  await service.clearRecords();
  dialog = nextDialog(false);
  await rowButton("new.member@example.com").click();
  assert.equal(await dialog, "Revoke the invitation for new.member@example.com?");
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await recordsOf("account_invitation_revoke"), []);
  dialog = nextDialog(true);
  await rowButton("new.member@example.com").click();
  await dialog;
  await untilAlert("Invitation revoked for new.member@example.com.");
  assert.deepEqual((await recordsOf("account_invitation_revoke")).map((r) => JSON.parse(r.body)), [{ confirm_invitation_revocation: true }]);
  assert.deepEqual(await rows("account-invitation-list"), [
    { email: "new.member@example.com", label: invited.label.replace(/^pending/, "revoked"), buttons: [] },
  ]);
  assert.deepEqual(browser.takeProblems(), []);
});

test("checkout clicked three times while another action holds the queue: one request, one opened link", async () => {
  await service.call("POST", "/billing/plan", { ready_after_polls: 0 });
  // The organisation update holds the queue until the clicks have landed.
  await service.fault({ endpoint: "account_profile", hold: true });
  await service.clearRecords();
  const linksBefore = links().length;
  await page.click("#account-profile-form button[type=submit]");
  await until(async () => (await recordsOf("account_profile")).length === 1, "the organisation update sent");
  // Forced: a customer's clicks land whether or not the button is enabled.
  for (let click = 0; click < 3; click += 1) await page.click("#request-billing-checkout-button", { force: true });
  const disabledWhileQueued = await page.isDisabled("#request-billing-checkout-button");
  assert.equal(await service.release("account_profile"), 1);
  await untilAlert("Secure checkout opened. VELMO waits for the verified payment event.");
  await until(async () => links().length >= linksBefore + 1, "the opener called");
  // Long enough for a second queued checkout to have been sent and opened.
  await new Promise((r) => setTimeout(r, 1_500));
  assert.equal((await recordsOf("billing_checkout")).length, 1);
  assert.equal(links().length, linksBefore + 1);
  assert.equal(disabledWhileQueued, true, "disabled from the first click");
  assert.equal(await page.isDisabled("#request-billing-checkout-button"), false);
  // The next scenario counts the opened links from none.
  rmSync(openedLinks, { force: true });
  assert.deepEqual(browser.takeProblems(), []);
});

// Where things stand in the window: the box of every button of the main area
// that is drawn, the alert's box (null while it is not drawn), whether the
// alert is what the window shows at its centre, its role and live setting,
// and the box of the main area, which scrolls.
const layout = () => page.evaluate(() => {
  const box = (node) => {
    const r = node.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  };
  const main = document.querySelector("main");
  const alert = document.getElementById("alert");
  const drawn = (node) => node.getClientRects().length > 0;
  const buttons = Object.fromEntries([...main.querySelectorAll("button")].filter(drawn)
    .map((button, index) => [button.id || `${index}: ${button.textContent}`, box(button)]));
  let alertBox = null;
  let alertOnTop = false;
  if (drawn(alert)) {
    alertBox = box(alert);
    const atCentre = document.elementFromPoint(alertBox.left + alertBox.width / 2, alertBox.top + alertBox.height / 2);
    alertOnTop = alert.contains(atCentre);
  }
  return {
    buttons, alert: alertBox, alertOnTop, role: alert.getAttribute("role"), live: alert.getAttribute("aria-live"),
    visible: box(main), scrolled: main.scrollTop,
  };
});

// A message as the page's alert operations leave the element (text, tone and
// role), or the alert cleared.
const putMessage = (text, tone = "info") => page.evaluate(([t, kind]) => {
  const alert = document.getElementById("alert");
  if (t === "") alert.classList.remove("fire-alarm");
  alert.textContent = t;
  alert.setAttribute("data-tone", kind);
  alert.setAttribute("role", kind === "error" ? "alert" : "status");
}, [text, tone]);

// The message is drawn inside the visible part of the main area, nothing
// covers it, it is announced, and every button stands where it stood.
function assertMessageSeen(now, before, what) {
  assert.ok(now.alert, `${what}: the message is drawn`);
  assert.ok(now.alert.top >= now.visible.top && now.alert.top + now.alert.height <= now.visible.top + now.visible.height,
    `${what}: the message is inside the visible area (${JSON.stringify(now.alert)} in ${JSON.stringify(now.visible)})`);
  assert.equal(now.alertOnTop, true, `${what}: nothing covers the message`);
  assert.equal(now.live, "polite", what);
  assert.deepEqual(now.buttons, before.buttons, `${what}: no button moved`);
  assert.equal(now.scrolled, before.scrolled, what);
}

const ONE_LINE = "Organization details updated.";
const SEVERAL_LINES = `503:SERVICE_UNAVAILABLE ${"The service could not be reached; the request was not sent. ".repeat(4)}`.slice(0, 240);

// Shows a message of one line and one of several lines in the section on
// screen, each then cleared: the buttons stay still, the message is seen.
async function messagesKeepControlsStill(section) {
  await putMessage("");
  const before = await layout();
  assert.equal(before.alert, null, `${section}: the empty alert is not drawn`);
  for (const [text, tone] of [[ONE_LINE, "info"], [SEVERAL_LINES, "error"]]) {
    await putMessage(text, tone);
    const shown = await layout();
    assertMessageSeen(shown, before, `${section}, ${tone}`);
    assert.equal(shown.role, tone === "error" ? "alert" : "status");
    if (text === SEVERAL_LINES) assert.ok(shown.alert.height > 60, `${section}: the message takes several lines`);
    await putMessage("");
    const cleared = await layout();
    assert.equal(cleared.alert, null, section);
    assert.deepEqual(cleared.buttons, before.buttons, `${section}, cleared: no button moved`);
  }
}

test("a message shows in the visible part of the workspace and moves no control: three clicks at the checkout make one checkout", async () => {
  // The window's engine does not anchor the scroll position to the content;
  // Chromium would, and would hide a control that moved by scrolling after it.
  await page.evaluate(() => { document.querySelector("main").style.overflowAnchor = "none"; });
  await putMessage("");
  await page.evaluate(() => document.getElementById("request-billing-checkout-button").scrollIntoView({ block: "center" }));
  const before = await layout();
  assert.ok(before.scrolled > 200, `the workspace is scrolled down to the account section (${before.scrolled})`);
  const checkout = before.buttons["request-billing-checkout-button"];
  const [x, y] = [checkout.left + checkout.width / 2, checkout.top + checkout.height / 2];

  // Three quick clicks where the checkout button is; the checkout's first
  // message stays while its hosted session is prepared.
  await service.call("POST", "/billing/plan", { ready_after_polls: 2 });
  await service.clearRecords();
  const linksBefore = links().length;
  for (let click = 0; click < 3; click += 1) {
    await page.mouse.click(x, y);
    await new Promise((r) => setTimeout(r, 150));
  }
  await untilAlert("Preparing the merchant\u2019s secure checkout\u2026");
  const preparing = await layout();
  assertMessageSeen(preparing, before, "the checkout's first message");
  assert.equal(preparing.role, "status");
  await untilAlert("Secure checkout opened. VELMO waits for the verified payment event.");
  await until(async () => links().length >= linksBefore + 1, "the opener called");
  assertMessageSeen(await layout(), before, "the checkout's last message");
  // Long enough for a second queued checkout or another action to have been sent.
  await new Promise((r) => setTimeout(r, 1_500));
  const sent = (await service.records()).map((r) => r.endpoint ?? "").filter((e) => /^(account|billing|subject)_/.test(e));
  assert.deepEqual(sent.filter((e) => e !== "billing_hosted_session"), ["billing_checkout"], "one checkout and no other request");
  assert.equal(links().length, linksBefore + 1);

  // A failed checkout: its error, which also takes away the connection's
  // confirmation shown since connecting, then the alert cleared.
  assert.equal(await hidden("connection-confirmation"), false, "the confirmation is shown");
  browser.expectFailedLoads(503);
  await service.fault({ endpoint: "billing_checkout", status: 503, error_code: "SERVICE_UNAVAILABLE" });
  await page.mouse.click(x, y);
  await untilAlert("503:SERVICE_UNAVAILABLE");
  const failed = await layout();
  assertMessageSeen(failed, before, "the checkout's error");
  assert.equal(failed.role, "alert");
  assert.equal(await hidden("connection-confirmation"), true);
  await putMessage("");
  assert.deepEqual((await layout()).buttons, before.buttons, "cleared: no button moved");

  // Messages of one and of several lines in the account section, at the top
  // of the case screen and on the connector screen.
  await messagesKeepControlsStill("account section");
  await page.evaluate(() => { document.querySelector("main").scrollTop = 0; });
  await messagesKeepControlsStill("case screen");
  await page.click("#workspace-settings summary");
  await page.click("#manage-connection-button");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");
  await page.evaluate(() => { document.querySelector("main").scrollTop = document.querySelector("main").scrollHeight; });
  await messagesKeepControlsStill("connector screen");
  await page.click("#return-to-enquiry-button");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "case-panel");
  rmSync(openedLinks, { force: true });
  assert.deepEqual(browser.takeProblems(), []);
});

// Clicks the checkout button and moves the page's paused clock until each
// poll has reached the service. The steps are a quarter of the poll interval,
// so no poll is skipped over whenever the page sets its next timer.
async function checkoutWithPolls(polls) {
  await service.clearRecords();
  await page.click("#request-billing-checkout-button");
  await until(async () => (await recordsOf("billing_checkout")).length === 1, "the checkout request");
  const answered = async () => (await recordsOf("billing_hosted_session")).filter((r) => r.status === 200).length;
  for (let poll = 1; poll <= polls; poll += 1) {
    assert.equal(await page.isDisabled("#request-billing-checkout-button"), true);
    await until(async () => {
      await page.clock.runFor(250);
      return (await answered()) >= poll;
    }, `poll ${poll}`);
    assert.equal(await answered(), poll);
  }
}

test("checkout: ready at once opens without polling; ready at the 30th poll opens; still pending fails with 503", async (t) => {
  assert.equal(await hidden("billing-actions"), false);
  const opened = "Secure checkout opened. VELMO waits for the verified payment event.";
  const sessions = async () => (await service.call("GET", "/billing/state")).sessions;

  await service.call("POST", "/billing/plan", { ready_after_polls: 0 });
  await service.clearRecords();
  await page.click("#request-billing-checkout-button");
  await untilAlert(opened);
  const [request] = await recordsOf("billing_checkout");
  assert.match(request.headers["idempotency-key"], new RegExp(`^billing-checkout-${UUID}$`));
  assert.deepEqual(await recordsOf("billing_hosted_session"), []);
  const first = (await sessions()).at(-1);
  assert.match(first.hosted_url, new RegExp(`^https://${BILLING_HOST}/c/checkout/`));
  await until(async () => links().length === 1, "the opener called");
  assert.deepEqual(links(), [first.hosted_url]);

  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1_000);
  t.after(() => page.clock.resume());

  await service.call("POST", "/billing/plan", { ready_after_polls: 30 });
  await checkoutWithPolls(30);
  await untilAlert(opened);
  const second = (await sessions()).at(-1);
  assert.equal(second.polls, 30);
  await until(async () => links().length === 2, "the opener called again");
  assert.equal(links()[1], second.hosted_url);

  await service.call("POST", "/billing/plan", { ready_after_polls: null });
  await checkoutWithPolls(30);
  await untilAlert("503:BILLING_HOSTED_SESSION_PENDING");
  assert.equal((await alertState()).tone, "error");
  await page.clock.runFor(5_000);
  assert.equal((await sessions()).at(-1).polls, 30, "no poll after the 30th");
  assert.equal(await page.isDisabled("#request-billing-checkout-button"), false);

  // A ready link on another host is never opened.
  await service.call("POST", "/billing/plan", { ready_after_polls: 0, hosted_url: "https://pay.velmo.example/c/checkout/x" });
  await page.click("#request-billing-checkout-button");
  await untilAlert("0:BILLING_HOSTED_SESSION_INVALID");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(links().length, 2);

  // Once the plan is paid, the status drawn again offers the billing portal
  // in place of the checkout.
  await service.call("POST", "/billing/plan", { ready_after_polls: 1 });
  await service.call("POST", "/account/accounts", { user_id: ownerId, entitlement_source: "billing", license_state: "active" });
  await page.click("#account-profile-form button[type=submit]");
  await untilAlert("Organization details updated.");
  assert.deepEqual([await hidden("request-billing-checkout-button"), await hidden("request-billing-portal-button")], [true, false]);
  await service.clearRecords();
  await page.click("#request-billing-portal-button");
  await until(async () => (await recordsOf("billing_portal")).length === 1, "the portal request");
  assert.match((await recordsOf("billing_portal"))[0].headers["idempotency-key"], new RegExp(`^billing-portal-${UUID}$`));
  await until(async () => {
    await page.clock.runFor(250);
    return (await alertState()).text === "Billing portal opened in your browser.";
  }, "the portal opened");
  await until(async () => links().length === 3, "the opener called for the portal");
  assert.equal(links()[2], (await sessions()).at(-1).hosted_url);
  assert.match(links()[2], new RegExp(`^https://${BILLING_HOST}/c/customer_portal/`));
  assert.deepEqual(browser.takeProblems(), []);
});

const exportsFolder = () => join(requiredEnv("HOME"), "Documents", "VELMO");
const savedExports = () => (existsSync(exportsFolder()) ? readdirSync(exportsFolder()) : []);

test("the data export is verified and saved through export_memorandum; a faulty artifact saves nothing", async () => {
  const prefix = "Your account data export was verified and saved to ";
  await service.call("POST", "/lifecycle/plan", {});
  await page.click("#request-account-export-button");
  await until(async () => (await alertState()).text.startsWith(prefix), "the export saved");
  const path = (await alertState()).text.slice(prefix.length);
  const { requests, artifacts } = await service.call("GET", "/lifecycle/state");
  const [artifact] = artifacts;
  assert.equal(path, join(exportsFolder(), `${path.split("/").at(-1)}`));
  assert.match(path.split("/").at(-1), new RegExp(`^VELMO-${artifact.request_id}-\\d+\\.json$`));
  const saved = readFileSync(path);
  assert.equal(saved.toString("utf8"), artifact.text);
  assert.equal(createHash("sha256").update(saved).digest("hex"), artifact.checksum);
  assert.equal(relay.callsOf("export_memorandum").length, 1);
  assert.equal(requests[0].status, "completed");
  assert.match(await text("account-lifecycle-status"), /^Data export: completed \(/);

  const faults = [
    [{ artifact: "upper" }, "0:ACCOUNT_EXPORT_CHECKSUM_MISSING", true],
    [{ artifact: "tamper" }, "0:ACCOUNT_EXPORT_INTEGRITY_FAILURE", true],
    [{ export_status: "pending" }, "0:ACCOUNT_EXPORT_NOT_READY", false],
    [{ artifact: "oversize" }, "export_invalid", true],
  ];
  for (const [plan, shown, downloaded] of faults) {
    await service.call("POST", "/lifecycle/plan", plan);
    await service.clearRecords();
    await page.click("#request-account-export-button");
    await untilAlert(shown);
    assert.equal((await alertState()).tone, "error", shown);
    assert.equal((await recordsOf("account_export_artifact")).length, downloaded ? 1 : 0, shown);
    assert.deepEqual(savedExports(), [path.split("/").at(-1)], `${shown}: nothing saved`);
    assert.equal(await page.isDisabled("#request-account-export-button"), false, shown);
  }
  // The oversized artifact reached the native side, which refused it.
  assert.equal(relay.callsOf("export_memorandum").length, 2);
  assert.deepEqual(browser.takeProblems(), []);
});

test("deletion and review requests are sent only once confirmed, under the configuration's policy", async () => {
  const cases = [
    {
      button: "#request-account-deletion-button", endpoint: "account_deletion_request",
      question: "Request deletion of this VELMO account under policy 2026-01? Product access will be revoked, " +
        "while records the policy requires may be retained.",
      body: { confirm_account_deletion_request: true, acknowledged_deletion_policy_version: "2026-01" },
      key: "account-deletion", info: "Your account deletion request was recorded for controlled processing.",
      line: /^Account deletion: pending \(.*\) · Data export: /,
    },
    {
      button: "#request-subject-access-review-button", endpoint: "subject_access_review_request",
      question: "Request controlled review of additional account-linked data under privacy-notice-2026-01 section 7?",
      body: { confirm_controlled_review_request: true, acknowledged_subject_access_policy_reference: "privacy-notice-2026-01 section 7" },
      key: "subject-access-review", info: "Your controlled subject-access review was recorded and awaits an operator.",
      line: /^Additional-data review: pending \(.*\) · Account deletion: pending \(.*\) · Data export: /,
    },
  ];
  for (const c of cases) {
    await service.clearRecords();
    let dialog = nextDialog(false);
    await page.click(c.button);
    assert.equal(await dialog, c.question);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await recordsOf(c.endpoint), [], `${c.endpoint}: declined`);
    assert.equal(await page.isDisabled(c.button), false);
    dialog = nextDialog(true);
    await page.click(c.button);
    await dialog;
    await untilAlert(c.info);
    const [request] = await recordsOf(c.endpoint);
    assert.deepEqual(JSON.parse(request.body), c.body);
    assert.match(request.headers["idempotency-key"], new RegExp(`^${c.key}-${UUID}$`));
    assert.match(await text("account-lifecycle-status"), c.line);
  }
  // A second deletion request finds the one under way.
  const dialog = nextDialog(true);
  await page.click("#request-account-deletion-button");
  await dialog;
  await untilAlert("An active account deletion request already exists; its current status is shown below.");
  assert.deepEqual(browser.takeProblems(), []);
});

test("a member sees only the note: the service refuses the member list with 404", async () => {
  await forgetStoredCredentials(relay);
  const email = "member@example.com";
  const { id } = await service.call("POST", "/auth/users", { email, password: PASSWORD });
  await service.call("POST", "/account/accounts", { user_id: id, member_of: ownerId });
  browser.expectFailedLoads(404);
  await service.clearRecords();
  await page.goto(pageServer.origin + "/");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "sign-in-panel");
  await page.fill("#sign-in-form input[name=email]", email);
  await page.fill("#sign-in-form input[name=password]", PASSWORD);
  await page.click("#sign-in-form button[type=submit]");
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");
  assert.notEqual((await alertState()).tone, "error");
  assert.deepEqual(await Promise.all(["account-management", "owner-account-controls", "owner-account-actions",
    "member-account-note", "billing-actions", "request-subject-access-review-button"].map(hidden)),
  [false, true, true, false, true, true]);
  assert.equal(await page.evaluate(() => document.getElementById("account-member-list").children.length), 0);
  assert.deepEqual((await recordsOf("account_members")).map((r) => r.status), [404]);
  assert.deepEqual(await recordsOf("account_invitations"), []);
  assert.deepEqual(await recordsOf("account_lifecycle_requests"), []);
  assert.deepEqual(browser.takeProblems(), []);
});
