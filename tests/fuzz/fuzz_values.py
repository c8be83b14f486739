"""Module fuzzer, values in: the input drives a generator of Python values that dumps encodes on the
instrumented module.

The values: nested dicts, lists and tuples; strings with every kind of code point, lone surrogates
too; integers of any size; floats with subnormals, infinities and NaN; True, False, None;
subclasses of str, int, float, list, tuple and dict whose methods record any call; enumeration
members; fragments, validated and unvalidated garbage; unsupported values; shared and cyclic
references; keys of every kind. The object_hook, given or not, follows a plan held by each
unsupported value: return a value, return the value itself or another unsupported one, raise, wrap
the value in a list, or change the container being written.

The same input builds the same world twice. dumps runs on the first; the encoder's model
(oracle.Model) walks the second. Then:
- dumps returns exactly the model's bytes, or raises the model's exception: the same class and
  message, and an exception from the hook is that very object; no note is attached;
- no overridden method is called (an integer's digits are its own at any size);
- the output reads back with loads, is valid for Fragment (unless a garbage fragment is in it),
  and without a hook decodes to the value's JSON form;
- the reference counts of every object of the world and of the hook are as before the call.

Run by tools/fuzz.sh under AddressSanitizer and UBSan, with libFuzzer's arguments:
    python tests/fuzz/fuzz_values.py [libFuzzer options] [corpus dirs or input files]
"""

import decimal
import enum
import gc
import struct
import sys

import atheris

from oracle import Expected, Model, expect, plain_json, refcounts, same
from tarnix import Fragment, dumps, loads

# ---- subclasses whose overrides must not be called --------------------------------------------

ARMED = [False]
CALLS = []


def _trap(base, name):
    original = getattr(base, name, None) or (lambda self: len(self) > 0)

    def method(self, *args, **kwargs):
        if ARMED[0]:
            CALLS.append((type(self).__name__, name, self))
        return original(self, *args, **kwargs)

    method.__name__ = name
    return method


def _trapped(base, names, extra=None):
    namespace = {name: _trap(base, name) for name in names}
    namespace.update(extra or {})
    return type("Trap" + base.__name__.capitalize(), (base,), namespace)


TrapStr = _trapped(str, ["__str__", "__repr__", "__iter__", "__len__", "__getitem__", "encode", "__format__", "__hash__", "__eq__"])
TrapInt = _trapped(int, ["__str__", "__repr__", "__int__", "__index__", "__float__", "__bool__", "__format__", "__hash__", "__eq__"])
TrapFloat = _trapped(float, ["__str__", "__repr__", "__float__", "__format__", "__bool__"])
TrapList = _trapped(list, ["__iter__", "__len__", "__getitem__", "__bool__", "__reversed__", "__contains__"])
TrapTuple = _trapped(tuple, ["__iter__", "__len__", "__getitem__", "__contains__"])
TrapDict = _trapped(dict, ["__iter__", "__len__", "__getitem__", "items", "keys", "values", "get", "__contains__"])


class Level(enum.IntEnum):
    LOW = 3
    NEGATIVE = -(2**63)
    HUGE = 2**70
    DEEP = -(2**64) - 7


class Mixed(int, enum.Enum):
    ONE = 1
    HUGE = 2**66 + 5  # str() gives the member's name


class Opaque:
    """An unsupported value carrying what the hook does with it."""

    __slots__ = ("plan",)

    def __init__(self, plan):
        self.plan = plan


class HookError(Exception):
    pass


def hook(value):
    # Overrides called from here are the hook's business, not the encoder's.
    armed = ARMED[0]
    ARMED[0] = False
    try:
        return follow_plan(value)
    finally:
        ARMED[0] = armed


