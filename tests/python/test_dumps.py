import enum
import json
import sys
from collections import OrderedDict, UserDict
from decimal import Decimal
from fractions import Fraction

import pytest

from conftest import not_under_sanitizer, run_limited
from tarnix import Fragment, dumps, loads


def unsupported(value, hook=None, cls=ValueError):
    with pytest.raises(cls) as info:
        dumps(value, hook)
    assert not getattr(info.value, "__notes__", None)
    return info.value


@pytest.mark.parametrize(
    "value, text",
    [
        (None, b"null"),
        (True, b"true"),
        (False, b"false"),
        ([True, 1], b"[true,1]"),
        ([], b"[]"),
        ((), b"[]"),
        ({}, b"{}"),
        ([1, [2, 3], (4,)], b"[1,[2,3],[4]]"),
        ({"a": 1, "b": [2]}, b'{"a":1,"b":[2]}'),
        ("", b'""'),
        ("abc", b'"abc"'),
        ("é€😀", '"é€😀"'.encode()),
        ([[], {}, [[]], ""], b'[[],{},[[]],""]'),
        (Fragment(b" 1 "), b" 1 "),
        ([Fragment(b" 1 ")], b"[ 1 ]"),
        ({"k": [1.5, Fragment(b"[]")]}, b'{"k":[1.5,[]]}'),
    ],
)
def test_values(value, text):
    result = dumps(value)
    assert type(result) is bytes
    assert result == text


@pytest.mark.parametrize(
    "char, escaped",
    [
        ('"', b'\\"'),
        ("\\", b"\\\\"),
        ("\n", b"\\u000a"),
        ("\t", b"\\u0009"),
        ("\r", b"\\u000d"),
        ("\b", b"\\u0008"),
        ("\f", b"\\u000c"),
        ("\x00", b"\\u0000"),
        ("\x1f", b"\\u001f"),
        ("/", b"/"),
        ("\x7f", b"\x7f"),
        (" ", b" "),
        ("é", "é".encode()),
        ("\u2028\u2029", "\u2028\u2029".encode()),
        ("😀", "😀".encode()),
    ],
)
def test_string_escapes(char, escaped):
    # At the start, in the middle of a plain run, and after an earlier escape, for short and long
    # strings (the plain run before the first special byte is copied in one block).
    for prefix in ("", "abc", "x" * 20, "\n" + "y" * 1000):
        prefix_bytes = dumps(prefix)[1:-1]
        assert dumps(prefix + char) == b'"' + prefix_bytes + escaped + b'"'
        assert dumps(char + prefix) == b'"' + escaped + prefix_bytes + b'"'


def test_every_control_byte_is_a_lower_case_six_byte_escape():
    text = "".join(chr(i) for i in range(32))
    expected = "".join("\\u%04x" % i for i in range(32)).encode()
    assert dumps(text) == b'"' + expected + b'"'


@pytest.mark.parametrize(
    "value",
    [0, 7, -1, 10, -10, 99, 100, 2**31, 2**32, 2**53 + 1, 2**63 - 1, 2**63, -(2**63), 2**64 - 1, 2**64,
     -(2**63) - 1, -(2**64), 10**19, 10**19 - 1, 10**20, 10**100, -(10**100)]
    # The edges of CPython's 30-bit digits and of its cached small ints, which are read in place.
    + [-5, -6, 256, 257, 2**30 - 1, 2**30, -(2**30), 2**60 - 1, -(2**60 - 1), 2**60, -(2**60)]
    + [10**k for k in range(21)] + [10**k - 1 for k in range(1, 21)],
)
def test_integers(value):
    assert dumps(value) == str(value).encode()
    assert dumps({value: value}) == f'{{"{value}":{value}}}'.encode()


class IntSub(int):
    def __str__(self):
        return "sub-str"

    def __repr__(self):
        return "sub-repr"

    def __index__(self):
        raise AssertionError("__index__ called")

    def __int__(self):
        raise AssertionError("__int__ called")


