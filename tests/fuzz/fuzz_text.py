"""Module fuzzer, text in: arbitrary bytes (and the same text as a str) through loads, Fragment and
dumps on the instrumented module.

For every input:
- loads and Fragment give the same verdict, and on failure the same class, message and location
  (a UTF-8 failure comes from the interpreter in loads and from the validator in Fragment: the
  same place, start index and length); bytes that are not UTF-8 are never accepted;
- an accepted document: every object loads made is held by its container alone, dumps writes the
  encoder's modelled bytes, and those bytes read back to an equal value, are valid for Fragment
  and encode again to themselves; the fragment itself is emitted verbatim;
- the standard library's json decodes the text to an equal value whenever it accepts it without
  NaN, infinities or lone surrogates, and rejects what loads rejects otherwise;
- an object_hook sees every object innermost first and its results take the objects' places; an
  exception it raises comes out unchanged, noted with the location just after a closing brace;
- the reference counts of the input, the hook and the shared singletons do not move.

Run by tools/fuzz.sh under AddressSanitizer and UBSan, with libFuzzer's arguments:
    python tests/fuzz/fuzz_text.py [libFuzzer options] [corpus dirs or input files]
"""

import json
import sys

import atheris

from oracle import (
    DECODE_MESSAGES,
    FRAGMENT_UTF8,
    Expected,
    Finding,
    Model,
    expect,
    has_surrogate,
    location,
    refcounts,
    same,
    walk,
)
from tarnix import Fragment, dumps, loads

SINGLETONS = (None, True, False)
SMALL_INTS = range(-5, 257)


def attempt(call, *args):
    """(exception, None) or (None, result); an exception outside the expected classes is a finding."""
    try:
        return None, call(*args)
    except ValueError as e:  # UnicodeDecodeError and UnicodeEncodeError too
        # Without its traceback, whose frames would hold the arguments in a cycle.
        return e.with_traceback(None), None


def check_verdicts(data, from_loads, from_fragment):
    a, f = from_loads, from_fragment
    if a is None or f is None:
        # Integers beyond the interpreter's int() limit are refused by loads only.
        digit_limit = a is not None and f is None and type(a) is ValueError and "digits" in str(a)
        expect(a is f or digit_limit, "loads:", repr(a), "Fragment:", repr(f))
        return
    where = location(a)
    expect(where == location(f), "locations differ:", repr(a), a.__notes__, repr(f), f.__notes__)
    expect(0 <= where <= len(data), "location", where, "outside", len(data))
    if isinstance(a, UnicodeDecodeError):
        # The interpreter's UTF-8 decoder and the validator agree on the ill-formed sequence.
        expect(type(f) is UnicodeDecodeError, "loads: UTF-8, Fragment:", repr(f))
        m = FRAGMENT_UTF8.match(f.reason)
        expect(m is not None, "Fragment's UTF-8 reason:", repr(f.reason))
        length = m.group(1)
        # Both stand against the whole input, at its first ill-formed sequence.
        expect(a.object == data and f.object == data, "object is not the input:", repr(a), repr(f))
        expect((a.start, a.end) == (f.start, f.end), "offsets:", repr(a), repr(f))
        try:
            data.decode("utf-8")
            expect(False, "the input decodes:", repr(a))
        except UnicodeDecodeError as whole:
            expect((whole.start, whole.end) == (a.start, a.end), "not the first:", repr(whole), repr(a))
        if length is None:
            expect(a.reason == "unexpected end of data", "incomplete, loads:", repr(a))
        else:
            expect(int(length) == a.end - a.start, "length", length, "loads:", repr(a))
        expect(data[where - 1:where] == b'"', "UTF-8 failure not after a quote:", where)
        return
    expect(type(a) is ValueError and type(f) is ValueError, "classes:", repr(a), repr(f))
    expect(str(a) == str(f), "messages:", repr(a), repr(f))
    expect(str(a) in DECODE_MESSAGES or "digits" in str(a), "unknown message:", repr(a))
    expect(a.args == (str(a),) and f.args == (str(f),), "args:", a.args, f.args)


