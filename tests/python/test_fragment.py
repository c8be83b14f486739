import random
import sys

import pytest

from conftest import PYPY, cpython_only, data_path, location
from tarnix import Fragment, dumps, loads

DOC = (
    "Fragment(bytes, /, validate=True)\n--\n\nCreate a JSON fragment from a bytes value, which must contain an\n"
    "already-encoded JSON value.\n\nIf a fragment is encountered during serialization, the fragment contents are\n"
    "emitted directly.  This can be used when one JSON-encoded value needs to be\nplaced inside of a structure "
    "that will be serialized to JSON, without the\noverhead of deserializing it and re-serializing it.\n\nBy "
    "default, the provided bytes value is validated and an error thrown if it\ndoes not contain valid JSON.  "
    "Specify `validate=False` to skip validation."
)


def test_type_properties():
    assert Fragment.__name__ == "Fragment"
    assert Fragment.__qualname__ == "Fragment"
    assert Fragment.__module__ == "tarnix"
    assert repr(Fragment) == "<class 'tarnix.Fragment'>"
    assert type(Fragment(b"1")).__module__ == "tarnix"
    description = DOC.split("\n--\n\n", 1)[1]
    signature = getattr(Fragment, "__text_signature__", None)
    if signature is not None:
        assert signature == "(bytes, /, validate=True)"
        assert Fragment.__doc__ == description
    else:
        assert Fragment.__doc__ in (DOC, description)
    f = Fragment(b"1")
    if PYPY and sys.pypy_version_info < (8,):
        # PyPy 7 lets Python classes derive from any heap type, whatever its flags; a subclass
        # instance is still a fragment. PyPy 8 honours the missing base-type flag, as CPython does.
        sub = type("Sub", (Fragment,), {})
        assert dumps([sub(b"[1]")]) == b"[[1]]"
    else:
        with pytest.raises(TypeError):
            type("Sub", (Fragment,), {})
    # No attribute exposes the contents; comparison and hashing are object's.
    assert f != Fragment(b"1")
    assert hash(f) == object.__hash__(f)
    assert not [a for a in dir(f) if not a.startswith("__")]


@cpython_only
def test_no_instance_dict():
    # PyPy gives the instances of every heap type a dict; that is its business.
    f = Fragment(b"1")
    assert not hasattr(f, "__dict__")
    with pytest.raises(AttributeError):
        f.anything = 1


@cpython_only
def test_holds_the_very_bytes_object():
    class B(bytes):
        pass

    for data in (b"[1, 2]", B(b"[1, 2]")):
        before = sys.getrefcount(data)
        f = Fragment(data)
        assert sys.getrefcount(data) == before + 1
        assert dumps(f) == b"[1, 2]"
        del f
        assert sys.getrefcount(data) == before


@pytest.mark.parametrize(
    "value, text",
    [
        ([Fragment(b" 1 ")], b"[ 1 ]"),
        ([Fragment(b"", validate=False)], b"[]"),
        ({"a": Fragment(b'{"x":[1,2]}'), "b": [Fragment(b"null")]}, b'{"a":{"x":[1,2]},"b":[null]}'),
        (Fragment(b"[1, 2", validate=False), b"[1, 2"),
        ((Fragment(b'"\xc3\xa9"'), 2), b'["\xc3\xa9",2]'),
    ],
)
def test_emitted_verbatim(value, text):
    assert dumps(value) == text


@pytest.mark.parametrize(
    "data, message, where",
    [
        (b"", "unexpected EOF", 0),
        (b"   ", "unexpected EOF", 3),
        (b"[1, 2", "unexpected EOF", 5),
        (b"[1,]", "expected a JSON value", 3),
        (b"[1 2]", "expected list item", 4),
        (b'{"a" 1}', "expected map item", 5),
        (b'{"a":', "unexpected EOF", 5),
        (b"nul", 'expected "null"', 1),
        (b"nullx", "expected EOF", 4),
        (b"\xef\xbb\xbf1", "expected a JSON value", 0),
        (b"1.e5", "expected a decimal digit", 3),
        (b"-1e400", "invalid number", 6),
        (b'"a\tb"', "unescaped control character in string", 2),
        (b'"\\n\t"', "unescaped control character in string", 4),
        (b'"\\ud83d"', "invalid string escape sequence", 7),
        (b'"\\u000\xc3\xa9"', "invalid UTF-8 encoding", 3),
    ],
)
def test_validation_errors(data, message, where):
    with pytest.raises(ValueError) as info:
        Fragment(data)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)
    assert location(info.value) == where
    # Without validation the same bytes make a fragment.
    assert dumps([Fragment(data, validate=False)]) == b"[" + data + b"]"


@pytest.mark.parametrize(
    "data, reason, where, bad",
    [
        (b'"\xff"', "invalid utf-8 sequence of 1 bytes from index 0", 3, b"\xff"),
        (b'"\xc3"', "incomplete utf-8 byte sequence from index 0", 3, b"\xc3"),
        (b'"ab\xe0\x80"', "invalid utf-8 sequence of 1 bytes from index 2", 6, b"\xe0"),
        (b'"\xed\xa0\x80"', "invalid utf-8 sequence of 1 bytes from index 0", 5, b"\xed"),
        (b'"\xf0\x9f\x98"', "incomplete utf-8 byte sequence from index 0", 5, b"\xf0\x9f\x98"),
        (b'"\xf0\x9f\x98x"', "invalid utf-8 sequence of 3 bytes from index 0", 6, b"\xf0\x9f\x98"),
        # The check runs over the unescaped content: a line feed follows the lead byte.
        (b'"\xc3\\n\xa9"', "invalid utf-8 sequence of 1 bytes from index 0", 6, b"\xc3"),
        (b'{"k":["\\u00e9\xff"]}', "invalid utf-8 sequence of 1 bytes from index 2", 15, b"\xff"),
    ],
)
def test_utf8_errors(data, reason, where, bad):
    with pytest.raises(UnicodeDecodeError) as info:
        Fragment(data)
    e = info.value
    assert e.reason == reason
    assert reason in str(e)
    assert location(e) == where
    assert e.object == data
    assert e.object[e.start:e.end] == bad
    # Raised while another is handled, it carries that one as its context, as loads' error does.
    for call in (Fragment, loads):
        try:
            try:
                raise KeyError("handled")
            except KeyError:
                call(data)
        except UnicodeDecodeError as e:
            assert isinstance(e.__context__, KeyError), call


