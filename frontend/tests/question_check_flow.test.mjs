// The question-check flow against a scripted service client and a recording
// host: the order of writes and requests (each key written before its
// request), resuming with saved keys, cancelling over a running step, and
// the refusals.
import assert from "node:assert/strict";
import { test } from "node:test";

import { QuestionCheckFlow } from "../question_check/flow.js";
import * as m from "./fixtures/contract_messages.mjs";

const A = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const U = "9b2c6a10-1d2e-4f3a-8b4c-5d6e7f809112";
const KEY = (kind) => new RegExp(`^advisor-${kind}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$`);
const status = (state, changes = {}) => ({ ...m.assessmentStatus(), assessment_id: A, state, ...changes });
const withCode = (code) => (error) => error instanceof Error && error.message === code;
const tick = () => new Promise((resolve) => setImmediate(resolve));

function gate() {
  let release;
  const promise = new Promise((resolve) => { release = resolve; });
  return { promise, release };
}

// script: operation name -> reply, or function (args) -> reply or promise.
function setUp(script = {}) {
  const log = [];
  const statuses = [];
  const call = (name) => async (...args) => {
    log.push([name, ...args]);
    const reply = script[name];
    if (reply instanceof Error) throw reply;
    return structuredClone(typeof reply === "function" ? await reply(...args) : reply);
  };
  const api = {
    createQuestionAssessment: call("create"), questionAssessment: call("status"), reconcileQuestionAssessment: call("reconcile"),
    cancelQuestionAssessment: call("cancel"), decideQuestionAssessment: call("decide"),
  };
  const host = {
    api,
    current: true,
    isCurrent: () => host.current,
    persistGate: null,
    async persist(pending) {
      log.push(["persist", structuredClone(pending)]);
      if (host.persistGate) await host.persistGate;
    },
    status: (assessment, busy) => statuses.push([assessment?.state ?? null, busy]),
    intake: async (caseResponse) => log.push(["intake", caseResponse.case_id]),
    editing: (question) => log.push(["editing", question.question]),
  };
  return { flow: new QuestionCheckFlow(host), host, log, statuses };
}

const names = (log) => log.map(([name]) => name);

test("a clear question: key written, created, decided automatically with a written key, record removed, case handed on", async () => {
  const { flow, log, statuses } = setUp({ create: status("clear"), decide: m.caseResponse() });
  await flow.begin(m.question());
  assert.deepEqual(names(log), ["persist", "create", "persist", "persist", "decide", "intake", "persist"]);
  const [, [, question, createKey], [, afterCreate], [, withDecision], [, id, choice, decisionKey], [, caseId], [, removed]] = log;
  assert.deepEqual(log[0][1], { question: m.question(), createKey, assessmentId: null, decision: null, cancellation: null });
  assert.match(createKey, KEY("create"));
  assert.deepEqual(question, m.question());
  assert.equal(afterCreate.assessmentId, A);
  assert.deepEqual(withDecision.decision, { choice: "automatic", key: decisionKey });
  assert.match(decisionKey, KEY("decision"));
  assert.deepEqual([id, choice, caseId, removed], [A, "automatic", m.ID, null]);
  assert.deepEqual(statuses, [[null, true], ["clear", false], ["clear", true], ["clear", false]]);
  assert.throws(() => flow.begin(m.question()), withCode("QUESTION_ASSESSMENT_ALREADY_PENDING"));
});

test("a creation answer about another question stops everything and keeps the create key", async (t) => {
  for (const [name, echoed] of [
    ["date changed", { ...m.question(), as_of_date: "2026-01-01" }],
    ["extra member", { ...m.question(), tone: "formal" }],
  ]) {
    await t.test(name, async () => {
      const { flow, log } = setUp({ create: status("clear", { question: echoed }) });
      await assert.rejects(flow.begin(m.question()), withCode("QUESTION_ASSESSMENT_BINDING_INVALID"));
      assert.deepEqual(names(log), ["persist", "create"]);
      assert.equal(flow.snapshot().createKey, log[1][2]);
      assert.equal(flow.snapshot().assessmentId, null);
    });
  }
});