class NumberText(int):
    """An int whose str() is a chosen text."""

    def __new__(cls, value, text="12"):
        self = super().__new__(cls, value)
        self.text = text
        return self

    def __str__(self):
        return self.text


class StrSub(str):
    def __str__(self):
        raise AssertionError("__str__ called")

    def encode(self, *args):
        raise AssertionError("encode called")


class FloatSub(float):
    def __float__(self):
        raise AssertionError("__float__ called")

    def __repr__(self):
        raise AssertionError("__repr__ called")


class ListSub(list):
    def __iter__(self):
        raise AssertionError("__iter__ called")

    def __getitem__(self, i):
        raise AssertionError("__getitem__ called")

    def __len__(self):
        raise AssertionError("__len__ called")


class TupleSub(tuple):
    def __iter__(self):
        raise AssertionError("__iter__ called")

    def __getitem__(self, i):
        raise AssertionError("__getitem__ called")


class DictSub(dict):
    def __iter__(self):
        raise AssertionError("__iter__ called")

    def items(self):
        raise AssertionError("items called")

    def keys(self):
        raise AssertionError("keys called")

    def __getitem__(self, k):
        raise AssertionError("__getitem__ called")


class Color(enum.IntEnum):
    RED = 1
    BIG = 2**70


def test_tuple_subclass_is_written_from_its_storage():
    assert dumps([TupleSub((1, 2))]) == b"[[1,2]]"
    assert dumps({"k": TupleSub((1, 2))}, lambda o: o) == b'{"k":[1,2]}'


def test_subclasses_are_written_from_their_storage():
    assert dumps(IntSub(5)) == b"5"
    assert dumps(IntSub(-5)) == b"-5"
    # Beyond 64 bits too the digits are the number's own, whatever a subclass's str() says.
    assert dumps(IntSub(2**70)) == str(2**70).encode()
    assert dumps([IntSub(-(2**70))]) == b"[-" + str(2**70).encode() + b"]"
    assert dumps({IntSub(2**70): 1}) == b'{"' + str(2**70).encode() + b'":1}'
    for text in ["12", "", "-", "012", "-0x1", "1.5", "1e3", " 12", "١٢"]:
        assert dumps(NumberText(2**70, text)) == str(2**70).encode(), text
        assert dumps({NumberText(-(2**70), text): 0}) == b'{"-' + str(2**70).encode() + b'":0}', text
    assert dumps(StrSub("a\nb")) == b'"a\\u000ab"'
    assert dumps(FloatSub(1.5)) == b"1.5"
    assert dumps(ListSub([1, 2])) == b"[1,2]"
    assert dumps(DictSub(b=1, a=2)) == b'{"b":1,"a":2}'
    assert dumps(OrderedDict([("z", 1), ("a", 2)])) == b'{"z":1,"a":2}'
    assert dumps([Color.RED, Color.RED]) == b"[1,1]"
    # Beyond 64 bits too, whether the interpreter's str() of a member gives its name or its value.
    assert dumps([Color.BIG, {Color.BIG: 0}]) == b"[" + str(2**70).encode() + b',{"' + str(2**70).encode() + b'":0}]'
    assert dumps({Color.RED: 1, IntSub(3): 2, StrSub("k"): 3}) == b'{"1":1,"3":2,"k":3}'


class OrderedNoOverrides(OrderedDict):
    def __iter__(self, *args):
        raise AssertionError("an override ran")

    items = keys = values = __getitem__ = __len__ = __iter__


