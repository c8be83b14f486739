"""The JSON text of a value, written by Python code, for dumps on PyPy.

On PyPy every object that C code reads crosses the C-API layer: each one costs a copy, and a str
that holds a character beyond U+00FF leaves that copy's text in memory for good (PyPy 7.3.11
and 8.0.1). Written here, by a loop that the JIT compiles, nothing of the value crosses but a
Fragment's bytes. Nothing here outlives a call: a hook may call dumps again, and threads may
write at the same time.

write(value, hook, check_circular) writes what the module's encoder writes, byte for byte, with
the same hook calls and the same errors: the same types in the same order, subclasses read
through their base type (nothing that a subclass overrides is called), the identity path, the
checks of a dict's size and of a list's length at each member. Where it meets what only the
encoder reports exactly (a type it cannot write, whose message the encoder makes; a dict that
another thread changed under it) before any hook has run, so that nothing has been called yet,
it returns None and the entry gives the whole call to the encoder. After a hook has run it
raises those errors as the encoder does.

Returns the UTF-8 text as bytes. Floats stand in the text as NUL bytes, and ints of 64 bits as
0x01 bytes (which it cannot hold otherwise: control characters in strings are escaped), until the
end, where the native side formats them all at once (pypy/bridge.h): repr() of a float takes
some 350 ns, more than the crossing with four floats' text made natively, and int.__repr__()
13 ns, a seventh of citm_catalog's dumps.
"""

import re

from _thread import _count

from __pypy__.builders import StringBuilder
from _pypyjson import raw_encode_basestring_ascii

# Set by the module once this code has run: the Fragment type; contents(f), a Fragment's bytes;
# type_error(kind, type), which raises the encoder's error for a value (kind 0) or a key (1) of
# that type; the cffi calls of pypy/bridge.h and memory_error(record), which raises the
# MemoryError of a fault record.
Fragment = contents = type_error = ffi = place_numbers = escape_text = release = memory_error = None

# What a JSON string cannot hold as it is: the two characters that need a backslash, and control
# characters, which are written as \u00XX (lower-case hex), never in the short forms; and lone
# surrogates, which UTF-8 cannot hold at all.
ESCAPED = re.compile('[\\x00-\\x1f"\\\\\\ud800-\\udfff]')

# Until a hook has run, nesting deeper than this goes to the encoder: with the cycle check, a
# value that holds itself is found there (the identity path is kept here only once a hook has
# run: it cost a sixth of the time of dumps of citm_catalog); without it, the encoder's stack
# on the native heap ends such a value in a MemoryError, where this loop's lists would end in
# the interpreter's own fatal error when memory runs out.
CHECKED_DEPTH = 512
UNCHECKED_DEPTH = 100_000

# The ints of a call written by int.__repr__() before the others are left to the native side:
# its block and crossing cost a small value's dumps as much as the rest of it (three ints 176 ->
# 351 ns). And so are the next as many as long as they stand more than INT_SPAN characters apart
# on average: for ints far apart in long text, the native pass over the whole text costs more
# (gen-text, an int per record: 4 % more time).
INTS_DIRECT = 64
INT_SPAN = 32

# Members of the dicts a call opens before it keeps the text of its str keys (_write_key).
KEYS_DIRECT = 64

# The most str keys whose text a call keeps (_write_key).
KEY_TEXTS = 4096

# How many entries of the identity path are found by a scan (class Path).
SCAN_DEPTH = 32

# The kinds of open containers.
# A dict is walked in place (DICT) or, while other threads run, from a copy (COPIED).
LIST, TUPLE, DICT, COPIED = 0, 1, 2, 3


def _escaped(s):
    # The text of a string between its quotes; None when it holds a lone surrogate. For ASCII,
    # the interpreter's own escaper returns the very same str when nothing needs escaping (any
    # escape it would make, ours make too); beyond ASCII it escapes every character, so the
    # pattern decides. A string that needs escapes is escaped natively: here patterns and
    # replaces read text beyond ASCII slowly, and a substitution called back into Python code for
    # every control character (dumps of escaped text took 2.4 times json's time, nine tenths of
    # it here). Its UTF-8 with surrogates let through is a copy that always succeeds.
    if s.isascii():
        if raw_encode_basestring_ascii(s) is s:
            return s
    elif ESCAPED.search(s) is None:
        return s
    data = s.encode("utf-8", "surrogatepass")
    block = escape_text(data, len(data))
    if not block:
        return None
    try:
        if block[0] < 0:
            memory_error(block)  # raises
        return ffi.unpack(ffi.cast("char *", block + 1), block[0]).decode("utf-8")
    finally:
        release(block)


