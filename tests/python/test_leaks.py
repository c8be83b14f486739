"""Every public path, success and failure, run in loops: nothing may be left behind.

CPython: the reference counts of the inputs and hooks stay put, traced memory stays flat, and on a
debug interpreter the total reference count does not move. PyPy: the collector's heap and the
resident set stay flat.
"""
import gc
import json
import os
import sys
from pathlib import Path

import pytest

from conftest import CPYTHON, PYPY, SANITIZED, data_path, run_python
from tarnix import Fragment, dumps, loads


def hook_identity(value):
    return value


def hook_raises(value):
    raise KeyError("hook")


def hook_to_list(value):
    return sorted(value)


class NumpyBool:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


NumpyBool.__name__ = "bool_"
NumpyBool.__module__ = "numpy"


class Named(int):
    def __str__(self):
        return "Named.BIG"


NAMED_BIG = Named(2**70)

DOCUMENT = '{"a": [1, -2, 2.5, "x\\u00e9\\n", true, false, null, {"b": {}}], "c": 18446744073709551616}'
DOCUMENT_BYTES = DOCUMENT.encode()
VALUE = {"a": [1, -2, 2.5, "x\n", True, False, None, {"b": {}}], "c": 2**70, "t": (1, "é"), 5: {1}}
SELF_LIST = [1]
SELF_LIST.append(SELF_LIST)


def dumps_mutated_dict():
    d = {"a": b"x", "b": 2}

    def hook(value):
        del d["b"]
        return 1

    dumps(d, hook)


def dumps_mutated_list():
    items = [1, b"x", 3, 4]

    def hook(value):
        del items[2:]
        items.append([5])
        return "y"

    assert dumps(items, hook) == b'[1,"y",[5]]'


BIG_INT_TEXT = "1" * 5000  # beyond CPython's int() limit
MEMBERS = {"a": [1, "x", (2, 3)], "b": {"c": None}}
# Everything that PyPy's writer takes: floats, escapes, text beyond U+00FF, keys of each kind.
PLAIN = {"a": [1, 2.5, -0.0, 'x\n"\u3042\U0001f600', True, False, None, 2**70], "b": ({"c": []},),
         7: "\xe9", None: 1.5e-7, True: []}
FLOATS = [[i / 7, -i * 1e-6] for i in range(20)]  # more than the writer formats itself
UNSUPPORTED = {2}
HOOKED = [1, UNSUPPORTED]
# Failures that come before the hook is ever called, with a hook given.
LOADS_FAILURES = {
    "literal": '[1, {"a": [true, "x"]}, nul]',
    "unexpected EOF": b'{"a": [1, 2',
    "trailing": "[1] 2",
    "wrong type": 12345.5,
}

# Large enough for loads to hold the collector off while it builds, with few objects to trace.
LARGE = '["' + "x" * 20000 + '"' + ',{"a":[1,"x",{"b":null}]}' * 20 + "]"


def hook_switches_collector(value):
    # Turns the collector off and on again while loads holds it off around everything else.
    gc.disable()
    gc.enable()
    return value


# name -> (callable, objects whose reference counts must not move)
# Keys that the decoder keeps for the call: plain, escaped and long, with a hook that drops some
# of the dicts holding them.
KEYS = "[" + ",".join('{"id":%d,"n%d":1,"%s":2,"k\\u0065y":3,"%s":[]}' % (i, i % 7, "long" * 16, "x" * 70)
                      for i in range(60)) + "]"


def hook_drops_some(value):
    return value if value.get("id", 1) % 3 else None


