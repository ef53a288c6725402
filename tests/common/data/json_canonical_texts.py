"""Writes json_canonical_texts.txt: JSON texts and the sorted compact texts
and hashes the program must produce for them, from Python's json module.

One case per line, five fields separated by TAB:
  input text (members in random order, ASCII, some with white space)
  sorted compact text with non-ASCII characters as UTF-8
  sorted compact text with non-ASCII characters as \\u escapes
  SHA-256 (lower-case hex) of the second field's UTF-8 bytes
  SHA-256 (lower-case hex) of the third field

Python's sort_keys orders by code point, which is the order of the UTF-8
bytes. Its escapes match the program's except for U+007F (Python escapes it
with ensure_ascii) and its number forms differ for floats, so the values
here hold neither; both have their own tests.

Run: python3 json_canonical_texts.py > json_canonical_texts.txt
"""
import hashlib
import json
import random

rng = random.Random(20261214)

# Characters that exercise escapes and the byte order of names: controls,
# quote, reverse solidus, solidus, Latin-1, CJK, U+FF61 (sorts before U+10000
# by UTF-8 bytes but after it by UTF-16 units), astral characters.
ALPHABET = (
    [chr(c) for c in range(0x00, 0x20)]
    + list('"\\/ abcABZz09_-.')
    + ['\u00e9', '\u00ff', '\u0100', '\u4e2d', '\uff61', '\uffff', '\U00010000', '\U0001f600', '\U0010ffff']
)


def text(max_len):
    return ''.join(rng.choice(ALPHABET) for _ in range(rng.randint(0, max_len)))


def number():
    kind = rng.randrange(4)
    if kind == 0:
        return rng.randint(-1000, 1000)
    if kind == 1:
        return rng.randint(0, 2**64 - 1)
    if kind == 2:
        return rng.randint(-2**63, -1)
    return rng.choice([0, 2**64 - 1, -2**63, 9007199254740993])


def value(depth):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return number()
    if kind in (3, 4):
        return text(8)
    if kind == 5 or kind == 6:
        obj = {}
        for _ in range(rng.randint(0, 6)):
            obj[text(4)] = value(depth + 1)
        return obj
    return [value(depth + 1) for _ in range(rng.randint(0, 5))]


def case(v):
    indent = rng.choice([None, None, 1, 2])
    source = json.dumps(v, ensure_ascii=True, indent=indent, separators=None if indent else (',', ':'))
    source = source.replace('\n', ' ')  # one case per line; white space between tokens is allowed
    raw = json.dumps(v, ensure_ascii=False, sort_keys=True, separators=(',', ':'))
    escaped = json.dumps(v, ensure_ascii=True, sort_keys=True, separators=(',', ':'))
    return '\t'.join([
        source, raw, escaped,
        hashlib.sha256(raw.encode('utf-8')).hexdigest(),
        hashlib.sha256(escaped.encode('ascii')).hexdigest(),
    ])


fixed = [
    {'b': 1, 'a': 'x/y'},
    ['velmo-customer-journal-scope-v1', 'openai_api', ['a', 'b', 'c', 'd']],
    {'aa': 1, 'a': 2, 'B': 3, '': 4, '\u00e9': 5, 'z': 6, '\U00010000': 7, '\uff61': 8},
    {'s': ''.join(chr(c) for c in range(0x20)) + '"\\/'},
    {'nested': {'z': [], 'y': {}, 'x': [{'b': None, 'a': True}]}},
    2**64 - 1,
    -2**63,
    '\U0001f600\u00e9',
]
for v in fixed:
    print(case(v))
for _ in range(400):
    print(case(value(0)))
