import json
import math
import random
import sys

import pytest
from hypothesis import given, settings, strategies as st

from conftest import PYPY, location, random_doubles
from tarnix import Fragment, loads


def error_of(text):
    with pytest.raises(ValueError) as info:
        loads(text)
    return type(info.value), str(info.value), location(info.value)


# ---- strings ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "body, value",
    [
        ("", ""),
        ("abc", "abc"),
        ("a\\\\c\\/d", "a\\c/d"),
        ('x\\"y', 'x"y'),
        ("\\b\\f\\n\\r\\t", "\b\f\n\r\t"),
        ("\\u00e9", "é"),
        ("\\u00E9", "é"),
        ("\\u0000", "\x00"),
        ("\\u20ac", "€"),
        ("\\ud83d\\ude00", "\U0001F600"),
        ("\\uD83D\\uDE00x", "\U0001F600x"),
        ("\\udbff\\udfff", "\U0010FFFF"),
        ("\x7f", "\x7f"),
        ("é€😀 plain", "é€😀 plain"),
        ("a" * 37 + "\\n" + "b" * 50, "a" * 37 + "\n" + "b" * 50),
        ("\\n" + "é" * 40, "\n" + "é" * 40),
    ],
)
def test_string_values(body, value):
    for form in ('"' + body + '"', ('"' + body + '"').encode()):
        assert loads(form) == value
    # Keys decode the same way, and every key is a str of its own.
    assert loads('{"' + body + '":1}') == {value: 1}


def test_keys_are_new_strings():
    a, b = loads('[{"key":1},{"key":2}]')
    (k1,), (k2,) = a, b
    assert k1 == k2 == "key"
    if not PYPY:  # PyPy has no identity for str beyond equality
        assert k1 is not k2


# Characters at the edges of each storage width of str, alone, among ASCII on either side of a
# 16-byte boundary, and next to escapes. A str stored wider than its widest character needs would
# compare unequal to the interpreter's own.
WIDTH_EDGES = ["\x80", "\xe9", "\xff", "\u0100", "\u07ff", "\u0800", "\u3042", "\uffff",
               "\U00010000", "\U0001F600", "\U0010FFFF"]


@pytest.mark.parametrize("char", WIDTH_EDGES)
def test_non_ascii_strings_equal_the_interpreters_own(char):
    for value in [char, char * 3, "a" * 15 + char, "b" * 16 + char + "c" * 17, char + "\xe9",
                  char + "\u0101" + "x" * 20, "\n" + char, char + '"' + "d" * 20]:
        raw = json.dumps(value, ensure_ascii=False)  # escapes only what must be escaped
        for form in (raw, raw.encode()):
            got = loads(form)
            assert got == value and hash(got) == hash(value) and len(got) == len(value)
        assert loads("{%s:1}" % raw) == {value: 1}
        assert loads(json.dumps(value)) == value  # every non-ASCII character escaped


@pytest.mark.skipif(PYPY, reason="CPython's str objects and their allocator")
@pytest.mark.parametrize("char", ["a", "\xe9", "\u3042", "\U0001F600"],
                         ids=["ascii", "latin-1", "ucs-2", "ucs-4"])
def test_strings_are_laid_out_as_the_interpreters_own(char):
    # Every width of str, from raw text and from escapes, as a value and as a key: the same size,
    # hash and behaviour as a str the interpreter made, a fresh one that interns as itself, and a
    # block that the interpreter's allocator traces.
    import ctypes
    import tracemalloc
    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8
    as_utf8.argtypes, as_utf8.restype = [ctypes.py_object], ctypes.c_void_p
    rng = random.Random(char)
    tracemalloc.start()
    try:
        for n in (2, 3, 7, 8, 16, 17, 40):
            text = "".join(rng.choice(["q", "z", char]) for _ in range(n - 1)) + char
            docs = (json.dumps([text], ensure_ascii=False), json.dumps([text]),
                    json.dumps({text: 0}, ensure_ascii=False))
            for doc in docs:
                (got,) = loads(doc)
                made = "".join(list(text))
                assert got == made and hash(got) == hash(made) and sys.getsizeof(got) == sys.getsizeof(made)
                assert got.encode() == made.encode() and got[1:] + got[:1] == made[1:] + made[:1]
                assert sys.getrefcount(got) == sys.getrefcount(made)
                # C code reads the text up to its terminating NUL.
                assert ctypes.string_at(as_utf8(got)) == made.encode()
                assert tracemalloc.get_object_traceback(got) is not None
                # A text that nothing has interned yet (from 3.12 on the interned stay): the
                # first of its strs is interned as itself.
                if n >= 16 and doc is docs[0]:
                    assert sys.intern(got) is got
    finally:
        tracemalloc.stop()