test("resume continues with the saved keys", async (t) => {
  const saved = (changes) => ({ question: m.question(), createKey: `advisor-create-${U}`, assessmentId: null, decision: null,
    cancellation: null, ...changes });
  await t.test("no assessment id: the creation is sent again with its key", async () => {
    const { flow, log } = setUp({ create: status("checking") });
    await flow.resume(saved());
    assert.deepEqual(names(log), ["create", "persist"]);
    assert.equal(log[0][2], `advisor-create-${U}`);
    assert.equal(log[1][1].createKey, `advisor-create-${U}`);
  });
  await t.test("a decision while proceeded: sent again with its key, the case handed on", async () => {
    const decision = { choice: "proceed", key: `advisor-decision-${U}` };
    const { flow, log } = setUp({ status: status("proceeded", { case_id: m.ID }), decide: m.caseResponse() });
    await flow.resume(saved({ assessmentId: A, decision }));
    assert.deepEqual(names(log), ["status", "persist", "persist", "decide", "intake", "persist"]);
    assert.deepEqual(log[3].slice(1), [A, "proceed", `advisor-decision-${U}`]);
    assert.equal(log[5][1], null);
  });
  await t.test("a decision while expired: nothing sent; cancel clears it and closes the check", async () => {
    const decision = { choice: "proceed", key: `advisor-decision-${U}` };
    const { flow, log, statuses } = setUp({ status: status("expired"), cancel: status("expired") });
    await flow.resume(saved({ assessmentId: A, decision }));
    assert.deepEqual(names(log), ["status", "persist"]);
    assert.deepEqual(statuses.at(-1), ["expired", false]);
    await flow.cancel(true);
    assert.deepEqual(names(log), ["status", "persist", "persist", "cancel", "persist", "editing"]);
    assert.equal(log[2][1].decision, null);
    assert.match(log[2][1].cancellation.key, KEY("cancel"));
    assert.deepEqual(log[3].slice(1), [A, true, log[2][1].cancellation.key]);
    assert.equal(log[4][1], null);
    assert.equal(flow.snapshot(), null);
  });
  await t.test("a recorded cancellation is completed with its key", async () => {
    const cancellation = { edit: false, key: `advisor-cancel-${U}` };
    const { flow, log } = setUp({ status: status("checking"), cancel: status("cancelled") });
    await flow.resume(saved({ assessmentId: A, cancellation }));
    assert.deepEqual(names(log), ["status", "persist", "cancel", "persist", "editing"]);
    assert.deepEqual(log[2].slice(1), [A, false, `advisor-cancel-${U}`]);
  });
  await t.test("an invalid saved record is refused at once", () => {
    const { flow } = setUp();
    assert.throws(() => flow.resume(saved({ createKey: "advisor-create-x" })), withCode("QUESTION_ASSESSMENT_SAVED_STATE_INVALID"));
  });
});

test("cancel during a running reconcile: its answer is ignored and the cancellation waits for it", async () => {
  const reconcile = gate();
  const { flow, log } = setUp({ create: status("checking"), reconcile: () => reconcile.promise, cancel: status("cancelled") });
  await flow.begin(m.question());
  const refreshing = flow.refresh();
  await tick();
  const cancelling = flow.cancel(true);
  await tick();
  assert.equal(names(log).at(-1), "reconcile", "nothing is sent while the reconcile runs");
  reconcile.release(status("clear"));
  await refreshing;
  await cancelling;
  assert.deepEqual(names(log), ["persist", "create", "persist", "reconcile", "persist", "cancel", "persist", "editing"]);
  assert.ok(!names(log).includes("decide"), "the clear answer did not decide");
});

test("cancel while the first write of begin runs: the creation is never sent", async () => {
  const { flow, host, log } = setUp({ create: status("checking") });
  const written = gate();
  host.persistGate = written.promise;
  const beginning = flow.begin(m.question());
  await tick();
  const cancelling = flow.cancel(true);
  written.release();
  host.persistGate = null;
  await beginning;
  await cancelling;
  assert.deepEqual(names(log), ["persist", "persist", "persist", "editing"]);
  assert.match(log[1][1].cancellation.key, KEY("cancel"));
  assert.equal(log[2][1], null);
  assert.equal(log[3][1], m.question().question);
});

