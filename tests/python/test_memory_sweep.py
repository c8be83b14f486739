"""Memory exhaustion, swept: each shape of call runs in a process of its own under an address-space
limit raised step by step from just above what the process holds to where the call succeeds.

At every step the call raises MemoryError itself (from loads, with its location note) or
succeeds with the right result, and the process goes on working. On CPython a call that succeeds
succeeds at every larger step too; on PyPy, whose collector grows its heap by its own reckoning,
a step of a megabyte more can still fail after one that succeeded (seen with dumps of records),
so there the three steps after the first success are only required to end in success. The interpreter's own collector may end a process when it cannot grow
its heap (PyPy's json meets the same at the same limits): such a shape counts its steps up to
there, and the process's last words must be the collector's.
"""

import textwrap

import pytest

from conftest import PYPY, SANITIZED, run_python

pytestmark = [pytest.mark.skipif(SANITIZED, reason="address-space limits do not work under ASan"),
              pytest.mark.slow]

SWEEP = textwrap.dedent(
    """
    import gc, json, resource, sys
    import tarnix
    from tarnix import Fragment, dumps, loads

    shape = sys.argv[1]
    step_mb = int(sys.argv[2])
    records = [{"id": i, "name": "n%d" % i, "v": i / 7, "ok": True} for i in range(20000)]
    records_doc = json.dumps(records).encode()
    records_text = json.dumps(records, ensure_ascii=False).replace("n1", "\u00e91")
    deep_doc = b"[" * 200000 + b"]" * 200000
    big = "x" * (1 << 20)
    hook = lambda o: [o.real, o.imag]
    complexes = [complex(i, 1) for i in range(20000)]
    calls = {
        "loads records": (lambda: loads(records_doc), lambda r: len(r) == 20000),
        "loads records str": (lambda: loads(records_text), lambda r: len(r) == 20000),
        "loads records hook": (lambda: loads(records_doc, object_hook=lambda d: d), lambda r: len(r) == 20000),
        "loads deep": (lambda: loads(deep_doc), lambda r: isinstance(r, list)),
        "dumps strings": (lambda: dumps([big] * 40), lambda r: len(r) == 40 * ((1 << 20) + 3) + 1),
        "dumps records": (lambda: dumps(records), lambda r: r == records_doc.replace(b", ", b",").replace(b": ", b":")),
        "dumps hook": (lambda: dumps(complexes, hook), lambda r: r.startswith(b"[[0.0,1.0]")),
        "Fragment": (lambda: Fragment(records_doc), lambda r: dumps(r) == records_doc),
    }
    call, check = calls[shape]
    gc.collect()

    def vm_mb():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize"):
                    return int(line.split()[1]) // 1024

    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    base = vm_mb()
    succeeded = 0
    for k in range(1, 200):
        limit = (base + k * step_mb) << 20
        result = error = None
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        try:
            result = call()
        except MemoryError as e:
            error = e
        except BaseException as e:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
            print("step", k, "raised", type(e).__name__, repr(e)[:200], flush=True)
            sys.exit(0)
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        if error is not None:
            noted = any(n.startswith("at input location ") for n in getattr(error, "__notes__", None) or ())
            print("step", k, "MemoryError", type(error) is MemoryError, noted, flush=True)
            error = None
            gc.collect()
            continue
        print("step", k, "ok", check(result), flush=True)
        result = None
        gc.collect()
        succeeded += 1
        if succeeded == 3:  # and at the steps above the first that succeeds
            break
    # The process works afterwards: the call again, and a plain one.
    print("after", check(call()), loads(b'{"a": [1, 2.5]}') == {"a": [1, 2.5]}, flush=True)
    """
)

SHAPES = ["loads records", "loads records str", "loads records hook", "loads deep", "dumps strings",
          "dumps records", "dumps hook", "Fragment"]

# What PyPy's collector prints when it gives up, ending the process.
COLLECTOR = ("out of memory: couldn't allocate the next arena", "MemoryError")


@pytest.mark.parametrize("shape", SHAPES)
def test_memory_exhaustion_sweep(shape):
    out = run_python(SWEEP, shape, "1", timeout=600)
    lines = out.stdout.splitlines()
    steps = [line.split() for line in lines if line.startswith("step ")]
    for step in steps:
        assert step[2] in ("MemoryError", "ok"), step
        if step[2] == "MemoryError":
            # MemoryError itself; from loads, with its note
            assert step[3] == "True", step
            assert step[4] == ("True" if shape.startswith("loads") else "False"), step
    if out.returncode != 0:
        # Only the collector may end the process, and only while memory is short.
        assert any(c in out.stderr for c in COLLECTOR), (out.returncode, out.stderr[-2000:])
        assert not any(line.startswith("after") for line in lines)
        return
    outcomes = [s[2] for s in steps]
    first = outcomes.index("ok")
    if not PYPY:
        assert outcomes[first:] == ["ok"] * 3, steps
    assert outcomes[-1] == "ok" and outcomes.count("ok") == 3, steps
    assert all(s[3] == "True" for s in steps if s[2] == "ok"), steps
    assert lines[-1] == "after True True", lines[-3:]