def test_ordered_dict_is_written_in_its_own_order():
    for kind in (OrderedDict, OrderedNoOverrides):
        od = kind(a=1, b=2, c=3)
        od.move_to_end("a")
        od.move_to_end("c", last=False)
        leaf = kind(p=1, q=2)
        leaf.move_to_end("p")
        inner = kind(x=[leaf], y=0)
        inner.move_to_end("x")
        od["b"] = inner
        assert dumps(od) == b'{"c":3,"b":{"y":0,"x":[{"q":2,"p":1}]},"a":1}', kind
        assert dumps([od], lambda v: v) == dumps([od])
        assert dumps(kind()) == b"{}"
    # A hook that reorders a dict it is writing: the order when the dict was opened is kept.
    od = OrderedDict(a=b"", b=1)
    assert dumps(od, lambda v: od.move_to_end("a") or 0) == b'{"a":0,"b":1}'
    # Members set through dict's own methods are written too, as the mapping's storage holds them.
    od = OrderedDict(a=1)
    dict.__setitem__(od, "b", 2)
    assert sorted(loads(dumps(od)).items()) == [("a", 1), ("b", 2)]


@pytest.mark.parametrize(
    "value, type_text",
    [
        ({1, 2}, "<class 'set'>"),
        (frozenset(), "<class 'frozenset'>"),
        (b"x", "<class 'bytes'>"),
        (bytearray(b"x"), "<class 'bytearray'>"),
        (1j, "<class 'complex'>"),
        (Decimal("1.5"), "<class 'decimal.Decimal'>"),
        (Fraction(1, 2), "<class 'fractions.Fraction'>"),
        (object(), "<class 'object'>"),
        (UserDict(), "<class 'collections.UserDict'>"),
        (iter([]), str(type(iter([])))),
        ([1, {"a": {2}}], "<class 'set'>"),
    ],
)
def test_unsupported_types(value, type_text):
    e = unsupported(value)
    assert e.args == ("cannot serialize type as JSON: " + type_text,)


def test_unprintable_type_in_message(monkeypatch):
    class Meta(type):
        def __str__(cls):
            raise RuntimeError("no str")

    class Odd(metaclass=Meta):
        pass

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    e = unsupported(Odd())
    assert e.args == ("cannot serialize type as JSON: <unprintable Meta object>",)
    # str() of the type failed: that failure went to the unraisable hook.
    assert len(reported) == 1 and isinstance(reported[0].exc_value, RuntimeError)


@pytest.mark.parametrize(
    "key, text",
    [
        ("k", b'"k"'),
        ('q"', b'"q\\""'),
        (True, b'"true"'),
        (False, b'"false"'),
        (None, b'"null"'),
        (1, b'"1"'),
        (-5, b'"-5"'),
        (-3, b'"-3"'),
        (2**70, b'"1180591620717411303424"'),
    ],
)
def test_keys(key, text):
    assert dumps({key: 0}) == b"{" + text + b":0}"


def test_int_and_str_keys_with_the_same_text_are_both_written():
    assert dumps({1: "int", "1": "str"}) == b'{"1":"int","1":"str"}'


def test_members_deleted_before_the_call_are_skipped():
    # Deleted entries stay in a dict's storage until it is resized; the walk passes over them,
    # in tables of str keys only and in tables with other keys alike, behind index tables of one,
    # two and four bytes an entry (CPython's storage is read in place there).
    small = (["a", "b", "c", "d"], [1, 2, 3, 4], ["a", 2, "c", 4])
    large = tuple([f(i) for i in range(n)] for n in (300, 50_000) for f in (str, int))
    for keys in small + large:
        d = {k: i for i, k in enumerate(keys)}
        for k in (keys[0], keys[2], keys[3]) + tuple(keys[5::7]):
            del d[k]
        expected = json.dumps({str(k): v for k, v in d.items()}, separators=(",", ":")).encode()
        assert dumps(d) == expected
        d[keys[3]] = 9
        assert dumps(d) == json.dumps({str(k): v for k, v in d.items()}, separators=(",", ":")).encode()


@pytest.mark.parametrize(
    "key, type_text",
    [(1.5, "<class 'float'>"), ((1, 2), "<class 'tuple'>"), (b"k", "<class 'bytes'>"),
     (Fragment(b"1"), str(Fragment)), (frozenset(), "<class 'frozenset'>")],
)
def test_unsupported_keys_even_with_a_hook(key, type_text):
    calls = []
    for hook in (None, lambda v: calls.append(v) or "x"):
        e = unsupported({key: 1}, hook)
        assert e.args == ("cannot serialize key type: " + type_text,)
    assert calls == []


