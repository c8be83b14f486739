"""Differential check of two builds of tarnix: same cases, same results, byte for byte.

Each build is an interpreter that imports its own tarnix (a venv's python). This script runs
itself under each of them with --emit, which computes the results of a fixed, seeded set of
cases (loads, Fragment and dumps, with and without hooks, valid and broken inputs), and then
compares the two result lists entry by entry: values with their types and float bits, output
bytes, exception classes, messages, location notes and the sequence of hook calls.

    python tools/diffcheck.py OLD_PYTHON NEW_PYTHON [--mutations N] [--values N] [--seed S]

Exits 1 and prints the first differences when any case differs. Speed work must leave every
observable result as it was; the test suites check the rules, this checks that nothing moved.
"""

import argparse
import enum
import math
import os
import pickle
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.path.join(os.path.dirname(os.path.dirname(HERE)), "shared", "data")


def canon(v):
    """A plain, comparable form of a decoded or encoded value, types and float bits included."""
    # Iterative over an explicit stack: documents nest deeper than the recursion limit.
    out = []
    stack = [(v, out)]
    while stack:
        x, sink = stack.pop()
        t = type(x)
        if t is float:
            sink.append(("float", x.hex() if not math.isnan(x) else "nan"))
        elif t is dict:
            node = ["dict"]
            sink.append(node)
            for k, item in x.items():
                pair = ["kv", (type(k).__name__, k)]
                node.append(pair)
                stack.append((item, pair))
        elif t is list or t is tuple:
            node = [t.__name__]
            sink.append(node)
            for item in reversed(x):
                stack.append((item, node))
        else:
            # other objects (a Fragment) by type alone: their repr holds an address
            sink.append((t.__name__, x if t in (int, str, bytes, bool, type(None)) else None))
    return _freeze(out[0])


def _freeze(node):
    if isinstance(node, list):
        head, rest = node[0], node[1:]
        if head == "kv":
            return ("kv", rest[0], _freeze(rest[1]))
        return (head, tuple(_freeze(r) for r in rest))
    return node


def outcome(fn, *args, **kwargs):
    try:
        r = fn(*args, **kwargs)
    except BaseException as e:  # noqa: B902 - every exception is a result here
        return ("raise", type(e).__name__, str(e), tuple(getattr(e, "__notes__", ()) or ()))
    if isinstance(r, bytes):
        return ("bytes", r)
    return ("value", canon(r))


# ---- inputs -----------------------------------------------------------------------------------

def documents():
    docs = []
    corpus = os.path.join(SHARED, "corpus")
    for name in ("twitter.json", "citm_catalog.json", "canada.json"):
        p = os.path.join(corpus, name)
        if os.path.exists(p):
            with open(p, "rb") as f:
                docs.append((name, f.read()))
    suite = os.path.join(SHARED, "JSONTestSuite")
    for root, _, files in sorted(os.walk(suite)):
        for fn in sorted(files):
            if fn.endswith(".json"):
                with open(os.path.join(root, fn), "rb") as f:
                    docs.append((fn, f.read()))
    if not docs:
        sys.exit("no documents under %s" % SHARED)
    return docs


def mutate(rng, data):
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(5)
        pos = rng.randrange(len(b) + 1)
        if op == 0 and b:
            b[min(pos, len(b) - 1)] = rng.randrange(256)
        elif op == 1:
            b[pos:pos] = rng.choice([b'"', b"\\", b"\\u", b"{", b"[", b",", b":", b"1e", b"-", b".",
                                     b"\x00", b"\xc3", b"\xed\xa0\x80", b" ", b"null", b"\"a\":"])
        elif op == 2 and b:
            del b[pos:pos + rng.randint(1, 8)]
        elif op == 3:
            b = b[:pos]
        else:
            b[pos:pos] = bytes(rng.randrange(0x20, 0x7F) for _ in range(rng.randint(1, 6)))
    return bytes(b)


