// The three string formats of the contract's schemas, with the contract's own
// rules (the usual format libraries accept times such as "24:59:60+01:00").

const UUID = /^(?:urn:uuid:)?[0-9a-f]{8}-(?:[0-9a-f]{4}-){3}[0-9a-f]{12}$/i;

export const uuid = (text) => UUID.test(text);

const DATE = /^([0-9]{4})-([0-9]{2})-([0-9]{2})$/;
const DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

const isLeapYear = (year) => (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;

export function date(text) {
  const m = DATE.exec(text);
  if (!m) return false;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1) return false;
  return day <= (month === 2 && isLeapYear(year) ? 29 : DAYS[month - 1]);
}

const TIME = /^([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.[0-9]+)?(?:[Zz]|([+-])([0-9]{2})(?::?([0-9]{2}))?)$/;

function time(text) {
  const m = TIME.exec(text);
  if (!m) return false;
  const hours = Number(m[1]);
  const minutes = Number(m[2]);
  const seconds = Number(m[3]);
  const zoneHours = m[5] === undefined ? 0 : Number(m[5]);
  const zoneMinutes = m[6] === undefined ? 0 : Number(m[6]);
  if (hours > 23 || minutes > 59 || seconds > 60 || zoneHours > 23 || zoneMinutes > 59) return false;
  if (seconds < 60) return true;
  // A leap second exists only in the last minute of a UTC day.
  const sign = m[4] === "-" ? -1 : 1;
  const utcMinutes = (((hours * 60 + minutes - sign * (zoneHours * 60 + zoneMinutes)) % 1440) + 1440) % 1440;
  return utcMinutes === 23 * 60 + 59;
}

export function dateTime(text) {
  const parts = text.split(/[Tt\s]/);
  return parts.length === 2 && date(parts[0]) && time(parts[1]);
}

// By the names the schemas use.
export const contractFormats = { uuid, date, "date-time": dateTime };