PATHS = {
    "loads shared keys": (lambda: loads(KEYS), [KEYS]),
    "loads shared keys with hook": (lambda: loads(KEYS, hook_drops_some), [KEYS, hook_drops_some]),
    "loads shared keys cut": (lambda: loads(KEYS[:-30]), [KEYS]),
    "loads large": (lambda: loads(LARGE), [LARGE]),
    "loads large with hook": (lambda: loads(LARGE, hook_switches_collector), [LARGE, hook_switches_collector]),
    "loads large unexpected EOF": (lambda: loads(LARGE[:-1], hook_identity), [LARGE, hook_identity]),
    "loads large hook raises": (lambda: loads(LARGE, hook_raises), [LARGE, hook_raises]),
    "loads str with hook": (lambda: loads(DOCUMENT, hook_identity), [DOCUMENT, hook_identity]),
    "loads bytes": (lambda: loads(DOCUMENT_BYTES), [DOCUMENT_BYTES]),
    "loads unexpected EOF": (lambda: loads(DOCUMENT[:-3]), []),
    "loads expected EOF": (lambda: loads("[1] x"), []),
    "loads literal": (lambda: loads('[{"a":nul}]'), []),
    "loads list item": (lambda: loads('[[1 2]]'), []),
    "loads map item": (lambda: loads('[{"a":1 "b"}]'), []),
    "loads decimal digit": (lambda: loads('{"a":[1.x]}'), []),
    "loads JSON value": (lambda: loads('{"a":[1,]}'), []),
    "loads UTF-8 in escape": (lambda: loads(b'["\\u000\xc3\xa9"]'), []),
    "loads escape": (lambda: loads('{"k":["\\x"]}'), []),
    "loads long escape": (lambda: loads('["' + "a" * 100 + '\\n\\ud800"]'), []),
    "loads invalid number": (lambda: loads('{"k":[1e999]}'), []),
    "loads control": (lambda: loads('{"k":["a\\n\x01"]}'), []),
    "loads raw invalid UTF-8": (lambda: loads(b'{"k":["\xff"]}'), []),
    "loads big integer": (lambda: loads("[" + BIG_INT_TEXT + "]"), []),
    "loads hook raises": (lambda: loads(DOCUMENT, hook_raises), [hook_raises]),
    **{f"loads {name} with hook": (lambda text=text: loads(text, hook_raises), [text, hook_raises])
       for name, text in LOADS_FAILURES.items()},
    "loads wrong type": (lambda: loads(12.5), []),
    "loads unencodable": (lambda: loads('"\udc80"'), []),
    "loads bad hook": (lambda: loads("{}", object_hook=len), []),
    "loads binding": (lambda: loads("{}", None, 1), []),
    "loads keyword": (lambda: loads("{}", hook=1), []),
    "dumps": (lambda: dumps(VALUE, hook_to_list), [VALUE, hook_to_list]),
    "dumps members": (lambda: dumps(MEMBERS), [MEMBERS, *MEMBERS.values()]),
    "dumps plain": (lambda: dumps(PLAIN), [PLAIN]),
    "dumps floats": (lambda: dumps(FLOATS), [FLOATS]),
    "dumps fragment": (lambda: dumps([Fragment(DOCUMENT_BYTES), Fragment(b"[", False)]), [DOCUMENT_BYTES]),
    "dumps unsupported": (lambda: dumps([1, {2}]), []),
    "dumps hook returns argument": (lambda: dumps([{2}], hook_identity), [hook_identity]),
    "dumps hook raises": (lambda: dumps([[{2}]], hook_raises), [hook_raises]),
    "dumps hook raises on an item": (lambda: dumps(HOOKED, hook_raises),
                                     [HOOKED, UNSUPPORTED, hook_raises]),
    "dumps key type": (lambda: dumps({"a": {(1,): 2}}), []),
    "dumps cycle": (lambda: dumps(SELF_LIST), [SELF_LIST]),
    "dumps non-finite": (lambda: dumps({"x": [float("nan")]}), []),
    "dumps surrogate": (lambda: dumps(["\ud800"]), []),
    "dumps big int": (lambda: dumps([2**200, -(2**200)]), []),
    "dumps big int named": (lambda: dumps([NAMED_BIG]), [NAMED_BIG]),
    "dumps dict changed": (dumps_mutated_dict, []),
    "dumps list changed": (dumps_mutated_list, []),
    "dumps numpy bool": (lambda: dumps([1], None, NumpyBool(True)), []),
    "dumps bad bool": (lambda: dumps([1], check_circular=1), []),
    "Fragment": (lambda: Fragment(DOCUMENT_BYTES), [DOCUMENT_BYTES, Fragment]),
    "Fragment error": (lambda: Fragment(DOCUMENT_BYTES[:-2]), [DOCUMENT_BYTES]),
    "Fragment UTF-8": (lambda: Fragment(b'["a\\n\xc3"]'), []),
    "Fragment deep error": (lambda: Fragment(b"[" * 1000 + b'"\\x"'), []),
    "Fragment bytes type": (lambda: Fragment("[]"), []),
    "Fragment validate type": (lambda: Fragment(b"[]", validate=None), []),
}


def run(call):
    try:
        call()
    except (ValueError, TypeError, KeyError, RuntimeError):
        pass


