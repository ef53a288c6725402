// Delivery records at the contract's largest sizes, on the real native
// commands: a sealed record of the largest claim is larger than the web
// view's local storage holds for an origin, so the page keeps its records in
// IndexedDB. The largest claim that can run and the largest reply complete
// across a restart; the contract's largest claim is stored and its failure
// reported; records one past the limits are refused; a record an earlier
// version left in local storage moves over and is finished.
// (Its own test run: the turns are large and take their time.)
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  connect, deleteRecord, endSession, putRecord, registrationKey, restart as restartPage, signInNewAccount, startSession,
  storedRecords, until,
} from "../session_setup.mjs";
import { WAIT_LIMIT_MS } from "../harness.mjs";

// What one origin's local storage holds, in characters (measured in the
// window's engine; Chromium holds the same).
const LOCAL_STORAGE_CHARACTERS = 5_241_856;
// The page's payload limit: the contract's sealed_payload_bytes less 1,024.
const PAYLOAD_LIMIT = 4_193_280;
// The contract's largest claim ciphertext (base64 of 4,194,304 bytes), and
// the envelope's bytes around the payload ("A1", key, nonce, tag).
const CONTRACT_CIPHERTEXT = 5_592_408;
const ENVELOPE_OVERHEAD = 62;
// The contract's structured_result_bytes, and the page's limit of a stored record.
const RESULT_LIMIT = 2_097_152;
const STORED_TEXT_LIMIT = 12_000_000;
const base64Length = (bytes) => Math.ceil(bytes / 3) * 4;
// The authentication client's token tick takes the client's lock only when it
// is free and holds it across a credential read. Here the native side answers
// in order and spends seconds sealing a record of several megabytes; when the
// read waits behind that for longer than the client's 5 s lock wait, a
// waiting session read takes the lock over and the client lets the tick's
// broken lock escape as an uncaught rejection. The session is untouched and
// the next tick runs as before, so that one message is no problem here.
const TICK_LOCK_TAKEN_OVER = "page error: Lock broken by another request with the 'steal' option.";
const problems = () => browser.takeProblems().filter((problem) => problem !== TICK_LOCK_TAKEN_OVER);

let pageServer;
let service;
let browser;
let relay;
let page;
let provider;
let providerControl;
let session;

before(async () => {
  ({ provider, providerControl, pageServer, service, browser, relay, page } = await startSession());
});
after(() => endSession({ provider, pageServer, service, browser, relay }));

const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const task = (id) => service.call("GET", `/turns/${id}`);
const providerTurnCalls = async () => (await (await fetch(`${providerControl}/requests`)).json())
  .filter((r) => r.path === "/v1/responses").length;
const script = (plans) => fetch(`${providerControl}/script`, { method: "POST", body: JSON.stringify(plans) });
const localDeliveryKeys = () => page.evaluate(() => Object.keys(localStorage).filter((k) => /:(customer|advisor)-delivery:/.test(k)));
const deliveryKey = async (part = "customer-delivery") => `${await registrationKey(page)}:${part}:${session.execution_session_id}`;

async function restart() {
  ({ relay, page } = await restartPage({ browser, pageServer, relay, page }));
}

// Connects with the stored key (from the settings' "Connection and model"
// when another screen shows); resolves once the page is connected or shows
// an error.
async function connectAgain() {
  await page.evaluate(() => {
    if (document.body.getAttribute("data-screen") !== "connector-panel") document.getElementById("manage-connection-button").click();
  });
  await connect(page, "");
  await page.waitForFunction(() => document.getElementById("connection-status").textContent === "Your enquiry" ||
    document.getElementById("alert").getAttribute("data-tone") === "error");
}

const offer = (padToBytes) => service.call("POST", "/turns/offer", {
  kind: "responses_turn", fixture: "customer-research-owner", execution_session_id: session.execution_session_id, pad_to_bytes: padToBytes,
});