def follow_plan(value):
    plan = value.plan if type(value) is Opaque else None
    if plan is None:
        return type(value).__name__
    kind = plan[0]
    if kind == "value":
        return plan[1]
    if kind == "self":
        return value
    if kind == "other":
        return {1, 2}
    if kind == "raise":
        raise plan[1]
    if kind == "wrap":
        return [value]
    _, op, target, arg, key, result, touched = plan
    if isinstance(target, list):
        n = list.__len__(target)
        if op == 0 and n:
            touched.append(list.pop(target))
        elif op == 1:
            list.append(target, arg)
        elif op == 2:
            touched.extend(list.__iter__(target))
            list.clear(target)
        elif op == 3 and n:
            touched.append(list.__getitem__(target, n - 1))
            list.__setitem__(target, n - 1, arg)
        elif op == 4:
            list.insert(target, 0, arg)
        elif n:
            touched.append(list.pop(target, 0))
    else:
        n = dict.__len__(target)
        if op == 0 and n:
            touched.extend(dict.popitem(target))
        elif op == 1:
            dict.__setitem__(target, key, arg)
        elif op == 2:
            touched.extend(dict.keys(target))
            touched.extend(dict.values(target))
            dict.clear(target)
        elif op == 3 and n:
            last = list(dict.keys(target))[-1]
            touched.append(dict.__getitem__(target, last))
            dict.__setitem__(target, last, arg)
        elif op == 4 and n:
            # The size stays, a key is replaced: what the encoder then meets depends on where the
            # dict's storage puts the new key (see World.loose).
            touched.extend(dict.popitem(target))
            dict.__setitem__(target, key, arg)
    touched.extend((arg, key))
    return result


# ---- the generator ----------------------------------------------------------------------------

SPECIAL_FLOATS = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
                  1.7976931348623157e308, 1e16, 9007199254740993.0, 1e-5, 9.999999999999999e-6, 1e15,
                  0.1, 123456.789, float("inf"), float("-inf"), float("nan"), 1e23, 1.5e-7]
EDGE_INTS = [0, -1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 1, 2**64, 10**19, 10**20, -(10**19)]
CODE_POINTS = ["a", '"', "\\", "\x00", "\x1f", "\n", "\x7f", "/", "\u00e9", "\u2028", "\uffff", "\U0001F600",
               "\U0010FFFF", "\ud800", "\udfff", "\ud83d"]
FRAGMENTS = [b"1", b" 1 ", b"[]", b'{"a":[1,2.5,"x"]}', b'"\\u00e9\xc3\xa9"', b"null", b"\t-0.0e+1\n"]


