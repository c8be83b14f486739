import functools

import pytest

from tarnix import Fragment, dumps, loads


def hook(d):
    return d


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: loads(), "loads() missing 1 required positional argument: 'json'"),
        (lambda: loads("1", None, 2), "loads() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: loads(json="[]"), "loads() got some positional-only arguments passed as keyword arguments: 'json'"),
        (lambda: loads("[]", hook=hook), "loads() got an unexpected keyword argument 'hook'"),
        (lambda: loads(json="[]", hook=hook), "loads() got an unexpected keyword argument 'hook'"),
        (lambda: loads(hook=hook, json="[]"), "loads() got an unexpected keyword argument 'hook'"),
        (lambda: loads("[]", None, object_hook=None), "loads() got multiple values for argument 'object_hook'"),
        # A duplicate wins over a positional-only parameter passed by keyword.
        (lambda: loads("[]", None, json="x", object_hook=None), "loads() got multiple values for argument 'object_hook'"),
        (lambda: loads(**{"\udc80": 1}), "loads() got an unexpected keyword argument '\udc80'"),
        (lambda: dumps(), "dumps() missing 1 required positional argument: 'value'"),
        (lambda: dumps(1, None, True, 4), "dumps() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: dumps(value=1), "dumps() got some positional-only arguments passed as keyword arguments: 'value'"),
        (lambda: dumps(1, None, True, check_circular=True), "dumps() got multiple values for argument 'check_circular'"),
        (lambda: dumps(1, indent=2), "dumps() got an unexpected keyword argument 'indent'"),
        (lambda: Fragment(), "Fragment.__new__() missing 1 required positional argument: 'bytes'"),
        (lambda: Fragment(bytes=b"1"), "Fragment.__new__() got some positional-only arguments passed as keyword arguments: 'bytes'"),
        (lambda: Fragment(b"1", True, 3), "Fragment.__new__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: Fragment(b"1", True, validate=True), "Fragment.__new__() got multiple values for argument 'validate'"),
        (lambda: Fragment(b"1", strict=True), "Fragment.__new__() got an unexpected keyword argument 'strict'"),
        (lambda: Fragment(b"1", **{"\udc80": 1}), "Fragment.__new__() got an unexpected keyword argument '\udc80'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert info.value.args == (message,)
    assert not getattr(info.value, "__notes__", None)


def test_optional_arguments_by_position_and_keyword():
    assert loads("[1]", None) == loads("[1]", object_hook=None) == loads("[1]") == [1]
    assert loads("{}", hook) == loads("{}", object_hook=hook) == {}
    assert isinstance(Fragment(b"[", False), Fragment)
    assert isinstance(Fragment(b"[", validate=False), Fragment)


class Callable:
    def __call__(self, d):
        return d

    def method(self, d):
        return d


class Outer:
    class Inner:
        pass


@pytest.mark.parametrize(
    "bad, type_name",
    [
        (1, "int"),
        (len, type(len).__qualname__),
        (Callable().method, type(Callable().method).__qualname__),
        (dict, "type"),
        (Callable(), "Callable"),
        (functools.partial(hook), "partial"),
        (Outer.Inner(), "Outer.Inner"),
    ],
)
def test_object_hook_must_be_a_plain_function(bad, type_name):
    message = f"argument 'object_hook': '{type_name}' object cannot be cast as 'function'"
    for call in (lambda: loads("{}", object_hook=bad), lambda: dumps({1, 2}, bad)):
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.args == (message,)


def test_hook_check_comes_before_the_input_check():
    with pytest.raises(TypeError) as info:
        loads(1, object_hook=1)
    assert str(info.value) == "argument 'object_hook': 'int' object cannot be cast as 'function'"


@pytest.mark.parametrize("bad, type_name", [(1, "int"), (0, "int"), (None, "NoneType"), ([], "list"), ("yes", "str")])
def test_boolean_arguments_refuse_everything_but_bool(bad, type_name):
    with pytest.raises(TypeError) as info:
        dumps(1, check_circular=bad)
    assert info.value.args == (f"argument 'check_circular': '{type_name}' object cannot be cast as 'bool'",)
    with pytest.raises(TypeError) as info:
        Fragment(b"1", validate=bad)
    assert info.value.args == (f"argument 'validate': '{type_name}' object cannot be cast as 'bool'",)


def test_bytes_check_comes_before_validate():
    with pytest.raises(TypeError) as info:
        Fragment("1", validate=1)
    assert str(info.value) == "argument 'bytes': 'str' object cannot be cast as 'bytes'"
    with pytest.raises(TypeError) as info:
        Fragment(b"1", 1)
    assert str(info.value) == "argument 'validate': 'int' object cannot be cast as 'bool'"


def numpy_like(name="bool_", **body):
    """A type that looks like numpy's boolean to the conversion: module "numpy", name bool_."""
    cls = type(name, (), dict(body))
    cls.__module__ = "numpy"
    return cls


class Boom(TypeError):
    pass


def test_numpy_boolean_converts_through_its_bool():
    for name in ("bool_", "bool"):
        true_type = numpy_like(name, __bool__=lambda self: True)
        false_type = numpy_like(name, __bool__=lambda self: False)
        # validation runs only when the converted value is true
        assert isinstance(Fragment(b"[", false_type()), Fragment)
        with pytest.raises(ValueError):
            Fragment(b"[", true_type())
        with pytest.raises(ValueError):
            Fragment(b"[", validate=true_type())


def test_numpy_lookalike_with_other_name_or_module_is_refused():
    for cls in (numpy_like("int_", __bool__=lambda self: True), type("bool_", (), {"__bool__": lambda self: True})):
        with pytest.raises(TypeError) as info:
            Fragment(b"1", cls())
        assert str(info.value).endswith("object cannot be cast as 'bool'")


def test_numpy_boolean_failures():
    def raise_type_error(self):
        raise TypeError("boom")

    def raise_value_error(self):
        raise ValueError("boom")

    returns_int = numpy_like(__bool__=lambda self: 1)
    with pytest.raises(TypeError) as info:
        Fragment(b"1", returns_int())
    assert info.value.args == ("argument 'validate': 'int' object cannot be cast as 'bool'",)

    with pytest.raises(TypeError) as info:
        Fragment(b"1", numpy_like(__bool__=raise_type_error)())
    assert type(info.value) is TypeError
    assert info.value.args == ("argument 'validate': boom",)

    # Only an exact TypeError is wrapped; other classes pass through unchanged.
    with pytest.raises(ValueError) as info:
        Fragment(b"1", numpy_like(__bool__=raise_value_error)())
    assert info.value.args == ("boom",)

    def raise_subclass(self):
        raise Boom("sub")

    with pytest.raises(Boom):
        Fragment(b"1", numpy_like(__bool__=raise_subclass)())

    without_bool = numpy_like()
    with pytest.raises(TypeError) as info:
        Fragment(b"1", without_bool())
    assert info.value.args == (
        f"argument 'validate': object of type '{without_bool}' does not define a '__bool__' conversion",
    )


def test_wrapped_type_error_keeps_the_cause():
    def raise_with_cause(self):
        raise TypeError("outer") from KeyError("inner")

    with pytest.raises(TypeError) as info:
        Fragment(b"1", numpy_like(__bool__=raise_with_cause)())
    assert str(info.value) == "argument 'validate': outer"
    assert isinstance(info.value.__cause__, KeyError)
