import gc
import json
import sys
import weakref

import pytest

from conftest import PYPY, in_small_thread, location
from tarnix import loads


def decode_error(text):
    """The ValueError loads raises for `text` (str or bytes), with its location."""
    with pytest.raises(ValueError) as info:
        loads(text)
    e = info.value
    assert type(e) is ValueError
    assert e.args == (str(e),)
    return str(e), location(e)


def both_forms(text):
    return [text, text.encode()] if isinstance(text, str) else [text]


@pytest.mark.parametrize(
    "text, message, where",
    [
        ("", "unexpected EOF", 0),
        ("   ", "unexpected EOF", 3),
        ("\f[]", "expected a JSON value", 0),
        ("\ufeff[]", "expected a JSON value", 0),
        ("\v1", "expected a JSON value", 0),
        ("\x00", "expected a JSON value", 0),
        ("]", "expected a JSON value", 0),
        ("é", "expected a JSON value", 0),
        ("[1,]", "expected a JSON value", 3),
        ("[1 2]", "expected list item", 4),
        ("[1,", "unexpected EOF", 3),
        ("[1, ", "unexpected EOF", 4),
        ("[", "unexpected EOF", 1),
        ("[ \t", "unexpected EOF", 3),
        ("[1", "unexpected EOF", 2),
        ("[1}", "expected list item", 3),
        ("[[]", "unexpected EOF", 3),
        ('{"a" 1}', "expected map item", 5),
        ('{"a":1 "b":2}', "expected map item", 8),
        ('{"a":1,}', "expected map item", 7),
        ('{"a":1,', "expected map item", 7),
        ('{"a":1, ', "expected map item", 8),
        ("{]", "expected map item", 2),
        ("{1:2}", "expected map item", 2),
        ("{", "unexpected EOF", 1),
        ('{"a"', "expected map item", 4),
        ('{"a":', "unexpected EOF", 5),
        ('{"a":1', "unexpected EOF", 6),
        ('{"a":1]', "expected map item", 7),
        ('{"a":}', "expected a JSON value", 5),
        ("nul", 'expected "null"', 1),
        ("nan", 'expected "null"', 1),
        ("tru", 'expected "true"', 1),
        ("[falsy]", 'expected "false"', 2),
        ("True", "expected a JSON value", 0),
        ("nullx", "expected EOF", 4),
        ("1 2", "expected EOF", 2),
        ("[] \n ]", "expected EOF", 5),
        ('"é" x', "expected EOF", 5),
    ],
)
def test_failure_locations(text, message, where):
    for form in both_forms(text):
        assert decode_error(form) == (message, where), repr(form)


def test_literal_message_is_quoted():
    message, _ = decode_error("nul")
    assert message == "expected " + '"' + "null" + '"'
    assert len(message) == 15


@pytest.mark.parametrize(
    "text, value",
    [
        ("null", None),
        ("true", True),
        ("false", False),
        (" \t\r\n[] \t\r\n", []),
        ("[null,[true,false],{}]", [None, [True, False], {}]),
        ("[[[[]]]]", [[[[]]]]),
        ('{"a":{"b":{}}, "c":[{}]}', {"a": {"b": {}}, "c": [{}]}),
        ('{"a":1,"a":2}', {"a": 2}),
        ('{"a":1,"b":2,"a":3}', {"a": 3, "b": 2}),
    ],
)
def test_values(text, value):
    for form in both_forms(text):
        result = loads(form)
        assert result == value
        assert type(result) is type(value)


def test_duplicate_key_keeps_first_position():
    assert list(loads('{"a":1,"b":2,"a":3}')) == ["a", "b"]


def test_singletons_are_shared():
    assert loads("[null,true,false]")[0] is None
    assert loads("true") is True and loads("false") is False