def _surrogate_error(s):
    # What the encoder raises for a str that UTF-8 cannot hold: the interpreter's own error of
    # its encoding, raised here by the same encoding.
    s.encode("utf-8")
    raise SystemError("a lone surrogate that UTF-8 took")


def _key_text(k):
    # The text of a key between its quotes, in the encoder's order of tests; None when the key
    # is of no kind that a key can be, False when it holds a lone surrogate.
    tk = type(k)
    if tk is str:
        e = _escaped(k)
        return False if e is None else e
    if k is True:
        return "true"
    if k is False:
        return "false"
    if tk is int:
        return int.__repr__(k)
    if k is None:
        return "null"
    if issubclass(tk, str):
        e = _escaped(str.__str__(k))
        return False if e is None else e
    if issubclass(tk, int):
        return int.__repr__(k)
    return None


def _write_key(b, opening, k, called, texts):
    # Writes a member's key after `opening` (a brace or a comma, and the quote), and its colon;
    # False when the call goes to the encoder (no hook has run yet, so nothing has been called),
    # which reports the key. After a hook has run, raises what the encoder raises for it.
    # `texts` holds the text of str keys met before in the call, with the closing quote and the
    # colon: keys recur, and a lookup of one costs less than its escaping and one more append.
    # (None until the call has met enough members: in a small value keys are met once, and a
    # dict filled with them costs more than they save.)
    if texts is not None and type(k) is str:
        text = texts.get(k)
        if text is None:
            text = _escaped(k)
            if text is not None:
                text += '":'
                if len(texts) < KEY_TEXTS:
                    texts[k] = text
        if text is not None:
            b.append(opening)
            b.append(text)
            return True
    text = _key_text(k)
    if text is None or text is False:
        if not called:
            return False
        if text is None:
            type_error(1, type(k))  # raises
        _surrogate_error(str.__str__(k))
    b.append(opening)
    b.append(text)
    b.append('":')
    return True


class Path:
    """The identity path: the open containers and the values handed to the hook, innermost last,
    compared by identity. The first SCAN_DEPTH are found by a scan, the deeper ones by their id()
    in a dict, so that entering a container costs the same at any depth."""

    __slots__ = ("items", "deep")

    def __init__(self):
        self.items = []
        self.deep = None

    def holds(self, v):
        items = self.items
        for i in range(min(len(items), SCAN_DEPTH)):
            if items[i] is v:
                return True
        return self.deep is not None and id(v) in self.deep

    def add(self, v):
        items = self.items
        if len(items) >= SCAN_DEPTH:
            if self.deep is None:
                self.deep = {}
            self.deep[id(v)] = None
        items.append(v)

    def enter(self, v):
        if self.holds(v):
            raise ValueError("cycle detected")
        self.add(v)

    def leave(self):
        items = self.items
        if items:
            v = items.pop()
            if len(items) >= SCAN_DEPTH:
                del self.deep[id(v)]


