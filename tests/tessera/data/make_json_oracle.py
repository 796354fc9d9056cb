#!/usr/bin/python3
"""Writes json_oracle.txt: JSON documents with the tree Python's json module
reads from each, for the member JSON reader's tests.

    /usr/bin/python3 tests/tessera/data/make_json_oracle.py tests/tessera/data

Each case is a line "doc <hex of the document bytes>", then the tree as one
token per line in document order, then "end":
    obj <n> / key <hex> / arr <n> / str <hex> / num <hex of the IEEE-754
    double, big-endian> / bool 0|1 / null
Object members keep their order and duplicates (object_pairs_hook). Numbers
are compared as doubles, as the reader keeps them. The documents avoid
\\u escapes, which the reader deliberately does not decode.
"""
import json
import os
import random
import struct
import sys

HAND = [
    '{"format": "tessera_bank.v1", "n_donors": 3, "track_order": [1, 0, 2],\n'
    ' "cent": [[10.5, 20.25], [11, 21], [12, 22]], "aperture": [0.1, 0.2, 0.3],\n'
    ' "c_canon": [11.0, 21.0], "codec": {"codec": "h264", "pix_fmt": "rgb24"}}',
    '[]', '{}', '[[]]', '[{}]', '{"a": {}}', '{"a":[]}',
    '{"a": 1, "a": 2}',
    '\t\r\n [1,2 ,3\t,\n4 ]',
    '"tab\\tnl\\nquote\\"back\\\\slash\\/cr\\rff\\fbs\\b"',
    '"caf\u00e9 \u20ac \U0001f600"',  # raw UTF-8 in the document
    '[1e3, -0.5, 0.1, -0.0, 0, 1E-2, 2.5e+3, 123456789012345678901234567890]',
    '[1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 9007199254740993]',
    '[0.30000000000000004, 3.141592653589793, 1e-7, 1e22, 1e23]',
    '[true, false, null, "null", "true"]',
    '{"": "", " ": " ", "k e y": [null]}',
    '[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]',
    '{"tessera": {"members": {"bank_track": "b.mp4", "head_config": ""}, "planes": ["stream", 3, "utt"]}}',
]


def random_value(rng, depth):
    r = rng.random()
    if depth > 4 or r < 0.45:
        k = rng.randrange(6)
        if k == 0:
            return rng.randint(-10**6, 10**6)
        if k == 1:
            return rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30)
        if k == 2:
            return rng.choice([True, False, None])
        alphabet = 'abcxyz019 _-/:.,{}[]"\\\n\t\r\b\f\xe9\u20ac\U0001f600'
        return ''.join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
    if r < 0.7:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    return {random_value(rng, 9) if rng.random() < 0.5 else rng.choice('abc'): random_value(rng, depth + 1)
            for _ in range(rng.randrange(5))}


def dumps(rng, v):
    kw = rng.choice([{}, {"indent": 2}, {"separators": (",", ":")}, {"indent": "\t"}])
    return json.dumps(v, ensure_ascii=False, **kw)


def tokens(v, out):
    if isinstance(v, Obj):
        out.append("obj %d" % len(v))
        for k, x in v:
            out.append("key " + k.encode().hex())
            tokens(x, out)
    elif isinstance(v, list):
        out.append("arr %d" % len(v))
        for x in v:
            tokens(x, out)
    elif isinstance(v, str):
        out.append("str " + v.encode().hex())
    elif v is True or v is False:
        out.append("bool %d" % v)
    elif v is None:
        out.append("null")
    else:
        out.append("num " + struct.pack(">d", float(v)).hex())


class Obj(list):
    """An object as its (key, value) pairs."""


def main(out_dir):
    rng = random.Random(20260906)
    docs = [d.encode() for d in HAND]
    docs += [dumps(rng, random_value(rng, 0)).encode() for _ in range(40)]
    lines = []
    for d in docs:
        tree = json.loads(d.decode(), object_pairs_hook=Obj)
        lines.append("doc " + d.hex())
        tokens(tree, lines)
        lines.append("end")
    with open(os.path.join(out_dir, "json_oracle.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))
