"""Hostile input and hostile callers: depth, size, re-entry, threads and memory exhaustion."""
import gc
import re
import sys
import threading

import pytest

from conftest import PYPY, SANITIZED, in_small_thread, location, not_under_sanitizer, run_limited
from tarnix import Fragment, dumps, loads

DEPTH = 1_000_000


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def nested_dict(depth):
    value = {}
    for _ in range(depth):
        value = {"a": value}
    return value


def test_million_deep_everything_in_a_small_stack():
    arrays = b"[" * DEPTH + b"]" * DEPTH
    objects = b'{"a":' * DEPTH + b"{}" + b"}" * DEPTH

    def work():
        decoded = [loads(arrays)]
        assert dumps(decoded[0], check_circular=False) == arrays
        Fragment(arrays)
        Fragment(objects)
        decoded.append(loads(objects))
        assert dumps(decoded[1], check_circular=False) == objects
        # Freed by the caller: the interpreter's own deallocation of deep containers may recurse
        # further than the small stack allows (CPython 3.13 does).
        return decoded

    assert len(in_small_thread(work)) == 2


def test_deep_with_cycle_check_in_a_small_stack():
    expected = b"[" * (DEPTH + 1) + b"]" * (DEPTH + 1)
    value = nested_list(DEPTH)  # made and freed outside the small stack, as above
    assert in_small_thread(lambda: dumps(value)) == expected


@pytest.mark.skipif(SANITIZED, reason="the sanitizer build's frames are several times larger")
def test_calls_in_the_smallest_thread_stack():
    # The least stack a Python thread can have (32 KiB; CPython 3.14 asks for 52): no call may keep
    # large buffers on the native stack (a 14 KiB room for reading short documents there once
    # crashed such a thread on PyPy). Run apart, so that a crash fails this test alone.
    script = """
        import json, threading
        from tarnix import Fragment, dumps, loads
        values = [1, [1.5, True], {"k%d" % i: "v" * 10 for i in range(20)},
                  [{"a": [1.5, "x"], "b": None}] * 100]
        docs = [json.dumps(v, separators=(",", ":")).encode() for v in values]
        results = []

        def work():
            for doc in docs:
                results.append(dumps(loads(doc)) == doc)
                results.append(dumps(loads(doc, object_hook=lambda d: d)) == doc)
                results.append(dumps([Fragment(doc)]) == b"[" + doc + b"]")

        size = 32768
        while True:
            try:
                threading.stack_size(size)
                break
            except ValueError:  # below this interpreter's least
                size += 4096
        t = threading.Thread(target=work)
        t.start()
        t.join()
        print(len(results), all(results))
    """
    out = run_limited(script, 4096)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["12", "True"], out.stdout


def test_million_deep_with_cycle_check():
    assert dumps(nested_list(DEPTH)) == b"[" * (DEPTH + 1) + b"]" * (DEPTH + 1)
    assert dumps(nested_dict(DEPTH)) == b'{"a":' * DEPTH + b"{}" + b"}" * DEPTH


class Box:
    """Not encodable: the hook below opens it as a list or a dict holding `inner`."""

    __slots__ = ("inner", "as_dict")


