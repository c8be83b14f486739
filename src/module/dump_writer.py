"""The JSON text of a value of plain types, written by Python code, for dumps on PyPy.

On PyPy every object that C code reads crosses the C-API layer: each one costs a copy, and a str
that holds a character beyond U+00FF leaves that copy's text in memory for good (PyPy 7.3.11
and 8.0.1). Written here, by a loop that the JIT compiles, the value's members never cross. The
module compiles this file once and calls write() through the C API. Nothing here outlives a
call: threads may write at the same time.

write(value) takes only what it can write exactly as the module's encoder does: dicts, lists,
tuples, strs, ints and floats of exactly those types, True, False and None, and dict keys that
are exact strs or ints, True, False or None. On anything else (another type, a subclass, a
non-finite float, a str that UTF-8 cannot hold, an int too long for str(), nesting deeper than
MAX_DEPTH, which is also where a cycle ends up) it returns None and the module's encoder writes
the value instead, with its own errors and hook calls. It calls no code of the value's, so
declining leaves nothing changed.

Returns the UTF-8 text as bytes; or, when the value holds more than FEW_FLOATS floats, a tuple
of that text, where each float stands as one NUL byte (which the text cannot hold otherwise:
control characters in strings are escaped), and the floats' doubles, in order and in the
machine's byte order, as bytes for the module to format.
"""

import re
from array import array

from __pypy__.builders import StringBuilder
from _pypyjson import raw_encode_basestring_ascii

# Beyond this depth the module's encoder takes over: it has no depth limit and finds cycles.
MAX_DEPTH = 512

# Up to this many floats are formatted here: handing them to the module costs about a
# microsecond per call, more than repr() of a few.
FEW_FLOATS = 8

# What a JSON string cannot hold as it is: the two characters that need a backslash, and control
# characters, which are written as \u00XX (lower-case hex), never in the short forms.
ESCAPED = re.compile(r'[\x00-\x1f"\\]')
CONTROL = re.compile(r"[\x00-\x1f]")


def _control_escape(match):
    return f"\\u{ord(match.group()):04x}"


def _escaped(s):
    # The text of a string between its quotes. For ASCII, the interpreter's own escaper returns
    # the very same str when nothing needs escaping (any escape it would make, ours make too);
    # beyond ASCII it escapes every character, so the pattern decides.
    if (raw_encode_basestring_ascii(s) is s) if s.isascii() else (ESCAPED.search(s) is None):
        return s
    # The common escapes by the interpreter's own replace, where a substitution called back into
    # Python code for every one (dumps of escaped text -18%, twitter -13%); backslashes first, so
    # that those the other escapes bring stay single. Other control characters are rare.
    s = s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\u000a")
    if CONTROL.search(s) is None:
        return s
    return CONTROL.sub(_control_escape, s)


def _key(b, k, first):
    # Writes the key and its colon (after a comma unless it is the first); False when the key
    # is not of the kinds taken here.
    if not first:
        b.append(",")
    tk = type(k)
    if tk is str:
        b.append('"')
        b.append(_escaped(k))
        b.append('":')
    elif k is True:
        b.append('"true":')
    elif k is False:
        b.append('"false":')
    elif k is None:
        b.append('"null":')
    elif tk is int:
        b.append('"')
        b.append(int.__repr__(k))
        b.append('":')
    else:
        return False
    return True


def write(value):
    try:
        return _write(value)
    except (UnicodeEncodeError, ValueError, RuntimeError):
        # A lone surrogate, or an int beyond the interpreter's digit limit: the encoder raises.
        # Or another thread changed a dict's size while this loop ran (unlike the encoder, it
        # lets other threads in): the encoder writes the dict as it then stands.
        return None


def _write(value):
    b = StringBuilder()
    floats = array("d")
    # The open containers: their iterators, and whether each is a dict's.
    iterators = []
    in_dict = []
    v = value
    while True:
        t = type(v)
        if t is str:
            b.append('"')
            b.append(_escaped(v))
            b.append('"')
        elif t is int:
            b.append(int.__repr__(v))
        elif t is float:
            if v - v != 0.0:  # an infinity or a NaN
                return None
            b.append("\x00")
            floats.append(v)
        elif t is dict:
            if not v:
                b.append("{}")
            else:
                if len(iterators) >= MAX_DEPTH:
                    return None
                it = iter(v.items())
                k, v = next(it)
                b.append("{")
                if not _key(b, k, True):
                    return None
                iterators.append(it)
                in_dict.append(True)
                continue
        elif t is list or t is tuple:
            if not v:
                b.append("[]")
            else:
                if len(iterators) >= MAX_DEPTH:
                    return None
                it = iter(v)
                v = next(it)
                b.append("[")
                iterators.append(it)
                in_dict.append(False)
                continue
        elif v is None:
            b.append("null")
        elif v is True:
            b.append("true")
        elif v is False:
            b.append("false")
        else:
            return None
        # The value is written: on to the next one, closing the containers that have ended.
        while iterators:
            it = iterators[-1]
            if in_dict[-1]:
                member = next(it, None)
                if member is not None:
                    k, v = member
                    if not _key(b, k, False):
                        return None
                    break
                b.append("}")
            else:
                v = next(it, iterators)  # the list of iterators is never an item
                if v is not iterators:
                    b.append(",")
                    break
                b.append("]")
            iterators.pop()
            in_dict.pop()
        else:
            break
    text = b.build()
    if not floats:
        return text.encode("utf-8")
    if len(floats) <= FEW_FLOATS:
        pieces = text.split("\x00")
        for i in range(len(floats)):
            pieces[i] += _float_text(floats[i])
        return "".join(pieces).encode("utf-8")
    # As bytes: C code that reads an array's buffer leaves about 30 bytes behind on every call
    # (PyPy 7.3.11 and 8.0.1); a bytes object's copy is freed with it.
    return text.encode("utf-8"), floats.tobytes()


def _float_text(v):
    # The encoder's text of a finite float, from repr(): the same shortest digits, laid out the
    # same but for two points. repr() writes 1e-05 to 1e-04 in exponent notation, where the
    # encoder writes them plainly (0.00001), and gives exponents at least two digits (1e-07).
    r = float.__repr__(v)
    if "e" not in r:
        return r
    digits, exponent = r.split("e")
    e = int(exponent)
    if e == -5:
        sign = "-" if digits[0] == "-" else ""
        return sign + "0.0000" + digits.lstrip("-").replace(".", "")
    return digits + ("e-" if e < 0 else "e+") + str(abs(e))
