// Virtual time for the workers' waits: a timer fires once everything else
// has settled (a few real milliseconds of quiet), earliest first, moving the
// clock to its due time. Each wait asked for is recorded.
export class VirtualClock {
  constructor(start = Date.UTC(2026, 0, 2, 3, 0, 0)) {
    this.time = start;
    this.timers = new Map();
    this.nextId = 1;
    this.waits = [];
    this.running = false;
  }

  now() {
    return this.time;
  }

  setTimer(fn, ms) {
    const id = this.nextId++;
    this.waits.push(ms);
    this.timers.set(id, { fn, due: this.time + Math.max(0, ms), id });
    this.#pump();
    return id;
  }

  clearTimer(id) {
    this.timers.delete(id);
  }

  #pump() {
    if (this.running) return;
    this.running = true;
    const step = () => {
      if (this.timers.size === 0) {
        this.running = false;
        return;
      }
      const next = [...this.timers.values()].sort((a, b) => a.due - b.due || a.id - b.id)[0];
      this.timers.delete(next.id);
      this.time = Math.max(this.time, next.due);
      next.fn();
      setTimeout(step, 3);
    };
    setTimeout(step, 3);
  }
}