def test_hook_replaces_unsupported_values():
    assert dumps({1, 2}, lambda s: sorted(s)) == b"[1,2]"
    assert dumps([b"ab", {"k": b"c"}], lambda b: b.decode()) == b'["ab",{"k":"c"}]'
    assert dumps(Decimal("1.5"), lambda d: Fragment(str(d).encode())) == b"1.5"


def test_hook_is_called_once_per_occurrence_and_never_on_its_result():
    calls = []

    def hook(value):
        calls.append(value)
        return value  # still unsupported

    e = unsupported([b"x"], hook)
    assert e.args == ("cannot serialize type as JSON: <class 'bytes'>",)
    assert calls == [b"x"]

    calls.clear()
    e = unsupported(b"x", lambda v: calls.append(v) or {1})
    assert e.args == ("cannot serialize type as JSON: <class 'set'>",)
    assert calls == [b"x"]

    calls.clear()
    s = {1}
    assert dumps([s, s, s], lambda v: calls.append(v) or len(v)) == b"[1,1,1]"
    assert len(calls) == 3


def test_hook_exception_passes_through_unchanged():
    error = LookupError("boom")

    def hook(value):
        raise error

    with pytest.raises(LookupError) as info:
        dumps([1, {2}], hook)
    assert info.value is error
    assert not getattr(info.value, "__notes__", None)


def test_cycles():
    a = [1]
    a.append(a)
    assert unsupported(a).args == ("cycle detected",)
    d = {}
    d["self"] = d
    assert unsupported(d).args == ("cycle detected",)
    inner = []
    t = (inner,)
    inner.append(t)
    assert unsupported(t).args == ("cycle detected",)
    # The same object side by side is not a cycle.
    one = [1]
    assert dumps([one, one]) == b"[[1],[1]]"
    assert dumps({"a": one, "b": (one, one)}) == b'{"a":[1],"b":[[1],[1]]}'


def test_cycle_through_a_hook():
    calls = []

    class Thing:
        pass

    thing = Thing()

    def hook(value):
        calls.append(value)
        return [value]

    assert unsupported(thing, hook).args == ("cycle detected",)
    assert calls == [thing]
    # The same thing twice side by side is fine.
    calls.clear()
    assert dumps([thing, thing], lambda v: 7) == b"[7,7]"


@pytest.mark.parametrize("make", [lambda thing: [thing], lambda thing: {"k": thing}])
def test_cycle_to_an_open_container_the_hook_emptied(make):
    # An empty container met on the way is written without a look at the path, except that an
    # open one emptied by Python code is still open.
    class Thing:
        pass

    outer = make(Thing())
    empty = json.dumps(type(outer)()).encode()

    def hook(value):
        outer.clear()
        return [outer]

    assert unsupported(outer, hook).args == ("cycle detected",)
    # Not open where it comes back: it is the empty container it now is.
    outer = make(Thing())
    assert dumps([Thing(), [], {}], hook) == b"[[" + empty + b"],[],{}]"