def check_owned(value):
    """Everything loads made below the top is referenced by its container alone: with the walk's
    own reference and the count's argument, three. Singletons and cached small objects aside. A
    key may be one str shared by several dicts of the result: it is referenced by those alone."""
    holders = {}  # id of a key: how many dicts of the result hold it
    stack = [value]
    while stack:
        v = stack.pop()
        if type(v) is dict:
            for k in v:
                holders[id(k)] = holders.get(id(k), 0) + 1
            stack.extend(v.values())
        elif type(v) is list:
            stack.extend(v)
    stack = [value]
    top = True
    while stack:
        v = stack.pop()
        cached = (
            v is None or v is True or v is False
            or (type(v) is int and -5 <= v <= 256)
            or (type(v) is str and len(v) < 2)
        )
        # (The messages are made only on failure: repr() of a deep value is slow.)
        if not top and not cached and sys.getrefcount(v) != 3:
            raise Finding(f"{type(v).__name__} {repr(v)[:40]} has {sys.getrefcount(v) - 3} extra references")
        top = False
        if type(v) is dict:
            for k in v:
                if len(k) > 1 and sys.getrefcount(k) != 2 + holders[id(k)]:
                    raise Finding(f"key {k[:40]!r} has {sys.getrefcount(k) - 2 - holders[id(k)]}"
                                  " extra references")
            stack.extend(v.values())
        elif type(v) is list:
            stack.extend(v)


def check_accepted(data, value, fragment):
    check_owned(value)
    expect(dumps(fragment) == data, "fragment not emitted verbatim")
    expect(dumps([fragment, fragment]) == b"[" + data + b"," + data + b"]", "fragments in a list")
    try:
        expected = Model(None, True, {}).encode(value)
    except Expected as e:
        raise Finding(f"model cannot encode a decoded value: {e.message}")
    out = dumps(value)
    expect(out == expected, "dumps:", out[:200], "model:", expected[:200])
    again = loads(out)
    diff = same(value, again)
    expect(diff is None, "round trip:", diff)
    Fragment(out)
    expect(dumps(again) == out, "second encoding differs")


def check_stdlib(data, value, failure):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        expect(failure is not None, "accepted bytes that are not UTF-8")
        return
    try:
        reference = json.loads(text, parse_constant=_constant)
    except (RecursionError, _Constant):
        return
    except ValueError:
        expect(failure is not None, "accepted what the standard library rejects")
        return
    # Every member counts, including those a later duplicate key replaces in the result.
    members = json.loads(text, parse_constant=_constant,
                         object_pairs_hook=lambda pairs: [part for pair in pairs for part in pair])
    special = any(
        (type(v) is float and (v != v or v in (float("inf"), float("-inf")))) or (type(v) is str and has_surrogate(v))
        for v in walk(members)
    )
    if special:
        expect(failure is not None, "accepted a lone surrogate or a non-finite number")
        return
    expect(failure is None, "the standard library accepts what loads rejects:", repr(failure))
    diff = same(value, reference)
    expect(diff is None, "differs from the standard library:", diff)


class _Constant(Exception):
    pass


def _constant(name):
    raise _Constant(name)


class HookRaised(Exception):
    pass


def hook(d):
    """Pure in its argument, so the expected result can be computed from the plain decoding."""
    n = len(d)
    if n % 4 == 3:
        raise HookRaised(n)
    if n % 4 == 0:
        return d
    if n % 4 == 1:
        return [d]
    return n * 10


def hooked_plainly(value):
    """The plain decoding with the hook applied to each object innermost first, and the lengths of
    the objects in the order the hook sees them. Raises HookRaised where the hook would."""
    seen = []
    root = [value]
    # Post-order over the dicts: (container, parent, slot, children done)
    stack = [(value, root, 0, False)]
    while stack:
        v, parent, slot, done = stack.pop()
        if type(v) is dict:
            if not done:
                stack.append((v, parent, slot, True))
                stack.extend((v[k], v, k, False) for k in reversed(list(v)))
                continue
            seen.append(len(v))
            parent[slot] = hook(v)
        elif type(v) is list and not done:
            stack.extend((item, v, i, False) for i, item in reversed(list(enumerate(v))))
    return root[0], seen