test("a begin whose first write fails sends nothing and leaves no check; one superseded by a cancel still returns the question",
  async () => {
    const { flow, host, log } = setUp({ create: status("checking") });
    host.persist = async (pending) => {
      log.push(["persist", structuredClone(pending)]);
      throw new Error("QUESTION_ASSESSMENT_STORAGE_WRITE_FAILED");
    };
    await assert.rejects(flow.begin(m.question()), withCode("QUESTION_ASSESSMENT_STORAGE_WRITE_FAILED"));
    assert.deepEqual(names(log), ["persist"]);
    assert.equal(flow.snapshot(), null);
    await assert.rejects(flow.cancel(true), withCode("QUESTION_ASSESSMENT_CANCELLATION_UNAVAILABLE"));

    // The first write fails while a cancel waits for it: the cancel's own write and removal go ahead.
    const second = setUp({ create: status("checking") });
    const written = gate();
    let writes = 0;
    second.host.persist = async (pending) => {
      second.log.push(["persist", structuredClone(pending)]);
      writes += 1;
      if (writes === 1) {
        await written.promise;
        throw new Error("QUESTION_ASSESSMENT_STORAGE_WRITE_FAILED");
      }
    };
    const beginning = second.flow.begin(m.question());
    await tick();
    const cancelling = second.flow.cancel(true);
    written.release();
    await beginning;
    await cancelling;
    assert.deepEqual(names(second.log), ["persist", "persist", "persist", "editing"]);
    assert.equal(second.log[2][1], null);
  });

test("proceed: refused while checking; after a failed decision the same key is sent again", async () => {
  const outage = Object.assign(new Error("503:UNAVAILABLE"), { status: 503 });
  let decisions = 0;
  const { flow, log } = setUp({
    create: status("checking"),
    reconcile: status("warning"),
    decide: () => { decisions += 1; if (decisions === 1) throw outage; return m.caseResponse(); },
  });
  await flow.begin(m.question());
  await assert.rejects(flow.proceed(), withCode("QUESTION_ASSESSMENT_DECISION_UNAVAILABLE"));
  await flow.refresh();
  await assert.rejects(flow.proceed(), (error) => error === outage);
  await assert.rejects(flow.cancel(true), withCode("QUESTION_ASSESSMENT_CANCELLATION_UNAVAILABLE"));
  await flow.proceed();
  const sent = log.filter(([name]) => name === "decide");
  assert.equal(sent.length, 2);
  assert.equal(sent[0][3], sent[1][3]);
  assert.equal(sent[0][2], "proceed");
  assert.deepEqual(log.at(-1), ["persist", null]);
});

test("an unavailable check proceeds without check", async () => {
  const { flow, log } = setUp({ create: status("unavailable", { result: null }), decide: m.caseResponse() });
  await flow.begin(m.question());
  await flow.proceed();
  assert.equal(log.find(([name]) => name === "decide")[2], "proceed_without_check");
});

test("a cancellation answered with another state is not confirmed and the record stays", async () => {
  const { flow, log } = setUp({ create: status("warning"), cancel: status("warning") });
  await flow.begin(m.question());
  await assert.rejects(flow.cancel(false), withCode("QUESTION_ASSESSMENT_CANCEL_UNCONFIRMED"));
  assert.notEqual(log.at(-2)[0], "editing");
  assert.notEqual(flow.snapshot().cancellation, null);
  await assert.rejects(flow.cancel(false), withCode("QUESTION_ASSESSMENT_RECOVERY_REQUIRED"));
});

test("a step of a detached flow or a replaced host ends quietly and reports nothing", async (t) => {
  for (const [name, leave] of [["detached", (flow) => flow.detach()], ["host replaced", (flow, host) => { host.current = false; }]]) {
    await t.test(name, async () => {
      const answer = gate();
      const { flow, host, log, statuses } = setUp({ create: () => answer.promise });
      const beginning = flow.begin(m.question());
      await tick();
      leave(flow, host);
      answer.release(status("clear"));
      await beginning;
      assert.deepEqual(names(log), ["persist", "create"]);
      assert.deepEqual(statuses, [[null, true]]);
      await assert.rejects(flow.refresh(), withCode("QUESTION_ASSESSMENT_SESSION_CHANGED"));
    });
  }
});

test("quiesce waits for a creation under way and returns the record with its id, unsaved", async () => {
  const answer = gate();
  const { flow, log } = setUp({ create: () => answer.promise });
  flow.begin(m.question());
  await tick();
  const quiet = flow.quiesce();
  answer.release(status("checking"));
  const snapshot = await quiet;
  assert.equal(snapshot.assessmentId, A);
  assert.equal(snapshot.createKey, log[1][2]);
  assert.deepEqual(names(log), ["persist", "create"]);
});
