// The page's one way to the native side. Every call travels as a script
// message to the host's "velmo" handler and comes back as an envelope
// {ok, value} or {ok: false, error}; a rejection is the bare error value
// (for the program's commands, the error code text) with nothing wrapped
// around it. Messages from the host (channel messages, window events) arrive
// through the receiver that install() defines once.

const RECEIVER = "__velmo_ipc__";

const channels = new Map();
let nextChannelId = 1;
let installed = false;

function messageHandler() {
  const handler = globalThis.webkit?.messageHandlers?.velmo;
  if (!handler || typeof handler.postMessage !== "function") {
    throw "host_unavailable";
  }
  return handler;
}

// Defines the receiver through which the host delivers channel messages.
// Idempotent; the receiver cannot be replaced once defined.
export function install(target = globalThis) {
  if (installed) return;
  const receiver = Object.freeze({
    deliver(channelId, message) {
      const onMessage = channels.get(channelId);
      if (onMessage) onMessage(message);
    },
  });
  Object.defineProperty(target, RECEIVER, { value: receiver, writable: false, configurable: false, enumerable: false });
  installed = true;
}

// Calls a named native command with a JSON object of camelCase arguments.
// Resolves with the command's JSON result; rejects with the bare error value.
export async function invoke(command, args = {}) {
  // JSON form: channels become their references, nothing else crosses.
  const envelope = await messageHandler().postMessage({ cmd: command, args: JSON.parse(JSON.stringify(args)) });
  if (envelope && envelope.ok === true) return envelope.value;
  throw envelope ? envelope.error : "host_reply_invalid";
}

// A one-way channel from a native command to the page. Pass the channel
// itself as the argument value; the host turns it into its reference.
export class Channel {
  constructor(onMessage = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onMessage;
    channels.set(this.id, (message) => this.onmessage(message));
  }

  close() {
    channels.delete(this.id);
  }

  toJSON() {
    return { velmoChannel: this.id };
  }
}

export function createChannel(onMessage) {
  return new Channel(onMessage);
}

const hostCall = invoke;

// Listens for a host event; resolves with a function that stops listening.
export async function listen(event, handler) {
  const channel = new Channel((message) => handler(message));
  let eventId;
  try {
    eventId = await hostCall("host:event|listen", { event, handler: channel });
  } catch (error) {
    channel.close();
    throw error;
  }
  return async () => {
    channel.close();
    await hostCall("host:event|unlisten", { event, eventId });
  };
}

export const CLOSE_REQUESTED_EVENT = "window:close-requested";

// Registers the handler of the window's close request. While a handler is
// registered the host keeps the window open and hands the request here; the
// page ends the program itself (close_interactive_app).
export async function onCloseRequested(handler) {
  return listen(CLOSE_REQUESTED_EVENT, (message) => handler(message?.payload ?? null));
}

class Update {
  constructor(metadata) {
    this.rid = metadata.rid;
    this.version = metadata.version;
    this.currentVersion = metadata.currentVersion;
    this.date = metadata.date ?? null;
    this.body = metadata.body ?? null;
  }

  async download(onEvent = () => {}) {
    await hostCall("host:updater|download", { rid: this.rid, onEvent: new Channel(onEvent) });
  }

  async install() {
    await hostCall("host:updater|install", { rid: this.rid });
  }

  async downloadAndInstall(onEvent = () => {}) {
    await hostCall("host:updater|download_and_install", { rid: this.rid, onEvent: new Channel(onEvent) });
  }

  // Releases the host's handle of this update. The host grants no such
  // release to the page, so a refusal here is expected and harmless.
  async close() {
    await hostCall("host:resources|close", { rid: this.rid });
  }
}

// Asks the host's update facility for a newer version. Resolves with an
// Update or null; rejects with the facility's error.
export async function checkForUpdate({ timeoutMs } = {}) {
  const metadata = await hostCall("host:updater|check", timeoutMs === undefined ? {} : { timeout: timeoutMs });
  return metadata ? new Update(metadata) : null;
}