@pytest.mark.parametrize("depth", [1, 2, 7, 8, 9, 31, 32, 33, 34, 40, 64, 65, 300])
def test_cycles_and_shared_objects_at_every_depth(depth):
    # nodes[0] holds nodes[1] ... down to nodes[depth]; every level also holds `shared`, which
    # is therefore opened and closed again at every depth.
    shared = [{"s": [1]}]
    nodes = [[shared] for _ in range(depth + 1)]
    for parent, child in zip(nodes, nodes[1:]):
        parent.append(child)
    expected = json.dumps(nodes[0], separators=(",", ":")).encode()
    assert dumps(nodes[0]) == expected
    # The whole chain twice side by side: every object comes back after it has closed.
    assert dumps([nodes[0], nodes[0]]) == b"[" + expected + b"," + expected + b"]"
    # The bottom closing on any node above it (or on itself) is a cycle.
    for target in sorted({0, 1, depth // 2, depth - 1, depth}):
        nodes[depth].append(nodes[target])
        assert unsupported(nodes[0]).args == ("cycle detected",), target
        nodes[depth].pop()
    # ... and so is the bottom handing the hook a value that is open above it.
    calls = []

    def hook(value):
        calls.append(value)
        return [value.target]

    class Thing:
        pass

    thing = Thing()
    thing.target = nodes[depth // 2]
    nodes[depth].append(thing)
    assert unsupported(nodes[0], hook).args == ("cycle detected",)
    assert calls == [thing]
    # Handing it `shared` instead, which is not open there, is fine.
    thing.target = shared
    nodes[depth][-1] = [shared]
    hooked = json.dumps(nodes[0], separators=(",", ":")).encode()
    nodes[depth][-1] = thing
    assert dumps(nodes[0], hook) == hooked


def test_check_circular_off_by_position_and_keyword():
    one = [1]
    assert dumps([one, one], None, False) == b"[[1],[1]]"
    assert dumps([one, one], check_circular=False) == b"[[1],[1]]"


@pytest.mark.parametrize("check_circular", [True, False])
def test_deep_nesting(check_circular):
    depth = 100_000
    value = []
    for _ in range(depth):
        value = [value]
    assert dumps(value, check_circular=check_circular) == b"[" * (depth + 1) + b"]" * (depth + 1)
    value = {}
    for _ in range(depth):
        value = {"a": value}
    assert dumps(value, check_circular=check_circular) == b'{"a":' * depth + b"{}" + b"}" * depth


def test_list_mutated_by_a_hook():
    items = [1, 2, b"cut", 4, 5]

    def shrink(value):
        del items[3:]
        return "x"

    assert dumps(items, shrink) == b'[1,2,"x"]'

    grows = [1, b"grow", 3]

    def grow(value):
        grows.append(99)
        return "g"

    assert dumps(grows, grow) == b'[1,"g",3]'

    replaced = [b"r", 2, 3]

    def replace(value):
        replaced[2] = "new"
        return "r"

    assert dumps(replaced, replace) == b'["r",2,"new"]'

    # Growing far moves the list's item array; the items still to come are read from the new one.
    moved = [b"m", 2, 3]

    def move(value):
        moved.extend(range(10000))
        moved[2] = "new"
        return "m"

    assert dumps(moved, move) == b'["m",2,"new"]'

    # Removing the last item of the list being encoded closes it early.
    short = [1, b"x", 3]
    assert dumps(short, lambda v: short.pop() and "y") == b'[1,"y"]'

    # Emptied: cut short at the hooked item, also when the list emptied is an outer one, whose
    # inner list is still written whole. Emptied and refilled past its opening length: the items
    # still to come are read from the new contents, up to the length it had when opened.
    emptied = [1, b"x", 3, 4]
    assert dumps(emptied, lambda v: emptied.clear() or "y") == b'[1,"y"]'
    outer = [[b"x", 2], 5, 6]
    assert dumps(outer, lambda v: outer.clear() or "y") == b'[["y",2]]'
    refilled = [b"x", 2]

    def refill(value):
        refilled[:] = [10, 20, 30]
        return "y"

    assert dumps(refilled, refill) == b'["y",20]'


def test_dict_mutated_by_a_hook():
    d = {"a": b"x", "b": 2}

    def delete(value):
        del d["b"]
        return 1

    with pytest.raises(RuntimeError) as info:
        dumps(d, delete)
    assert str(info.value) == "dictionary changed size during iteration"

    d2 = {"a": b"x", "b": 2}

    def add(value):
        d2["c"] = 3
        return 1

    with pytest.raises(RuntimeError) as info:
        dumps(d2, add)
    assert str(info.value) == "dictionary changed size during iteration"

    # A value not yet written is replaced: what is written is the value the dict holds then, for
    # small and larger dicts alike.
    for keys in ("ac", "abc", "abcdefgh"):
        d6 = {k: b"x" if k == "a" else 3 for k in keys}

        def set_c(value):
            d6["c"] = 30
            return 1

        expected = dict(d6, a=1, c=30)
        assert dumps(d6, set_c) == json.dumps(expected, separators=(",", ":")).encode()

    # Same size, different keys: caught once more members come out than the dict had.
    d3 = {"a": b"x", "b": 2}

    def swap(value):
        del d3["a"]
        d3["z"] = 26
        return 1

    try:
        out = dumps(d3, swap)
    except RuntimeError as e:
        assert str(e) == "dictionary keys changed during iteration"
    else:
        # the interpreter may hand out the members so that no extra one appears
        assert out in (b'{"a":1,"b":2}', b'{"a":1,"z":26}', b'{"a":1,"b":2,"z":26}')

    # A key not yet written is removed and another added: the walk of the storage meets the new
    # key.
    d4 = {"a": b"x", "b": 2, "c": 3}

    def replace(value):
        del d4["c"]
        d4["x"] = 9
        return 1

    assert dumps(d4, replace) == b'{"a":1,"b":2,"x":9}'

    # The same from inside a container nested in the dict, and in a dict opened after the hook
    # first ran.
    d5 = {"a": [b"x"], "b": {"p": b"y", "q": 1}, "c": 3}

    def replace_outer(value):
        if value == b"y":
            del d5["b"]["q"]
            d5["b"]["r"] = 5
        d5.pop("c", None)
        d5["x"] = 9
        return 1

    d5_copy = {k: (dict(v) if isinstance(v, dict) else v) for k, v in d5.items()}
    assert dumps(d5, replace_outer) == b'{"a":[1],"b":{"p":1,"r":5},"x":9}'
    assert d5_copy != d5


class DigitsFail(int):
    def __str__(self):
        raise KeyError("no digits")

    __repr__ = __str__


def test_str_of_an_int_subclass_is_never_called():
    # Beyond 64 bits as below: the digits come from int's own conversion, so that nothing of the
    # subclass runs (and nothing it could change while the containers are open).
    for value, text in ((DigitsFail(2**70), b"%d" % 2**70), ([1, DigitsFail(-(2**70))], b"[1,-%d]" % 2**70),
                        ({"k": DigitsFail(2**70)}, b'{"k":%d}' % 2**70), ({DigitsFail(2**70): 1}, b'{"%d":1}' % 2**70)):
        assert dumps(value) == text
    if hasattr(sys, "set_int_max_str_digits"):
        # The interpreter's own limit on decimal conversion, met by a plain int in a container.
        for value in ([10**5000], {"k": -(10**5000)}, [IntSub(10**5000)]):
            with pytest.raises(ValueError, match="digits"):
                dumps(value)


def test_non_finite_floats():
    for value in (float("nan"), float("inf"), [float("-inf")], {"k": FloatSub("nan")}):
        assert unsupported(value).args == ("non-finite floating point number",)


def test_lone_surrogate_raises_the_interpreter_error():
    for value in ("\udc80", ["ok", "\ud800"], {"\udfff": 1}, {"k": "\ud800"}):
        with pytest.raises(UnicodeEncodeError):
            dumps(value)


def test_matches_stdlib_compact_output():
    value = {"name": "tarnix", "list": [1, -2, 3, None, True, False, "é\u2028"], "nested": {"a": {"b": []}}}
    expected = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
    assert dumps(value) == expected


@not_under_sanitizer
def test_self_containing_list_without_cycle_check_runs_out_of_memory_cleanly():
    out = run_limited(
        """
        a = []
        a.append(a)
        limit()
        try:
            tarnix.dumps(a, check_circular=False)
        except MemoryError as e:
            print("MemoryError", e)
        else:
            print("returned")
        """,
        limit_mb=1024,
    )
    assert out.stdout.startswith("MemoryError"), out.stdout
