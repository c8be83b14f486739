"""loads on PyPy: its Python entry must give what the C entry's decoder gives, in every observable
respect.

A small document of few numbers, well formed and not deeply nested, is read by the interpreter's
own JSON reader; every other well-formed document is read natively into a tape and its objects
made by Python code; a malformed one goes to the C entry, whose decoder reports it. The C entry
stays reachable as tarnix._native_loads, so that they are compared side by side on the same
inputs, small ones and ones after 64 KiB of leading whitespace (read into a tape of their own size
rather than a thread's small room).
"""

import json
import math
import sys
import threading

import pytest
from hypothesis import given, settings, strategies as st

import tarnix
from conftest import run_python
from tarnix import loads

NATIVE = getattr(tarnix, "_native_loads", None)
pytestmark = pytest.mark.skipif(NATIVE is None, reason="PyPy's Python entry")

PAD = b" " * 65536
NOTE = "at input location "


def builder_calls(fn):
    """How many times the route's Python builder ran during fn() (seen by a profile function)."""
    seen = []

    def profile(frame, event, arg):
        code = frame.f_code
        if event == "call" and code.co_filename == "tarnix/builder.py" and code.co_name == "build":
            seen.append(code.co_name)

    sys.setprofile(profile)
    try:
        fn()
    except Exception:
        pass
    finally:
        sys.setprofile(None)
    return len(seen)


def canon(v):
    """Value, types and float bits, iteratively (documents may nest deeply)."""
    out = []
    stack = [(v, out)]
    while stack:
        x, sink = stack.pop()
        t = type(x)
        if t is float:
            sink.append(("float", x.hex()))
        elif t is dict:
            node = ["dict"]
            sink.append(node)
            for k, item in x.items():
                pair = ["kv", (type(k).__name__, k)]
                node.append(pair)
                stack.append((item, pair))
        elif t is list:
            node = ["list"]
            sink.append(node)
            for item in reversed(x):
                stack.append((item, node))
        else:
            sink.append((t.__name__, x))
    return repr(out[0])


def run(entry, data, shift, hooked):
    """The outcome of entry(data) with the locations in notes moved back by `shift`, and the hook
    calls it made."""
    calls = []

    def hook(d):
        calls.append(canon(d))
        if "fail" in d:
            raise RuntimeError("hook says no")
        if "none" in d:
            return None
        return [len(d), d]

    try:
        value = entry(data, object_hook=hook) if hooked else entry(data)
    except Exception as e:  # every failure is a result here
        notes = tuple(
            NOTE + str(int(n[len(NOTE):]) - shift) if n.startswith(NOTE) else n
            for n in getattr(e, "__notes__", ()) or ()
        )
        text = str(e)
        if isinstance(e, UnicodeDecodeError):
            # It stands against the whole input: its offsets move with the padding too.
            text = (e.reason, e.start - shift, e.end - shift, e.object[e.start:e.end])
        return ("raise", type(e).__name__, text, notes, tuple(calls))
    return ("value", canon(value), tuple(calls))


def same_by_both_entries(doc):
    inputs = [doc, PAD + doc]
    try:
        text = doc.decode("utf-8")
    except UnicodeDecodeError:
        pass
    else:
        inputs += [text, PAD.decode() + text]
    for hooked in (False, True):
        for data in inputs:
            shift = len(PAD) if len(data) > len(doc) else 0
            assert run(loads, data, shift, hooked) == run(NATIVE, data, shift, hooked), data[shift:]


def deep(n):
    return b"[" * n + b'"x"' + b"]" * n


@pytest.mark.parametrize("doc, built", [
    # small, few numbers, 128 deep at most: the interpreter's reader
    (b"1", False), (b"[1, 2]", False), (b'{"a": 1, "b": [2, 3.5], "c": "x"}', False),
    (b'["a", true, null, {}]', False), (deep(128), False), ('{"é": [1]}', False),
    (b"[" + b'"x",' * 250 + b"1]", False),
    # the builder's: numbers ahead of members, deeper, larger, or with a hook
    (b"[1, 2, 3]", True), (b'[1, 2, 3, {"a": 4}]', True), (deep(129), True),
    (b"[" + b'"x",' * 260 + b"1]", True), (PAD + b'{"a": [1, 2.5, "x"]}', True),
    (PAD.decode() + '{"a": [1, 2.5, "x"]}', True),
])
def test_well_formed_documents_take_their_road(doc, built):
    assert builder_calls(lambda: loads(doc)) == built, doc
    assert builder_calls(lambda: loads(doc, object_hook=lambda d: d)) == 1, doc
    assert run(loads, doc, 0, False) == run(NATIVE, doc, 0, False)


def test_malformed_documents_take_neither_road():
    # a failure of the native reading goes to the decoder: the builder never runs
    assert builder_calls(lambda: loads(PAD + b'{"a": [1, 2.5, "x"]')) == 0
    assert builder_calls(lambda: loads(b"[1, 2")) == 0


