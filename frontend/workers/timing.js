// Waits, retries and deadlines of the workers, all through one clock so that
// tests can run them on virtual time.
import { ConnectorError, isFinalServiceError } from "./connector_error.js";

export const realClock = Object.freeze({
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (handle) => clearTimeout(handle),
});

function abortReason(signal) {
  if (signal.reason !== undefined) return signal.reason;
  return new DOMException("Aborted", "AbortError");
}

export function throwIfAborted(signal) {
  if (signal?.aborted) throw abortReason(signal);
}

// Resolves after ms; rejects at once with the signal's reason when it has
// fired or fires meanwhile.
export function abortableDelay(ms, signal, clock = realClock) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortReason(signal));
      return;
    }
    const onAbort = () => {
      clock.clearTimer(handle);
      reject(abortReason(signal));
    };
    const handle = clock.setTimer(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

// A plain timer: nothing cuts it short.
export const plainDelay = (ms, clock = realClock) => new Promise((resolve) => clock.setTimer(resolve, ms));

// At most three tries, 250 then 500 ms apart; a final error is thrown at once.
export async function retryShortCall(call, signal, clock = realClock) {
  const waits = [250, 500];
  for (let attempt = 0; ; attempt += 1) {
    throwIfAborted(signal);
    try {
      return await call();
    } catch (error) {
      if (isFinalServiceError(error) || attempt === 2) throw error;
      await abortableDelay(waits[attempt], signal, clock);
    }
  }
}

// Tries until success or the deadline; waits base * 2^min(i, 4), never past
// the deadline. Aborts do not shorten it: a report begun before a stop runs on.
export async function retryUntilDeadline(call, deadline, baseDelayMs, clock = realClock) {
  for (let i = 0; ; i += 1) {
    try {
      return await call();
    } catch (error) {
      if (isFinalServiceError(error)) throw error;
      const remaining = deadline - clock.now();
      if (!(remaining > 0)) throw error;
      await plainDelay(Math.min(remaining, baseDelayMs * 2 ** Math.min(i, 4)), clock);
    }
  }
}

const DATE_TIME = /^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]+)?([Zz]|([+-])([0-9]{2})(?::?([0-9]{2}))?)$/;
const DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
const isLeapYear = (year) => (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;

// Milliseconds since the epoch of a date-time text of the contract's grammar
// (a "T", "t" or space between date and time, "Z", "z" or a +hh, +hhmm or
// +hh:mm zone, any number of fraction digits), or NaN. Parsed here rather
// than by Date.parse, whose accepted forms differ between engines. A leap
// second counts as the second that follows it.
export function parseContractDateTime(text) {
  if (typeof text !== "string") return Number.NaN;
  const m = DATE_TIME.exec(text);
  if (!m) return Number.NaN;
  const [year, month, day, hours, minutes, seconds] = m.slice(1, 7).map(Number);
  const zoneSign = m[9] === "-" ? -1 : 1;
  const zoneHours = m[10] === undefined ? 0 : Number(m[10]);
  const zoneMinutes = m[11] === undefined ? 0 : Number(m[11]);
  if (month < 1 || month > 12 || day < 1 || day > (month === 2 && isLeapYear(year) ? 29 : DAYS[month - 1])) return Number.NaN;
  if (hours > 23 || minutes > 59 || seconds > 60 || zoneHours > 23 || zoneMinutes > 59) return Number.NaN;
  const fraction = m[7] === undefined ? 0 : Math.floor(Number(`0${m[7]}`) * 1000);
  const instant = new Date(0);
  instant.setUTCFullYear(year, month - 1, day); // not Date.UTC, which maps years 0-99 to 1900-1999
  instant.setUTCHours(hours, minutes, 0, 0);
  return instant.getTime() + seconds * 1000 + fraction - zoneSign * (zoneHours * 60 + zoneMinutes) * 60_000;
}

// The instant after which a claimed task's reports are given up: the earlier
// of its expiry plus the grace and its start plus its time limit plus the grace.
export function terminalDeadline(claim, graceMs, startMs) {
  const expiry = parseContractDateTime(claim?.expires_at) + graceMs;
  const limit = startMs + Math.ceil(Number(claim?.timeout_seconds) * 1000) + graceMs;
  if (typeof claim?.timeout_seconds !== "number" || !Number.isFinite(expiry) || !Number.isFinite(limit)) {
    throw new ConnectorError("connector_task_expiry_invalid");
  }
  return Math.min(expiry, limit);
}