def check_hook(data, failure):
    calls = []

    def recording(d):
        calls.append(len(d))
        return hook(d)

    count = sys.getrefcount(recording)
    compare_hooked(data, failure, recording, calls)
    expect(sys.getrefcount(recording) == count, "references to the hook moved")


def compare_hooked(data, failure, recording, calls):
    error, result = attempt_hooked(data, recording)
    if isinstance(error, HookRaised):
        where = location(error)
        expect(data[where - 1:where] == b"}", "hook failure not after a closing brace:", where)
        if failure is not None:
            expect(where <= location(failure), "hook raised at", where, "after the failure at", location(failure))
        return
    if failure is not None:
        # The same failure, the hook notwithstanding.
        expect(
            type(error) is type(failure) and str(error) == str(failure) and location(error) == location(failure),
            "hooked decoding:", repr(error), "plain:", repr(failure),
        )
        return
    expect(error is None, "hooked decoding failed:", repr(error))
    # Duplicate keys hide objects from the plain decoding; compare only when none was hidden.
    plain = loads(data)
    try:
        expected, seen = hooked_plainly(plain)
    except HookRaised:
        raise Finding("the hook was not called where it raises")
    if seen == calls:
        diff = same(result, expected)
        expect(diff is None, "hooked result:", diff)


def attempt_hooked(data, h):
    try:
        return None, loads(data, object_hook=h)
    except (ValueError, HookRaised) as e:
        return e.with_traceback(None), None


def check_bytes(data):
    count = sys.getrefcount(data)
    check_singletons(data)
    failure, value = attempt(loads, data)
    rejection, fragment = attempt(Fragment, data)
    check_verdicts(data, failure, rejection)
    if failure is None and rejection is None:
        check_accepted(data, value, fragment)
    del fragment, rejection
    check_stdlib(data, value, failure)
    check_hook(data, failure)
    expect(dumps(Fragment(data, validate=False)) == data, "unvalidated fragment not verbatim")
    del value, failure
    expect(sys.getrefcount(data) == count, "references to the input moved")


def singleton_drift(call, data):
    counts = refcounts(SINGLETONS)
    failure, value = attempt(call, data)
    del failure, value
    return [b - a for a, b in zip(counts, refcounts(SINGLETONS))]


def check_singletons(data):
    """None, True and False come out of loads as shared objects, each reference returned: the
    counts move as they do around a call that touches none of them. A first call down a new path
    may fill an interpreter cache; a leak shows again on the second."""
    drift = singleton_drift(loads, data)
    if drift != BASELINE_DRIFT:
        drift = singleton_drift(loads, data)
    expect(drift == BASELINE_DRIFT, "references to None, True, False moved by", drift, "not", BASELINE_DRIFT)


def _settle():
    # The first calls fill the interpreter's caches (exception types, attribute names).
    for data in (b"", b"[1,", b'{"a":[true,false,null]}', b"nul", b'"\xe9"', b"1" * 30):
        singleton_drift(loads, data)
    return singleton_drift(len, b"")


BASELINE_DRIFT = _settle()


def check_text(data):
    """The same input as a str: decoded with lone surrogates let through, or byte by byte."""
    try:
        text = data.decode("utf-8", "surrogatepass")
    except UnicodeDecodeError:
        text = data.decode("latin-1")
    count = sys.getrefcount(text)
    failure, value = attempt(loads, text)
    try:
        utf8 = text.encode("utf-8")
    except UnicodeEncodeError as e:
        # The text has no UTF-8 form: the interpreter's exception, without a note.
        expect(type(failure) is UnicodeEncodeError and str(failure) == str(e), "loads of unencodable text:", repr(failure))
        expect(not hasattr(failure, "__notes__"), "note on", repr(failure))
        return
    rejection, fragment = attempt(Fragment, utf8)
    check_verdicts(utf8, failure, rejection)
    if failure is None:
        diff = same(value, loads(utf8))
        expect(diff is None, "str and bytes decode differently:", diff)
        if utf8 != data and rejection is None:
            check_accepted(utf8, value, fragment)
    del value, failure
    expect(sys.getrefcount(text) == count, "references to the input moved")


def test_one_input(data):
    check_bytes(data)
    check_text(data)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