@pytest.mark.skipif(PYPY, reason="identity of equal str objects is CPython's to show")
def test_equal_keys_share_one_str_within_a_call():
    long_key = "k" * 64
    records = [{"id": i, "name": "x", long_key: 0, "tag": [], "k" * 65: 1, "é": 2} for i in range(100)]
    text = json.dumps(records).replace('"tag"', '"t\\u0061g"')
    assert text.count("\\u0061") == 100
    for hook in (None, lambda d: d):
        result = loads(text, hook)
        assert result == json.loads(text)
        # Past the first few records, where the call begins to keep its keys, each text is one
        # object: plain, escaped in the input, up to 64 bytes long. Longer keys and keys beyond
        # ASCII are made anew.
        later = [list(d) for d in result[10:]]
        for column in range(4):
            assert len({id(keys[column]) for keys in later}) == 1, later[0][column]
        assert len({id(keys[4]) for keys in later}) == len(later)
    # A document whose keys are all escaped shares them too.
    escaped = loads(json.dumps([{"key": i} for i in range(100)]).replace('"key"', '"k\\u0065y"'))
    assert len({id(k) for d in escaped[40:] for k in d}) == 1
    # Nothing is kept after the call: the key's references are the result's alone.
    result = loads(text)
    key = list(result[-1])[2]
    refs = sys.getrefcount(key)
    del result[50:]
    assert sys.getrefcount(key) == refs - 50
    # Not shared between calls.
    assert list(loads(text)[-1])[2] is not key


def test_subclasses_of_str_and_bytes_are_accepted():
    class S(str):
        pass

    class B(bytes):
        pass

    assert loads(S("[1]")) == [1]
    assert loads(B(b"[1]")) == [1]


@pytest.mark.parametrize("bad", [bytearray(b"[]"), memoryview(b"[]"), 1, None, 1.5, ["[]"]])
def test_wrong_input_types(bad):
    with pytest.raises(TypeError) as info:
        loads(bad)
    assert info.value.args == ("expected a str or bytes",)
    assert not getattr(info.value, "__notes__", None)


def test_unencodable_str_raises_the_interpreter_error_without_note():
    with pytest.raises(UnicodeEncodeError) as info:
        loads('"\udc80"')
    assert not getattr(info.value, "__notes__", None)


def test_hook_sees_objects_innermost_first():
    calls = []

    def hook(d):
        calls.append(d)
        return ("hooked", len(calls))

    result = loads('[{"a":{}}, {}]', object_hook=hook)
    assert calls == [{}, {"a": ("hooked", 1)}, {}]
    assert result == [("hooked", 2), ("hooked", 3)]


def test_hook_result_replaces_the_object_whatever_it_is():
    assert loads('{"a":{}}', object_hook=lambda d: None) is None
    assert loads('[{}]', object_hook=lambda d: d) == [{}]
    seen = []
    assert loads("{}", object_hook=lambda d: seen.append(d)) is None
    assert seen == [{}]
    # Arrays never reach the hook.
    assert loads("[[]]", object_hook=lambda d: 1 / 0) == [[]]


def test_hook_exception_passes_through_with_location():
    error = KeyError("k")

    def hook(d):
        raise error

    for text in ('{"a":1}', b'  [1, {"b":{}}]'):
        with pytest.raises(KeyError) as info:
            loads(text, object_hook=hook)
        assert info.value is error
        expected = 7 if isinstance(text, str) else 13
        assert info.value.__notes__ == [f"at input location {expected}"]
        del error.__notes__


def test_hook_notes_are_kept_and_extended():
    def hook(d):
        e = RuntimeError("x")
        e.__notes__ = ["mine"]
        raise e

    with pytest.raises(RuntimeError) as info:
        loads("{}", object_hook=hook)
    assert info.value.__notes__ == ["mine", "at input location 2"]


def test_hook_may_reenter_loads():
    def hook(d):
        return loads('{"inner":[1]}') if d else d

    assert loads('[{"x":{}}]', object_hook=hook) == [{"inner": [1]}]


