// Text and byte encodings over which the page computes digests and
// signatures. The service rebuilds the same bytes, so every byte counts.

const NO_JSON_TEXT = "value is not JSON serializable";

function jsonScalar(value) {
  // JSON.stringify writes numbers in their shortest round-trip form (negative
  // zero as 0, non-finite as null) and strings with the standard escapes,
  // unpaired surrogates as lower-case \u escapes.
  return JSON.stringify(value);
}

function hasNoJsonText(value) {
  return value === undefined || typeof value === "function" || typeof value === "symbol" || typeof value === "bigint";
}

function writeSorted(value, onMissing) {
  if (hasNoJsonText(value)) return onMissing();
  if (value === null || typeof value !== "object") return jsonScalar(value);
  if (Array.isArray(value)) {
    const items = [];
    for (let i = 0; i < value.length; i += 1) items.push(writeSorted(value[i], onMissing));
    return `[${items.join(",")}]`;
  }
  const members = [];
  for (const key of Object.keys(value).sort()) {
    if (value[key] === undefined) continue;
    members.push(`${jsonScalar(key)}:${writeSorted(value[key], onMissing)}`);
  }
  return `{${members.join(",")}}`;
}

const escapeNonAscii = (text) =>
  text.replace(/[\u0080-\uffff]/g, (unit) => `\\u${unit.charCodeAt(0).toString(16).padStart(4, "0")}`);

// Compact JSON, members sorted by key (UTF-16 code units) at every depth, and
// ASCII only: every code unit from U+0080 up written as a \u escape.
export function canonicalJson(value) {
  return escapeNonAscii(writeSorted(value, () => {
    throw new Error(NO_JSON_TEXT);
  }));
}

// As canonicalJson, but characters stay as themselves and a value without a
// JSON text is written null.
export function sortedJson(value) {
  return writeSorted(value, () => "null");
}

const UNPAIRED_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
const encoder = new TextEncoder();

// The UTF-8 bytes of a text that holds no unpaired surrogate.
export function strictUtf8(text) {
  if (UNPAIRED_SURROGATE.test(text)) throw new Error("result string contains an unpaired surrogate");
  return encoder.encode(text);
}

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, "0"));

export function bytesToHex(bytes) {
  let out = "";
  for (let i = 0; i < bytes.length; i += 1) out += HEX[bytes[i]];
  return out;
}

export function bytesToBase64(bytes) {
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(binary);
}

const LARGEST_SAFE = 9007199254740991;

function compareBytes(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i += 1) if (a[i] !== b[i]) return a[i] - b[i];
  return a.length - b.length;
}

function isPlainObject(value) {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function typedString(text, out) {
  const bytes = strictUtf8(text);
  out.push(`s${bytes.length}:`, bytesToHex(bytes));
}

function typedValue(value, out) {
  if (value === null) out.push("n");
  else if (value === true) out.push("t");
  else if (value === false) out.push("f");
  else if (typeof value === "number") {
    if (!Number.isFinite(value) || (Number.isInteger(value) && Math.abs(value) > LARGEST_SAFE)) {
      throw new Error("result number is outside the cross-runtime safe range");
    }
    const view = new DataView(new ArrayBuffer(8));
    view.setFloat64(0, value === 0 ? 0 : value, false);
    out.push("d", bytesToHex(new Uint8Array(view.buffer)));
  } else if (typeof value === "string") typedString(value, out);
  else if (Array.isArray(value)) {
    out.push(`a${value.length}:`);
    for (let i = 0; i < value.length; i += 1) typedValue(value[i], out);
  } else if (typeof value === "object") {
    if (!isPlainObject(value)) throw new Error("result content is not plain JSON");
    const keys = Object.keys(value).map((key) => ({ key, bytes: strictUtf8(key) }));
    keys.sort((a, b) => compareBytes(a.bytes, b.bytes));
    out.push(`o${keys.length}:`);
    for (const { key, bytes } of keys) {
      out.push(`s${bytes.length}:`, bytesToHex(bytes));
      typedValue(value[key], out);
    }
  } else {
    throw new Error("result content is not a JSON value");
  }
}

// The typed canonical encoding of a JSON value as ASCII text: n, t, f;
// d and the 16 hex digits of a double; s, UTF-8 length, ":" and hex bytes;
// a/o with their counts; object members sorted by the UTF-8 bytes of keys.
export function typedCanonicalText(value) {
  const out = [];
  typedValue(value, out);
  return out.join("");
}
