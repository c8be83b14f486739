"""loads holds the cyclic collector off while it builds a large document, and every exit leaves
the collector as the caller (or the last hook) left it."""
import gc
import sys
import sysconfig

import pytest

from conftest import CPYTHON
from tarnix import loads

# Where the interpreter has the switch: CPython 3.10 and later, with the GIL.
SWITCHED = CPYTHON and sys.version_info >= (3, 10) and not sysconfig.get_config_var("Py_GIL_DISABLED")

# Far above the size where the switch is made, with thousands of containers: left to itself the
# collector would pass several times inside one call.
LARGE = ("[" + ",".join('{"id":%d,"tags":["a",{"k":[%d]}]}' % (i, i) for i in range(6000)) + "]").encode()
assert len(LARGE) > 100_000


class Boom(Exception):
    pass


def hook_raises_late(value):
    if value.get("id") == 5000:
        raise Boom("hook")
    return value


def with_hook(hook):
    return lambda: loads(LARGE, hook)


EXITS = {
    "success": (lambda: loads(LARGE), None),
    "success with a hook": (with_hook(lambda v: v), None),
    "decode error": (lambda: loads(LARGE[:-2]), ValueError),
    "decode error with a hook": (lambda: loads(LARGE[:-2], lambda v: v), ValueError),
    "expected EOF": (lambda: loads(LARGE + b" x"), ValueError),
    "hook error": (with_hook(hook_raises_late), Boom),
    "invalid UTF-8 in a string": (lambda: loads(LARGE[:-1] + b',"\xff"]'), UnicodeDecodeError),
}


@pytest.fixture
def collector():
    """The collector's state is put back whatever a test does."""
    was = gc.isenabled()
    yield
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("enabled", [True, False], ids=["on", "off"])
@pytest.mark.parametrize("name", sorted(EXITS))
def test_every_exit_leaves_the_collector_as_it_was(collector, name, enabled):
    call, error = EXITS[name]
    (gc.enable if enabled else gc.disable)()
    if error is None:
        assert call() is not None
    else:
        with pytest.raises(error):
            call()
    assert gc.isenabled() == enabled


@pytest.mark.skipif(not hasattr(gc, "callbacks"), reason="the interpreter reports no collections")
def test_no_collection_inside_the_call_and_one_soon_after(collector):
    gc.enable()
    gc.collect()
    starts = []
    gc.callbacks.append(lambda phase, info: starts.append(info["generation"]) if phase == "start" else None)
    try:
        before = len(starts)
        result = loads(LARGE)
        during = len(starts) - before
        # The call made far more containers than the young generation's threshold, so the next
        # few allocations bring a collection about.
        junk = [[] for _ in range(gc.get_threshold()[0] + 1)]
        after = len(starts) - before - during
    finally:
        gc.callbacks.pop()
    assert len(result) == 6000 and len(junk) > 0
    if SWITCHED:
        assert during == 0
    else:
        assert during > 0  # the collector runs inside the call where it is not switched
    assert after >= 1


def switching_hook(switches, seen):
    """Records the collector's state at each call; switches {record id: gc.enable or gc.disable}."""

    def hook(value):
        seen.append(gc.isenabled())
        switch = switches.get(value.get("id"))
        if switch:
            switch()
        return value

    return hook


# Hook calls go inner object first: record i's inner object is call 2i, the record call 2i + 1.
SWITCHES = {
    "off, then on again": (True, {100: gc.disable, 200: gc.enable}, [(0, 202, True), (202, 402, False)], True),
    "off for good": (True, {100: gc.disable}, [(0, 202, True), (202, 12000, False)], False),
    "on from a caller's off": (False, {3: gc.enable}, [(0, 8, False), (8, 12000, True)], True),
}


@pytest.mark.parametrize("name", sorted(SWITCHES))
def test_the_hook_sees_the_callers_collector_and_may_switch_it(collector, name):
    # Each hook call sees the collector as the caller, or the hook before it, left it; after the
    # call it is as the last switch left it.
    initial, switches, spans, final = SWITCHES[name]
    (gc.enable if initial else gc.disable)()
    seen = []
    loads(LARGE, switching_hook(switches, seen))
    assert len(seen) == 12000
    for start, end, state in spans:
        assert seen[start:end] == [state] * (end - start), (start, end)
    assert gc.isenabled() == final


def test_hooks_that_collect_and_reenter(collector):
    # A hook may run the collector and call loads again; the inner call's switch nests in the outer.
    calls = []

    def hook(value):
        if value.get("id", -1) % 1000 == 0:
            gc.collect()
            calls.append((gc.isenabled(), len(loads(LARGE))))
        return value

    gc.enable()
    assert len(loads(LARGE, hook)) == 6000
    assert calls == [(True, 6000)] * 6
    assert gc.isenabled()