def test_bytes_argument_types():
    class B(bytes):
        pass

    assert dumps(Fragment(B(b"[7]"))) == b"[7]"
    for bad, name in [("1", "str"), (bytearray(b"1"), "bytearray"), (memoryview(b"1"), "memoryview"), (None, "NoneType")]:
        with pytest.raises(TypeError) as info:
            Fragment(bad)
        assert info.value.args == (f"argument 'bytes': '{name}' object cannot be cast as 'bytes'",)


def test_deep_and_large_inputs():
    depth = 1_000_000
    assert dumps(Fragment(b"[" * depth + b"]" * depth)) == b"[" * depth + b"]" * depth
    assert isinstance(Fragment(b'{"a":' * depth + b"1" + b"}" * depth), Fragment)
    with pytest.raises(ValueError) as info:
        Fragment(b"[" * depth + b"]" * (depth - 1))
    assert location(info.value) == 2 * depth - 1
    # Integers are never converted: any length passes.
    big = b"9" * 100_000
    assert dumps([Fragment(big)]) == b"[" + big + b"]"


# ---- agreement with loads --------------------------------------------------------------------

def verdict(call, data):
    """("ok",) or (class, message, location) for one call; UTF-8 errors compare by location only."""
    try:
        call(data)
    except UnicodeDecodeError as e:
        return ("utf-8", location(e))
    except ValueError as e:
        return (type(e).__name__, str(e), location(e))
    return ("ok",)


def mutations(seed, documents, count):
    rng = random.Random(seed)
    alphabet = b' \t\n\r"\\/[]{},:-+.0123456789eEtrufalsn\x00\x1f\x7f\xc3\xa9\xed\xa0\x80\xf0\x9f\x98\x80\xffu'
    for _ in range(count):
        data = bytearray(rng.choice(documents))
        for _ in range(rng.randint(1, 3)):
            op = rng.randrange(3)
            pos = rng.randint(0, len(data))
            byte = rng.choice(alphabet)
            if op == 0:
                data.insert(pos, byte)
            elif op == 1 and data:
                del data[min(pos, len(data) - 1)]
            elif data:
                data[min(pos, len(data) - 1)] = byte
        yield bytes(data)


def suite_documents():
    folder = data_path("JSONTestSuite", "test_parsing")
    return [p.read_bytes() for p in sorted(folder.iterdir()) if p.suffix == ".json"]


def differential(documents):
    disagreements = []
    for data in documents:
        a = verdict(loads, data)
        b = verdict(Fragment, data)
        if a != b and not _allowed(data, a, b):
            disagreements.append((data[:80], a, b))
    return disagreements


def _allowed(data, from_loads, from_fragment):
    # Integers beyond the interpreter's int() limit are refused by loads only; the validator never
    # converts integers.
    return from_fragment == ("ok",) and from_loads[0] == "ValueError" and "digits" in from_loads[1]


def test_fragment_and_loads_agree_on_the_conformance_suite():
    assert differential(suite_documents()) == []


def test_fragment_and_loads_agree_on_mutated_documents():
    seeds = suite_documents() + [
        b'{"a": [1, -2.5e3, "x\\u00e9\\ud83d\\ude00", true, false, null], "b": {"c": "\\n"}}',
        b'[0.5, 1e308, "\xc3\xa9\xe2\x82\xac", {"": []}]',
    ]
    count = 20_000 if not PYPY else 12_000
    assert differential(mutations(7, seeds, count)) == []


def test_fragment_and_loads_agree_on_long_documents():
    # Long documents are validated by another reading than short ones, which must find the same
    # errors at the same offsets (loads reads every document one way).
    record = b'{"id": 1, "name": "\xc3\xa9t\xc3\xa9 \\u00e9", "tags": ["a", "b"], "x": -1.5e-7}'
    long_seeds = [b"[" + b", ".join([record] * 12) + b"]"]
    long_seeds += [b" " * 300 + d for d in suite_documents() if len(d) < 2000]
    assert differential(long_seeds) == []
    count = 6_000 if not PYPY else 3_000
    assert differential(mutations(11, long_seeds, count)) == []


def test_fragment_on_the_conformance_suite():
    folder = data_path("JSONTestSuite", "test_parsing")
    outcomes = {}
    for path in sorted(folder.iterdir()):
        if path.suffix != ".json":
            continue
        data = path.read_bytes()
        kind = path.name[:2]
        try:
            Fragment(data)
            outcome = "accepted"
        except ValueError as e:
            assert location(e) <= len(data)
            outcome = "rejected"
        outcomes.setdefault(kind, {}).setdefault(outcome, []).append(path.name)
    assert set(outcomes["y_"]) == {"accepted"} and len(outcomes["y_"]["accepted"]) == 95
    assert set(outcomes["n_"]) == {"rejected"} and len(outcomes["n_"]["rejected"]) == 188
    assert sum(len(v) for v in outcomes["i_"].values()) == 35
