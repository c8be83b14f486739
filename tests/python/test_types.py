"""The type stub: installed where type checkers find it, true to the module, and strict enough that
mypy refuses wrong calls."""
import importlib.metadata
import os
import re
import subprocess
import sys

import pytest

import tarnix
from conftest import CPYTHON, ROOT

STUB = ROOT / "src" / "module" / "tarnix.pyi"

# mypy takes a few seconds a run; the plain CPython run is where it is checked (the sanitizer run
# would only slow it down).
cpython_mypy = pytest.mark.skipif(
    not CPYTHON or os.environ.get("TARNIX_SANITIZED") == "1", reason="mypy runs in the plain CPython run"
)


def test_the_installed_distribution_ships_the_stub_twice():
    # Beside the module (for checkers that look there) and as the stub-only package that mypy
    # looks for. Both are the stub of this tree, so a stale install shows here.
    files = {f.as_posix(): f for f in importlib.metadata.files("tarnix")}
    expected = STUB.read_bytes()
    for name in ("tarnix.pyi", "tarnix-stubs/__init__.pyi"):
        assert name in files, sorted(files)
        assert files[name].locate().read_bytes() == expected, name
    module_dir = os.path.dirname(tarnix.__file__)
    assert os.path.samefile(files["tarnix.pyi"].locate().parent, module_dir)


def mypy(tmp_path, *args):
    """Runs mypy from this environment, as a user would after `pip install .`: no MYPYPATH, no
    configuration file, nothing of this tree on the path."""
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-color-output", "--show-error-codes", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), *args],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )


CORRECT_USE = """\
from typing import Any
import tarnix
from tarnix import Fragment, dumps, loads

def keep(d: dict[str, Any]) -> Any:
    return d

def as_text(value: Any) -> Any:
    return str(value)

decoded = loads("[1]")
loads(b"{}", keep)
loads("{}", object_hook=keep)
loads("{}", object_hook=None)
encoded: bytes = dumps({"a": [1, 2.5, None]})
dumps({1, 2}, as_text, False)
dumps([1], object_hook=lambda v: v, check_circular=True)
fragment = Fragment(b"[1]")
Fragment(b"[", False)
Fragment(b"[", validate=False)
dumps([fragment])
names: list[str] = tarnix.__all__
reveal_type(decoded)
reveal_type(encoded)
reveal_type(fragment)
"""


@pytest.mark.slow
@cpython_mypy
def test_mypy_accepts_correct_use(tmp_path):
    (tmp_path / "use.py").write_text(CORRECT_USE)
    result = mypy(tmp_path, "use.py")
    assert result.returncode == 0, result.stdout + result.stderr
    revealed = re.findall(r'Revealed type is "([^"]+)"', result.stdout)
    # Older mypy spells builtins with their module.
    assert [t.removeprefix("builtins.") for t in revealed] == ["Any", "bytes", "tarnix.Fragment"]


# One wrong call a line, with the error code mypy must report for it.
WRONG_CALLS = [
    ('loads(json="[]")', "call-arg"),  # positional-only passed by keyword
    ("loads(1)", "arg-type"),
    ('loads("1", object_hook=1)', "arg-type"),
    ('loads("1", hook=None)', "call-arg"),
    ('loads("1", None, 2)', "call-arg"),
    ("dumps(1, check_circular=1)", "arg-type"),
    ("dumps(value=1)", "call-arg"),
    ("dumps(1, indent=2)", "call-arg"),
    ("dumps(1, None, True, 4)", "call-arg"),
    ("dumps(1, None, None)", "arg-type"),
    ("text: str = dumps(1)", "assignment"),
    ('Fragment("1")', "arg-type"),
    ('Fragment(bytes=b"1")', "call-arg"),
    ('Fragment(b"1", validate=None)', "arg-type"),
    ("class Sub(Fragment): pass", "misc"),
]


@pytest.mark.slow
@cpython_mypy
def test_mypy_rejects_wrong_calls(tmp_path):
    header = "from tarnix import Fragment, dumps, loads\n"
    (tmp_path / "wrong.py").write_text(header + "".join(call + "\n" for call, _ in WRONG_CALLS))
    result = mypy(tmp_path, "wrong.py")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "import-not-found" not in result.stdout and "import-untyped" not in result.stdout, result.stdout
    errors = {}
    for line, code in re.findall(r"^wrong\.py:(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.M):
        errors.setdefault(int(line) - 2, set()).add(code)
    assert errors == {i: {code} for i, (_, code) in enumerate(WRONG_CALLS)}, result.stdout


@pytest.mark.slow
@cpython_mypy
def test_stub_agrees_with_the_module(tmp_path):
    # stubtest compares every name, parameter kind and default with the running module.
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tarnix"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout

