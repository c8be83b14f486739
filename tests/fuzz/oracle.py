"""What the module fuzzers compare against: a plain Python model of the encoder's output, exact
comparison of decoded values, and the checks of error values. Nothing here recurses, so values
nested thousands deep are handled.
"""

import math
import re
import sys

from tarnix import Fragment

LOCATION_NOTE = re.compile(r"at input location (0|[1-9][0-9]*)\Z")
DECODE_MESSAGES = frozenset(
    [
        "unexpected EOF",
        "expected EOF",
        'expected "null"',
        'expected "true"',
        'expected "false"',
        "expected list item",
        "expected map item",
        "expected a decimal digit",
        "expected a JSON value",
        "invalid UTF-8 encoding",
        "invalid string escape sequence",
        "invalid number",
        "unescaped control character in string",
    ]
)
FRAGMENT_UTF8 = re.compile(
    r"(?:invalid utf-8 sequence of ([123]) bytes|incomplete utf-8 byte sequence) from index (0|[1-9][0-9]*)\Z"
)


class Finding(AssertionError):
    """A broken expectation: atheris reports it as a crash and keeps the input."""


def expect(condition, *what):
    if not condition:
        raise Finding(" ".join(str(w) for w in what))


def location(exc):
    """The location of a decoding or validation error: its one note, which must be there."""
    notes = getattr(exc, "__notes__", None)
    expect(notes is not None and len(notes) == 1, "expected one location note:", repr(exc), notes)
    m = LOCATION_NOTE.match(notes[0])
    expect(m is not None, "malformed note", repr(notes[0]))
    return int(m.group(1))


def same(a, b):
    """Exact equality of two decoded values: the same types, dict members in the same order, floats
    equal with the same sign of zero. Returns None, or where and how they differ."""
    stack = [(a, b, "$")]
    while stack:
        x, y, where = stack.pop()
        if type(x) is not type(y):
            return f"{where}: {type(x).__name__} against {type(y).__name__}"
        if isinstance(x, list):
            if len(x) != len(y):
                return f"{where}: {len(x)} items against {len(y)}"
            stack.extend((p, q, f"{where}[{i}]") for i, (p, q) in enumerate(zip(x, y)))
        elif isinstance(x, dict):
            kx, ky = list(x), list(y)
            if kx != ky:
                return f"{where}: keys {kx[:8]!r} against {ky[:8]!r}"
            stack.extend((x[k], y[k], f"{where}[{k!r}]") for k in kx)
        elif isinstance(x, float):
            if not (x == y and math.copysign(1.0, x) == math.copysign(1.0, y)):
                return f"{where}: {x!r} against {y!r}"
        elif x != y:
            return f"{where}: {x!r:.80} against {y!r:.80}"
    return None


def walk(value):
    """Every value inside a decoded document (containers before their contents)."""
    stack = [value]
    while stack:
        v = stack.pop()
        yield v
        if isinstance(v, dict):
            stack.extend(v.values())
            stack.extend(v.keys())
        elif isinstance(v, list):
            stack.extend(v)


