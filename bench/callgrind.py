"""Instructions per call of loads and dumps, counted with valgrind's callgrind (run by tools/bench.sh).

Timings on a shared machine move by several per cent from run to run; instruction counts do not.
Each (library, document, operation) is run twice under callgrind in a fresh interpreter with the
same hash seed: once with every input prepared but no call made, once with the same preparation
and CALLS calls. The difference, divided by CALLS, is the cost of one call, without needing
symbols from the libraries (wheels are stripped). As in the timing runs, every call gets input
that no call has seen before (a new copy of the bytes, a new object tree).

Writes OUT/callgrind-<interpreter>.json and OUT/callgrind-<interpreter>.md and prints the table
(unless --no-table: tools/bench.sh prints it at the end, with the timing tables).
"""

import argparse
import json
import os
import platform
import re
import subprocess
import sys
from collections import OrderedDict

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS_NAMES = ("twitter", "citm_catalog", "canada")
OPS = ("loads", "dumps")
LIBS = ("tarnix", "msgspec")


def library(name):
    if name == "tarnix":
        import tarnix
        return tarnix.loads, tarnix.dumps
    if name == "msgspec":
        import msgspec
        return msgspec.json.decode, msgspec.json.encode
    raise ValueError(name)


def child(args):
    """Runs inside valgrind: prepares the inputs, then makes `calls` calls."""
    loads, dumps = library(args.lib)
    with open(args.doc, "rb") as f:
        data = f.read()
    # The same preparation whether or not calls follow, so that only the calls differ.
    if args.op == "loads":
        fn = loads
        inputs = [bytes(bytearray(data)) for _ in range(args.prepare)]
    else:
        fn = dumps
        inputs = [json.loads(data) for _ in range(args.prepare)]
    fn(json.loads(b"[1]") if args.op == "dumps" else b"[1]")  # first-use set-up, in both runs
    for i in range(args.calls):
        fn(inputs[i])


COUNT = re.compile(r"(?:Collected|I\s+refs)\s*:\s*([\d,]+)")


def count(lib, doc, op, calls, prepare, valgrind):
    cmd = [valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
           os.path.abspath(__file__), "--child", "--lib", lib, "--doc", doc, "--op", op,
           "--calls", str(calls), "--prepare", str(prepare)]
    env = dict(os.environ, PYTHONHASHSEED="0")
    p = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if p.returncode != 0:
        raise RuntimeError("valgrind failed: " + p.stderr.strip().splitlines()[-1:][0]
                           if p.stderr.strip() else "valgrind failed")
    found = COUNT.findall(p.stderr)
    if not found:
        raise RuntimeError("no instruction count in valgrind's output")
    return int(found[-1].replace(",", ""))


def per_call(lib, doc, op, calls, valgrind):
    base = count(lib, doc, op, 0, calls, valgrind)
    total = count(lib, doc, op, calls, calls, valgrind)
    return (total - base) / float(calls)


def markdown(result):
    libs = result["libraries"]
    lines = ["| document | op | " + " | ".join(libs) + " | tarnix/msgspec |",
             "|---|---|" + "---:|" * (len(libs) + 1)]
    for doc in result["documents"]:
        for op in result["ops"]:
            cells = result["counts"][doc][op]
            row = [doc, op]
            for lib in libs:
                v = cells.get(lib)
                row.append("%.2f" % (v / 1e6) if isinstance(v, (int, float)) else "error")
            t, m = cells.get("tarnix"), cells.get("msgspec")
            ok = isinstance(t, (int, float)) and isinstance(m, (int, float)) and m
            row.append("%.2f" % (t / m) if ok else "—")
            lines.append("| " + " | ".join(row) + " |")
    return ("M instructions per call (callgrind; difference of a run with %d calls and one "
            "without, divided by %d):\n\n" % (result["calls"], result["calls"]) + "\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--lib", help=argparse.SUPPRESS)
    ap.add_argument("--doc", help=argparse.SUPPRESS)
    ap.add_argument("--op", help=argparse.SUPPRESS)
    ap.add_argument("--prepare", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--out", help="directory for callgrind-*.json and callgrind-*.md")
    ap.add_argument("--corpus", default=os.path.join(HERE, "..", "..", "shared", "data", "corpus"))
    ap.add_argument("--calls", type=int, default=3, help="measured calls per count")
    ap.add_argument("--only", default="", help="comma-separated document names")
    ap.add_argument("--ops", default=",".join(OPS), help="comma-separated operations")
    ap.add_argument("--libs", default=",".join(LIBS), help="comma-separated libraries")
    ap.add_argument("--valgrind", default="valgrind")
    ap.add_argument("--no-table", action="store_true", help="write the table but do not print it")
    args = ap.parse_args()
    if args.child:
        return child(args)
    if args.calls < 1:
        ap.error("--calls must be at least 1")
    # --only may name any document of the folder (the generated ones too).
    names = args.only.split(",") if args.only else CORPUS_NAMES
    docs = [n for n in names if os.path.exists(os.path.join(args.corpus, n + ".json"))]
    ops = [o for o in args.ops.split(",") if o in OPS]
    libs = []
    for lib in args.libs.split(","):
        try:
            library(lib)
            libs.append(lib)
        except ImportError:
            print("  ! %s is not installed; no counts for it" % lib, flush=True)
    result = OrderedDict([("interpreter", platform.python_implementation()),
                          ("python_version", platform.python_version()),
                          ("calls", args.calls), ("libraries", libs), ("documents", docs),
                          ("ops", ops), ("counts", OrderedDict())])
    for doc in docs:
        path = os.path.join(args.corpus, doc + ".json")
        result["counts"][doc] = OrderedDict()
        for op in ops:
            cells = result["counts"][doc][op] = OrderedDict()
            for lib in libs:
                try:
                    cells[lib] = per_call(lib, path, op, args.calls, args.valgrind)
                except Exception as e:
                    cells[lib] = "error: %s" % e
            print("    %-13s %-6s %s" % (doc, op, ", ".join(
                "%s %s" % (k, "%.2f M" % (v / 1e6) if isinstance(v, float) else v)
                for k, v in cells.items())), flush=True)
    text = markdown(result)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        name = "callgrind-%s" % ("pypy" if result["interpreter"] == "PyPy" else "cpython")
        with open(os.path.join(args.out, name + ".json"), "w") as f:
            json.dump(result, f, indent=1)
        with open(os.path.join(args.out, name + ".md"), "w") as f:
            f.write(text + "\n")
    if not args.no_table:
        print()
        print(text)


if __name__ == "__main__":
    sys.exit(main())
