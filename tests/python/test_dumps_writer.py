"""dumps on PyPy writes plain containers by Python code, and leaves the rest to the encoder.

Both ways must give the same bytes and the same errors. The encoder's own output is had in the
same process by putting a value that the writer declines (an int subclass) after the value: the
writer then gives the whole call to the encoder.
"""

import math
import random
import re
import struct
import sys
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarnix import dumps

PYPY = sys.implementation.name == "pypy"
pytestmark = pytest.mark.skipif(not PYPY, reason="PyPy's writer")


class Zero(int):
    pass


def by_encoder(value):
    text = dumps([value, Zero()])
    assert text.startswith(b"[") and text.endswith(b",0]")
    return text[1:-3]


def outcome(f, value):
    try:
        return f(value)
    except Exception as e:  # compared, class and message
        return (type(e), str(e))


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


def test_deep_and_cyclic_values_go_to_the_encoder():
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