# Key sets met in several objects of one document: keys differing in one middle byte only, keys
# longer than 16 and 64 bytes, and more distinct keys than the decoder keeps hashes for.
_SIMILAR = (["abcdefghijklmnopqrst"[:n] for n in range(2, 21)]
            + ["abcdef%sijklmno" % c for c in "ABCDEFGH"] + ["xy%s" % c for c in "abcdefgh"]
            + ["headword" + c * m + "tailword" for m in (1, 9, 40, 48, 49, 60) for c in "pq"]
            + ["headword" + "m" * 20 + c + "m" * 20 + "tailword" for c in "abc"]
            + ["headword" + c + "m" * 39 + "tailword" for c in "abc"])
_MANY = ["k%d" % i for i in range(600)] + _SIMILAR
# Fewer keys than the decoder keeps hashes for, of every length of a hash's last word.
_FEW = ["", "a"] + ["abcdefghijklmnopqrstuvwx"[:n] for n in (2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 24)]


@pytest.mark.parametrize("keys", [_FEW, _SIMILAR, _MANY], ids=["few", "similar", "many"])
def test_repeated_keys_hash_like_any_str(keys):
    # Every decoded key must find its entry from an equal str made elsewhere.
    doc = json.dumps([{k: i for i, k in enumerate(keys)} for _ in range(3)])
    for d in loads(doc):
        assert list(d) == keys
        for i, k in enumerate(keys):
            assert d["".join(list(k))] == i  # an equal str made without the decoder
        for k in d:
            assert hash(k) == hash("".join(list(k)))


@pytest.mark.parametrize(
    "text, message, where",
    [
        (b'"\\ud83d"', "invalid string escape sequence", 7),
        (b'"\\ude00"', "invalid string escape sequence", 7),
        (b'"\\ud83d\\u0041"', "invalid string escape sequence", 13),
        (b'"\\ud83dx"', "invalid string escape sequence", 7),
        (b'"\\ud83d', "invalid string escape sequence", 7),
        (b'"\\ud83d\\', "invalid string escape sequence", 7),
        (b'"\\ud83d\\u12', "unexpected EOF", 9),
        (b'"\\ud83d\\u12"', "unexpected EOF", 9),
        (b'"\\ud83d\\uzzzz"', "invalid string escape sequence", 13),
        (b'"\\ud83d\\u00\xc3\xa9"', "invalid string escape sequence", 13),
        (b'"\\ud83d\\u000\xc3"', "invalid UTF-8 encoding", 9),
        (b'"\\u12"', "unexpected EOF", 3),
        (b'"\\u12', "unexpected EOF", 3),
        (b'"\\u004G"', "invalid string escape sequence", 7),
        (b'"\\u+041"', "invalid string escape sequence", 7),
        (b'"\\u\xff\xff\xff\xff"', "invalid UTF-8 encoding", 3),
        (b'"\\u000\xc3\xa9"', "invalid UTF-8 encoding", 3),
        (b'"\\u00\xc3\xa9"', "invalid string escape sequence", 7),
        (b'"\\x"', "invalid string escape sequence", 3),
        (b'"\\a"', "invalid string escape sequence", 3),
        (b'"\\U0041"', "invalid string escape sequence", 3),
        (b'"\\\n"', "invalid string escape sequence", 3),
        (b'"\\\xc3\xa9"', "invalid string escape sequence", 3),
        (b'"abc\\', "unexpected EOF", 5),
        (b'"abc', "unexpected EOF", 4),
        (b'"', "unexpected EOF", 1),
        (b'"\\n', "unexpected EOF", 3),
        (b'"a\tb"', "unescaped control character in string", 2),
        (b'"' + b"x" * 30 + b'\x00"', "unescaped control character in string", 31),
        (b'"\\na\tb"', "unescaped control character in string", 5),
        (b'"\\n\t"', "unescaped control character in string", 4),
        (b'{"a\nb":1}', "unescaped control character in string", 3),
        # A bad escape is met before the UTF-8 of the string is judged, before or after others.
        (b'"\xff\\x"', "invalid string escape sequence", 4),
        (b'"\\n\xc3\\q"', "invalid string escape sequence", 6),
    ],
)
def test_string_failures(text, message, where):
    forms = [text]
    try:
        forms.append(text.decode())  # the same bytes as a str's UTF-8 form
    except UnicodeDecodeError:
        pass
    for form in forms:
        assert error_of(form) == (ValueError, message, where), form


