#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into OUT_DIR/<target>/, one file per seed.

The seeds come from the shared test data when it is there (the JSONTestSuite parsing files, pieces
of the benchmark documents, the numbers in them) and from a few built-in inputs that are always
written, so that a machine without the data still starts from something.

Usage: python3 tools/fuzz_seeds.py OUT_DIR [DATA_DIR]   (DATA_DIR defaults to ../shared/data)
"""

import hashlib
import json
import os
import random
import re
import struct
import sys

TARGETS = ("validate", "structural", "scan", "float", "utf8", "number", "writers", "tape", "text", "values")

BUILTIN_JSON = [
    b'{"a":[1,2.5,"x"]}',
    b"[true,false,null]",
    b' {"k\\n":"v\\t", "":[[[]]], "n":-0.0e+1} ',
    b'"\\ud83d\\ude00 \xc3\xa9 \\u00e9\\/\\\\\\""',
    b"[1,-2.5E-3,0.1e1,1e400,1e-400,18446744073709551616]",
    b'"\xf0\x9f\x98\x80\xed\xa0\x80"',
    b'{"a":{"b":[{"c":"' + b"x" * 40 + b'"}]}}',
]

BUILTIN_TEXT = [
    b"plain ascii text, long enough for more than two blocks",
    "\u00e9\u20ac\U0001F600 mixed \u4e2d\u6587 text".encode(),
    b"\xc3",
    b"\xe0\x80\x80",
    b"\xed\xa0\x80",
    b"\xf4\x90\x80\x80",
    b"\xf0\x9f\x98",
    b'abcdefgh"ij\\kl\x01',
    bytes(range(256)),
]

BUILTIN_NUMBERS = [
    b"0", b"-0", b"-0.0e+0", b"1e400", b"-1e-400", b"9223372036854775807,-9223372036854775809",
    b"18446744073709551615 18446744073709551616", b"9007199254740993.0", b"1.5e", b"-", b"1.]",
    b"0.000000000000000000000000000001234567890123456789012345e30",
    b"2.2250738585072011e-308,4.9406564584124654e-324,1.7976931348623159e308",
]

BUILTIN_FLOATS = [
    0.0, -0.0, 5e-324, 1.5e-323, 2.225073858507201e-308, 2.2250738585072014e-308,
    1.7976931348623157e308, 1e15, 1e16, 9.999999999999999e15, 9007199254740994.0, 1e23,
    1e-5, 9.999999999999999e-6, 1.5e-7, 0.1, 0.3, 123.456, -2.5,
]

NUMBER = re.compile(rb"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?")


def write(directory, data):
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def spread(items, count):
    """Up to `count` items taken evenly from the whole list, in order."""
    if len(items) <= count:
        return list(items)
    return [items[i * len(items) // count] for i in range(count)]


def walk(value):
    """Every value inside a decoded document, without recursion."""
    stack = [value]
    while stack:
        v = stack.pop()
        yield v
        if isinstance(v, dict):
            stack.extend(reversed(list(v.values())))
        elif isinstance(v, list):
            stack.extend(reversed(v))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out = sys.argv[1]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    data = sys.argv[2] if len(sys.argv) == 3 else os.path.join(root, "..", "shared", "data")
    dirs = {t: os.path.join(out, t) for t in TARGETS}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)

    for doc in BUILTIN_JSON:
        write(dirs["validate"], doc)
    for text in BUILTIN_TEXT + BUILTIN_JSON:
        write(dirs["scan"], text)
        write(dirs["utf8"], text)
    for x in BUILTIN_FLOATS:
        write(dirs["float"], struct.pack("<d", x))
    for text in BUILTIN_NUMBERS:
        write(dirs["number"], text)

    found = []
    suite = os.path.join(data, "JSONTestSuite", "test_parsing")
    if os.path.isdir(suite):
        names = sorted(n for n in os.listdir(suite) if n.endswith(".json"))
        for name in names:
            with open(os.path.join(suite, name), "rb") as f:
                raw = f.read()
            for t in ("validate", "scan", "utf8"):
                write(dirs[t], raw)
        found.append(f"{len(names)} JSONTestSuite files")

    corpus = os.path.join(data, "corpus")
    if os.path.isdir(corpus):
        for name in sorted(n for n in os.listdir(corpus) if n.endswith(".json")):
            with open(os.path.join(corpus, name), "rb") as f:
                raw = f.read()
            values = list(walk(json.loads(raw)))
            # Whole containers of a readable size, with raw UTF-8 and with \u escapes.
            containers = [v for v in values if isinstance(v, (dict, list)) and v]
            pieces = []
            for v in spread(containers, 400):
                for ascii_only in (False, True):
                    text = json.dumps(v, ensure_ascii=ascii_only).encode()
                    if 16 <= len(text) <= 2048:
                        pieces.append(text)
            for text in spread(pieces, 60):
                write(dirs["validate"], text)
                write(dirs["scan"], text)
            strings = sorted({v.encode() for v in values if isinstance(v, str) and len(v) >= 8})
            for text in spread(strings, 60):
                write(dirs["utf8"], text)
                write(dirs["scan"], text)
            texts = sorted(set(NUMBER.findall(raw)))
            numbers = sorted({float(m) for m in texts})
            for x in spread(numbers, 300):
                write(dirs["float"], struct.pack("<d", x))
            # The number texts as they stand, a few to an input.
            picked = spread(texts, 300)
            for i in range(0, len(picked), 3):
                write(dirs["number"], b",".join(picked[i : i + 3]))
            found.append(name)

    # The byte writers take the texts of the UTF-8 check as strings to escape, and runs of escapes.
    for name in os.listdir(dirs["utf8"]):
        with open(os.path.join(dirs["utf8"], name), "rb") as f:
            write(dirs["writers"], f.read())
    for text in (b"\n" * 40, b'"\\' * 20, b"\x00\x1f" + b"x" * 30 + b'"', bytes(range(32)) * 3):
        write(dirs["writers"], text)
    # The module's text target, the structural index and the tape reader read what the validator
    # reads.
    for name in os.listdir(dirs["validate"]):
        with open(os.path.join(dirs["validate"], name), "rb") as f:
            doc = f.read()
        write(dirs["text"], doc)
        write(dirs["structural"], doc)
        write(dirs["tape"], doc)
    # The value generator reads its choices from the bytes: runs of every byte value and a few
    # random inputs of growing size make it start from many shapes.
    rng = random.Random(16)
    for b in range(256):
        write(dirs["values"], bytes([b]) * 64)
    for size in (8, 32, 128, 512, 2048):
        for _ in range(8):
            write(dirs["values"], rng.randbytes(size))

    counts = ", ".join(f"{t} {len(os.listdir(d))}" for t, d in dirs.items())
    source = "; ".join(found) if found else f"built-in only (no data under {data})"
    print(f"seeds: {counts} ({source})")


if __name__ == "__main__":
    main()
