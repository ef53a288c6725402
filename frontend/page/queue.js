// The one queue of user actions: they run one at a time, in the order they
// were asked for. A failed action never stops the queue, and each caller sees
// only its own action's outcome.
export class SerialActionQueue {
  #tail = Promise.resolve();

  run(action) {
    const previous = this.#tail.then(() => undefined, () => undefined);
    let release;
    this.#tail = new Promise((resolve) => {
      release = resolve;
    });
    const outcome = previous.then(() => action());
    outcome.then(release, release);
    return outcome;
  }
}