def write(value, hook, check_circular):
    b = StringBuilder()
    # The floats, in order, in a block of cffi's own (which its collector counts; a buffer of the
    # interpreter's handed over by from_buffer() kept memory over many calls on PyPy 8): room
    # for `room`, `placed` of them written.
    floats = None
    room = placed = 0
    ints = None  # the same for ints of 64 bits, after the first INTS_DIRECT of the call
    ints_room = ints_placed = 0
    ints_direct = INTS_DIRECT
    ints_window = 0  # the text's length when the last INTS_DIRECT began
    pieces = None  # the text so far and Fragment bytes that a str cannot carry, in order
    # The open containers, innermost last: the container, its iterator, its kind, its size when
    # it was opened, and how many more items (a list) or members (a dict) it may give.
    conts = []
    nexts = []
    kinds = []
    sizes = []
    counts = []
    # The identity path: the open containers and the values handed to the hook. Made when the
    # hook first runs (from the open containers, all that it holds until then): before that a
    # cycle can only nest without end, and past CHECKED_DEPTH the call goes to the encoder,
    # which finds it.
    path = None
    texts = None  # the text of str keys met (_write_key), once the call has met enough members
    members = 0  # in the dicts opened until then
    called = False  # whether the hook has run: from then on, no giving the call away
    shared = _count() != 0  # whether other threads of the interpreter's may run meanwhile
    hooked = False  # whether `v` is the hook's result
    v = value
    while True:
        t = type(v)
        opened = False
        if t is str:
            s = _escaped(v)
            if s is None:
                if not called:
                    return None
                _surrogate_error(v)
            b.append('"')
            b.append(s)
            b.append('"')
        elif t is int:
            if ints_direct:
                ints_direct -= 1
                b.append(int.__repr__(v))
                if not ints_direct:
                    # The rest natively if these stood close together, else the next as many.
                    length = len(b)
                    if length - ints_window > INT_SPAN * INTS_DIRECT:
                        ints_direct = INTS_DIRECT
                        ints_window = length
            elif -0x8000000000000000 <= v <= 0x7FFFFFFFFFFFFFFF:
                if ints_placed == ints_room:
                    ints, ints_room = _more_room(ints, ints_room, "int64_t[]")
                b.append("\x01")
                ints[ints_placed] = v
                ints_placed += 1
            else:
                b.append(int.__repr__(v))
        elif t is float:
            if v - v != 0.0:  # an infinity or a NaN
                raise ValueError("non-finite floating point number")
            if placed == room:
                floats, room = _more_room(floats, room, "double[]")
            b.append("\x00")
            floats[placed] = v
            placed += 1
        elif v is None:
            b.append("null")
        elif v is True:
            b.append("true")
        elif v is False:
            b.append("false")
        elif t is list and not v and path is None:
            # Common (citm_catalog: 8,695 of 10,451 lists). With the identity path, an open list
            # that a hook emptied is still a cycle: below.
            b.append("[]")
        else:
            kind = -1
            if t is dict:
                kind = DICT
            elif t is list:
                kind = LIST
            elif t is tuple:
                kind = TUPLE
            elif issubclass(t, str):
                # Subclasses of the scalars are written as their base type's value: one of its
                # own, made by the base type's method, which no override reaches.
                v = str.__str__(v)
                continue
            elif issubclass(t, int):
                b.append(int.__repr__(v))
            elif issubclass(t, float):
                v = float.__float__(v)
                continue
            elif issubclass(t, list):
                kind = LIST
            elif issubclass(t, tuple):
                kind = TUPLE
            elif issubclass(t, dict):
                kind = DICT
            elif issubclass(t, Fragment):
                data = contents(v)
                if data.isascii() and b"\x00" not in data and b"\x01" not in data:
                    b.append(data.decode("ascii"))
                else:
                    if pieces is None:
                        pieces = []
                    pieces.append(b.build())
                    pieces.append(data)
                    b = StringBuilder()
            elif hooked:
                type_error(0, t)  # raises
            elif hook is None:
                return None
            else:
                if check_circular:
                    if path is None:
                        path = Path()
                        for c in conts:
                            path.add(c)
                    path.enter(v)
                called = True
                hooked = True
                v = hook(v)
                continue
            if kind >= 0:
                if path is not None and path.holds(v):
                    raise ValueError("cycle detected")
                if kind == DICT:
                    size = len(v) if t is dict else dict.__len__(v)
                    if texts is None:
                        members += size
                        if members > KEYS_DIRECT:
                            texts = {}
                    if size:
                        # While other threads run, the members are taken from a copy: another
                        # thread may change the dict whenever this loop lets it run, and a walk
                        # of the dict itself would then fail (the copy costs a fifth of the time
                        # of dumps of citm_catalog). Once a hook has run, each value of a copy is
                        # looked up in the dict itself.
                        if shared:
                            kind = COPIED
                            it = iter((v.copy() if t is dict else dict.copy(v)).items())
                        else:
                            it = iter(v.items() if t is dict else dict.items(v))
                        k, item = next(it)
                        if not _write_key(b, '{"', k, called, texts):
                            return None
                        opened = True
                    else:
                        b.append("{}")
                else:
                    # A list is walked by its own iterator, which reads its length at every
                    # step, up to its length when it was opened.
                    if kind == LIST:
                        size = len(v) if t is list else list.__len__(v)
                        it = iter(v) if t is list else list.__iter__(v)
                    else:
                        size = len(v) if t is tuple else tuple.__len__(v)
                        it = iter(v) if t is tuple else tuple.__iter__(v)
                    if size:
                        item = next(it)
                        b.append("[")
                        opened = True
                    else:
                        b.append("[]")
                if opened:
                    if not called and len(conts) >= (CHECKED_DEPTH if check_circular else
                                                     UNCHECKED_DEPTH):
                        return None
                    conts.append(v)
                    nexts.append(it)
                    kinds.append(kind)
                    sizes.append(size)
                    counts.append(size - 1)
                    if path is not None:
                        path.add(v)
                    # The hook's result holds the place of the value it was given on the path,
                    # until the result's container closes.
                    if hooked:
                        hooked = False
                        if path is not None:
                            path.leave()
                    v = item
                    continue
        if hooked:
            hooked = False
            if path is not None:
                path.leave()
        # The value is written: on to the next one, closing the containers that have ended.
        while conts:
            c = conts[-1]
            kind = kinds[-1]
            if kind >= DICT:
                # A hook may have changed the dict: as the encoder, its size is checked before
                # each member, and more members than it had when it was opened (keys replaced)
                # end the walk.
                if called:
                    exact = type(c) is dict
                    if (len(c) if exact else dict.__len__(c)) != sizes[-1]:
                        raise RuntimeError("dictionary changed size during iteration")
                    if counts[-1] < 0:
                        raise RuntimeError("dictionary keys changed during iteration")
                member = next(nexts[-1], None)
                if member is not None:
                    counts[-1] -= 1
                    k, v = member
                    if called and kind == COPIED:
                        v = c.get(k, conts) if exact else dict.get(c, k, conts)
                        if v is conts:  # the list of containers is never a value
                            raise RuntimeError("dictionary keys changed during iteration")
                    if not _write_key(b, ',"', k, called, texts):
                        return None
                    break
                b.append("}")
            else:
                if counts[-1]:
                    v = next(nexts[-1], conts)
                    if v is not conts:
                        counts[-1] -= 1
                        b.append(",")
                        break
                b.append("]")
            conts.pop()
            nexts.pop()
            kinds.pop()
            sizes.pop()
            counts.pop()
            if path is not None:
                path.leave()
        else:
            break
    if pieces is None:
        return _finish(b.build(), floats, 0, placed, ints, 0, ints_placed)
    pieces.append(b.build())
    out = []
    start = ints_start = 0
    for piece in pieces:
        if type(piece) is bytes:
            out.append(piece)
        else:
            count = piece.count("\x00")
            ints_count = piece.count("\x01")
            out.append(_finish(piece, floats, start, count, ints, ints_start, ints_count))
            start += count
            ints_start += ints_count
    return b"".join(out)


def _more_room(block, room, kind):
    # A block of numbers, grown to twice its room (the first holds 64).
    more = ffi.new(kind, 2 * room if room else 64)
    if room:
        ffi.memmove(more, block, 8 * room)
    return more, len(more)


def _finish(text, floats, start, count, ints, ints_start, ints_count):
    # The text as UTF-8 with `count` floats of `floats` from `start` on in place of its NULs, and
    # `ints_count` of `ints` from `ints_start` on in place of its 0x01 bytes.
    if count == 0 and ints_count == 0:
        return text.encode("utf-8")
    data = text.encode("utf-8")
    block = place_numbers(data, len(data), ffi.NULL if floats is None else floats + start, count,
                          ffi.NULL if ints is None else ints + ints_start, ints_count)
    try:
        size = block[0]
        if size < 0:
            memory_error(block)  # raises
        return ffi.unpack(ffi.cast("char *", block + 1), size)
    finally:
        release(block)