@pytest.mark.parametrize(
    "text, where",
    [
        (b'"\xff"', 3),
        (b'["ok", "\xc3"]', 10),
        (b'"\xed\xa0\x80"', 5),  # an encoded surrogate
        (b'"\xc0\x80"', 4),  # overlong
        (b'"\xf4\x90\x80\x80"', 6),  # above U+10FFFF
        (b'"\xc3\\n"', 5),  # a raw lead byte followed by an escape
        (b'{"\xff":1}', 4),
    ],
)
def test_invalid_utf8_raises_the_interpreter_error_with_location(text, where):
    with pytest.raises(UnicodeDecodeError) as info:
        loads(text)
    e = info.value
    assert isinstance(e, ValueError)
    assert location(e) == where
    # The error stands against the whole input, as the interpreter's own decoder would report it.
    assert_same_utf8_error(e, text)


def assert_same_utf8_error(e, text):
    """e is reported against the whole input: the first ill-formed sequence there, which is the
    one any failure to decode a string must have met first."""
    with pytest.raises(UnicodeDecodeError) as whole:
        text.decode("utf-8")
    assert e.object == text
    assert (e.start, e.end) == (whole.value.start, whole.value.end)


@pytest.mark.parametrize(
    "text, bad",
    [
        (b'["abc\xffdef", 1]', b"\xff"),
        (b'["\\u00e9\\n\\ud83d\\ude00\\"x\xe2\x82"]', b"\xe2\x82"),
        (b'{"k\\"\xc3":1}', b"\xc3"),
        (b'["\\/\\u0041\\u07ff\\uffff\xf0\x9f\x98x"]', b"\xf0\x9f\x98"),
    ],
)
def test_invalid_utf8_after_escapes_points_at_the_raw_bytes(text, bad):
    for route in (loads, Fragment):
        with pytest.raises(UnicodeDecodeError) as info:
            route(text)
        e = info.value
        assert e.object[e.start:e.end] == bad
        assert_same_utf8_error(e, text)


# ---- numbers ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, value",
    [
        ("0", 0), ("-0", 0), ("7", 7), ("-7", -7),
        ("9223372036854775807", 2**63 - 1),
        ("-9223372036854775808", -(2**63)),
        ("18446744073709551615", 2**64 - 1),
        ("18446744073709551616", 2**64),
        ("-9223372036854775809", -(2**63) - 1),
        ("9999999999999999", 9999999999999999),  # 16 bytes: the unchecked loop
        ("-999999999999999", -999999999999999),  # 16 bytes with the sign
        ("99999999999999999", 99999999999999999),  # 17 bytes: the checked loop
        ("-9999999999999999", -9999999999999999),
        ("-18446744073709551616", -(2**64)),
        ("123456789" * 40, int("123456789" * 40)),
        ("-" + "9" * 500, -int("9" * 500)),
    ],
)
def test_integers(text, value):
    for form in (text, text.encode()):
        result = loads(form)
        assert type(result) is int
        assert result == value


@pytest.mark.parametrize(
    "text, value",
    [
        ("0.0", 0.0), ("1E2", 100.0), ("1e2", 100.0), ("1.5e3", 1500.0), ("1e-400", 0.0),
        ("-1e-400", -0.0), ("-0.0", -0.0), ("-0e3", -0.0), ("0e999999999999", 0.0),
        ("2.5", 2.5), ("-2.5E-1", -0.25), ("1E+2", 100.0), ("1.7976931348623157e308", 1.7976931348623157e308),
        ("4.9e-324", 5e-324), ("2.4e-324", 0.0), ("2.5e-324", 5e-324),
        ("0." + "0" * 400 + "1", 0.0),
        ("1" + "0" * 300 + ".5", 1e300),
        ("123456789012345678901234567890e-330", 1.2345678901234568e-301),
    ],
)
def test_floats(text, value):
    result = loads(text)
    assert type(result) is float
    assert result == value
    assert math.copysign(1, result) == math.copysign(1, value)


@pytest.mark.skipif(PYPY, reason="CPython's int, float and list objects and their allocator")
def test_numbers_and_lists_are_laid_out_as_the_interpreters_own():
    # Integers at the edges of each count of digits and sign, and the shared small ones; floats;
    # lists: equal values with the interpreter's size, hash and reference count, that arithmetic
    # and growth treat as its own, in blocks that its allocator traces.
    import gc
    import tracemalloc
    edges = [0, 1, 5, 6, 256, 257, 1024, 1025, 2**30 - 1, 2**30, 2**60 - 1, 2**60, 2**63, 2**64 - 1]
    ints = sorted({sign * v for v in edges for sign in (1, -1) if -2**63 <= sign * v})
    tracemalloc.start()
    try:
        values = loads(json.dumps(ints + [0.5, -1e300, 2.0]))
        lists = loads("[[1],[1,2.5],[[\"x\",{}],3]]")
    finally:
        snapshot_taken = [tracemalloc.get_object_traceback(v) is not None for v in values + lists]
        tracemalloc.stop()
    texts = [str(v) for v in ints] + ["0.5", "-1e+300", "2.0"]
    mades = [type(v)(text) for v, text in zip(values, texts)]  # held as the results are
    for got, made in zip(values, mades):
        assert got == made and hash(got) == hash(made) and sys.getsizeof(got) == sys.getsizeof(made)
        assert str(got) == str(made) and got + 1 == made + 1 and -got == -made
        if made is type(made)(str(made)):
            assert got is made  # the interpreter's shared small ints
        else:
            assert sys.getrefcount(got) == sys.getrefcount(made)
    assert all(snapshot_taken[len(ints):]) and all(
        traced for v, traced in zip(ints, snapshot_taken) if v is not int(str(v)))
    for got, made in zip(lists, [[1], [1, 2.5], [["x", {}], 3]]):
        assert got == made and sys.getsizeof(got) == sys.getsizeof(made[:]) and gc.is_tracked(got)
        got.extend(range(100))
        del got[1:]
        assert got == made[:1]