class World:
    """Everything one input builds; built twice from the same bytes, the same way."""

    MAX_DEPTH = 8

    def __init__(self, data):
        self.fdp = f = atheris.FuzzedDataProvider(data)
        self.objects = []  # everything made, kept alive for the call
        self.done = []  # finished values that may be shared
        self.open = []  # lists and dicts being filled: the targets of cycles and changes
        self.fragments = {}
        self.errors = []
        self.touched = []
        self.garbage = False  # an unvalidated fragment: the output need not be JSON
        self.loose = False  # a key replaced at the same size: the order the encoder meets is the dict's
        self.budget = 160
        self.check_circular = f.ConsumeBool()
        self.hook = hook if f.ConsumeBool() else None
        self.call_style = f.ConsumeIntInRange(0, 2)
        self.value = self.node(0)

    def keep(self, obj):
        self.objects.append(obj)
        return obj

    def node(self, depth):
        f = self.fdp
        self.budget -= 1
        leaf = depth >= self.MAX_DEPTH or self.budget <= 0
        kind = f.ConsumeIntInRange(0, 12 if leaf else 22)
        if kind == 0:
            return f.PickValueInList([None, True, False])
        if kind == 1:
            return self.integer()
        if kind == 2:
            return self.floating()
        if kind == 3:
            return self.keep(self.text())
        if kind == 4:
            return self.keep(TrapStr(self.text()))
        if kind == 5:
            return self.keep(TrapInt(self.integer()))
        if kind == 6:
            return self.keep(TrapFloat(self.floating()))
        if kind == 7:
            return f.PickValueInList(list(Level) + list(Mixed))
        if kind == 8:
            return self.fragment()
        if kind == 9:
            return self.unsupported()
        if kind in (10, 11, 12):
            return self.keep(self.text() if kind == 10 else self.integer())
        if kind in (13, 14):
            return self.sequence(depth, list if kind == 13 else TrapList)
        if kind in (15, 16):
            items = [self.node(depth + 1) for _ in range(self.length())]
            return self.finish(tuple(items) if kind == 15 else TrapTuple(items))
        if kind in (17, 18):
            return self.mapping(depth, dict if kind == 17 else TrapDict)
        if kind == 19:
            return self.opaque(depth)
        if kind == 20:
            return f.PickValueInList(self.done) if self.done else None
        if kind == 21 and self.check_circular and self.open:
            return f.PickValueInList(self.open)  # a cycle
        return self.keep(self.text())

    def finish(self, value):
        self.keep(value)
        self.done.append(value)
        return value

    def length(self):
        f = self.fdp
        return f.ConsumeIntInRange(0, 40) if f.ConsumeIntInRange(0, 7) == 0 else f.ConsumeIntInRange(0, 4)

    def sequence(self, depth, cls):
        lst = cls()
        self.open.append(lst)
        for _ in range(self.length()):
            list.append(lst, self.node(depth + 1))
        self.open.pop()
        return self.finish(lst)

    def mapping(self, depth, cls):
        d = cls()
        self.open.append(d)
        for _ in range(self.length()):
            key = self.key()
            dict.__setitem__(d, key, self.node(depth + 1))
        self.open.pop()
        return self.finish(d)

    def key(self):
        f = self.fdp
        kind = f.ConsumeIntInRange(0, 9)
        if kind <= 2:
            return self.keep(self.text())
        if kind == 3:
            return self.keep(TrapStr(self.text()))
        if kind == 4:
            return f.PickValueInList([True, False, None])
        if kind == 5:
            return self.keep(self.integer())
        if kind == 6:
            return self.keep(TrapInt(self.integer()))
        if kind == 7:
            return f.PickValueInList(list(Level) + list(Mixed))
        if kind == 8:
            return f.PickValueInList([1.5, (1, 2), b"k", frozenset([1]), Ellipsis])
        return self.keep(Fragment(b"1") if f.ConsumeBool() else Opaque(None))

    def integer(self):
        f = self.fdp
        kind = f.ConsumeIntInRange(0, 3)
        if kind == 0:
            return f.ConsumeIntInRange(-300, 300)
        if kind == 1:
            return f.PickValueInList(EDGE_INTS) + f.ConsumeIntInRange(-2, 2)
        return f.ConsumeInt(f.ConsumeIntInRange(1, 48))

    def floating(self):
        f = self.fdp
        kind = f.ConsumeIntInRange(0, 2)
        if kind == 0:
            return f.PickValueInList(SPECIAL_FLOATS)
        if kind == 1:
            return f.ConsumeFloat()
        return struct.unpack("<d", f.ConsumeBytes(8).ljust(8, b"\0"))[0]

    def text(self):
        f = self.fdp
        kind = f.ConsumeIntInRange(0, 3)
        if kind == 0:
            return f.ConsumeUnicode(f.ConsumeIntInRange(0, 40))
        if kind == 1:
            return f.ConsumeUnicodeNoSurrogates(f.ConsumeIntInRange(0, 40))
        # Runs of plain letters around special code points: the scanner's blocks and their edges.
        parts = []
        for _ in range(f.ConsumeIntInRange(0, 6)):
            parts.append("a" * f.ConsumeIntInRange(0, 40))
            parts.append(f.PickValueInList(CODE_POINTS))
        return "".join(parts)

    def fragment(self):
        f = self.fdp
        if f.ConsumeBool():
            data = f.PickValueInList(FRAGMENTS)
            fragment = Fragment(data)
        else:
            data = f.ConsumeBytes(f.ConsumeIntInRange(0, 24))
            try:
                fragment = Fragment(data)
            except ValueError:
                fragment = Fragment(data, validate=False)
                self.garbage = True
        self.fragments[id(fragment)] = data
        return self.finish(fragment)

    def unsupported(self):
        f = self.fdp
        return self.finish(
            f.PickValueInList(
                [lambda: {1, 2}, lambda: frozenset("ab"), lambda: b"bytes", lambda: bytearray(b"x"),
                 lambda: 1j, lambda: decimal.Decimal("1.5"), lambda: object(), lambda: Ellipsis]
            )()
        )

    def opaque(self, depth):
        f = self.fdp
        kind = f.ConsumeIntInRange(0, 5)
        if kind == 0:
            plan = ("value", self.node(depth + 1))
        elif kind == 1:
            plan = ("self",)
        elif kind == 2:
            plan = ("other",)
        elif kind == 3:
            error = HookError(len(self.errors))
            self.errors.append(error)
            plan = ("raise", error)
        elif kind == 4 and self.check_circular:
            plan = ("wrap",)
        elif kind == 5 and self.open:
            target = self.open[-1]
            op = f.ConsumeIntInRange(0, 5)
            arg = self.node(depth + 1)
            key = self.keep(f"added {len(self.objects)}")
            result = self.node(depth + 1)
            if isinstance(target, dict) and op == 4:
                self.loose = True
            plan = ("mutate", op, target, arg, key, result, self.touched)
        else:
            plan = ("value", None)
        return self.finish(Opaque(plan))

    def watched(self):
        """The objects whose reference counts a call must leave as they were: those this world
        made and holds alone (not the shared singletons, small integers or empty tuple)."""
        out = []
        for o in self.objects:
            if (type(o) is tuple and not o) or (type(o) is int and -5 <= o <= 256):
                continue
            if type(o) is str and len(o) < 2:
                continue
            out.append(o)
        return out


