#!/usr/bin/env python3
"""Independent implementation of the typed canonical encoding, used to write
the committed vector file that the native tests and the page's tests read.

Each vector holds the input as JSON text (so that number notation, member
order and escapes reach each side's own JSON reader unchanged), and either the
expected encoding with its SHA-256 or the mark that the value is refused.

Usage: typed_canonical_encoding.py [--check] [OUTPUT]
With --check the file is regenerated in memory and compared with OUTPUT.
"""
import hashlib
import json
import math
import struct
import sys
from pathlib import Path

LARGEST_SAFE = 2**53 - 1


class Refused(Exception):
    pass


def encode_number(value):
    if isinstance(value, bool):
        raise TypeError("booleans are handled before numbers")
    if isinstance(value, int):
        if abs(value) > LARGEST_SAFE:
            raise Refused()
        value = float(value)  # exact below 2^53
    if not math.isfinite(value):
        raise Refused()
    if value.is_integer() and abs(value) > LARGEST_SAFE:
        raise Refused()
    if value == 0.0:
        value = 0.0
    return "d" + struct.pack(">d", value).hex()


def encode_string(text):
    data = text.encode("utf-8")  # refuses lone surrogates
    return "s%d:%s" % (len(data), data.hex())


def encode(value):
    if value is None:
        return "n"
    if value is True:
        return "t"
    if value is False:
        return "f"
    if isinstance(value, (int, float)):
        return encode_number(value)
    if isinstance(value, str):
        return encode_string(value)
    if isinstance(value, list):
        return "a%d:" % len(value) + "".join(encode(item) for item in value)
    if isinstance(value, Members):
        ordered = sorted(value.pairs, key=lambda pair: pair[0].encode("utf-8"))
        keys = [k for k, _ in ordered]
        if len(set(keys)) != len(keys):
            raise ValueError("duplicate member in a vector input")
        return "o%d:" % len(ordered) + "".join(encode_string(k) + encode(v) for k, v in ordered)
    raise TypeError("not a JSON value: %r" % (value,))


class Members:
    def __init__(self, pairs):
        self.pairs = pairs


def parse(text):
    return json.loads(text, object_pairs_hook=Members)


# (name, JSON text). The texts are written to be read by any strict JSON reader.
CASES = [
    # The worked examples.
    ("one", "1"),
    ("one half", "0.5"),
    ("minus one", "-1"),
    ("negative zero", "-0.0"),
    ("largest safe integer", "9007199254740991"),
    ("string ab", '"ab"'),
    ("string e acute", '"\u00e9"'),
    ("empty array", "[]"),
    ("empty object", "{}"),
    ("true false null", "[true,false,null]"),
    ("object b then a", '{"b":1,"a":null}'),
    # Member order and key order.
    ("object a then b", '{"a":null,"b":1}'),
    ("key a before aa", '{"aa":1,"a":2}'),
    ("key B before a", '{"a":1,"B":2}'),
    ("key z before e acute", '{"\u00e9":1,"z":2}'),
    ("escaped key equals raw key", '{"\\u00e9":1,"z":2}'),
    ("key U+FFFF before U+10000", '{"\U00010000":1,"\uffff":2}'),
    ("key U+E000 before U+1F600", '{"\U0001f600":1,"\ue000":2}'),
    ("nested members sorted at every depth", '{"z":{"b":[1,{"d":0,"c":"x"}],"a":true},"y":[]}'),
    # Numbers.
    ("integer one as decimal", "1.0"),
    ("integer one in exponent form", "1e0"),
    ("one hundred in exponent form", "1e2"),
    ("one tenth", "0.1"),
    ("one and a half", "1.5"),
    ("small decimal", "1e-7"),
    ("smallest subnormal", "5e-324"),
    ("negative tiny", "-1e-300"),
    ("fraction near the safe limit", "4503599627370495.5"),
    ("negative largest safe integer", "-9007199254740991"),
    ("largest safe integer as decimal", "9007199254740991.0"),
    ("two to the 53 refused", "9007199254740992"),
    ("two to the 53 plus one refused", "9007199254740993"),
    ("minus two to the 53 refused", "-9007199254740992"),
    ("two to the 53 as decimal refused", "9007199254740992.0"),
    ("1e300 refused", "1e300"),
    ("largest double refused", "1.7976931348623157e308"),
    ("largest unsigned 64-bit refused", "18446744073709551615"),
    ("smallest signed 64-bit refused", "-9223372036854775808"),
    ("refused number deep inside", '{"a":[1,2,{"b":9007199254740992}]}'),
    # Strings: raw bytes, JSON escapes play no part.
    ("empty string", '""'),
    ("quotation mark and line feed", '"a\\"b\\nc"'),
    ("NUL and DEL", '"\\u0000\\u007f"'),
    ("solidus escaped and raw", '["\\/","/"]'),
    ("astral character", '"\U0001f600"'),
    ("string of 100 bytes", json.dumps("x" * 100)),
    ("array of twelve items", "[0,1,2,3,4,5,6,7,8,9,10,11]"),
    ("a provider reply content", '{"answer":"VAT at 18%","sources":[{"title":"Act","page":12}],"confidence":0.75}'),
]


def build():
    vectors = []
    for name, text in CASES:
        value = parse(text)
        try:
            encoding = encode(value)
        except Refused:
            vectors.append({"name": name, "input": text, "refused": True, "encoding": None, "sha256": None})
            continue
        digest = hashlib.sha256(encoding.encode("ascii")).hexdigest()
        vectors.append({"name": name, "input": text, "refused": False, "encoding": encoding, "sha256": digest})
    document = {
        "description": "Typed canonical encoding vectors, written by tests/vectors/typed_canonical_encoding.py",
        "vectors": vectors,
    }
    return json.dumps(document, indent=2, ensure_ascii=True) + "\n"


def main(argv):
    check = "--check" in argv
    paths = [a for a in argv if a != "--check"]
    target = Path(paths[0]) if paths else Path(__file__).with_name("typed-canonical-encoding.json")
    text = build()
    if check:
        if target.read_text(encoding="utf-8") != text:
            sys.stderr.write("%s differs from what the generator writes\n" % target)
            return 1
        return 0
    target.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