@pytest.mark.parametrize("doc", [
    # what the interpreter's reader would take, and loads refuses
    b"NaN", b"[Infinity]", b'{"a": -Infinity}', b"[1e400]", b"[-1e999, 1]", b"1" + b"0" * 400 + b".0",
    b'"\\ud800"', b'{"\\udc00": 1}', b'["\\ud83d"]', b"\xef\xbb\xbf[1]", b"[1,]", b'{"a": 1,}',
    b"[01]", b'"\x01"', b'"\xed\xa0\x80"', b"[\x0c1]",
])
def test_what_only_the_interpreters_reader_accepts_is_refused(doc):
    same_by_both_entries(doc)


def test_a_str_holding_a_surrogate_is_refused_as_by_the_decoder():
    for text in ('"\ud800"', '{"a": "x\udfff"}'):
        with pytest.raises(UnicodeEncodeError):
            NATIVE(text)
        assert run(loads, text, 0, False) == run(NATIVE, text, 0, False)


def test_memory_error_of_the_interpreters_reader_leaves_the_report_to_the_decoder(monkeypatch):
    def short_of_memory(text):
        raise MemoryError

    monkeypatch.setitem(loads.__globals__, "interpreter_loads", short_of_memory)
    assert loads(b'{"a": [1, "x"]}') == {"a": [1, "x"]}
    assert loads('{"a": [1, "x"]}') == {"a": [1, "x"]}


def identities(value):
    """Which of the strings of [{k: v}, {k: v}, v, v] are the very same object, as pairs."""
    first, second = value[0], value[1]
    k1, k2 = next(iter(first)), next(iter(second))
    return (k1 is k2, first[k1] is second[k2], value[2] is value[3], value[2] is first[k1])


@pytest.mark.parametrize("text", ["key", "ab", "é€", "\U0001f600x", "k" * 70, "a", ""])
def test_equal_strings_share_one_object_within_a_call(text):
    # A distinct text is decoded once per call: every key, and every value string of up to 64
    # bytes, is then one object however often it occurs; a longer value is a new str each time.
    doc = json.dumps([{text: text}, {text: text}, text, text], ensure_ascii=False).encode()
    short = len(text.encode()) <= 64
    assert identities(loads(PAD + doc)) == (True, short, short, short)
    assert loads(PAD + doc) == loads(doc)
    # nothing is shared between calls
    first, second = loads(PAD + doc), loads(PAD + doc)
    if len(text) > 1:
        assert first[2] is not second[2]


# Every value the grammar makes, with what decides the route's exactness: keys repeated (the last
# value wins, in the first key's place), shared and long strings, escapes and non-ASCII, floats to
# the last bit, ints at and past 64 bits, hooks that raise or return something else.
keys = st.sampled_from(["a", "b", "fail", "none", "é", "\U0001f600", "k" * 70, ""]) | st.text(max_size=4)
scalars = (
    st.none() | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.sampled_from([2**63 - 1, -(2**63), 2**63, 2**64 - 1, 2**64, -(2**64)])
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=8) | st.sampled_from(["x" * 64, "y" * 65, "\\", '"', "\u2028", "\x00"])
)
class Members(list):
    """The members of an object, in order, as (key, value) pairs: keys may repeat."""


values = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=5)
    | st.lists(st.tuples(keys, children), max_size=5).map(Members),
    max_leaves=12,  # most documents stay under the cutoff
)


def render(v, ascii_only, spaced):
    """JSON text of a value."""
    if isinstance(v, Members):
        sep = ", " if spaced else ","
        return "{" + sep.join(
            json.dumps(k, ensure_ascii=ascii_only) + (": " if spaced else ":") + render(x, ascii_only, spaced)
            for k, x in v) + "}"
    if isinstance(v, list):
        return "[" + (", " if spaced else ",").join(render(x, ascii_only, spaced) for x in v) + "]"
    if isinstance(v, float):
        return repr(v) if math.isfinite(v) else "0"
    return json.dumps(v, ensure_ascii=ascii_only)


@settings(max_examples=500, deadline=None)
@given(values, st.booleans(), st.booleans(), st.data())
def test_both_entries_agree_on_generated_documents(value, ascii_only, spaced, data):
    doc = render(value, ascii_only, spaced).encode()
    # Broken variants too: cut short, or a byte put in, so that failures and the hook calls
    # before them are compared as well.
    how = data.draw(st.sampled_from(["whole", "cut", "insert"]))
    if how == "cut":
        doc = doc[:data.draw(st.integers(0, len(doc)))]
    elif how == "insert":
        at = data.draw(st.integers(0, len(doc)))
        doc = doc[:at] + data.draw(st.sampled_from([b"x", b",", b"}", b"\xff", b'"', b"\\"])) + doc[at:]
    same_by_both_entries(doc)


