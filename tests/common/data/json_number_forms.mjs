// Writes json_number_forms.txt: binary64 values (as 16 hexadecimal digits of
// their bits) and the text the program's JSON writer must give for each.
//
// The digits come from V8's own shortest round-trip conversion
// (Number.prototype.toExponential without an argument), independent of the
// C++ standard library's; the layout rule is applied to them here:
//   zero: 0.0 / -0.0; exponent X from 0 to 15: plain decimal, ".0" when
//   integral; X from -5 to -1: "0." then -X-1 zeros then the digits;
//   otherwise d[.ddd]e, the sign of X always written, then |X|.
//
// Run: node json_number_forms.mjs > json_number_forms.txt
const view = new DataView(new ArrayBuffer(8));

function bitsOf(x) {
  view.setFloat64(0, x);
  return view.getBigUint64(0).toString(16).padStart(16, '0');
}

function fromBits(big) {
  view.setBigUint64(0, big);
  return view.getFloat64(0);
}

function layout(x) {
  if (x === 0) return Object.is(x, -0) ? '-0.0' : '0.0';
  const sign = x < 0 ? '-' : '';
  const [mantissa, exp] = Math.abs(x).toExponential().split('e');
  const digits = mantissa.replace('.', '');
  const X = Number(exp);
  if (X >= 0 && X <= 15) {
    if (digits.length <= X + 1) return sign + digits + '0'.repeat(X + 1 - digits.length) + '.0';
    return sign + digits.slice(0, X + 1) + '.' + digits.slice(X + 1);
  }
  if (X >= -5 && X <= -1) return sign + '0.' + '0'.repeat(-X - 1) + digits;
  const mant = digits.length > 1 ? digits[0] + '.' + digits.slice(1) : digits;
  return sign + mant + 'e' + (X < 0 ? '-' : '+') + Math.abs(X);
}

// A small deterministic generator, so that the file is reproducible.
let state = 0x9e3779b97f4a7c15n;
function next64() {
  state ^= state << 13n; state &= 0xffffffffffffffffn;
  state ^= state >> 7n;
  state ^= state << 17n; state &= 0xffffffffffffffffn;
  return state;
}

const values = [];
const add = (x) => { if (Number.isFinite(x)) values.push(x); };

[0, -0, 1, -1, 0.5, 0.25, 12.5, 100, 1e15, 1e16, 2.5e300, 1e-5, 1e-6, 1e-7, 1.5e-7, 0.1, 0.2, 0.3,
 1 / 3, 2 / 3, Math.PI, Math.E, 123456.789, 9007199254740991, 9007199254740992, 9007199254740993,
 18446744073709551616, 1e21, 1e22, 1e23, 5e-324, 2.2250738585072014e-308, 2.2250738585072009e-308,
 1.7976931348623157e308, 4.9406564584124654e-324, 1e-5 * (1 - 1e-16), 0.000009999999999999999,
 9999999999999998, 9999999999999999, 999999999999999.9, 0.00001234, 0.0001, 1234567890123456.7,
].forEach((x) => { add(x); add(-x); });

// Every power of ten and its neighbours, across the whole range.
for (let e = -324; e <= 308; e++) {
  const p = Number(`1e${e}`);
  add(p);
  add(Number(`2.5e${e}`));
  add(Number(`9.999999999999999e${e}`));
  if (p > 0 && Number.isFinite(p)) {
    view.setFloat64(0, p);
    const bits = view.getBigUint64(0);
    add(fromBits(bits + 1n));
    if (bits > 0n) add(fromBits(bits - 1n));
  }
}
// Integral values around the plain/exponent boundary and small integers.
for (let i = 0; i < 64; i++) add(2 ** i);
for (let i = 1; i <= 20; i++) add(i * 1e15);
// Random bit patterns (all magnitudes) and random values of moderate size.
for (let i = 0; i < 4000; i++) add(fromBits(next64()));
for (let i = 0; i < 2000; i++) add(Number(next64() % 100000000000n) / 10 ** Number(next64() % 12n));
// Decimals of 14 to 17 significant digits with up to eight after the point:
// both sides of the writer's short path for values of at most 15 digits and
// six decimals, including products that round to an integer.
for (let i = 0; i < 1500; i++) {
  const digits = 14n + next64() % 4n;
  const m = next64() % 10n ** digits;
  add(Number(m) / 10 ** Number(next64() % 9n));
}
[0.1 + 0.2, 1.005, 999999999999999, 999999999999999.4, 99999999999999.95, 0.000001, 0.0000015, 1.23e-7,
 123456789.123456, 123456789.1234567, 4503599627370495.5, 0.1 * 3, 1 - 1e-16, 1e15 - 0.5,
].forEach((x) => { add(x); add(-x); });

const seen = new Set();
for (const x of values) {
  const bits = bitsOf(x);
  if (seen.has(bits)) continue;
  seen.add(bits);
  process.stdout.write(`${bits} ${layout(x)}\n`);
}