@pytest.mark.parametrize(
    "kind, target",
    [("list", 0), ("dict", DEPTH // 2), ("mixed", DEPTH // 2), ("mixed", DEPTH - 3)],
)
def test_cycle_at_the_bottom_of_a_million_levels(kind, target):
    # nodes[0] holds nodes[1] ... nodes[DEPTH - 1], which holds nodes[target]. In the mixed chain
    # a list, a dict and a Box take turns; the targets there are a Box and a dict.
    def make(i):
        if kind == "mixed" and i % 3 == 2:
            box = Box()
            box.as_dict = i % 2 == 0
            return box
        return {} if kind == "dict" or (kind == "mixed" and i % 3 == 1) else []

    def link(parent, child):
        if isinstance(parent, list):
            parent.append(child)
        elif isinstance(parent, dict):
            parent["k"] = child
        else:
            parent.inner = child

    nodes = [make(i) for i in range(DEPTH)]
    for parent, child in zip(nodes, nodes[1:]):
        link(parent, child)
    link(nodes[-1], nodes[target])
    calls = []

    def hook(value):
        calls.append(value)
        return {"b": value.inner} if value.as_dict else [value.inner]

    with pytest.raises(ValueError) as info:
        dumps(nodes[0], hook)
    assert info.value.args == ("cycle detected",)
    # Found when the bottom reaches its target, not before: every Box on the way went through
    # the hook once, and the repeated one (if the target is a Box) did not.
    assert len(calls) == sum(isinstance(n, Box) for n in nodes)


def test_the_same_object_side_by_side_a_million_levels_down():
    shared = [{"a": [1]}]
    bottom = [shared, shared, {"x": shared, "y": (shared,)}]
    value = bottom
    for i in range(DEPTH):
        value = [value] if i % 2 else {"k": value}
    text = b'[[{"a":[1]}],[{"a":[1]}],{"x":[{"a":[1]}],"y":[[{"a":[1]}]]}]'
    head = b"".join(b"[" if i % 2 else b'{"k":' for i in reversed(range(DEPTH)))
    tail = b"".join(b"]" if i % 2 else b"}" for i in range(DEPTH))
    assert dumps(value) == head + text + tail


def test_hundred_megabyte_string():
    body = ("x" * 99 + "é") * 1_000_000  # 101 MB of UTF-8
    data = ('"' + body + '"').encode()
    assert isinstance(Fragment(data), Fragment)
    assert loads(data) == body
    assert dumps(body) == data
    # An escape near the end takes the slow path for nearly all of it.
    escaped = data[:-3] + b'\\n"'
    assert loads(escaped) == body[:-1] + "\n"


def test_million_digit_integer():
    digits = b"7" * 1_000_000
    assert dumps([Fragment(digits)]) == b"[" + digits + b"]"
    with pytest.raises(ValueError) as info:
        loads(b"[" + digits + b"]")
    assert type(info.value) is ValueError
    assert location(info.value) == len(digits) + 1


def test_hooks_that_reenter():
    def decode_hook(d):
        # re-enters both directions while the outer call is in progress
        return loads(dumps(d)) if d else {"inner": loads("[1, 2]")}

    assert loads('[{}, {"a": {}}]', decode_hook) == [{"inner": [1, 2]}, {"a": {"inner": [1, 2]}}]

    class Thing:
        def __init__(self, n):
            self.n = n

    def encode_hook(value):
        return loads(dumps([value.n], encode_hook)) if value.n < 3 else Fragment(dumps(value.n))

    assert dumps([Thing(1), Thing(5)], encode_hook) == b"[[1],5]"


@pytest.mark.parametrize("call", ["loads", "dumps"])
def test_hooks_that_reenter_without_end_raise_recursion_error(call):
    # Each hook call starts another call with a hook, without end: RecursionError, as Python code
    # would get, never a crash (PyPy's C-API layer once ended such a nesting with a fatal error a
    # few hundred levels down, while the exception unwound the levels). Run apart, so that a crash
    # fails this test alone.
    script = f"""
        import json, sys
        from tarnix import Fragment, dumps, loads
        doc = json.dumps({{"pad": "x" * 300}}).encode()  # long enough for every road of loads

        class Node:
            pass

        def decode_hook(d):
            d["inner"] = loads(doc, object_hook=decode_hook)
            return d

        def encode_hook(node):
            return [Fragment(dumps(Node(), object_hook=encode_hook))]

        try:
            if "{call}" == "loads":
                loads(doc, object_hook=decode_hook)
            else:
                dumps(Node(), object_hook=encode_hook)
        except RecursionError as e:
            print("RecursionError", e)
    """
    # The interpreter's limit is reached with 1 to 2 MiB of the default 8 MiB stack; the sanitizer
    # build's frames are several times larger, so it gets more.
    out = run_limited(script, 4096, stack_mb=64 if SANITIZED else None)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith("RecursionError maximum recursion depth exceeded"), out.stdout


def test_four_threads_at_once():
    document = dumps({"k": [1, 2.5, "é\n", None, True, {"n": [2**70]}] * 200})
    expected = loads(document)
    errors = []
    barrier = threading.Barrier(4)

    def worker(seed):
        try:
            barrier.wait()
            for i in range(200):
                assert loads(document) == expected
                assert dumps(expected) == document
                assert dumps([Fragment(document)]) == b"[" + document + b"]"
                try:
                    Fragment(document[:-1 - (i + seed) % 50])
                except ValueError as e:
                    assert location(e) <= len(document)
                else:
                    raise AssertionError("truncated document accepted")
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


@not_under_sanitizer
@pytest.mark.skipif(PYPY, reason="PyPy's C-API layer aborts the process when its own allocator fails")
def test_loads_of_huge_input_runs_out_of_memory_cleanly():
    out = run_limited(
        """
        data = b"[" + b"0," * 80_000_000 + b"0]"
        limit()
        try:
            tarnix.loads(data)
        except MemoryError as e:
            print("MemoryError")
        else:
            print("returned")
        """,
        limit_mb=600,
    )
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "MemoryError", out.stdout + out.stderr[-3000:]


@not_under_sanitizer
def test_huge_escaped_string_runs_out_of_memory_cleanly():
    # Here the module's own buffer for unescaped text is what cannot grow.
    out = run_limited(
        """
        data = b'"' + b"\\\\n" * 150_000_000 + b'"'
        limit()
        try:
            tarnix.loads(data)
        except MemoryError:
            print("MemoryError")
        else:
            print("returned")
        """,
        limit_mb=450 if not PYPY else 550,
    )
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "MemoryError", out.stdout + out.stderr[-3000:]


@not_under_sanitizer
@pytest.mark.skipif(PYPY, reason="PyPy's C-API layer aborts the process when its own allocator fails")
def test_interpreter_memory_error_is_the_cause_and_nothing_is_printed():
    # Making a list fails inside the interpreter: its MemoryError is chained to the module's fault,
    # which keeps its text and gets the location note; nothing goes to stderr.
    out = run_limited(
        """
        data = b"[" + b"[1.5,2.5]," * 5_000_000 + b"[]]"
        limit()
        try:
            tarnix.loads(data)
        except MemoryError as e:
            cause = e.__cause__
            del data
            print(type(e).__name__, str(e), type(cause).__name__, len(e.__notes__), sep="|")
            print(e.__notes__[0].startswith("at input location "), hasattr(sys, "last_value"))
        else:
            print("returned")
        """,
        limit_mb=300,
    )
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert lines[1] == "True False", out.stdout
    if lines[0] != "MemoryError|Python API call failed|MemoryError|1":
        # Our own allocator may be the one that fails first: then there is no interpreter cause.
        assert re.fullmatch(r"MemoryError\|memory allocation of \d+ bytes failed\|NoneType\|1",
                            lines[0]), out.stdout
    assert out.stderr == ""


@not_under_sanitizer
@pytest.mark.skipif(PYPY, reason="PyPy copies the output into the result, which needs it twice")
@pytest.mark.parametrize("piece", ["string", "fragment"])
def test_large_output_needs_little_more_than_itself(piece):
    # A large piece is given its room exactly, plus a little for what follows it: the closing
    # bracket after it must not double the buffer, which would need twice the output.
    out = run_limited(
        f"""
        import resource
        size = 256 << 20
        value = "a" * size
        if {piece!r} == "fragment":
            value = tarnix.Fragment(b'"' + value.encode() + b'"', validate=False)
        with open("/proc/self/status") as f:
            used = int(next(line for line in f if line.startswith("VmSize:")).split()[1]) << 10
        room = used + size * 5 // 4
        resource.setrlimit(resource.RLIMIT_AS, (room, room))
        result = tarnix.dumps([value])
        print(len(result) == size + 4, result[:3], result[-3:])
        """,
        limit_mb=0,
    )
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "True b'[\"a' b'a\"]'", out.stdout + out.stderr[-3000:]


# ---- one failed allocation at every point of a call (CPython's allocator hooks) ---------------

def hook_sorted(value):
    return sorted(value)


def hook_same(value):
    return value


FAILED_ALLOCATION_CALLS = {
    "loads with hook and big integer": (loads, '[[1,[2,{"a":[3,4.5,"x\\n"]}]],18446744073709551616]', hook_same),
    "loads deep": (loads, "[" * 40 + "{}" + "]" * 40),
    "loads escapes": (loads, '{"a\\u00e9\\ud83d\\ude00": "' + "x" * 40 + '\\n"}'),
    "loads failure": (loads, b'{"a": [1, 2'),
    # Large enough for loads to hold the collector off: it must be back on after every exit.
    "loads large with hook": (loads, "[" + ",".join('{"a":[%d,"x"]}' % i for i in range(3000)) + "]", hook_same),
    "loads raw invalid UTF-8": (loads, b'{"a": "\xff"}'),
    "loads hook of a wrong type": (loads, "{}", 1),
    "dumps with hook": (dumps, {"a": [1, (2, 3.5), "é", {4}], "b": 2**70, 5: None}, hook_sorted),
    "dumps deep": (dumps, nested_list(40)),
    "dumps escapes": (dumps, ["a\n" * 60]),
    "dumps key type": (dumps, {(1,): 2}),
    "Fragment": (Fragment, b'{"a":[1,"x\\n",2]}'),
    "Fragment error": (Fragment, b"[1,"),
    "Fragment UTF-8": (Fragment, b'["a\\n\xc3"]'),
}


def outcome_under(testcapi, call, args, failing=None):
    """What one call gives, with the allocation numbered `failing` (counted from the call) made to
    fail; the hooks are gone again before anything else runs."""
    if failing is not None:
        testcapi.set_nomemory(failing, failing + 1)
    try:
        result = call(*args)
    except BaseException as e:  # noqa: BLE001 - every outcome is compared
        testcapi.remove_mem_hooks()
        notes = getattr(e, "__notes__", None)
        text = e.reason if isinstance(e, UnicodeDecodeError) else str(e)
        return (type(e).__name__, text, notes)
    testcapi.remove_mem_hooks()
    return ("ok", dumps(result) if isinstance(result, Fragment) else result)


def degraded(got, normal):
    """The usual failure, reported as far as memory allowed: without its location note (which may
    leave an empty notes list behind) and with a type's name in its fallback form."""
    fallbacks = (
        re.sub(r"<class '[^']*'>", "<unprintable type object>", normal[1]),
        re.sub(r"'[^']*' object cannot", "'<failed to extract type name>' object cannot", normal[1]),
    )
    same_text = got[1] == normal[1] or got[1] in fallbacks
    return got[0] == normal[0] and same_text and got[2] in (None, [], normal[2])


@pytest.mark.skipif(PYPY, reason="CPython's allocator hooks")
def test_failed_interpreter_allocation_is_chained_not_printed(capfd):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("no allocator hooks in this build")
    calls = [(loads, '[[1.5,2.5],{"a":[]},[]]'), (dumps, [1.5, {"a": "b" * 100}])]
    chained = []
    for call, arg in calls:
        for failing in range(200):
            testcapi.set_nomemory(failing, failing + 1)
            try:
                call(arg)
            except MemoryError as e:
                testcapi.remove_mem_hooks()
                if str(e) == "Python API call failed":
                    chained.append((call, e))
            finally:
                testcapi.remove_mem_hooks()
    assert {call for call, _ in chained} == {loads, dumps}
    for call, e in chained:
        assert isinstance(e.__cause__, MemoryError)
        assert e.__suppress_context__
        assert e.args == ("Python API call failed",)
        # loads says where; dumps never has a location.
        assert (getattr(e, "__notes__", None) is not None) == (call is loads)
    assert capfd.readouterr().err == ""


@pytest.mark.skipif(PYPY, reason="CPython's allocator hooks")
# A type's display form that fails is reported through the unraisable hook, by design.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("name", sorted(FAILED_ALLOCATION_CALLS))
def test_each_failed_allocation_ends_the_call_cleanly(name):
    # Every exit of a call that runs out of memory part-way: its usual result (the failure was
    # tolerated) or a MemoryError, never another exception or a crash, and no reference kept.
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("no allocator hooks in this build")
    call, *args = FAILED_ALLOCATION_CALLS[name]
    normal = outcome_under(testcapi, call, args)
    counts = [sys.getrefcount(a) for a in args]
    unexpected = []
    assert gc.isenabled()
    for failing in range(300):
        got = outcome_under(testcapi, call, args, failing)
        if not gc.isenabled():
            gc.enable()
            unexpected.append((failing, "the collector was left off"))
        # A failure just after the call returned hits the interpreter's own unwinding (traceback
        # and frame objects), which can end in this SystemError; the module's own faults read
        # differently ("returned NULL without setting an exception").
        unwinding = got[:2] == ("SystemError", "error return without exception set")
        if got != normal and got[0] != "MemoryError" and not unwinding and not degraded(got, normal):
            unexpected.append((failing, got))
    assert unexpected == []
    assert [sys.getrefcount(a) for a in args] == counts