def check_calls():
    """No subclass's own code may run."""
    calls = [(owner, name) for owner, name, obj in CALLS]
    CALLS.clear()
    for owner, name in calls:
        expect(False, f"{owner}.{name} was called")


def call_dumps(world):
    if world.call_style == 0:
        return dumps(world.value, world.hook, world.check_circular)
    if world.call_style == 1:
        return dumps(world.value, object_hook=world.hook, check_circular=world.check_circular)
    if world.check_circular:
        return dumps(world.value, world.hook)
    return dumps(world.value, check_circular=False, object_hook=world.hook)


RUNS = [0]


def test_one_input(data):
    # Cycles are collected here, between inputs, never while counts are taken.
    RUNS[0] += 1
    if RUNS[0] % 64 == 0:
        gc.collect()
    real = World(data)
    twin = World(data)
    try:
        expected, predicted = Model(twin.hook, twin.check_circular, twin.fragments).encode(twin.value), None
    except Expected as e:
        expected, predicted = None, e.with_traceback(None)

    watched = real.watched()
    counts = refcounts(watched)
    hook_count = sys.getrefcount(hook)
    CALLS.clear()
    ARMED[0] = True
    try:
        out, error = call_dumps(real), None
    except Exception as e:
        out, error = None, e
        e.__traceback__ = None  # its frames would hold the world's objects
    finally:
        ARMED[0] = False

    check_calls()

    if real.loose:
        # Which key the encoder meets after the replacement is the dict's business: any clean end.
        expect(error is None or type(error) in (ValueError, RuntimeError, HookError, UnicodeEncodeError), repr(error))
    elif predicted is not None:
        expect(error is not None, "dumps succeeded, the model expects", predicted.cls.__name__, predicted.message)
        expect(type(error) is predicted.cls and str(error) == predicted.message,
               "dumps raised", repr(error), "the model expects", predicted.cls.__name__, predicted.message)
        if isinstance(predicted.passed, HookError):
            expect(error is real.errors[predicted.passed.args[0]], "the hook's exception was not passed on as it is")
        elif predicted.passed is None:
            expect(error.args == (predicted.message,), "args", error.args)
        expect(getattr(error, "__notes__", None) is None, "dumps attached a note:", getattr(error, "__notes__", None))
    else:
        expect(error is None, "dumps raised", repr(error), "the model gives", expected[:200])
        expect(type(out) is bytes and out == expected, "dumps wrote", out[:300], "the model", expected[:300])

    # An encoding error holds its string; with it gone, every count must be back.
    del error
    touched = {id(o) for o in real.touched}  # what the hook put in or took out
    moved = [(type(o).__name__, b - a) for o, a, b in zip(watched, counts, refcounts(watched))
             if a != b and id(o) not in touched]
    expect(not moved, "reference counts moved:", moved[:5])
    expect(sys.getrefcount(hook) == hook_count, "references to the hook moved")
    del watched

    if out is None or real.garbage:
        return
    decoded = loads(out)
    Fragment(out)
    if real.hook is None and not real.loose:
        diff = same(decoded, plain_json(twin.value, twin.fragments, loads))
        expect(diff is None, "read back:", diff)


def main():
    gc.disable()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
