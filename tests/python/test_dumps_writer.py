"""dumps on PyPy: its Python entry writes the value by Python code; the C entry's encoder, kept as
tarnix._native_dumps, must give the same bytes, the same errors and the same hook calls.
"""

import math
import random
import re
import struct
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tarnix
from tarnix import Fragment, dumps

NATIVE = getattr(tarnix, "_native_dumps", None)
pytestmark = pytest.mark.skipif(NATIVE is None, reason="PyPy's Python entry")


def by_encoder(value):
    return NATIVE(value)


def outcome(f, value):
    try:
        return f(value)
    except Exception as e:  # compared, class and message
        return (type(e), str(e))


class Box:
    """A value of a type that only the hook can write."""

    def __init__(self, inner):
        self.inner = inner


class S(str):
    pass


class I(int):
    pass


class F(float):
    pass


class L(list):
    pass


class T(tuple):
    pass


class D(dict):
    pass


SCALARS = (
    st.none() | st.booleans()
    | st.integers() | st.integers(min_value=-(2**200), max_value=2**200)
    | st.floats()
    | st.sampled_from([0.0, -0.0, 1e-5, 1e-6, 1e15, 1e16, 5e-324, 1.7976931348623157e308])
    | st.text() | st.text(alphabet=st.characters(max_codepoint=0x40, exclude_categories=()))
    | st.sampled_from(["\ud800", "a\udfffb", '"\\', "\x00\x1f\x7f", "\u2028é\U0001f600"])
)
KEYS = (st.text() | st.integers(min_value=-(2**70), max_value=2**70)
        | st.sampled_from([True, False, None]))
VALUES = st.recursive(
    SCALARS,
    lambda inner: st.lists(inner, max_size=6)
    | st.lists(inner, max_size=4).map(tuple)
    | st.dictionaries(KEYS, inner, max_size=6),
    max_leaves=40,
)


@settings(max_examples=400, deadline=None)
@given(st.lists(VALUES, max_size=3) | st.dictionaries(KEYS, VALUES, max_size=4))
def test_writer_and_encoder_agree(value):
    assert outcome(dumps, value) == outcome(by_encoder, value)


# Everything else dumps meets: values only the hook writes (and what it gives back, another such
# value or a container holding the value itself among them), subclasses, Fragments of any bytes,
# sets that no hook takes, the same container twice.
HOOKED = st.deferred(lambda: st.builds(Box, st.sampled_from(["self", "again", "set", "fail"]) | MIXED))
MIXED = st.recursive(
    SCALARS | st.builds(Fragment, st.binary(max_size=6), st.just(False))
    | st.sampled_from([Fragment(b"[1, 2]"), Fragment(b'"\xc3\xa9"'), S("s\n"), I(2**70), F(-1.5), {1}])
    | st.builds(S, st.text(max_size=3)) | st.builds(I, st.integers()) | st.builds(F, st.floats()),
    lambda inner: st.lists(inner | HOOKED, max_size=4)
    | st.lists(inner, max_size=3).map(tuple) | st.lists(inner, max_size=3).map(L)
    | st.lists(inner, max_size=3).map(T)
    | st.dictionaries(KEYS | st.builds(S, st.text(max_size=2)) | st.sampled_from([1.5, I(3)]), inner | HOOKED, max_size=4)
    | st.dictionaries(KEYS, inner, max_size=3).map(D)
    | inner.map(lambda x: [x, x]),
    max_leaves=20,
)


def hooked_outcome(entry, value, check_circular):
    calls = []

    def hook(v):
        calls.append(type(v).__name__)
        if type(v) is not Box:
            return v
        if v.inner == "self":  # a cycle, which only the check ends
            return [v] if check_circular else "self"
        if v.inner == "again":
            return v
        if v.inner == "set":
            return {2}
        if v.inner == "fail":
            raise KeyError("hook says no")
        return v.inner

    return outcome(lambda x: entry(x, hook, check_circular), value), calls


@settings(max_examples=600, deadline=None)
@given(MIXED | HOOKED, st.booleans())
def test_both_entries_agree_with_hooks_subclasses_and_fragments(value, check_circular):
    assert outcome(dumps, value) == outcome(NATIVE, value)
    assert hooked_outcome(dumps, value, check_circular) == hooked_outcome(NATIVE, value, check_circular)


