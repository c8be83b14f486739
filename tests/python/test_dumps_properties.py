import json
import re

from hypothesis import given, settings, strategies as st

from conftest import random_doubles
from oracle import float_text
from tarnix import dumps, loads

values_without_floats = st.recursive(
    st.none() | st.booleans() | st.integers() | st.text(),
    lambda children: st.lists(children) | st.dictionaries(st.text(), children),
    max_leaves=40,
)

SHORT_ESCAPES = {"\\n": "\\u000a", "\\r": "\\u000d", "\\t": "\\u0009", "\\b": "\\u0008", "\\f": "\\u000c"}


def stdlib_compact(value):
    """The standard library's compact output with its short control escapes in six-byte form."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    # Only an odd run of backslashes makes the letter an escape.
    text = re.sub(r"(?<!\\)((?:\\\\)*)(\\[nrtbf])", lambda m: m.group(1) + SHORT_ESCAPES[m.group(2)], text)
    return text.encode()


@settings(max_examples=500, deadline=None)
@given(values_without_floats)
def test_round_trip_and_stdlib_agreement(value):
    encoded = dumps(value)
    assert loads(encoded) == value
    assert encoded == stdlib_compact(value)


def test_float_text_for_random_doubles():
    doubles = random_doubles(200_000, 99)
    # Also magnitudes around the notation boundaries and every power of ten in range.
    doubles += [10.0**k for k in range(-30, 30)] + [1.5 * 10.0**k for k in range(-30, 30)]
    encoded = dumps(doubles)
    texts = encoded[1:-1].decode().split(",")
    assert texts == [float_text(x) for x in doubles]
    assert loads(encoded) == doubles


def test_float_text_wherever_the_buffer_ends():
    # The layout itself is tested natively. What only the module decides is where the text is
    # made: in place when the output buffer has room for the longest text, aside and appended
    # when it has not. Padding strings of every length put each float at every distance from
    # the end of the buffer as it grows.
    table = [
        (-2.2250738585072014e-308, "-2.2250738585072014e-308"), (1.7976931348623157e308, "1.7976931348623157e+308"),
        (-0.0, "-0.0"), (5e-324, "5e-324"), (1000000000000000.5, "1000000000000000.5"), (1e-5, "0.00001"),
    ]
    for x, text in table:
        assert dumps(x) == text.encode()
        for pad in range(0, 140):
            assert dumps(["a" * pad, x, x]) == f'["{"a" * pad}",{text},{text}]'.encode(), (pad, text)



class F(float):
    def __repr__(self):
        raise AssertionError("repr called")


def test_floats_in_containers_and_subclasses():
    assert dumps({"a": 1.25, "b": [F(-2.5), (0.5,)]}) == b'{"a":1.25,"b":[-2.5,[0.5]]}'
    assert dumps(F(1e100)) == b"1e+100"