@pytest.mark.skipif(PYPY, reason="PyPy runs finalisers at its next collection, in its own order")
@pytest.mark.parametrize(
    "text, message, order",
    [
        # Continuing a container fails: that container goes first, then the stack from the bottom.
        ("[{}, [{}, {} x", "expected list item", [2, 3, 1]),
        ('{"a": {}, "b": {"c": {} x', "expected map item", [2, 1]),
        ('{"a": {}, "b": {"c": {}, x', "expected map item", [2, 1]),
        ('{"a": {}, "b": [{}, {}', "unexpected EOF", [2, 3, 1]),
        # A value cannot start: the whole stack from the bottom (outermost) frame up.
        ("[{}, [{}, {}, x", "expected a JSON value", [1, 2, 3]),
        ('{"a": {}, "b": [{}, x', "expected a JSON value", [1, 2]),
        ('[{}, {"k": {}, "m": x', "expected a JSON value", [1, 2]),
    ],
)
def test_failure_releases_open_containers_in_order(text, message, order):
    # The hook's results are held only by the open containers, so their finalisers show the order
    # in which the decoder lets go of them.
    released = []

    class Probe:
        def __init__(self, n):
            self.n = n

        def __del__(self):
            released.append(self.n)

    count = iter(range(1, 100))
    with pytest.raises(ValueError) as info:
        loads(text, object_hook=lambda d: Probe(next(count)))
    assert str(info.value) == message
    assert released == order


def test_million_deep_nesting():
    depth = 1_000_000
    text = "[" * depth + "]" * depth
    value = loads(text)
    for _ in range(depth - 1):
        (value,) = value
    assert value == []
    obj = '{"a":' * depth + "1" + "}" * depth
    value = loads(obj)
    for _ in range(depth):
        value = value["a"]
    assert value == 1
    # A failure deep inside releases every level.
    message, where = decode_error("[" * depth + "]" * (depth - 1) + "x")
    assert (message, where) == ("expected list item", 2 * depth)


def test_deep_nesting_in_a_small_thread_stack():
    # The result is freed here: the interpreter's deallocation of deep lists may need more stack.
    result = in_small_thread(lambda: loads("[" * 200_000 + "]" * 200_000))
    assert isinstance(result, list) and len(result) == 1


def test_decoded_dicts_behave_like_any_other():
    # Empty, filled and nested dicts, also as seen by a hook, take part in everything a dict
    # made by Python does.
    import copy
    import pickle

    def hook(d):
        d["hooked"] = len(d)
        return d

    text = '{"a":{},"b":{"c":1,"d":[{},{"e":null}]},"f":"g"}'
    for result, expected in ((loads(text), json.loads(text)),
                             (loads(text, object_hook=hook), json.loads(text, object_hook=hook))):
        assert result == expected and repr(result) == repr(expected)
        inner = result["b"]["d"]
        for d in (result, result["a"], result["b"], inner[0], inner[1]):
            assert type(d) is dict and d == copy.deepcopy(d)
            assert pickle.loads(pickle.dumps(d)) == d
            assert list(d.items()) == list(zip(d.keys(), d.values())) and len(d) == len(list(d))
            d["new"] = d
            assert d["new"] is d and "new" in d and d.get("new") is d
            del d["new"]
            d.update(x=1)
            assert d.pop("x") == 1 and d.setdefault("y", 2) == 2
            assert d == {**d} and dict(d) == d and d.copy() == d
            d.clear()
            assert d == {} and not d and repr(d) == "{}"

    # The collector sees what decoded dicts hold: a cycle through them is freed.
    class Probe:
        pass

    holder = loads('{"k":{}}')
    holder["k"]["probe"] = probe = Probe()
    holder["k"]["back"] = holder
    alive = weakref.ref(probe)
    del holder, probe
    for _ in range(3):
        gc.collect()
    assert alive() is None


class LyingStr(str):
    def __len__(self):
        return 1

    def encode(self, *args, **kwargs):
        raise AssertionError("encode called")


class LyingBytes(bytes):
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise AssertionError("__getitem__ called")


def test_input_subclasses_are_read_through_their_base_type():
    # Nothing a subclass overrides is used to read it: its whole text, whatever its __len__ says.
    for cls, doc in ((LyingStr, '[1, "\u00e9"]'), (LyingBytes, '[1, "\u00e9"]'.encode())):
        assert loads(cls(doc)) == [1, "\u00e9"]
        assert loads(cls(doc), object_hook=lambda d: d) == [1, "\u00e9"]
        cut = doc[:-1]
        with pytest.raises(ValueError) as info:
            loads(cls(cut))
        assert str(info.value) == "unexpected EOF"
        assert location(info.value) == len(cut.encode() if cls is LyingStr else cut)
