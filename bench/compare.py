"""Two builds of tarnix, timed side by side: is the new one slower anywhere?

    python3 bench/compare.py OLD_PYTHON NEW_PYTHON [--rounds N] [--runs N]

Each PYTHON is an interpreter with a build of tarnix installed (a virtual environment per build).
The builds take turns: every round starts a fresh process of each, in alternating order, which
warms up and then times every corpus document in both directions and a few tiny calls. A case's
figure is its minimum over all runs of all rounds, so a moment of load on a shared machine touches
both builds alike. Prints a table of old, new and new/old per case.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.environ.get("TARNIX_DATA", os.path.join(HERE, "..", "..", "shared", "data"))
DOCUMENTS = ("twitter", "citm_catalog", "canada")
TINY = {'loads(b"1")': ("loads", b"1"), "dumps(1)": ("dumps", 1), 'dumps([1, "a"])': ("dumps", [1, "a"])}

CHILD = r"""
import json, sys, time
import tarnix

data_dir, runs, warm = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
documents = sys.argv[4].split(",")
tiny = json.loads(sys.argv[5])
out = {}

def best(fn, make_input, runs, per_run):
    # Fresh input for every call, made outside the timed part, as in the main benchmark.
    deadline = time.perf_counter() + warm
    while time.perf_counter() < deadline:
        fn(make_input())
    t = float("inf")
    for _ in range(runs):
        inputs = [make_input() for _ in range(per_run)]
        start = time.perf_counter()
        for x in inputs:
            fn(x)
        t = min(t, (time.perf_counter() - start) / per_run)
    return t

for name in documents:
    with open("%s/corpus/%s.json" % (data_dir, name), "rb") as f:
        text = f.read()
    out[name + " loads"] = best(tarnix.loads, lambda: bytes(bytearray(text)), runs, 1)
    out[name + " dumps"] = best(tarnix.dumps, lambda: json.loads(text), runs, 1)
for label, (op, literal) in tiny.items():
    value = literal.encode() if op == "loads" else literal
    fn = getattr(tarnix, op)
    out[label] = best(fn, lambda: value, runs, 20000)
print(json.dumps(out))
"""


def run_child(python, args):
    tiny = {label: (op, value.decode() if isinstance(value, bytes) else value)
            for label, (op, value) in TINY.items()}
    cmd = [python, "-c", CHILD, DATA, str(args.runs), str(args.warm), ",".join(DOCUMENTS),
           json.dumps(tiny)]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("%s failed:\n%s" % (python, p.stderr[-3000:]))
    return json.loads(p.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--runs", type=int, default=10, help="timed runs per case in each process")
    ap.add_argument("--warm", type=float, default=1.0, help="warm-up seconds per case")
    args = ap.parse_args()
    best = {"old": {}, "new": {}}
    for r in range(args.rounds):
        order = ("old", "new") if r % 2 == 0 else ("new", "old")
        for which in order:
            for case, t in run_child(getattr(args, which), args).items():
                best[which][case] = min(t, best[which].get(case, float("inf")))
        print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr, flush=True)
    print("| case | old | new | new/old |")
    print("|---|---|---|---|")
    for case in best["old"]:
        old, new = best["old"][case], best["new"][case]
        unit, scale = ("ms", 1e3) if old > 1e-4 else ("ns", 1e9)
        print("| %s | %.3g %s | %.3g %s | %.2f |" % (case, old * scale, unit, new * scale, unit, new / old))


if __name__ == "__main__":
    main()