@pytest.mark.parametrize("value, text", [
    ({"a": [1.5, 1e-5, 1e16, 1e-7, -0.0, 2.5e-6]}, b'{"a":[1.5,0.00001,1e+16,1e-7,-0.0,2.5e-6]}'),
    (["x\n\"\\/\u3042\U0001f600"], '["x\\u000a\\"\\\\/\u3042\U0001f600"]'.encode()),
    # every escape at once, in ASCII text and beyond it: the line break by replace, the other
    # control characters by the pattern, a backslash that escapes bring never doubled
    (["\\\"\n\t\x01\r\\n", "\u00e9\\\"\n\t\x01\r\\n"],
     '["\\\\\\"\\u000a\\u0009\\u0001\\u000d\\\\n","\u00e9\\\\\\"\\u000a\\u0009\\u0001\\u000d\\\\n"]'.encode()),
    ({7: 0, -5: 1, 2**70: 2, True: 3, False: 4, None: 5},
     b'{"7":0,"-5":1,"1180591620717411303424":2,"true":3,"false":4,"null":5}'),
    ((1, [], {}, ()), b"[1,[],{},[]]"),
    ([2**64, -(2**63) - 1], b"[18446744073709551616,-9223372036854775809]"),
])
def test_plain_values(value, text):
    assert dumps(value) == text == by_encoder(value)


def test_keys_met_again_are_written_alike_also_past_the_kept_texts():
    # The text of a str key is kept for the rest of the call: a str subclass equal to it is read
    # through its base type as before, and past the texts kept a key is escaped every time.
    tricky = ["a", "", "é", '"\\', "\x00\n", "\U0001f600", "k" * 100]
    many = {"k%d" % i: i for i in range(5000)}
    value = [{k: 1 for k in tricky}, {S(k): 2 for k in tricky}, {k: 3 for k in tricky}, many, many,
             {k: 4 for k in reversed(tricky)}]
    assert dumps(value) == by_encoder(value)
    assert outcome(dumps, [{k: 1 for k in tricky}, {"a": 1, "x\udfff": 2}]) == outcome(
        by_encoder, [{k: 1 for k in tricky}, {"a": 1, "x\udfff": 2}])


def test_many_ints_formatted_natively_match_the_encoder():
    # Past the first ints of a call, ints of 64 bits that stand close together are formatted
    # natively with the floats; those beyond 64 bits, and sparse ones in long text, are not.
    edges = [0, -1, 7, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**64, 10**19, -(10**18)]
    dense = [edges[i % len(edges)] * (1 if i % 3 else -1) for i in range(700)]
    mixed = [x for i, v in enumerate(dense)
             for x in (v, i / 7, "s\x01", Fragment(b"[1,\x01]" if i % 50 == 0 else b"2", False))]
    sparse = [[i, "text " * 20] for i in range(300)] + dense
    for value in (dense, mixed, sparse, {"k%d" % i: v for i, v in enumerate(dense)}):
        assert dumps(value) == by_encoder(value)


def test_floats_formatted_by_the_writer_match_the_encoder():
    # A value with few floats has them formatted by the writer, from repr(); many go to the module.
    rng = random.Random(20261217)
    values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(5000)]
    # Around the layout's boundaries: exponents -7 to 17, short and long digit strings.
    values += [rng.choice([1, -1]) * rng.choice([1, 1.5, 9.999999999999999, rng.random() * 10])
               * 10.0**e for e in range(-8, 19) for _ in range(100)]
    values += [1e-5, 9.999999999999999e-05, 1e-4, 9.99e-6, 1e16, 9999999999999998.0, 5e-324, 0.0]
    values = [v for v in values if math.isfinite(v)]
    assert [dumps([v]) for v in values] == [b"[" + by_encoder(v) + b"]" for v in values]
    many = values[:1000]
    assert dumps(many) == by_encoder(many)


def test_declined_values_keep_their_errors_and_hook_calls():
    calls = []

    def hook(v):
        calls.append(v)
        return str(v)

    # Met after plain members: the writer's work is dropped, the encoder calls the hook once.
    assert dumps({"a": [1, 2.5, "é"], "b": {3}}, hook) == b'{"a":[1,2.5,"\xc3\xa9"],"b":"{3}"}'
    assert calls == [{3}]
    for value, error in [
        ([1, math.inf], "non-finite floating point number"),
        ({"a": {1.5: 1}}, "cannot serialize key type: <class 'float'>"),
        ([b"x"], "cannot serialize type as JSON: <class 'bytes'>"),
    ]:
        with pytest.raises((ValueError, TypeError), match="^" + re.escape(error) + "$"):
            dumps(value)
    with pytest.raises(UnicodeEncodeError):
        dumps({"a": ["\ud800"]})


def test_deep_and_cyclic_values():
    deep = []
    for _ in range(2000):
        deep = [deep]
    assert dumps(deep) == b"[" * 2001 + b"]" * 2001
    cyclic = {"a": 1}
    cyclic["self"] = [cyclic]
    with pytest.raises(ValueError, match="^cycle detected$"):
        dumps(cyclic)


def test_another_thread_changing_a_dict_is_not_an_error():
    # The writer lets other threads run between its steps; a dict whose size changes under it
    # goes to the encoder, which writes it whole.
    shared = {str(i): i for i in range(50)}
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            shared["extra"] = 1
            shared.pop("extra", None)

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        for _ in range(600):  # about 4 s; without the fallback, some 8 calls fail on average
            text = dumps([shared] * 200)
            assert text.startswith(b'[{"0":0,')
    finally:
        stop.set()
        thread.join()