@pytest.mark.skipif(not CPYTHON, reason="reference counts and traced memory are CPython's")
@pytest.mark.parametrize("name", sorted(PATHS))
def test_reference_counts_and_memory_flat(name):
    call, objects = PATHS[name]
    loops = 1000
    for _ in range(10):
        run(call)
    gc.collect()
    counts = [sys.getrefcount(o) for o in objects]
    total = getattr(sys, "gettotalrefcount", lambda: 0)()
    for _ in range(loops):
        run(call)
    gc.collect()
    total_delta = getattr(sys, "gettotalrefcount", lambda: 0)() - total
    assert [sys.getrefcount(o) for o in objects] == counts
    # The goal is zero; the interpreter's own caches may move by a few references.
    assert abs(total_delta) <= 5, f"total reference count moved by {total_delta}"

    # Traced memory in a separate loop: starting the tracer makes objects of its own.
    import tracemalloc  # CPython only

    # What a loop keeps is first the interpreter's caches filling up, and these grow in steps now
    # and then (by kilobytes on CPython 3.10); a leak shows in every loop. After a first loop, the
    # least that one more loop kept must be well under a byte per call.
    tracemalloc.start()
    try:
        kept = []
        for _ in range(3):
            for _ in range(loops):
                run(call)
            gc.collect()
            kept.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    assert min(kept[1] - kept[0], kept[2] - kept[1]) < 1000, f"{kept} bytes traced after each {loops} calls"


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def heap_bytes():
    # What PyPy's collector holds outside the nursery; the public fields of get_stats() are text.
    stats = gc.get_stats()._s
    return stats.total_arena_memory + stats.total_rawmalloced_memory


def collect():
    # The C-level copies of dead objects are freed by one collection and their Python objects by
    # the next, so a single collection leaves the last round's garbage in the count.
    for _ in range(3):
        gc.collect()


def growth_per_round(names=None):
    """Runs every path (or those named) in rounds of 10^5 calls; returns each round's growth of the
    collector's heap and of the resident set, in bytes."""
    calls = 100_000
    rounds = {}
    for name, (call, _) in sorted(PATHS.items()):
        if names is not None and name not in names:
            continue
        for _ in range(20_000):  # warm up the JIT and the interpreter's caches
            run(call)
        # The heap is exact after collection: one object kept per call grows it by megabytes a
        # round. The resident set also catches memory kept outside the collector, but it grows in
        # steps, the JIT's memory can grow for a while on a new path, and on some paths it moves
        # up and down by megabytes from round to round (a large input's loads whose hook raises:
        # +4, +7.5, -7.5 and +7.4 MB over four rounds, alone in a process). Memory kept for good
        # grows in every round, so a path gets up to five rounds to show one flat round.
        grown = []
        while len(grown) < 5 and (not grown or max(grown[-1]) >= 1 << 20):
            collect()
            heap, resident = heap_bytes(), resident_bytes()
            for i in range(calls):
                run(call)
                if i % 10_000 == 9_999:
                    gc.collect()
            collect()
            grown.append((heap_bytes() - heap, resident_bytes() - resident))
        rounds[name] = grown
    return rounds


def growth_in_child(names=None):
    child = run_python(
        f"import json, test_leaks; print(json.dumps(test_leaks.growth_per_round({names!r})))",
        cwd=Path(__file__).parent, timeout=1800)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


@pytest.mark.skipif(not PYPY, reason="the heap and resident-set checks are for PyPy")
def test_pypy_memory_flat():
    # In a fresh interpreter: after the rest of the suite, the heap's next 32 MiB step can land in
    # any later round, whatever that round runs.
    rounds = growth_in_child()
    assert sorted(rounds) == sorted(PATHS)
    growing = sorted(k for k, v in rounds.items() if max(v[-1]) >= 1 << 20)
    if growing:
        # After all the paths before it, a path's resident set once grew 9 MB in each of its five
        # rounds with the heap flat, and was flat from its third round when run again; alone in a
        # fresh interpreter, what it keeps is its own, and memory it kept for good would grow there
        # in every round too.
        again = growth_in_child(growing)
        assert {k: v for k, v in again.items() if max(v[-1]) >= 1 << 20} == {}, (rounds, again)


UNCOLLECTED_SCRIPT = """
import sys, test_leaks as t
call, calls = t.PATHS[sys.argv[1]][0], int(sys.argv[2])
for _ in range(calls // 10):
    t.run(call)
start = t.resident_bytes()
for _ in range(calls):
    t.run(call)
print(t.resident_bytes() - start)
"""


