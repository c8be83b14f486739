import math
import os
import platform
import random
import resource
import struct
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DATA = Path(os.environ.get("TARNIX_DATA", ROOT.parent / "shared" / "data"))
# The plain Python model of the encoder's output is the module fuzzers' oracle; tests use it too.
sys.path.insert(0, str(ROOT / "tests" / "fuzz"))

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
        pytest.skip(
            f"test data not present: {path} (TARNIX_DATA names the folder; it holds JSONTestSuite's"
            " test_parsing/ from github.com/nst/JSONTestSuite and the benchmark documents twitter,"
            " citm_catalog and canada.json from the nativejson-benchmark project, under corpus/)"
        )
    return path


def location(exc):
    """The input location carried by a decoding or validation error's note."""
    notes = getattr(exc, "__notes__", None)
    assert notes, f"{exc!r} carries no note"
    prefix = "at input location "
    assert notes[-1].startswith(prefix), notes
    return int(notes[-1][len(prefix):])


def random_doubles(count, seed):
    """Finite doubles from uniformly random bit patterns: every exponent equally likely."""
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(x):
            out.append(x)
    return out


def in_small_thread(fn, stack=256 * 1024):
    """Runs fn in a thread whose native stack is 256 KiB; returns its result or raises its error."""
    box = {}

    def target():
        try:
            box["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the caller
            box["error"] = e

    threading.stack_size(stack)
    try:
        t = threading.Thread(target=target)
        t.start()
        t.join()
    finally:
        threading.stack_size(0)
    if "error" in box:
        raise box["error"]
    return box["result"]


def run_python(script, *args, **kwargs):
    """Runs script in a new interpreter of this one with args as sys.argv[1:]; returns the finished
    process, its output read as UTF-8 text. The script goes in through stdin, not the command
    line, which the locale's codec encodes (ASCII on PyPy 3.9 when no locale is set)."""
    env = dict(kwargs.pop("env", os.environ), PYTHONIOENCODING="utf-8")
    return subprocess.run([sys.executable, "-", *args], input=script, capture_output=True,
                          encoding="utf-8", errors="backslashreplace", env=env, **kwargs)


def run_limited(script, limit_mb, stack_mb=None):
    """Runs script in a new interpreter with tarnix imported, where limit() caps the address
    space at limit_mb MiB; with stack_mb, the main thread's stack is that size. Returns the
    finished process."""
    prelude = textwrap.dedent(
        f"""
        import resource, sys
        import tarnix
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, ({limit_mb} << 20, {limit_mb} << 20))
        """
    )

    def set_stack():
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        size = stack_mb << 20
        resource.setrlimit(resource.RLIMIT_STACK,
                           (size if hard == resource.RLIM_INFINITY else min(size, hard), hard))

    return run_python(prelude + textwrap.dedent(script), timeout=600,
                      preexec_fn=set_stack if stack_mb else None)
