"""`pip wheel .` makes a wheel for the running interpreter that installs and works in a fresh virtual
environment. Slow: the wheel is built from scratch once per run (about half a minute on CPython,
a minute on PyPy) and the environment is made with its own pip."""
import importlib.util
import os
import subprocess
import sys
import sysconfig
import textwrap
import zipfile

import pytest

from conftest import ROOT

pytestmark = [
    pytest.mark.slow,
    # The sanitizer run preloads its runtime into every child process (pip, CMake, the compiler);
    # packaging is the plain runs' business.
    pytest.mark.skipif(os.environ.get("TARNIX_SANITIZED") == "1", reason="packaging is checked in the plain runs"),
]

STUB = ROOT / "src" / "module" / "tarnix.pyi"


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=600, **kwargs)
    assert result.returncode == 0, f"{args}\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    return result


def quiet_env():
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
    for name in ("PYTHONPATH", "PIP_REQUIRE_VIRTUALENV"):
        env.pop(name, None)
    return env


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    args = [sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", str(out), str(ROOT)]
    # With the build backend at hand no network is needed; otherwise pip fetches it.
    if importlib.util.find_spec("scikit_build_core") is not None:
        args.insert(4, "--no-build-isolation")
    run(args, env=quiet_env())
    wheels = list(out.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_is_tagged_for_this_interpreter(wheel):
    try:
        from packaging.tags import sys_tags
        from packaging.utils import parse_wheel_filename
    except ImportError:  # pip carries its own copy
        from pip._vendor.packaging.tags import sys_tags
        from pip._vendor.packaging.utils import parse_wheel_filename

    name, version, _, tags = parse_wheel_filename(wheel.name)
    assert name == "tarnix"
    # The first tag is the most specific: interpreter, ABI and platform of this very interpreter.
    assert next(iter(sys_tags())) in tags, (wheel.name, next(iter(sys_tags())))
    assert all(t.abi != "none" and t.platform != "any" for t in tags)


def test_wheel_holds_the_module_and_its_types(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        stubs = [z.read(n) for n in ("tarnix.pyi", "tarnix-stubs/__init__.pyi")]
    module = "tarnix" + sysconfig.get_config_var("EXT_SUFFIX")
    payload = {n for n in names if ".dist-info/" not in n}
    assert payload == {module, "tarnix.pyi", "tarnix-stubs/__init__.pyi"}
    assert stubs == [STUB.read_bytes()] * 2


def test_wheel_installs_and_imports_in_a_fresh_environment(wheel, tmp_path):
    env_dir = tmp_path / "venv"
    run([sys.executable, "-m", "venv", str(env_dir)], env=quiet_env())
    python = env_dir / "bin" / "python"
    run([str(python), "-m", "pip", "install", "--no-index", "--no-deps", str(wheel)], env=quiet_env())
    script = textwrap.dedent(
        """
        import os, sys, sysconfig
        import tarnix
        from tarnix import Fragment, dumps, loads
        site = sysconfig.get_paths()["platlib"]
        assert os.path.samefile(os.path.dirname(tarnix.__file__), site), (tarnix.__file__, site)
        assert sys.prefix != sys.base_prefix
        assert tarnix.__all__ == ["loads", "dumps", "Fragment"]
        value = loads('{"a": [1, 2.5, "\\u00e9", null, true]}')
        assert value == {"a": [1, 2.5, "\\u00e9", None, True]}, value
        assert dumps([value, Fragment(b" {} ")]) == b'[{"a":[1,2.5,"\\xc3\\xa9",null,true]}, {} ]'
        print("ok", sys.implementation.name)
        """
    )
    # The script stays ASCII: a command line is encoded with the locale's codec, which is ASCII on
    # PyPy 3.9 when no locale is set. -I: isolated from this tree, the user site and PYTHON*
    # variables; cwd away from the tree.
    result = run([str(python), "-I", "-c", script], cwd=tmp_path, env=quiet_env())
    assert result.stdout.split() == ["ok", sys.implementation.name]