@pytest.mark.skipif(not PYPY, reason="memory kept outside PyPy's collector")
@pytest.mark.parametrize("name, calls, limit_mb", [
    # about 30 KB a call when the tape was held: 580 MB; the exceptions' C-side copies, freed
    # only as the collector comes round to them, make about 40
    ("loads large hook raises", 20_000, 100),
    ("dumps floats", 300_000, 4),  # about 30 bytes a call when kept: 9 MB
])
def test_pypy_memory_flat_without_explicit_collections(name, calls, limit_mb):
    # As a program calls, with no gc.collect(): memory that PyPy's collector cannot see (C-side
    # copies, buffers) is only given back when it happens to run. A failed hook's traceback once
    # held each call's tape this way (2 GB over 10^5 calls of a 20 KB input), and an array's
    # buffer read by C code leaves bytes behind for good.
    child = run_python(UNCOLLECTED_SCRIPT, name, str(calls), cwd=Path(__file__).parent, timeout=600)
    assert child.returncode == 0, child.stderr
    grown = int(child.stdout.split()[-1])
    assert grown < limit_mb << 20, f"{grown / 2**20:.1f} MB more after {calls:,} calls"


RESIDENT_SCRIPT = """
import importlib, json, sys, tarnix
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
data = open(sys.argv[1], "rb").read()
load = importlib.import_module(sys.argv[2]).loads
sizes = []
write = sys.argv[4] == "dumps"
for i in range(int(sys.argv[3])):
    value = load(data)
    if write:
        tarnix.dumps(value)
    if i % 25 == 24:
        sizes.append(resident())
print(json.dumps(sizes))
"""


@pytest.mark.slow
@pytest.mark.skipif(not PYPY, reason="memory kept outside PyPy's collector")
@pytest.mark.parametrize("name, maker", [
    (name, maker) for name in ("twitter", "citm_catalog", "canada") for maker in ("tarnix", "json")
] + [
    # Not twitter: there ujson's own loads keeps every str beyond U+00FF in memory for good (about
    # 0.1 MB a round), through the same flaw of PyPy's C-API layer (tools/pypy_capi_leaks.py).
    (name, "ujson") for name in ("citm_catalog", "canada")
])
def test_pypy_resident_memory_flat_over_loads_and_dumps(name, maker):
    # Writing documents that were just read, over and over: objects made in C and in Python alike
    # must be freed as the collector goes. Before the fixes canada grew by 13 MB a round (a level
    # of nesting freed per full collection), and twitter by 0.1 MB a round (its strs beyond
    # U+00FF, once handed to C code, left their text in memory for good).
    if maker == "ujson":
        pytest.importorskip("ujson", reason="another C extension's objects (installed on PyPy)")
    path = data_path("corpus", f"{name}.json")
    child = run_python(RESIDENT_SCRIPT, str(path), maker, "400", "dumps", timeout=1800)
    assert child.returncode == 0, child.stderr
    sizes = json.loads(child.stdout.splitlines()[-1])  # one every 25 rounds
    # After 100 rounds of warm-up, three spans of 100 rounds. Memory kept for good grows in each
    # of them; the heap and the JIT may still take one step up (25 MB for ujson's objects, at
    # round 100 to 500, and then flat over 1,500 rounds, with json.dumps as with tarnix.dumps).
    marks = [sizes[3], sizes[7], sizes[11], sizes[15]]
    spans = sorted(b - a for a, b in zip(marks, marks[1:]))
    assert spans[1] <= marks[0] * 0.02 + (4 << 20), (name, maker, sizes)
    assert marks[-1] <= marks[0] * 1.5, (name, maker, sizes)


THREADS_SCRIPT = """
import gc, threading, tarnix
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
doc = b'{"a":' * 1_000_000 + b"1" + b"}" * 1_000_000
start = resident()
after = []
done = threading.Event()
def work():
    value = tarnix.loads(doc)
    del value
    gc.collect()
    after.append(resident() - start)
    done.wait()  # the thread stays alive, with whatever its allocator keeps
threads = [threading.Thread(target=work) for _ in range(4)]
for i, t in enumerate(threads):
    t.start()
    while len(after) <= i:
        done.wait(0.02)
done.set()
for t in threads:
    t.join()
print(after)
"""


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator holds freed memory back itself")
def test_deep_reads_on_live_threads_keep_no_memory_each():
    # A large read leaves its temporaries to no thread's allocator pool: before, each of four live
    # threads kept another 385 MB (PyPy) or 23 MB (CPython) once it had read the document.
    child = run_python(THREADS_SCRIPT, timeout=600)
    assert child.returncode == 0, child.stderr
    after = [size / 2**20 for size in json.loads(child.stdout.splitlines()[-1])]
    assert after[-1] <= after[0] + max(10, 0.2 * after[0]), after