// A Responses document of exactly RESULT_LIMIT bytes, its members sorted at
// every level, so that the text is its own canonical form.
function largestReply(model) {
  const doc = {
    id: "resp_largest", model, object: "response",
    output: [{ content: [{ text: "{\"answer\":\"fake\"}", type: "output_text" }], role: "assistant", type: "message" }],
    pad: "", status: "completed", usage: { input_tokens: 11, output_tokens: 7 },
  };
  doc.pad = "x".repeat(RESULT_LIMIT - JSON.stringify(doc).length);
  const body = JSON.stringify(doc);
  assert.equal(Buffer.byteLength(body), RESULT_LIMIT);
  return body;
}

test("the largest claim that can run and the largest reply: stored beyond local storage, completed after a restart, retired", async () => {
  await signInNewAccount({ service, page, pageServer }, "largest@example.com");
  await connect(page, "sk-largest-record-key");
  await page.waitForFunction(() => document.getElementById("connection-status").textContent === "Your enquiry");
  [session] = (await service.call("GET", "/state")).sessions;

  // The completion is refused until the restart, so the ready record waits in storage.
  browser.expectFailedLoads(503);
  await service.fault({ endpoint: "responses_turn_complete", status: 503, error_code: "SERVICE_UNAVAILABLE", persist: true });
  const reply = largestReply(session.requested_model_identifier);
  await script([{ status: 200, body: reply }]);
  const callsBefore = await providerTurnCalls();
  const offered = await offer(PAYLOAD_LIMIT);
  assert.equal(offered.claim.ciphertext_b64.length, base64Length(PAYLOAD_LIMIT + ENVELOPE_OVERHEAD));
  const key = await deliveryKey();
  await until(async () => (await service.records()).some((r) => r.endpoint === "responses_turn_complete")
    && (await storedRecords(page)).some((r) => r.key === key), "the completion tried with the record stored", 2 * WAIT_LIMIT_MS);
  const [record] = await storedRecords(page);
  assert.ok(record.length > LOCAL_STORAGE_CHARACTERS && record.length <= STORED_TEXT_LIMIT, `a sealed record of ${record.length}`);
  assert.deepEqual(await localDeliveryKeys(), []);
  assert.equal(await providerTurnCalls(), callsBefore + 1);

  await restart();
  await service.clearFaults();
  assert.equal((await storedRecords(page)).find((r) => r.key === key)?.length, record.length, "the record survived the restart");
  await connectAgain();
  assert.equal(await text("alert"), "");
  const settled = await task(offered.task_id);
  assert.equal(settled.state, "accepted");
  assert.equal(settled.results.length, 1);
  assert.equal(settled.results[0].verified, true);
  assert.deepEqual(settled.results[0].result.content, JSON.parse(reply));
  assert.deepEqual(await storedRecords(page), [], "the record retired");
  // The reply came from the journal: the provider was asked once.
  assert.equal(await providerTurnCalls(), callsBefore + 1);
  const journal = await relay.invoke("customer_turn_retirement", { kind: "openai_api", turn: offered.turn });
  assert.equal(journal.response_checksum_sha256, settled.response_checksum);
  assert.deepEqual(problems(), []);
});

test("the contract's largest claim: its record is stored and its payload's refusal reported, then the record is removed", async () => {
  const callsBefore = await providerTurnCalls();
  const seals = relay.callsOf("seal_customer_delivery").length;
  const offered = await offer(4_194_304 - ENVELOPE_OVERHEAD);
  assert.equal(offered.claim.ciphertext_b64.length, CONTRACT_CIPHERTEXT);
  await until(async () => (await task(offered.task_id)).failures.length > 0 && (await storedRecords(page)).length === 0,
    "the failure reported and the record removed", 2 * WAIT_LIMIT_MS);
  const settled = await task(offered.task_id);
  assert.deepEqual(settled.failures.map((f) => [f.failure_code, f.provider_call_conclusively_absent]),
    [["connector_turn_payload_too_large", true]]);
  // Sealed when claimed and again when marked failed: the failure is only
  // sent for a record that was stored.
  assert.equal(relay.callsOf("seal_customer_delivery").length, seals + 2);
  assert.equal(await providerTurnCalls(), callsBefore);
  await page.waitForFunction(() => document.getElementById("alert").textContent.includes("connector_turn_payload_too_large"));
  assert.deepEqual(problems(), []);
});

