// A Node client of the command tool velmo-ipc: runs the program's commands
// (the real dispatcher and command bodies) in a child process, one line per
// call. `invoke` behaves as the page's host invoke: it resolves with the
// command's JSON result and rejects with the bare rejection value.
//
//   const ipc = VelmoIpc.start(toolPath, { args, env });
//   await ipc.invoke("deployment_config");
//   const channel = ipc.createChannel((message) => ...);  // pass as an argument value
//   await ipc.close();
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export class VelmoIpc {
  static start(tool, { args = [], env = process.env } = {}) {
    return new VelmoIpc(spawn(tool, args, { stdio: ["pipe", "pipe", "inherit"], env }));
  }

  constructor(child) {
    this.child = child;
    this.nextCall = 0;
    this.nextChannel = 1;
    this.pending = new Map(); // call id -> {resolve, reject}
    this.channels = new Map(); // channel number -> onMessage
    this.exitRequests = []; // exit codes asked for by commands, in order
    this.exitListeners = [];
    this.ended = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    this.ended.then(() => {
      for (const { reject } of this.pending.values()) reject(new Error("velmo-ipc ended before answering"));
      this.pending.clear();
    });
    createInterface({ input: child.stdout }).on("line", (line) => this.#receive(line));
  }

  #receive(line) {
    const answer = JSON.parse(line);
    if ("id" in answer) {
      const call = this.pending.get(answer.id);
      if (!call) return;
      this.pending.delete(answer.id);
      if ("tool_error" in answer) call.reject(new Error(`velmo-ipc: ${answer.tool_error}`));
      else if (answer.ok) call.resolve(answer.value);
      else call.reject(answer.error);
    } else if ("channel" in answer) {
      this.channels.get(answer.channel)?.(answer.message);
    } else if ("exit_requested" in answer) {
      this.exitRequests.push(answer.exit_requested);
      for (const listener of this.exitListeners) listener(answer.exit_requested);
    }
  }

  invoke(command, args = {}) {
    if (!/^[^\s]+$/.test(command)) return Promise.reject(new Error("a command name has no white space"));
    this.nextCall += 1;
    const id = this.nextCall;
    const promise = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.child.stdin.write(`${command} ${JSON.stringify(args)}\n`);
    return promise;
  }

  // A progress channel: its JSON form is the tool's channel reference.
  createChannel(onMessage = () => {}) {
    const number = this.nextChannel++;
    this.channels.set(number, (message) => onMessage(message));
    return { channel: number, toJSON: () => ({ channel: number }), close: () => this.channels.delete(number) };
  }

  onExitRequested(listener) {
    this.exitListeners.push(listener);
  }

  // Ends input; the tool exits once every call has been answered.
  async close() {
    this.child.stdin.end();
    return this.ended;
  }

  kill() {
    this.child.kill("SIGKILL");
    return this.ended;
  }
}