def has_surrogate(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


# ---- the encoder's output, modelled ----------------------------------------------------------

def float_text(x):
    """The shortest round-trip digits (as repr() finds them) in the output layout: plain notation
    for decimal exponents -5 to 15, else one digit, a fraction if any, and a signed exponent."""
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    mantissa, _, exponent = repr(abs(x)).partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    lead = len(whole) - 1 if whole != "0" else -(len(fraction) - len(fraction.lstrip("0")) + 1)
    e = int(exponent or 0) + lead
    digits = digits.rstrip("0") or "0"
    if -5 <= e <= 15:
        if len(digits) <= e + 1:
            return sign + digits + "0" * (e + 1 - len(digits)) + ".0"
        if e < 0:
            return sign + "0." + "0" * (-e - 1) + digits
        return sign + digits[: e + 1] + "." + digits[e + 1:]
    return sign + digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + ("-" if e < 0 else "+") + str(abs(e))


ESCAPES = {0x22: b'\\"', 0x5C: b"\\\\"}
ESCAPES.update({c: b"\\u00%02x" % c for c in range(0x20)})
NEEDS_ESCAPE = re.compile(rb'["\\\x00-\x1f]')


def string_text(utf8):
    return b'"' + NEEDS_ESCAPE.sub(lambda m: ESCAPES[m.group()[0]], utf8) + b'"'



class Expected(Exception):
    """The failure the model predicts: an exception class and message, or an exception that the
    module must raise as it is (`passed`)."""

    def __init__(self, cls, message, passed=None):
        super().__init__(cls, message)
        self.cls, self.message, self.passed = cls, message, passed


def predicted(exc):
    """An exception from code the module calls: raised by the module unchanged. (Its traceback
    goes: its frames would keep the model's objects alive in a cycle.)"""
    return Expected(type(exc), str(exc), passed=exc.with_traceback(None))


_DONE = object()
_UNSUPPORTED = object()


class Model:
    """The encoder's documented walk over a value, in Python: the type tests in their order, the
    hook applied once to each unsupported value and never to its result, the identity path, lists
    re-measured at every step and capped at their size when opened, dict size checks, and the
    exact output bytes. Only the base types' own storage is read (`list.__getitem__`,
    `dict.items`, `int.__repr__`, ...), never a subclass's overrides. `fragments` maps id() of
    each Fragment to its bytes."""

    def __init__(self, hook, check_circular, fragments):
        self.hook = hook
        self.check_circular = check_circular
        self.fragments = fragments
        self.out = bytearray()
        self.path = []

    def encode(self, value):
        """The output bytes, or raises Expected."""
        stack = []
        pending = value
        while True:
            if pending is not _DONE:
                frame = self._with_hook(pending)
                pending = _DONE
                if frame is not None:
                    stack.append(frame)
                    continue
            if not stack:
                return bytes(self.out)
            pending = self._advance(stack)

    # -- frames are lists: [kind, container, next index, size at open, remaining] --

    def _advance(self, stack):
        frame = stack[-1]
        kind, container, index, size, remaining = frame
        if kind == "dict":
            if dict.__len__(container) != size:
                raise Expected(RuntimeError, "dictionary changed size during iteration")
            if remaining == -1:
                raise Expected(RuntimeError, "dictionary keys changed during iteration")
            items = list(dict.items(container))
            if index >= len(items):
                return self._close(stack, b"}")
            key, member = items[index]
            frame[2] += 1
            frame[4] -= 1
            if index > 0:
                self.out += b","
            self._key(key)
            return member
        limit = size if kind == "tuple" else min(list.__len__(container), size)
        if index >= limit:
            return self._close(stack, b"]")
        frame[2] += 1
        if index > 0:
            self.out += b","
        return (tuple.__getitem__ if kind == "tuple" else list.__getitem__)(container, index)

    def _close(self, stack, bracket):
        stack.pop()
        self.out += bracket
        self._leave()
        return _DONE

    def _enter(self, obj):
        if self.check_circular:
            if any(p is obj for p in self.path):
                raise Expected(ValueError, "cycle detected")
            self.path.append(obj)

    def _leave(self):
        if self.check_circular and self.path:
            self.path.pop()

    def _with_hook(self, value):
        frame = self._plain(value)
        if frame is not _UNSUPPORTED:
            return frame
        if self.hook is None:
            raise Expected(ValueError, "cannot serialize type as JSON: " + str(type(value)))
        self._enter(value)
        try:
            result = self.hook(value)
        except Exception as e:
            raise predicted(e)
        frame = self._plain(result)
        self._leave()
        if frame is _UNSUPPORTED:
            raise Expected(ValueError, "cannot serialize type as JSON: " + str(type(result)))
        return frame

    def _plain(self, value):
        """Writes a scalar (None) or opens a container (its frame), or _UNSUPPORTED."""
        if value is None:
            self.out += b"null"
        elif value is True:
            self.out += b"true"
        elif value is False:
            self.out += b"false"
        elif isinstance(value, str):
            self.out += string_text(self._utf8(value))
        elif isinstance(value, int):
            self._int(value)
        elif isinstance(value, float):
            x = float.__float__(value)
            if not math.isfinite(x):
                raise Expected(ValueError, "non-finite floating point number")
            self.out += float_text(x).encode()
        elif isinstance(value, (list, tuple)):
            self._enter(value)
            self.out += b"["
            kind = "list" if isinstance(value, list) else "tuple"
            size = (list.__len__ if kind == "list" else tuple.__len__)(value)
            if size == 0:
                self.out += b"]"
                self._leave()
                return None
            return [kind, value, 0, size, 0]
        elif isinstance(value, dict):
            self._enter(value)
            self.out += b"{"
            size = dict.__len__(value)
            return ["dict", value, 0, size, size]
        elif type(value) is Fragment:
            self.out += self.fragments[id(value)]
        else:
            return _UNSUPPORTED
        return None

    @staticmethod
    def _utf8(text):
        try:
            return str.encode(text, "utf-8")
        except UnicodeEncodeError as e:
            raise predicted(e)

    def _int(self, value):
        try:
            text = int_text(value)
        except Exception as e:
            raise predicted(e)
        self.out += text.encode()

    def _key(self, key):
        if isinstance(key, str):
            self.out += string_text(self._utf8(key))
        elif key is True:
            self.out += b'"true"'
        elif key is False:
            self.out += b'"false"'
        elif isinstance(key, int):
            self.out += b'"'
            self._int(key)
            self.out += b'"'
        elif key is None:
            self.out += b'"null"'
        else:
            raise Expected(ValueError, "cannot serialize key type: " + str(type(key)))
        self.out += b":"


def plain_json(value, fragments, loads):
    """The value that decoding a value's encoding gives, for values without hooks: tuples become
    lists, subclasses their base type, keys text, fragments what their bytes hold. Iterative; a
    container is converted once per occurrence."""
    root = [None]
    stack = [(value, root, 0)]
    while stack:
        v, parent, slot = stack.pop()
        if v is None or v is True or v is False:
            out = v
        elif isinstance(v, str):
            out = str.__str__(v)
        elif isinstance(v, int):
            out = int(int_text(v))
        elif isinstance(v, float):
            out = float.__float__(v)
        elif isinstance(v, (list, tuple)):
            items = list(list.__iter__(v)) if isinstance(v, list) else list(tuple.__iter__(v))
            out = [None] * len(items)
            stack.extend((item, out, i) for i, item in enumerate(items))
        elif isinstance(v, dict):
            # Equal key texts make one member: in the first one's place, with the last one's value.
            out = {}
            members = [(key_text(k), member) for k, member in dict.items(v)]
            last = {}
            for i, (text, _) in enumerate(members):
                out.setdefault(text, None)
                last[text] = i
            stack.extend((member, out, text) for i, (text, member) in enumerate(members) if last[text] == i)
        elif type(v) is Fragment:
            out = loads(fragments[id(v)])
        else:
            raise TypeError(f"no JSON form for {type(v)}")
        parent[slot] = out
    return root[0]


def int_text(value):
    """An integer's text in the output: its own digits, at any size, whatever a subclass's str()
    says (the interpreter's digit limit applies)."""
    return int.__repr__(int.__int__(value))


def key_text(k):
    if isinstance(k, str):
        return str.__str__(k)
    if k is True:
        return "true"
    if k is False:
        return "false"
    if k is None:
        return "null"
    return int_text(k)


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]