test("stored texts at the record limit go to the native side; one past it is refused unopened; both stay", async () => {
  const key = await deliveryKey();
  for (const [length, code, opened] of [[STORED_TEXT_LIMIT, "connector_journal_invalid", 1],
    [STORED_TEXT_LIMIT + 1, "connector_delivery_invalid", 0]]) {
    await putRecord(page, key, "A", length);
    const opens = relay.callsOf("open_customer_delivery").length;
    await connectAgain();
    assert.equal(await text("alert"), code, `${length} characters`);
    assert.equal(relay.callsOf("open_customer_delivery").length, opens + opened, `${length} characters`);
    assert.equal((await storedRecords(page)).find((r) => r.key === key)?.length, length, "what cannot be read stays");
  }
  await deleteRecord(page, key);
  assert.deepEqual(problems(), []);
});

test("a record an earlier version left in local storage moves to IndexedDB at start-up and is finished", async () => {
  await connectAgain();
  assert.equal(await text("alert"), "");
  browser.expectFailedLoads(503);
  await service.fault({ endpoint: "responses_turn_complete", status: 503, error_code: "SERVICE_UNAVAILABLE", persist: true });
  const offered = await offer(null);
  const key = await deliveryKey();
  await until(async () => (await service.records()).some((r) => r.endpoint === "responses_turn_complete" && r.path.includes(offered.task_id))
    && (await storedRecords(page)).some((r) => r.key === key), "the completion tried with the record stored");
  // Where an earlier version kept it.
  const sealed = await page.evaluate(async (k) => {
    const request = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error); });
    const db = await request(indexedDB.open("velmo-records"));
    const value = await request(db.transaction("records").objectStore("records").get(k));
    db.close();
    localStorage.setItem(k, value);
    return value;
  }, key);
  await deleteRecord(page, key);

  await restart();
  await service.clearFaults();
  await page.waitForFunction(() => document.body.getAttribute("data-screen") === "connector-panel");
  assert.deepEqual(await localDeliveryKeys(), [], "moved out of local storage");
  assert.deepEqual((await storedRecords(page)).map((r) => [r.key, r.length]), [[key, sealed.length]]);
  await connectAgain();
  assert.equal(await text("alert"), "");
  assert.equal((await task(offered.task_id)).state, "accepted");
  assert.deepEqual(await storedRecords(page), []);
  assert.deepEqual(problems(), []);
});

test("a claim one past the contract's largest is refused whole: nothing is stored or run", async () => {
  const seals = relay.callsOf("seal_customer_delivery").length;
  const callsBefore = await providerTurnCalls();
  const offered = await offer(4_194_304 - ENVELOPE_OVERHEAD + 3);
  assert.equal(offered.claim.ciphertext_b64.length, CONTRACT_CIPHERTEXT + 4);
  const claims = async () => (await service.records()).filter((r) => r.endpoint === "responses_turn_claim").length;
  const claimsBefore = await claims();
  // The refused claim is asked again with the same key and refused again.
  await until(async () => (await claims()) >= claimsBefore + 2, "the claim repeated");
  assert.equal(relay.callsOf("seal_customer_delivery").length, seals);
  assert.deepEqual(await storedRecords(page), []);
  assert.equal(await providerTurnCalls(), callsBefore);
  const settled = await task(offered.task_id);
  assert.deepEqual(settled.failures, []);
  assert.equal(settled.results.length, 0);
  browser.takeProblems();
});