def small_slices(rng, docs, n):
    """Short windows of the big documents: every kind of token near the start and the end."""
    big = [d for name, d in docs if len(d) > 4096]
    out = []
    for _ in range(n):
        d = rng.choice(big)
        a = rng.randrange(len(d))
        out.append(d[a:a + rng.randint(1, 400)])
    return out


class IntE(enum.IntEnum):
    A = 1
    BIG = 2 ** 70


class S(str):
    def __str__(self):
        return "overridden"


class I(int):
    def __str__(self):
        return "overridden"


class F(float):
    def __repr__(self):
        return "overridden"


class L(list):
    def __iter__(self):
        return iter([])


class T(tuple):
    pass


class D(dict):
    def items(self):
        return []


class Opaque(object):
    def __init__(self, n):
        self.n = n


def random_float(rng):
    k = rng.randrange(6)
    if k == 0:
        import struct
        return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    if k == 1:
        return rng.choice([0.0, -0.0, 1e16, 1e15, 1e-5, 1e-6, 5e-324, 1.7976931348623157e308,
                           float("inf"), float("nan"), 0.1, 2.5, -1.5e-7, 123456789.125])
    return rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-30, 30)


def random_text(rng):
    pools = ["abc", "\"\\/\b\f\n\r\t", "\x00\x01\x1f\x7f", "é€𝄞ü", "\ud800\udfff", "key"]
    n = rng.randrange(40) if rng.random() < 0.9 else rng.randrange(200)
    return "".join(rng.choice(rng.choice(pools)) for _ in range(n))


def random_int(rng):
    k = rng.randrange(5)
    if k == 0:
        return rng.randint(-10, 10)
    if k == 1:
        return rng.choice([2 ** 63 - 1, -2 ** 63, 2 ** 63, 2 ** 64 - 1, 2 ** 64, -2 ** 63 - 1])
    if k == 2:
        return rng.getrandbits(rng.randint(1, 200)) * rng.choice([1, -1])
    return rng.randint(-10 ** 9, 10 ** 9)


def random_value(rng, tarnix, depth=0):
    k = rng.randrange(16 if depth < 5 else 10)
    if k == 0:
        return rng.choice([None, True, False])
    if k == 1:
        return random_int(rng)
    if k == 2:
        return random_float(rng)
    if k in (3, 4):
        return random_text(rng)
    if k == 5:
        return rng.choice([S("sub"), I(7), I(2 ** 80), F(1.5), IntE.A, IntE.BIG])
    if k == 6:
        return tarnix.Fragment(rng.choice([b"[1,2]", b'{"a":null}', b"3.5", b'"x"']))
    if k == 7:
        return Opaque(rng.randrange(3))
    if k == 8:
        return rng.choice([b"bytes", 1 + 2j, {1, 2}])
    if k == 9:
        return rng.choice([[], {}, (), L([1]), T((1, 2)), D(a=1)])
    n = rng.randrange(6)
    if k in (10, 11):
        return [random_value(rng, tarnix, depth + 1) for _ in range(n)]
    if k == 12:
        return tuple(random_value(rng, tarnix, depth + 1) for _ in range(n))
    if k == 13:
        return L(random_value(rng, tarnix, depth + 1) for _ in range(n))
    d = D() if k == 15 else {}
    for _ in range(n):
        key = rng.choice([random_text(rng), random_int(rng), True, False, None, 1.5, (1,),
                          IntE.A, I(3), S("k")])
        try:
            d[key] = random_value(rng, tarnix, depth + 1)
        except TypeError:
            pass
    return d


def make_hooks(calls):
    def hook_encode(o):
        calls.append(("hook", type(o).__name__))
        if isinstance(o, Opaque):
            if o.n == 0:
                return {"opaque": [1, 2.5, "x"]}
            if o.n == 1:
                raise KeyError("from hook")
            return o  # unsupported again: reported, not hooked twice
        return repr(o)

    def hook_decode(d):
        calls.append(("obj", tuple(d)))
        if "fail" in d:
            raise RuntimeError("hook says no")
        return [len(d), d]

    return hook_encode, hook_decode


# ---- the case run -----------------------------------------------------------------------------

