// One question check of one execution session: creation of the assessment,
// the polling the host asks for, the customer's decision and the
// cancellation. Before each request whose repeat must be harmless the
// pending check (with that request's idempotency key) is written through the
// host, so a restart continues with the same keys. A step whose flow was
// detached, superseded by a cancellation, or whose host is no longer the
// page's current check stops at its next liveness check and never reports.
import { canonicalJson } from "../proofs/encoding.js";
import { validateSavedQuestionCheck } from "./store.js";

const ENDED_STATES = ["expired", "cancelled"];

const failure = (code) => new Error(code);
const newKey = (kind) => `advisor-${kind}-${crypto.randomUUID().toLowerCase()}`;
const copyOf = (value) => (value === null ? null : structuredClone(value));

export class QuestionCheckFlow {
  #host;
  #pending = null;
  #lastStatus = null;
  #running = null;
  #creation = null;
  #generation = 0;
  #detached = false;
  #decided = false;

  constructor(host) {
    this.#host = host;
  }

  snapshot() {
    return copyOf(this.#pending);
  }

  detach() {
    this.#detached = true;
    this.#generation += 1;
  }

  // Ends the flow's influence, then settles what can be known without
  // sending anything new: the id of a creation already under way.
  async quiesce() {
    this.detach();
    if (this.#running) await this.#running.catch(() => {});
    if (this.#pending !== null && this.#pending.assessmentId === null && this.#creation !== null) {
      const status = await this.#creation;
      this.#bind(status);
      this.#pending.assessmentId = status.assessment_id;
    }
    return this.snapshot();
  }

  begin(question) {
    this.#refuseWhilePending();
    this.#check(this.#generation);
    this.#pending = { question: copyOf(question), createKey: newKey("create"), assessmentId: null, decision: null, cancellation: null };
    this.#host.status(null, true);
    return this.#step(async (generation) => {
      try {
        await this.#persist(generation);
      } catch (error) {
        // Nothing was stored and nothing sent: the check never began. A
        // cancellation that superseded this step keeps the record it needs.
        if (this.#isLive(generation)) this.#pending = null;
        throw error;
      }
      const { question: sent, createKey } = this.#pending;
      this.#creation = this.#host.api.createQuestionAssessment(copyOf(sent), createKey);
      await this.#accept(await this.#creation, generation, true);
    });
  }

  resume(saved) {
    this.#refuseWhilePending();
    this.#pending = validateSavedQuestionCheck(saved);
    return this.#step(async (generation) => {
      this.#check(generation);
      const pending = this.#pending;
      let status;
      if (pending.assessmentId === null) {
        this.#creation = this.#host.api.createQuestionAssessment(copyOf(pending.question), pending.createKey);
        status = await this.#creation;
      } else {
        status = await this.#host.api.questionAssessment(pending.assessmentId);
      }
      await this.#accept(status, generation, false);
      if (this.#pending.cancellation !== null) {
        await this.#confirmCancellation(generation);
      } else if (this.#pending.decision !== null) {
        if (!ENDED_STATES.includes(status.state)) await this.#decide(this.#pending.decision.choice, generation);
      } else if (status.state === "clear") {
        await this.#decide("automatic", generation);
      }
    });
  }

  refresh() {
    return this.#step(async (generation) => {
      const pending = this.#pending;
      if (pending === null || pending.assessmentId === null || pending.cancellation !== null || this.#decided) return;
      const status = await this.#host.api.reconcileQuestionAssessment(pending.assessmentId, newKey("reconcile"));
      await this.#accept(status, generation, true);
    });
  }

  proceed() {
    return this.#step(async (generation) => {
      const state = this.#lastStatus?.state;
      const choice = { warning: "proceed", unavailable: "proceed_without_check" }[state];
      if (choice === undefined) throw failure("QUESTION_ASSESSMENT_DECISION_UNAVAILABLE");
      await this.#decide(choice, generation);
    });
  }

  cancel(edit) {
    const pending = this.#pending;
    const ended = ENDED_STATES.includes(this.#lastStatus?.state);
    if (pending === null || (pending.decision !== null && !ended) || this.#decided) {
      return Promise.reject(failure("QUESTION_ASSESSMENT_CANCELLATION_UNAVAILABLE"));
    }
    if (pending.cancellation !== null) {
      // A cancellation left by an earlier attempt is completed only by resume.
      return this.#running ?? Promise.reject(failure("QUESTION_ASSESSMENT_RECOVERY_REQUIRED"));
    }
    if (ended) pending.decision = null;
    pending.cancellation = { edit, key: newKey("cancel") };
    // The running step is superseded; nothing is sent until it has settled,
    // so at most one request of the flow is in flight.
    const superseded = this.#running;
    this.#generation += 1;
    this.#running = null;
    return this.#step(async (generation) => {
      if (superseded) await superseded.catch(() => {});
      this.#check(generation);
      await this.#persist(generation);
      if (this.#pending.assessmentId === null) {
        if (this.#creation === null) {
          await this.#host.persist(null);
          this.#check(generation);
          const question = copyOf(this.#pending.question);
          this.#pending = null;
          this.#host.editing(question);
          return;
        }
        const status = await this.#creation;
        this.#check(generation);
        this.#bind(status);
        this.#pending.assessmentId = status.assessment_id;
        await this.#persist(generation);
      }
      await this.#confirmCancellation(generation);
    });
  }

  #refuseWhilePending() {
    if (this.#pending !== null || this.#running !== null) throw failure("QUESTION_ASSESSMENT_ALREADY_PENDING");
  }

  #isLive(generation) {
    return !this.#detached && generation === this.#generation && this.#host.isCurrent();
  }

  #check(generation) {
    if (!this.#isLive(generation)) throw failure("QUESTION_ASSESSMENT_SESSION_CHANGED");
  }

  async #persist(generation) {
    this.#check(generation);
    await this.#host.persist(this.snapshot());
    this.#check(generation);
  }

  // The answer must be about this check's question (and assessment, once known).
  #bind(status) {
    const pending = this.#pending;
    if (pending === null || (pending.assessmentId !== null && status.assessment_id !== pending.assessmentId)) {
      throw failure("QUESTION_ASSESSMENT_BINDING_INVALID");
    }
    let same = false;
    try {
      same = canonicalJson(pending.question) === canonicalJson(status.question);
    } catch {
      same = false;
    }
    if (!same) throw failure("QUESTION_ASSESSMENT_BINDING_INVALID");
  }

  // A running step is joined, not repeated.
  #step(body) {
    if (this.#running) return this.#running;
    const generation = this.#generation;
    try {
      this.#check(generation);
    } catch (error) {
      return Promise.reject(error);
    }
    const holder = {};
    holder.promise = (async () => {
      try {
        await body(generation);
      } catch (error) {
        if (this.#isLive(generation)) throw error;
      } finally {
        if (this.#running === holder.promise) this.#running = null;
        if (this.#isLive(generation)) this.#host.status(copyOf(this.#lastStatus), false);
      }
    })();
    this.#running = holder.promise;
    return holder.promise;
  }

  async #accept(status, generation, automaticAllowed) {
    this.#check(generation);
    this.#bind(status);
    this.#pending.assessmentId = status.assessment_id;
    this.#lastStatus = copyOf(status);
    await this.#persist(generation);
    this.#host.status(copyOf(this.#lastStatus), false);
    if (automaticAllowed && status.state === "clear" && this.#pending.cancellation === null) {
      await this.#decide("automatic", generation);
    }
  }

  async #decide(choice, generation) {
    this.#check(generation);
    if (this.#decided) return;
    const pending = this.#pending;
    if (pending === null || pending.assessmentId === null || pending.cancellation !== null) {
      throw failure("QUESTION_ASSESSMENT_DECISION_UNAVAILABLE");
    }
    if (pending.decision !== null && pending.decision.choice !== choice) throw failure("QUESTION_ASSESSMENT_DECISION_CONFLICT");
    if (pending.decision === null) pending.decision = { choice, key: newKey("decision") };
    await this.#persist(generation);
    this.#host.status(copyOf(this.#lastStatus), true);
    const caseResponse = await this.#host.api.decideQuestionAssessment(pending.assessmentId, choice, pending.decision.key);
    this.#check(generation);
    await this.#host.intake(caseResponse);
    this.#check(generation);
    this.#decided = true;
    await this.#host.persist(null);
  }

  async #confirmCancellation(generation) {
    this.#check(generation);
    const { assessmentId, cancellation } = this.#pending;
    const status = await this.#host.api.cancelQuestionAssessment(assessmentId, cancellation.edit, cancellation.key);
    this.#check(generation);
    this.#bind(status);
    if (!ENDED_STATES.includes(status.state)) throw failure("QUESTION_ASSESSMENT_CANCEL_UNCONFIRMED");
    await this.#host.persist(null);
    this.#check(generation);
    const question = copyOf(this.#pending.question);
    this.#pending = null;
    this.#lastStatus = null;
    this.#creation = null;
    this.#host.editing(question);
  }
}
