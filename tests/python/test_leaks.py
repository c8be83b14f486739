"""Every public path, success and failure, run in loops: nothing may be left behind.

CPython: the reference counts of the inputs and hooks stay put, traced memory stays flat, and on a
debug interpreter the total reference count does not move. PyPy: the resident set stays flat.
"""
import gc
import os
import sys

import pytest

from conftest import CPYTHON, PYPY, SANITIZED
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

# name -> (callable, objects whose reference counts must not move)
PATHS = {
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
    "loads wrong type": (lambda: loads(12.5), []),
    "loads unencodable": (lambda: loads('"\udc80"'), []),
    "loads bad hook": (lambda: loads("{}", object_hook=len), []),
    "loads binding": (lambda: loads("{}", None, 1), []),
    "loads keyword": (lambda: loads("{}", hook=1), []),
    "dumps": (lambda: dumps(VALUE, hook_to_list), [VALUE, hook_to_list]),
    "dumps fragment": (lambda: dumps([Fragment(DOCUMENT_BYTES), Fragment(b"[", False)]), [DOCUMENT_BYTES]),
    "dumps unsupported": (lambda: dumps([1, {2}]), []),
    "dumps hook returns argument": (lambda: dumps([{2}], hook_identity), [hook_identity]),
    "dumps hook raises": (lambda: dumps([[{2}]], hook_raises), [hook_raises]),
    "dumps key type": (lambda: dumps({"a": {(1,): 2}}), []),
    "dumps cycle": (lambda: dumps(SELF_LIST), [SELF_LIST]),
    "dumps non-finite": (lambda: dumps({"x": [float("nan")]}), []),
    "dumps surrogate": (lambda: dumps(["\ud800"]), []),
    "dumps big int": (lambda: dumps([2**200, -(2**200)]), []),
    "dumps dict changed": (dumps_mutated_dict, []),
    "dumps list changed": (dumps_mutated_list, []),
    "dumps numpy bool": (lambda: dumps([1], None, NumpyBool(True)), []),
    "dumps bad bool": (lambda: dumps([1], check_circular=1), []),
    "Fragment": (lambda: Fragment(DOCUMENT_BYTES), [DOCUMENT_BYTES]),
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

    tracemalloc.start()
    try:
        for _ in range(loops):
            run(call)
        gc.collect()
        traced, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # What is still traced after the loop is what the loop kept: well under a byte per call.
    assert traced < 1000, f"{traced} bytes kept after {loops} calls"


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not PYPY, reason="the resident-set check is for PyPy")
def test_pypy_resident_set_flat():
    calls = 100_000
    rounds = {}
    for name, (call, _) in sorted(PATHS.items()):
        for _ in range(20_000):  # warm up the JIT and the interpreter's caches
            run(call)
        # PyPy frees the C-level copies of objects only when its collector runs, so it is made to
        # run every 10,000 calls. The JIT's own memory can still grow for a while on a new path,
        # so a path gets up to three rounds of 10^5 calls to show one flat round; a leak of even
        # ten bytes per call grows every round by a megabyte.
        grown = []
        while len(grown) < 3 and (not grown or grown[-1] >= 1 << 20):
            gc.collect()
            before = resident_bytes()
            for i in range(calls):
                run(call)
                if i % 10_000 == 9_999:
                    gc.collect()
            gc.collect()
            grown.append(resident_bytes() - before)
        rounds[name] = grown
    assert {k: v for k, v in rounds.items() if v[-1] >= 1 << 20} == {}, rounds
