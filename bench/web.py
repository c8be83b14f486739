"""Web-sized calls: one body per call, a new input object every call, as a service sees them.

Bodies of about 40 B, 600 B, 4 KB and 64 KB, each way: loads of bytes (and of a str), dumps of a
fresh object tree, dumps of values that need the hook (a date in every record) against json's
default=. Nanoseconds per call, the best of several rounds, and the ratio to json in the same
run. Also the warm-up of a new process's first calls: the first call, and how many calls it takes
until a call is within 1.5 times the steady time.

Writes OUT/web-<interpreter>.md and prints it. Run by tools/bench.sh.
"""

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import time

import tarnix

PYPY = platform.python_implementation() == "PyPy"
INTERP = "pypy" if PYPY else "cpython"


def record(i, n_items):
    return {"id": i, "user": {"name": "user%d" % i, "email": "u%d@example.com" % i, "admin": False},
            "items": [{"sku": "sku-%d" % k, "qty": k, "price": k * 1.25, "tags": ["a", "b"]}
                      for k in range(n_items)],
            "note": "caf\u00e9 \u2013 ok"}


def bodies(size, i):
    """A value whose compact JSON is about `size` bytes."""
    if size <= 40:
        return {"id": i, "name": "alice", "ok": True}
    if size <= 600:
        return record(i, 8)
    if size <= 4000:
        return [record(i + k, 8) for k in range(7)]
    return [record(i + k, 8) for k in range(112)]


def dated(i):
    return [{"id": i + k, "when": datetime.date(2020, 1, 1 + k % 28), "v": "x"} for k in range(20)]


def best_ns(fn, inputs, rounds, min_time=0.2):
    n = len(inputs)
    best = float("inf")
    for _ in range(rounds):
        calls = 0
        start = time.perf_counter()
        while True:
            for x in inputs:
                fn(x)
            calls += n
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        best = min(best, elapsed / calls * 1e9)
    return best


def cases():
    default = lambda o: o.isoformat()  # noqa: E731
    compact = (",", ":")
    out = []
    for size in (40, 600, 4000, 64000):
        values = [bodies(size, i) for i in range(200)]
        data = [json.dumps(v, separators=compact).encode() for v in values]
        label = "%d B" % len(data[0]) if len(data[0]) < 1000 else "%.0f KB" % (len(data[0]) / 1000)
        # A new bytes object per call: copies made outside the timed loop.
        copies = lambda d=data: [bytes(bytearray(x)) for x in d]  # noqa: E731
        texts = lambda d=data: [x.decode() + "" for x in d]  # noqa: E731
        trees = lambda d=data: [json.loads(x) for x in d]  # noqa: E731
        out.append(("loads " + label, copies, tarnix.loads, json.loads))
        out.append(("loads str " + label, texts, tarnix.loads, json.loads))
        out.append(("dumps " + label, trees, tarnix.dumps,
                    lambda v: json.dumps(v, separators=compact).encode()))
    out.append(("dumps hook, 20 dates", lambda: [dated(i) for i in range(50)],
                lambda v: tarnix.dumps(v, default),
                lambda v: json.dumps(v, separators=compact, default=default).encode()))
    out.append(("dumps 1", lambda: [1] * 200, tarnix.dumps,
                lambda v: json.dumps(v, separators=compact).encode()))
    return out


WARMUP_SCRIPT = """
import json, sys, time
import tarnix
sys.path.insert(0, sys.argv[1])
import web
values = [web.bodies(600, i) for i in range(3000)]
data = [json.dumps(v, separators=(",", ":")).encode() for v in values]
fn = tarnix.loads if sys.argv[2] == "loads" else tarnix.dumps
inputs = data if sys.argv[2] == "loads" else values
times = []
for x in inputs:
    t = time.perf_counter()
    fn(x)
    times.append(time.perf_counter() - t)
steady = sorted(times[-1000:])[500]
until = next(i for i in range(len(times)) if all(t <= 1.5 * steady for t in times[i:i + 50]))
print(times[0] * 1e6, steady * 1e9, until)
"""


def warmup():
    rows = []
    for op in ("loads", "dumps"):
        out = subprocess.run([sys.executable, "-c", WARMUP_SCRIPT, os.path.dirname(__file__), op],
                             capture_output=True, text=True, timeout=300)
        first, steady, until = out.stdout.split()
        rows.append("| %s of 600 B | %.0f us | %.0f ns | %s |" % (op, float(first), float(steady), until))
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    lines = ["### Web-sized calls, %s %s (a new input object every call)" % (
        platform.python_implementation(), platform.python_version()), "",
        "| call | tarnix ns | json ns | tarnix / json |", "|---|---:|---:|---:|"]
    for name, make, ours, theirs in cases():
        inputs = make()
        a = best_ns(ours, inputs, args.rounds)
        inputs = make()
        b = best_ns(theirs, inputs, args.rounds)
        lines.append("| %s | %.0f | %.0f | %.2f |" % (name, a, b, a / b))
    lines += ["", "Warm-up in a new process (the first call; the steady time; the calls until a "
              "call stays within 1.5 times it):", "",
              "| call | first | steady | calls until steady |", "|---|---:|---:|---:|"] + warmup()
    text = "\n".join(lines) + "\n"
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "web-%s.md" % INTERP), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
