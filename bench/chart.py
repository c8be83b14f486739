"""Draws OUT/ratios.png from OUT/results-<interpreter>.json: one panel per interpreter, for each
document and operation tarnix's time over the fastest peer's and over the floor's (lower is
better; 1 is parity). Every bar is labelled with its value; a line under the panels says what the
floor is, and a QUICK=1 run is marked as such in the title. Usage: chart.py OUT
"""

import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ORDER = ("cpython", "pypy")
OPS = ("loads", "loads+free", "dumps", "Fragment")


def main(out):
    results = []
    for interp in ORDER:
        path = os.path.join(out, "results-%s.json" % interp)
        if os.path.exists(path):
            with open(path) as f:
                results.append(json.load(f))
    if not results:
        sys.exit("no results in %s" % out)
    rows = max(len(r["documents"]) * len(OPS) for r in results)
    fig, axes = plt.subplots(1, len(results), figsize=(6.5 * len(results), 0.36 * rows + 2.2),
                             squeeze=False)
    for ax, result in zip(axes[0], results):
        labels, vs_peer, vs_floor, peer_names, ops = [], [], [], [], []
        for doc in result["documents"]:
            for op in OPS:
                r = result["results"][doc["name"]][op]["ratios"]
                labels.append("%s %s" % (doc["name"], op))
                vs_peer.append(r["tarnix_over_fastest_peer"] or 0.0)
                vs_floor.append(r["tarnix_over_floor"] or 0.0)
                peer_names.append(r["fastest_peer"] or "")
                ops.append(op)
        y = list(range(len(labels)))[::-1]
        h = 0.38
        xmax = max(vs_peer + vs_floor + [1.0]) * 1.35
        peer_bars = ax.barh([v + h / 2 for v in y], vs_peer, height=h, color="#3b75af",
                            label="tarnix / fastest peer")
        floor_bars = ax.barh([v - h / 2 for v in y], vs_floor, height=h, color="#ef8636",
                             label="tarnix / floor")
        # Every bar carries its value; a missing one says why it is missing.
        for bar, name, value in zip(peer_bars, peer_names, vs_peer):
            text = " %.2f %s" % (value, name) if name else " no peer measured"
            ax.text(bar.get_width(), bar.get_y() + bar.get_height() / 2, text, va="center",
                    fontsize=7, color="black" if name else "grey")
        for bar, op, value in zip(floor_bars, ops, vs_floor):
            text = " %.2f" % value if value else (" no floor for Fragment" if op == "Fragment"
                                                   else " no floor measured")
            ax.text(bar.get_width(), bar.get_y() + bar.get_height() / 2, text, va="center",
                    fontsize=7, color="black" if value else "grey",
                    bbox=None if value else dict(facecolor="white", edgecolor="none", pad=0.3))
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_yticks(y)
        ax.set_yticklabels(labels, fontsize=8)
        ax.set_xlabel("time ratio (lower is better; 1 = the same time)")
        ax.set_title("%s %s" % (result["implementation"], result["python_version"]), fontsize=10)
        ax.set_xlim(0, xmax)
        ax.legend(loc="lower right", fontsize=8)
        ax.grid(axis="x", linewidth=0.3)
    stat = results[0]["method"].get("statistic", "median")
    quick = any(r["method"].get("quick") for r in results)
    title = "tarnix's time (%s of runs) over the fastest peer's and over the floor's" % stat
    if quick:
        title += "\nQUICK run (QUICK=1: short warm-up, few runs): indicative only"
    fig.suptitle(title, fontsize=11, color="#b00000" if quick else "black")
    fig.text(0.5, 0.01, "floor: the cost of the interpreter calls alone (a benchmark-only extension "
             "that makes the same calls as tarnix and does nothing else)",
             ha="center", va="bottom", fontsize=8, style="italic")
    fig.tight_layout(rect=(0, 0.035, 1, 1))
    path = os.path.join(out, "ratios.png")
    fig.savefig(path, dpi=110)
    print("  chart: %s" % path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: chart.py OUT")
    main(sys.argv[1])