def emit(args):
    import tarnix
    rng = random.Random(args.seed)
    docs = documents()
    results = []
    calls = []
    hook_encode, hook_decode = make_hooks(calls)

    inputs = [d for _, d in docs]
    inputs += [mutate(rng, rng.choice(inputs)) for _ in range(args.mutations)]
    inputs += small_slices(rng, docs, args.mutations // 4)
    # The short ones again far into a longer text: on PyPy a large input takes another route.
    inputs += [b" " * 4096 + d for d in inputs if len(d) < 4096][:args.mutations // 2 + len(docs)]
    for data in inputs:
        results.append(("loads", outcome(tarnix.loads, data)))
        results.append(("Fragment", outcome(tarnix.Fragment, data)))
        try:
            text = data.decode("utf-8", "surrogatepass")
        except UnicodeDecodeError:
            text = None
        if text is not None:
            results.append(("loads str", outcome(tarnix.loads, text)))
        del calls[:]
        results.append(("loads hook", outcome(tarnix.loads, data, object_hook=hook_decode),
                        tuple(calls)))
        try:
            v = tarnix.loads(data)
        except Exception:
            continue
        results.append(("dumps of loads", outcome(tarnix.dumps, v)))
        results.append(("dumps no check", outcome(tarnix.dumps, v, check_circular=False)))

    for _ in range(args.values):
        v = random_value(rng, tarnix)
        results.append(("dumps", outcome(tarnix.dumps, v)))
        del calls[:]
        results.append(("dumps hook", outcome(tarnix.dumps, v, object_hook=hook_encode),
                        tuple(calls)))
        if rng.random() < 0.2:
            # a cycle somewhere inside, through a list or a dict
            box = [v]
            box.append(box) if rng.random() < 0.5 else box.append({"self": box})
            results.append(("dumps cycle", outcome(tarnix.dumps, box)))

    # containers changed by the hook while they are being written
    def grow_list(target):
        def hook(o):
            target.append(1)
            return 0
        return hook

    def grow_dict(target):
        def hook(o):
            target["new%d" % len(target)] = 1
            return 0
        return hook

    for n in range(1, 6):
        lst = [Opaque(0)] * n + [1, 2]
        results.append(("dumps list grows", outcome(tarnix.dumps, lst, object_hook=grow_list(lst))))
        dct = dict(("k%d" % i, Opaque(0) if i % 2 else i) for i in range(n + 1))
        results.append(("dumps dict grows", outcome(tarnix.dumps, dct, object_hook=grow_dict(dct))))

    with open(args.emit, "wb") as f:
        pickle.dump(results, f, protocol=2)


def compare(args):
    outs = []
    for py in (args.old, args.new):
        fd, path = tempfile.mkstemp(suffix=".pickle")
        os.close(fd)
        cmd = [py, os.path.abspath(__file__), "--emit", path, "--seed", str(args.seed),
               "--mutations", str(args.mutations), "--values", str(args.values)]
        subprocess.check_call(cmd)
        with open(path, "rb") as f:
            outs.append(pickle.load(f))
        os.unlink(path)
    a, b = outs
    if len(a) != len(b):
        print("different number of results: %d vs %d" % (len(a), len(b)))
    diffs = [(i, x, y) for i, (x, y) in enumerate(zip(a, b)) if x != y]
    for i, x, y in diffs[:10]:
        print("case %d (%s):\n  old %r\n  new %r" % (i, x[0], _short(x), _short(y)))
    print("%d cases, %d differ" % (min(len(a), len(b)), len(diffs)))
    return 1 if diffs or len(a) != len(b) else 0


def _short(x):
    r = repr(x)
    return r if len(r) < 600 else r[:600] + "..."


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("old", nargs="?")
    p.add_argument("new", nargs="?")
    p.add_argument("--emit")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--mutations", type=int, default=20000)
    p.add_argument("--values", type=int, default=5000)
    args = p.parse_args()
    sys.setrecursionlimit(100000)
    if args.emit:
        emit(args)
        return 0
    if not (args.old and args.new):
        p.error("give the two interpreters")
    return compare(args)


if __name__ == "__main__":
    sys.exit(main())