@pytest.mark.parametrize("doc", [
    b'"\\ud800"', b'"\\udc00x"', b'["\\ud83d\\ude00", "\\ud83d"]', b'"\xed\xa0\x80"', b'["ok", "\xc3"]',
    b'"\xf4\x90\x80\x80"', b'{"a": 1, "b": 2, "a": {"c": 3}}', b'{"b": 1, "a": 2, "c": 3, "a": 4}',
    b'[1e400]', b'[-0.0, 0.1, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308]',
    b'[{"fail": 1}]', b'[{}, {"x": {"fail": {}}}]', b'{"none": {"none": 1}}', b'[1, 2, {"fail": [1]}, 3',
    b'{"a": [1, {"b": 2}], "c": 3} x', b'[' + b'9' * 100 + b']', b'[-' + b'1' * 30 + b']',
])
def test_both_entries_agree_on_hard_cases(doc):
    same_by_both_entries(doc)


def test_hook_exception_traceback_ends_in_the_hook():
    def hook(d):
        if "fail" in d:
            raise KeyError("no")
        return d

    def frames(entry, data):
        with pytest.raises(KeyError) as info:
            entry(data, object_hook=hook)
        return [f.name for f in info.traceback]

    doc = b'[{"a": 1}, {"fail": 2}]'
    # The entry's own frame stands before the hook's, as a Python function's does; the builder's
    # does not.
    assert frames(NATIVE, doc)[-1:] == ["hook"]
    for data in (doc, PAD + doc):
        assert frames(loads, data)[-2:] == ["loads", "hook"]


def test_digit_limit_of_big_ints_is_reported_alike():
    limit = getattr(sys, "get_int_max_str_digits", lambda: 0)()
    digits = limit + 1 if limit else 5000
    for data in (b"[" + b"7" * digits + b"]", PAD + b"[" + b"7" * digits + b"]"):
        assert run(loads, data, 0, False) == run(NATIVE, data, 0, False)


def test_hook_may_call_loads_again_and_threads_may_share_the_route():
    inner = PAD + b'{"k": [1, 2.5, "v"]}'

    def hook(d):
        d["again"] = loads(inner)
        return d

    expected = {"a": {"again": {"k": [1, 2.5, "v"]}}, "again": {"k": [1, 2.5, "v"]}}
    assert loads(PAD + b'{"a": {}}', object_hook=hook) == expected

    doc = PAD + json.dumps([{"id": i, "s": "é" * (i % 7), "f": i / 3} for i in range(300)]).encode()
    want = loads(doc)
    errors = []

    def worker():
        for _ in range(20):
            if loads(doc) != want:
                errors.append("differs")

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_large_documents_make_dicts_of_a_shared_shape_as_any_dict():
    # From 16 MiB on, the dicts whose key sequence recurs are made in the interpreter's compact
    # layout. They must behave as any dict: the same members in the same order, a later change
    # keeping insertion order, the hook seeing each finished dict.
    shapes = [
        {"id": 1, "name": "x", "tags": ["a", {"id": 2, "name": "y"}], "ok": True},
        {"name": "y", "id": 1},  # the same keys in another order: another shape
        {"é\\\"\t": 1, "\u3042": {"": None}},  # keys that need escaping, an empty key
        {"a": 1, "a": 2},  # the same key twice: written once, with the last value
    ]
    record = "[" + ",".join([json.dumps(s) for s in shapes] + ['{"a":1,"a":2}']) + "]"
    pieces = ["["]
    size = 1
    while size < 16 << 20:
        pieces.append(record)
        pieces.append(",")
        size += len(record) + 1
    pieces.append("{}]")
    doc = "".join(pieces).encode()
    expected = json.loads(doc)
    result = loads(doc)
    assert result == expected
    for got, want in zip(result[:50], expected[:50]):
        assert [list(d) for d in got] == [list(d) for d in want]
    d = result[7][0]
    d["zz"] = 0
    del d["id"]
    d["id"] = 5
    assert list(d) == ["name", "tags", "ok", "zz", "id"]
    hooked = loads(doc, lambda d: sorted(d))
    assert hooked[3][0] == ["id", "name", "ok", "tags"] and hooked[3][3] == ["a"]
    assert hooked == json.loads(doc, object_hook=lambda d: sorted(d))


COMPACT_SCRIPT = """
import __pypy__, tarnix
record = '{"id": 1, "name": "x", "ok": true},'
doc = ("[" + record * ((16 << 20) // len(record) + 1) + "{}]").encode()
d = tarnix.loads(doc)[7]
print(__pypy__.strategy(d), __pypy__.strategy({"id": 1, "name": "x", "ok": True}))
"""


def test_large_documents_make_dicts_in_the_compact_layout():
    # In a new process: the interpreter's layouts are its own for the whole process, and one
    # that many different documents have crowded out makes plain dicts (for its json module too).
    child = run_python(COMPACT_SCRIPT, timeout=300)
    assert child.returncode == 0, child.stderr
    compact, plain = child.stdout.split()
    assert compact != plain, child.stdout
