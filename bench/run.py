"""Times tarnix against its peers and the floor on one interpreter (run by tools/bench.sh).

For every document, each operation runs every library in this process, one after another: a
warm-up, then timed calls in rotation (on PyPy the floor's alone, after the libraries'), each on
input that no library has seen before (a new copy of the bytes for loads and Fragment, a new object
tree for dumps), so that no cache kept on an input object (the UTF-8 form of a str, PyPy's C-API
view of an object) favours a library after its first call.
Results are checked once per document before anything is timed. A line-delimited document is
read line by line: one call of an operation is a call on every line.

loads is timed two ways. "loads": from a collected heap, the result freed outside the timed region.
"loads+free": as an application pays it, the collector left in whatever state the calls before
left it (its passes fall where they fall) and the result freed inside the timed region.

Writes OUT/results-<interpreter>.json and OUT/table-<interpreter>.md and prints the table.
"""

import argparse
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from collections import OrderedDict
from functools import partial

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import gen_docs  # noqa: E402

perf_counter = time.perf_counter
PYPY = platform.python_implementation() == "PyPy"
INTERP = "pypy" if PYPY else "cpython"
CORPUS_NAMES = ("twitter", "citm_catalog", "canada")
PEERS = ("json", "ujson", "simplejson", "rapidjson", "msgspec") if not PYPY else ("json", "ujson", "simplejson")
OPS = ("loads", "loads+free", "dumps", "Fragment")
# Documents this large get fewer timed calls.
BIG_BYTES = 20 * 1000 * 1000


def dist_version(name):
    try:
        from importlib.metadata import version
        return version(name)
    except Exception:
        return "?"


class Lib(object):
    def __init__(self, name, loads, dumps, version, calls, tiny_loads=None, tiny_dumps=None):
        self.name = name
        self.loads = loads
        self.dumps = dumps
        self.version = version
        self.calls = calls
        # The plainest call of each, for the per-call overhead on tiny inputs.
        self.tiny_loads = tiny_loads or loads
        self.tiny_dumps = tiny_dumps or dumps


def load_libraries():
    """tarnix, then the peers that import; {name: Lib} and {name: reason} for the missing."""
    import tarnix
    libs = OrderedDict()
    libs["tarnix"] = Lib("tarnix", tarnix.loads, tarnix.dumps, dist_version("tarnix"),
                         "tarnix.loads(b) / tarnix.dumps(o) -> bytes")
    missing = OrderedDict()
    for name in PEERS:
        try:
            libs[name] = _peer(name)
        except ImportError as e:
            missing[name] = "not installed (%s)" % e
    return libs, missing


def _peer(name):
    # Every peer writes the same kind of text as tarnix: compact, non-ASCII kept as is.
    if name == "json":
        enc = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))
        return Lib("json", json.loads, enc.encode, "stdlib " + platform.python_version(),
                   "json.loads(b) / JSONEncoder(ensure_ascii=False, separators=(',', ':')).encode(o)",
                   json.loads, json.dumps)
    if name == "ujson":
        import ujson
        return Lib("ujson", ujson.loads,
                   partial(ujson.dumps, ensure_ascii=False, escape_forward_slashes=False),
                   dist_version("ujson"),
                   "ujson.loads(b) / ujson.dumps(o, ensure_ascii=False, escape_forward_slashes=False)",
                   ujson.loads, ujson.dumps)
    if name == "simplejson":
        import simplejson
        try:
            from simplejson import _speedups  # noqa: F401
            kind = "C speedups"
        except ImportError:
            kind = "pure Python"
        enc = simplejson.JSONEncoder(ensure_ascii=False, separators=(",", ":"))
        return Lib("simplejson", simplejson.loads, enc.encode,
                   "%s (%s)" % (dist_version("simplejson"), kind),
                   "simplejson.loads(b) / JSONEncoder(ensure_ascii=False, separators=(',', ':')).encode(o)",
                   simplejson.loads, simplejson.dumps)
    if name == "rapidjson":
        import rapidjson
        return Lib("rapidjson", rapidjson.loads, partial(rapidjson.dumps, ensure_ascii=False),
                   dist_version("python-rapidjson"),
                   "rapidjson.loads(b) / rapidjson.dumps(o, ensure_ascii=False)",
                   rapidjson.loads, rapidjson.dumps)
    if name == "msgspec":
        import msgspec
        return Lib("msgspec", msgspec.json.decode, msgspec.json.encode, dist_version("msgspec"),
                   "msgspec.json.decode(b) / msgspec.json.encode(o) -> bytes")
    raise ImportError(name)


