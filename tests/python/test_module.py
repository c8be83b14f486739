import importlib.util
import inspect
import subprocess
import textwrap

import tarnix
from conftest import cpython_only, run_python


def test_public_names():
    assert tarnix.__all__ == ["loads", "dumps", "Fragment"]
    assert isinstance(tarnix.__all__, list)
    for name in ("loads", "dumps"):
        function = getattr(tarnix, name)
        assert function.__name__ == name
        assert function.__module__ == "tarnix"
    assert isinstance(tarnix.Fragment, type)


def test_docstrings_carry_signature_and_description():
    for function, signature, description in [
        (tarnix.loads, "(json, /, object_hook=None)", "Deserialize a JSON-encoded value."),
        (tarnix.dumps, "(value, /, object_hook=None, check_circular=True)", "Serialize a value as JSON."),
    ]:
        doc = function.__doc__
        assert doc.endswith(description)
        # The interpreter may split the signature header off into __text_signature__.
        text_signature = getattr(function, "__text_signature__", None)
        if text_signature is not None:
            assert text_signature == signature
            assert str(inspect.signature(function)) == signature
        else:
            assert doc == f"{function.__name__}{signature}\n--\n\n{description}"


@cpython_only
def test_module_docstring_is_empty():
    # PyPy shows the module type's own docstring for an empty one; that is its business.
    assert tarnix.__doc__ == ""


@cpython_only
def test_functions_are_bound_to_the_module():
    assert tarnix.loads.__self__ is tarnix
    assert tarnix.dumps.__self__ is tarnix


@cpython_only
def test_repeated_initialisation_returns_the_same_module():
    spec = importlib.util.find_spec("tarnix")
    tarnix.caller_added = 42
    try:
        again = importlib.util.module_from_spec(spec)
        assert again is tarnix
        # The body did not run again: what the caller added is still there.
        assert again.caller_added == 42
        assert again.__all__ == ["loads", "dumps", "Fragment"]
    finally:
        del tarnix.caller_added


@cpython_only
def test_concurrent_first_initialisation_builds_one_module():
    # A fresh process where several threads run the entry at the same moment.
    script = textwrap.dedent(
        """
        import importlib.util, sys, threading
        spec = importlib.util.find_spec("tarnix")
        barrier = threading.Barrier(4)
        results = []
        def run():
            barrier.wait()
            results.append(importlib.util.module_from_spec(spec))
        threads = [threading.Thread(target=run) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len(results) == 4 and all(m is results[0] for m in results), results
        assert results[0].__all__ == ["loads", "dumps", "Fragment"], results[0].__all__
        print("ok")
        """
    )
    out = run_python(script, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_exports_only_the_entry_point():
    # Whatever a toolchain links in statically (a C++ runtime's operator new, say) stays local, so
    # it cannot bind to or override another extension's.
    out = subprocess.run(["nm", "-D", "--defined-only", tarnix.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines() if line.strip()] == ["PyInit_tarnix"]
