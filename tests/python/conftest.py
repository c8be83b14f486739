import math
import os
import platform
import random
import struct
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DATA = Path(os.environ.get("TARNIX_DATA", ROOT.parent / "shared" / "data"))

PYPY = platform.python_implementation() == "PyPy"
CPYTHON = platform.python_implementation() == "CPython"

cpython_only = pytest.mark.skipif(not CPYTHON, reason="CPython behaviour (reference counts, module re-creation)")

# The sanitizer suite runs the module under AddressSanitizer, which reserves far more address
# space than any RLIMIT_AS a memory-exhaustion test can set.
SANITIZED = os.environ.get("TARNIX_SANITIZED") == "1"
not_under_sanitizer = pytest.mark.skipif(SANITIZED, reason="address-space limits do not work under ASan")


def data_path(*parts):
    """A file or folder of the shared test data. Missing data fails under CI and skips elsewhere."""
    path = DATA.joinpath(*parts)
    if not path.exists():
        if os.environ.get("CI") == "true":
            pytest.fail(f"test data missing: {path}")
        pytest.skip(f"test data not present: {path}")
    return path


def location(exc):
    """The input location carried by a decoding or validation error's note."""
    notes = getattr(exc, "__notes__", None)
    assert notes, f"{exc!r} carries no note"
    prefix = "at input location "
    assert notes[-1].startswith(prefix), notes
    return int(notes[-1][len(prefix):])


def refcount_delta(fn, *objects, loops=1000):
    """How far the reference counts of `objects` moved over `loops` calls of fn (CPython)."""
    fn()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(loops):
        fn()
    after = [sys.getrefcount(o) for o in objects]
    return [a - b for a, b in zip(after, before)]


def random_doubles(count, seed):
    """Finite doubles from uniformly random bit patterns: every exponent equally likely."""
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(x):
            out.append(x)
    return out