def load_parsers():
    """Parse-only peers, set against Fragment (a parse and a check, nothing built): {name: (parse
    function, version)} and {name: reason} for the missing."""
    parsers, missing = OrderedDict(), OrderedDict()
    try:
        import simdjson
        parser = simdjson.Parser()

        def parse(data):
            # The document proxy is dropped at once: the parser is reused by the next call.
            parser.parse(data)

        parsers["pysimdjson"] = (parse, dist_version("pysimdjson"))
    except ImportError as e:
        missing["pysimdjson"] = "not installed (%s)" % e
    return parsers, missing


# ---- documents -----------------------------------------------------------------------------------

def load_documents(which, corpus, data_dir):
    """{name: (file bytes, [documents], source)}.

    which: corpus; varied (the generated kinds nobody tuned for); generated (the corpus
    look-alikes and the varied kinds); all; or auto: the corpus where it exists, else its
    look-alikes, and the varied kinds."""
    docs = OrderedDict()
    if which in ("auto", "corpus", "all") and corpus and os.path.isdir(corpus):
        for name in CORPUS_NAMES:
            path = os.path.join(corpus, name + ".json")
            if os.path.exists(path):
                with open(path, "rb") as f:
                    data = f.read()
                docs[name] = (data, [data], "corpus")
    names = ()
    if which in ("generated", "all") or (which == "auto" and not docs):
        names += gen_docs.LOOK_ALIKES
    if which in ("auto", "generated", "varied", "all"):
        names += gen_docs.VARIED
    for name, path in gen_docs.ensure(data_dir, names).items():
        with open(path, "rb") as f:
            data = f.read()
        docs[name] = (data, gen_docs.parts(data, name), "generated")
    return docs


def each(fn):
    """One call of fn on every document of a line-delimited file."""
    return lambda args: [fn(a) for a in args]