def test_mixed_list():
    result = loads("[1,-2.5,3e1]")
    assert result == [1, -2.5, 30.0]
    assert [type(x) for x in result] == [int, float, float]


def test_many_numbers_in_one_document():
    # Values repeat and many share a slot of any small table by value; each must come back as
    # itself, in order, with its type.
    rng = random.Random(5)
    edges = [0, -1, 1, 2**63 - 1, -(2**63), 2**63, 2**64 - 1, 2**64, -(2**63) - 1]
    ints = [rng.choice([rng.randrange(-1000, 1000), rng.randrange(-(2**63), 2**64), k << 9])
            for k in range(5000)] + edges * 3
    floats = [rng.choice([rng.uniform(-1e6, 1e6), float(rng.randrange(100)), -0.0, 5e-324])
              for _ in range(3000)]
    values = ints + floats
    rng.shuffle(values)
    result = loads(json.dumps(values))
    assert [(type(x), x) for x in result] == [(type(x), x) for x in values]
    assert [math.copysign(1, x) for x in result if x == 0 and type(x) is float] == [
        math.copysign(1, x) for x in values if x == 0 and type(x) is float]


@pytest.mark.parametrize(
    "text, message, where",
    [
        ("1e400", "invalid number", 5),
        ("-1e400", "invalid number", 6),
        ("[1.8e308]", "invalid number", 8),
        ("1" + "0" * 309 + ".0", "invalid number", 312),
        ("-", "unexpected EOF", 1),
        ("-a", "expected a decimal digit", 2),
        ("--1", "expected a decimal digit", 2),
        ("-.5", "expected a decimal digit", 2),
        ("1.", "unexpected EOF", 2),
        ("1.a", "expected a decimal digit", 3),
        ("[1.]", "expected a decimal digit", 4),
        ("1.e5", "expected a decimal digit", 3),
        ("1e", "unexpected EOF", 2),
        ("1e+", "unexpected EOF", 3),
        ("1ea", "expected a decimal digit", 3),
        ("1e+a", "expected a decimal digit", 4),
        ("01", "expected EOF", 1),
        ("-01", "expected EOF", 2),
        ("1e5.0", "expected EOF", 3),
        (".5", "expected a JSON value", 0),
        ("+1", "expected a JSON value", 0),
        ("NaN", "expected a JSON value", 0),
        ("Infinity", "expected a JSON value", 0),
        ("-Infinity", "expected a decimal digit", 2),
        ("[1,-]", "expected a decimal digit", 5),
    ],
)
def test_number_failures(text, message, where):
    for form in (text, text.encode()):
        assert error_of(form) == (ValueError, message, where)


def test_integer_beyond_the_interpreter_limit_raises_its_error_with_location():
    limit = getattr(sys, "get_int_max_str_digits", lambda: 0)()
    if not limit:
        pytest.skip("this interpreter converts digit strings of any length")
    text = "[" + "1" * (limit + 1) + "]"
    with pytest.raises(ValueError) as info:
        loads(text)
    assert location(info.value) == limit + 2
    assert "digits" in str(info.value)


def test_floats_are_correctly_rounded():
    doubles = random_doubles(100_000, 2024)
    for texts in (
        ["%.17g" % x for x in doubles],
        ["%.25e" % x for x in doubles],
        ["%.16e" % x for x in doubles],
    ):
        joined = "[" + ",".join(t if ("." in t or "e" in t or "inf" in t) else t + ".0" for t in texts) + "]"
        decoded = loads(joined)
        assert decoded == [float(t) for t in texts]


# ---- round trip from the standard library's encoder -----------------------------------------

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda children: st.lists(children) | st.dictionaries(st.text(), children),
    max_leaves=40,
)


@settings(max_examples=400, deadline=None)
@given(json_values, st.booleans())
def test_decodes_what_the_standard_library_encodes(value, ensure_ascii):
    text = json.dumps(value, ensure_ascii=ensure_ascii)
    assert loads(text) == value
    assert loads(text.encode()) == value