def sha256(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


def tree_totals(value):
    """What the floor's walk counts: (UTF-8 bytes of strs and keys, scalars, containers)."""
    utf8 = scalars = containers = 0
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            containers += 1
            for k, item in v.items():
                if isinstance(k, str):
                    utf8 += len(k.encode("utf-8"))
                stack.append(item)
        elif isinstance(v, (list, tuple)):
            containers += 1
            stack.extend(v)
        else:
            scalars += 1
            if isinstance(v, str):
                utf8 += len(v.encode("utf-8"))
    return utf8, scalars, containers


# ---- timing --------------------------------------------------------------------------------------

class Settings(object):
    def __init__(self, args):
        self.runs = args.runs
        self.reuse = args.reuse
        self.stat = args.stat
        if PYPY:
            # The JIT compiles hot loops after a thousand or so iterations; a few whole-document
            # calls give every library's loops time to be traced. Later calls may still get
            # faster, which the minimum of the timed calls (the default statistic) absorbs.
            self.warm_calls, self.warm_seconds = (2, 0.1) if args.quick else (3, 0.3)
        else:
            self.warm_calls, self.warm_seconds = (1, 0.0) if args.quick else (2, 0.05)


def measure(cases, settings, as_paid=False):
    """Seconds per call of each case {who: (fn, make_input)}, after each case's warm-up.

    The timed calls go round the cases, one call of each in turn, so that a slow spell of the
    machine falls on every library alike rather than on whichever was running then.
    as_paid: no collection before a call, and the result freed inside the timed region."""
    gc.collect()
    for fn, make_input in cases.values():
        end = perf_counter() + settings.warm_seconds
        done = 0
        while done < settings.warm_calls or perf_counter() < end:
            arg = make_input()
            result = fn(arg)
            del result, arg
            done += 1
    times = OrderedDict((who, []) for who in cases)
    for _ in range(settings.runs):
        for who, (fn, make_input) in cases.items():
            arg = make_input()
            if as_paid:
                t0 = perf_counter()
                result = fn(arg)
                del result
                t1 = perf_counter()
                del arg
                times[who].append(t1 - t0)
                continue
            # Every call starts from a collected heap: otherwise the garbage of the call before
            # (on PyPy, with the C-level copies of its objects) is collected inside whichever
            # call happens to come next.
            gc.collect()
            t0 = perf_counter()
            result = fn(arg)
            t1 = perf_counter()
            # The result is freed outside the timed region, for every library alike.
            del result, arg
            times[who].append(t1 - t0)
    return times


def summary(times):
    return {"min_ms": min(times) * 1e3, "median_ms": statistics.median(times) * 1e3,
            "runs": len(times), "times_ms": [round(t * 1e3, 4) for t in times]}


def check_document(name, parts, libs, floor):
    """Checks every library's results on the document's parts; {(lib, op): problem} for those
    that fail."""
    problems = {}
    refs = [json.loads(data) for data in parts]

    def check(key, test):
        if key in problems:
            return
        try:
            for data, ref in zip(parts, refs):
                problem = test(data, ref)
                if problem:
                    problems[key] = problem
                    return
        except Exception as e:
            problems[key] = "raised %s: %s" % (type(e).__name__, e)

    for lib in libs.values():
        check((lib.name, "loads"),
              lambda data, ref: lib.loads(data) != ref and "result differs from json.loads")
        check((lib.name, "dumps"),
              lambda data, ref: json.loads(lib.dumps(ref)) != ref and "output does not load back equal")
    import tarnix

    def fragment(data, ref):
        tarnix.Fragment(data)
        # A fragment that accepted everything would be timed for nothing.
        try:
            tarnix.Fragment(data.rstrip()[:-1])
            return "accepts a truncated document"
        except ValueError:
            return None

    check(("tarnix", "Fragment"), fragment)
    if floor is not None:
        check(("floor", "loads"),
              lambda data, ref: floor.build(floor.prepare(data)) != ref and "build() differs from json.loads")
        check(("floor", "dumps"),
              lambda data, ref: tuple(floor.walk(ref)[:3]) != tree_totals(ref)
              and "walk() missed part of the value")
    for (lib, op), text in sorted(problems.items()):
        print("    ! %s %s on %s: %s; not timed" % (lib, op, name, text), flush=True)
    return problems


def run_document(name, parts, libs, floor, settings, parsers=None):
    problems = check_document(name, parts, libs, floor)
    problems.update({(who, "loads+free"): text for (who, op), text in problems.items() if op == "loads"})
    rows = OrderedDict((op, OrderedDict()) for op in OPS)
    if sum(len(p) for p in parts) > BIG_BYTES:
        settings = argparse.Namespace(runs=max(3, min(settings.runs, 5)), warm_calls=1,
                                      warm_seconds=0.0, reuse=settings.reuse, stat=settings.stat)
    multi = len(parts) > 1
    call = each if multi else (lambda fn: fn)
    data = parts if multi else parts[0]

    def fresh_bytes():
        if multi:
            return [bytes(bytearray(p)) for p in parts]
        return bytes(bytearray(data))

    def fresh_tree():
        if multi:
            return [json.loads(p) for p in parts]
        return json.loads(data)

    if settings.reuse:
        fresh_bytes = lambda: data  # noqa: E731
        shared = fresh_tree()
        fresh_tree = lambda: shared  # noqa: E731

    def timed(op, cases, as_paid=False, alone=None):
        """alone: cases timed by themselves after the others' rotation (the floor on PyPy): there
        the objects its build makes through the C API, freed by the collection before the next
        call in the rotation, made tarnix's following call 1.3-1.6x as long (twitter 4.8-6.5
        against 3.8 ms, gen-api 14.9-19.7 against 9.1). On CPython the floor stays in the
        rotation, where it did not slow the library after it, and its times stay comparable
        with earlier runs."""
        runnable = OrderedDict()
        for who, case in cases.items():
            if (who, op) in problems:
                rows[op][who] = {"error": problems[(who, op)]}
            else:
                runnable[who] = case
        try:
            for who, times in measure(runnable, settings, as_paid).items():
                rows[op][who] = summary(times)
            for who, case in (alone or {}).items():
                if (who, op) in problems:
                    rows[op][who] = {"error": problems[(who, op)]}
                else:
                    rows[op][who] = summary(measure({who: case}, settings, as_paid)[who])
        except Exception as e:  # a library failing mid-run is reported, the rest goes on
            print("    ! %s failed: %s: %s; timing each library alone"
                  % (op, type(e).__name__, e), flush=True)
            for who, case in runnable.items():
                try:
                    rows[op][who] = summary(measure({who: case}, settings, as_paid)[who])
                except Exception as e1:
                    rows[op][who] = {"error": "raised %s: %s" % (type(e1).__name__, e1)}
        stat = settings.stat + "_ms"
        print("    %-8s " % op + ", ".join(
            "%s %s" % (who, "%.2f ms" % r[stat] if stat in r else "error")
            for who, r in rows[op].items()), flush=True)

    cases = OrderedDict((lib.name, (call(lib.loads), fresh_bytes)) for lib in libs.values())
    alone = OrderedDict()
    if floor is not None:
        tape = [floor.prepare(p) for p in parts] if multi else floor.prepare(data)
        (alone if PYPY else cases)["floor"] = (call(floor.build), lambda: tape)
    timed("loads", cases, alone=alone)
    cases.pop("floor", None)  # its input is prepared ahead: not a call as users make it
    timed("loads+free", cases, as_paid=True)
    del cases, alone
    import tarnix
    fragment_cases = OrderedDict([("tarnix", (call(tarnix.Fragment), fresh_bytes))])
    for who, (parse, _) in (parsers or {}).items():
        fragment_cases[who] = (call(parse), fresh_bytes)
    timed("Fragment", fragment_cases)
    cases = OrderedDict((lib.name, (call(lib.dumps), fresh_tree)) for lib in libs.values())
    alone = OrderedDict()
    if floor is not None:
        (alone if PYPY else cases)["floor"] = (call(floor.walk), fresh_tree)
    timed("dumps", cases, alone=alone)
    return rows


def tiny_overhead(libs, quick, stat):
    """Nanoseconds per call of loads(b"1") and dumps(1), in loops of many calls."""
    samples = 5 if quick else 11
    sample_seconds = 0.005 if quick else 0.02
    warm_seconds = 0.05 if not PYPY else (0.2 if quick else 0.5)
    out = OrderedDict()
    for call, arg, attr in (('loads(b"1")', b"1", "tiny_loads"), ("dumps(1)", 1, "tiny_dumps")):
        out[call] = OrderedDict()
        for lib in libs.values():
            fn = getattr(lib, attr)

            def loop(n, fn=fn):
                t0 = perf_counter()
                for _ in range(n):
                    fn(arg)
                return (perf_counter() - t0) / n

            try:
                # Loops long enough to hide the timer, sized by the warm-up.
                n, end = 1000, perf_counter() + warm_seconds
                per_call = loop(n)
                while perf_counter() < end:
                    per_call = loop(n)
                n = max(1000, int(sample_seconds / max(per_call, 1e-9)))
                times = [loop(n) for _ in range(samples)]
                out[call][lib.name] = {"min_ns": min(times) * 1e9,
                                       "median_ns": statistics.median(times) * 1e9,
                                       "samples": samples, "calls_per_sample": n}
            except Exception as e:
                out[call][lib.name] = {"error": "raised %s: %s" % (type(e).__name__, e)}
        line = ", ".join("%s %.0f ns" % (k, v[stat + "_ns"]) for k, v in out[call].items()
                         if stat + "_ns" in v)
        print("    %-12s %s" % (call, line), flush=True)
    return out


# ---- deep nesting -------------------------------------------------------------------------------

DEEP_DEPTHS = (100_000, 1_000_000)


def deep_chain(kind, depth):
    """A list holding a list ... or a dict mapping "a" to a dict ..., `depth` levels deep."""
    value = [] if kind == "list" else {}
    for _ in range(depth):
        value = [value] if kind == "list" else {"a": value}
    return value


def deep_nesting(settings):
    """tarnix.dumps of list and dict chains DEEP_DEPTHS deep, with the cycle check on and off.

    Peers are left out: they recurse on the C stack and cannot go this deep. Each chain is built
    once and every call gets that same object; the two settings take turns, call by call."""
    import tarnix
    stat = settings.stat + "_ms"
    out = OrderedDict()
    for depth in DEEP_DEPTHS:
        # A call a million levels deep takes up to seconds (dict chains on PyPy): fewer runs.
        runs = settings.runs if depth <= 100_000 else max(3, min(settings.runs, 5))
        deep_settings = argparse.Namespace(runs=runs, warm_calls=1, warm_seconds=0.0)
        for kind in ("list", "dict"):
            value = deep_chain(kind, depth)
            cases = OrderedDict((check, (partial(tarnix.dumps, check_circular=check == "on"),
                                         lambda: value)) for check in ("on", "off"))
            row = OrderedDict((check, summary(t)) for check, t in measure(cases, deep_settings).items())
            row["on_over_off"] = row["on"][stat] / row["off"][stat]
            out["%s %d" % (kind, depth)] = row
            print("    %s %d deep: check on %.1f ms, off %.1f ms (%.2fx)"
                  % (kind, depth, row["on"][stat], row["off"][stat], row["on_over_off"]), flush=True)
            del value, cases
    return out


WARM_CALLS = 3000
WARM_SIZES = (512, 1024, 2048, 4096, 16384)

WARM_CHILD = r"""
import json, sys, time
import tarnix
data = open(sys.argv[1], "rb").read()
calls = int(sys.argv[2])
value = json.loads(data)  # dumps writes the same object every call
times = []
for _ in range(calls):
    if sys.argv[3] == "loads":
        arg = bytes(bytearray(data))
        t0 = time.perf_counter()
        tarnix.loads(arg)
    else:
        t0 = time.perf_counter()
        tarnix.dumps(value)
    times.append(time.perf_counter() - t0)
print(json.dumps(times))
"""


def warm_up_of(path, calls, op):
    """tarnix.loads (or dumps) of one document in a fresh interpreter, `calls` times: the first
    call, the steady time (min of the last fifth) and the first call from which the median of 20
    calls in a row is within 1.5x of the steady time."""
    out = subprocess.run([sys.executable, "-c", WARM_CHILD, path, str(calls), op], check=True,
                         capture_output=True, text=True).stdout
    times = json.loads(out)
    steady = min(times[-max(1, calls // 5):])
    settled = next((i + 1 for i in range(len(times) - 20)
                    if statistics.median(times[i:i + 20]) <= 1.5 * steady), None)
    return {"first_ms": times[0] * 1e3, "steady_ms": steady * 1e3, "calls_until_steady": settled,
            "calls": calls}


def record_document(size):
    """Records of a user API (ids, names, text with non-ASCII, a float), about `size` bytes."""
    out, i = [], 0
    while len(json.dumps(out)) < size:
        out.append({"id": i, "login": "user%d" % i, "text": "h\u00e9llo w\u00f6rld %d" % i,
                    "score": i / 7.0, "admin": i % 5 == 0})
        i += 1
    return json.dumps(out, ensure_ascii=False).encode()


def warm_up(docs):
    """First call and calls until steady on PyPy, where the JIT compiles the loads route for large
    inputs and the dumps route, for records of several sizes around the cutoff and the documents."""
    import tempfile
    rows = OrderedDict()
    with tempfile.TemporaryDirectory() as tmp:
        cases = [("records %d B" % n, record_document(n)) for n in WARM_SIZES]
        # single documents of the benchmark, up to a few MB (each call is timed in turn)
        cases += [(name, data) for name, (data, parts, _) in docs.items()
                  if len(parts) == 1 and len(data) < 8_000_000]
        for name, data in cases:
            path = os.path.join(tmp, "doc.json")
            with open(path, "wb") as f:
                f.write(data)
            calls = WARM_CALLS if len(data) < 100_000 else 300
            for op in ("loads", "dumps"):
                r = rows["%s %s" % (op, name)] = warm_up_of(path, calls, op)
                r.update(bytes=len(data), op=op, document=name)
                print("    %s %s: first %.2f ms, steady %.3f ms, steady from call %s"
                      % (op, name, r["first_ms"], r["steady_ms"], r["calls_until_steady"]),
                      flush=True)
    return rows


def warm_markdown(result):
    lines = ["| document | bytes | op | first call (ms) | steady (ms) | calls until steady |",
             "|---|---:|---|---:|---:|---:|"]
    for r in result["warm_up"].values():
        lines.append("| %s | %d | %s | %.2f | %.3f | %s |"
                     % (r["document"], r["bytes"], r["op"], r["first_ms"], r["steady_ms"],
                        r["calls_until_steady"]))
    return "\n".join(lines)


def deep_markdown(result):
    stat = result["method"]["statistic"] + "_ms"
    lines = ["| chain | depth | check_circular=True | check_circular=False | on/off |",
             "|---|---:|---:|---:|---:|"]
    for name, row in result["deep"].items():
        kind, depth = name.split()
        lines.append("| %s | %s | %s | %s | %.2f |" % (kind, "{:,}".format(int(depth)),
                                                     fmt_ms(row["on"][stat]),
                                                     fmt_ms(row["off"][stat]), row["on_over_off"]))
    return "\n".join(lines)


# ---- ratios and tables ---------------------------------------------------------------------------

def add_ratios(rows, peers, stat, parse_peers=()):
    key = stat + "_ms"
    for op, cells in rows.items():
        t = cells.get("tarnix", {}).get(key)
        ratios = OrderedDict()
        # Fragment validation is set against the peers' loads, its nearest equivalent, and against
        # the parse-only peers.
        peer_cells = rows["loads"] if op == "Fragment" else cells
        for p in peers:
            v = peer_cells.get(p, {}).get(key)
            if t is not None and v:
                ratios[p] = t / v
        for p in parse_peers if op == "Fragment" else ():
            v = cells.get(p, {}).get(key)
            if t is not None and v:
                ratios[p] = t / v
        # The fastest peer has the smallest time, so the largest ratio.
        fastest = max(ratios.items(), key=lambda kv: kv[1]) if ratios else None
        floor = cells.get("floor", {}).get(key)
        cells["ratios"] = {
            "stat": stat,
            "tarnix_over_peer": ratios,
            "fastest_peer": fastest[0] if fastest else None,
            "tarnix_over_fastest_peer": fastest[1] if fastest else None,
            "tarnix_over_floor": (t / floor) if (t is not None and floor) else None,
        }


def fmt_ms(x):
    if x is None:
        return "—"
    if x < 1:
        return "%.3f" % x
    if x < 10:
        return "%.2f" % x
    if x < 100:
        return "%.1f" % x
    return "%.0f" % x


def markdown(result):
    peers = result["peers"]
    parse_peers = result.get("parse_peers", [])
    stat = result["method"]["statistic"]
    key = stat + "_ms"
    head = (["document", "op", "tarnix"] + peers + ["%s (parse)" % p for p in parse_peers]
            + ["floor", "tarnix/fastest peer", "tarnix/floor"])
    lines = ["| " + " | ".join(head) + " |",
             "|" + "|".join(["---", "---"] + ["---:"] * (len(head) - 2)) + "|"]
    for doc in result["documents"]:
        rows = result["results"][doc["name"]]
        label = "%s (%.0f KiB%s)" % (doc["name"], doc["bytes"] / 1024.0,
                                     ", %d lines" % doc["parts"] if doc.get("parts", 1) > 1 else "")
        for op in OPS:
            cells = rows[op]
            peer_cells = rows["loads"] if op == "Fragment" else cells

            def cell(c):
                if not c:
                    return "—"
                if "error" in c:
                    return "error"
                return fmt_ms(c.get(key))

            r = cells["ratios"]
            vs_peer = ("%.2f (%s)" % (r["tarnix_over_fastest_peer"], r["fastest_peer"])
                       if r["fastest_peer"] else "—")
            vs_floor = "%.2f" % r["tarnix_over_floor"] if r["tarnix_over_floor"] else "—"
            op_label = op
            if op == "Fragment":
                op_label = "Fragment (peers: loads%s)" % ("; parsers: parse" if parse_peers else "")
            row = [label, op_label, cell(cells.get("tarnix"))]
            row += [cell(peer_cells.get(p)) for p in peers]
            row += [cell(cells.get(p)) for p in parse_peers]
            row += [cell(cells.get("floor")), vs_peer, vs_floor]
            lines.append("| " + " | ".join(row) + " |")
            label = ""
    return "\n".join(lines)


def tiny_markdown(result):
    tiny = result["tiny"]
    stat = result["method"]["statistic"] + "_ns"
    libs = ["tarnix"] + result["peers"]
    lines = ["| call (ns per call) | " + " | ".join(libs) + " | tarnix/json |",
             "|---|" + "---:|" * (len(libs) + 1)]
    for call, cells in tiny.items():
        row = [call]
        for lib in libs:
            c = cells.get(lib, {})
            row.append("%.0f" % c[stat] if stat in c else "—")
        t, j = cells.get("tarnix", {}).get(stat), cells.get("json", {}).get(stat)
        row.append("%.2f" % (t / j) if t and j else "—")
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


GOALS = {
    # (op, ratio key, limit, documents (None: all), description)
    "cpython": [("loads", "msgspec", 0.8, CORPUS_NAMES, "loads <= 0.8x msgspec on twitter, citm_catalog and canada"),
                ("loads+free", "msgspec", 0.8, CORPUS_NAMES,
                 "loads+free <= 0.8x msgspec on twitter, citm_catalog and canada"),
                ("loads+free", "json", 0.7, ("gen-dicts-50mb",), "loads+free of gen-dicts-50mb <= 0.7x json"),
                ("loads+free", "msgspec", 0.8, ("gen-dicts-50mb",), "loads+free of gen-dicts-50mb <= 0.8x msgspec"),
                ("loads", "json", 0.7, ("gen-dicts-50mb",), "loads of gen-dicts-50mb <= 0.7x json"),
                ("loads", "msgspec", 0.8, ("gen-dicts-50mb",), "loads of gen-dicts-50mb <= 0.8x msgspec"),
                ("dumps", "msgspec", 0.9, ("twitter", "canada"), "dumps <= 0.9x msgspec on twitter and canada"),
                ("dumps", "msgspec", 1.0, ("citm_catalog",), "dumps <= 1.0x msgspec on citm_catalog"),
                ("Fragment", "pysimdjson", 1.0, None, "Fragment <= 1.0x pysimdjson's parse")],
    "pypy": [("loads", "ujson", 0.8, None, "loads <= 0.8x ujson"),
             ("loads", "floor", 1.0, ("twitter", "citm_catalog"), "loads <= 1.0x floor on twitter and citm_catalog"),
             ("dumps", "json", 0.7, ("canada",), "dumps of canada <= 0.7x json")],
}
# (op, peer, limit of the geometric mean, limit of each document) over the varied generated kinds.
VARIED_GOALS = {
    "cpython": [("loads", "msgspec", 0.8, 1.0), ("loads+free", "msgspec", 0.8, 1.0),
                ("Fragment", "pysimdjson", 0.8, 1.0)],
    "pypy": [],
}


def geometric_mean(values):
    product = 1.0
    for v in values:
        product *= v
    return product ** (1.0 / len(values))


def goals_markdown(result):
    lines = []
    for op, against, limit, only, text in GOALS[result["interpreter"]]:
        seen = []
        for doc in result["documents"]:
            if only and not any(name in doc["name"] for name in only):
                continue
            r = result["results"][doc["name"]][op]["ratios"]
            if against == "fastest":
                v = r["tarnix_over_fastest_peer"]
            elif against == "floor":
                v = r["tarnix_over_floor"]
            else:
                v = r["tarnix_over_peer"].get(against)
            if v is not None:
                seen.append((v, doc["name"]))
        if not seen:
            lines.append("- %s: not measured" % text)
            continue
        met = sum(1 for v, _ in seen if v <= limit)
        worst = max(seen)
        lines.append("- %s: met on %d of %d documents (worst %.2f, %s)"
                     % (text, met, len(seen), worst[0], worst[1]))
    for op, against, mean_limit, each_limit in VARIED_GOALS[result["interpreter"]]:
        text = ("%s on the varied generated documents: geometric mean <= %.1fx %s, none above %.1fx"
                % (op, mean_limit, against, each_limit))
        seen = [(result["results"][doc["name"]][op]["ratios"]["tarnix_over_peer"].get(against), doc["name"])
                for doc in result["documents"] if doc["name"] in gen_docs.VARIED]
        seen = [(v, name) for v, name in seen if v is not None]
        if not seen:
            lines.append("- %s: not measured" % text)
            continue
        mean, worst = geometric_mean([v for v, _ in seen]), max(seen)
        lines.append("- %s: %s (geometric mean %.2f over %d documents, worst %.2f, %s)"
                     % (text, "met" if mean <= mean_limit and worst[0] <= each_limit else "not met",
                        mean, len(seen), worst[0], worst[1]))
    tiny = result["tiny"]
    stat = result["method"]["statistic"] + "_ns"
    for call in tiny:
        t = tiny[call].get("tarnix", {}).get(stat)
        j = tiny[call].get("json", {}).get(stat)
        if t and j and result["interpreter"] == "cpython":
            lines.append("- %s no slower than json: %s (%.0f vs %.0f ns)"
                         % (call, "met" if t <= j else "not met", t, j))
    return "\n".join(lines)


def header(result):
    m = result["machine"]
    versions = ", ".join("%s %s" % (k, v) for k, v in result["versions"].items())
    method = result["method"]
    return ("%s %s on %s (%d cores), %s. %s of %d timed runs in ms, after a warm-up, %s as "
            "input; lower is better; ratios are tarnix's time over the other's.\n\nVersions: %s."
            % (result["implementation"], result["python_version"], m["cpu"], m["cores"],
               m["platform"], method["statistic"].capitalize(), method["runs"], method["input"],
               versions))


def full_markdown(result):
    parts = ["### %s" % result["implementation"], "", header(result), "", markdown(result), "",
             "Per-call overhead on tiny inputs:", "", tiny_markdown(result), "",
             "Goals:", "", goals_markdown(result)]
    if result.get("warm_up"):
        parts += ["", "JIT warm-up: a fresh interpreter per document and operation, `loads` of a "
                  "new copy every call, `dumps` of the same object; steady is the min of the last "
                  "fifth of the calls, and it is reached at the "
                  "first call from which the median of 20 calls in a row is within 1.5x of it:", "",
                  warm_markdown(result)]
    if result.get("deep"):
        parts += ["", "`dumps` of deeply nested chains, in ms (tarnix only, the same object every call):",
                  "", deep_markdown(result)]
    if result["missing"]:
        parts += ["", "Not measured: " + "; ".join("%s: %s" % kv for kv in result["missing"].items())]
    return "\n".join(parts) + "\n"


# ---- main ----------------------------------------------------------------------------------------

def machine():
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "platform": platform.platform()}


def tarnix_commit():
    try:
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no",
                                "--", "src", "CMakeLists.txt", "pyproject.toml"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return rev + ("+local changes" if dirty else "")
    except Exception:
        return "?"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, help="directory for results-*.json and table-*.md")
    ap.add_argument("--data", required=True, help="directory for the generated documents")
    ap.add_argument("--docs", choices=("auto", "corpus", "varied", "generated", "all"), default="auto",
                    help="auto: the corpus where it exists, else its look-alikes, and the varied kinds")
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "data", "corpus"),
                    help="folder with twitter.json, citm_catalog.json, canada.json (if it exists)")
    ap.add_argument("--runs", type=int, default=20, help="timed calls per library and operation")
    ap.add_argument("--stat", choices=("min", "median"), default="min",
                    help="statistic of the runs that the table and the ratios use")
    ap.add_argument("--quick", action="store_true", help="short warm-up and tiny-input loops")
    ap.add_argument("--reuse", action="store_true",
                    help="time every call on the same input object instead of a new one")
    ap.add_argument("--no-table", action="store_true", help="write the table but do not print it")
    ap.add_argument("--only", default="",
                    help="comma-separated document names to run ('deep' for the deep chains)")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    settings = Settings(args)

    libs, missing = load_libraries()
    try:
        import bench_floor as floor
    except ImportError as e:
        floor = None
        missing["floor"] = "not built (%s)" % e
    for name, why in missing.items():
        print("  ! %s: %s; the benchmark goes on without it" % (name, why), flush=True)

    docs = load_documents(args.docs, args.corpus, args.data)
    if args.only:
        wanted = set(args.only.split(","))
        docs = OrderedDict((k, v) for k, v in docs.items() if k in wanted)
    peers = [n for n in libs if n != "tarnix"]
    parsers, parse_missing = load_parsers()
    for name, why in parse_missing.items():
        print("  ! %s: %s; Fragment goes without it" % (name, why), flush=True)
    result = OrderedDict()
    result["interpreter"] = INTERP
    result["implementation"] = "PyPy" if PYPY else "CPython"
    result["python_version"] = platform.python_version() + (
        " (PyPy %d.%d.%d)" % sys.pypy_version_info[:3] if PYPY else "")
    result["machine"] = machine()
    result["versions"] = OrderedDict([("tarnix", "%s (%s)" % (libs["tarnix"].version, tarnix_commit()))]
                                     + [(n, libs[n].version) for n in peers]
                                     + [(n, version) for n, (_, version) in parsers.items()])
    result["calls"] = OrderedDict((n, lib.calls) for n, lib in libs.items())
    result["peers"] = peers
    result["parse_peers"] = list(parsers)
    result["missing"] = OrderedDict(list(missing.items()) + list(parse_missing.items()))
    result["method"] = {
        "runs": args.runs, "warm_up_calls": settings.warm_calls,
        "warm_up_seconds": settings.warm_seconds,
        "input": "the same object every call" if args.reuse else "a new copy every call",
        "statistic": args.stat, "timer": "time.perf_counter", "quick": args.quick,
    }
    result["documents"] = []
    result["results"] = OrderedDict()
    started = time.time()
    for name, (data, parts, source) in docs.items():
        print("  %s (%.0f KiB, %s%s)" % (name, len(data) / 1024.0, source,
                                         ", %d lines" % len(parts) if len(parts) > 1 else ""), flush=True)
        result["documents"].append({"name": name, "source": source, "bytes": len(data),
                                    "parts": len(parts), "sha256": sha256(data)})
        rows = run_document(name, parts, libs, floor, settings, parsers)
        add_ratios(rows, peers, args.stat, list(parsers))
        result["results"][name] = rows
    print("  tiny inputs", flush=True)
    result["tiny"] = tiny_overhead(libs, args.quick, args.stat)
    if PYPY and (not args.only or "warm" in args.only.split(",")):
        print("  JIT warm-up of loads and dumps (fresh interpreter per document)", flush=True)
        result["warm_up"] = warm_up(docs)
    if not args.only or "deep" in args.only.split(","):
        print("  deep nesting", flush=True)
        result["deep"] = deep_nesting(settings)
    result["seconds"] = round(time.time() - started, 1)

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results-%s.json" % INTERP), "w") as f:
        json.dump(result, f, indent=1)
    text = full_markdown(result)
    with open(os.path.join(args.out, "table-%s.md" % INTERP), "w") as f:
        f.write(text)
    if not args.no_table:
        print()
        print(text)


if __name__ == "__main__":
    main()
