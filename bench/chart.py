"""Draws OUT/ratios.png from OUT/results-<interpreter>.json: one panel per interpreter, for each
document and operation tarnix's time over the fastest peer's and over the floor's (lower is
better; 1 is parity). Usage: chart.py OUT
"""

import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ORDER = ("cpython", "pypy")
OPS = ("loads", "dumps", "Fragment")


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
    fig, axes = plt.subplots(1, len(results), figsize=(6.5 * len(results), 0.36 * rows + 1.8),
                             squeeze=False)
    for ax, result in zip(axes[0], results):
        labels, vs_peer, vs_floor, peer_names = [], [], [], []
        for doc in result["documents"]:
            for op in OPS:
                r = result["results"][doc["name"]][op]["ratios"]
                labels.append("%s %s" % (doc["name"], op))
                vs_peer.append(r["tarnix_over_fastest_peer"] or 0.0)
                vs_floor.append(r["tarnix_over_floor"] or 0.0)
                peer_names.append(r["fastest_peer"] or "")
        y = list(range(len(labels)))[::-1]
        h = 0.38
        bars = ax.barh([v + h / 2 for v in y], vs_peer, height=h, color="#3b75af",
                       label="tarnix / fastest peer")
        ax.barh([v - h / 2 for v in y], vs_floor, height=h, color="#ef8636",
                label="tarnix / floor")
        for bar, name, value in zip(bars, peer_names, vs_peer):
            if name:
                ax.text(bar.get_width(), bar.get_y() + bar.get_height() / 2,
                        " %.2f %s" % (value, name), va="center", fontsize=7)
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_yticks(y)
        ax.set_yticklabels(labels, fontsize=8)
        ax.set_xlabel("time ratio (lower is better)")
        ax.set_title("%s %s" % (result["implementation"], result["python_version"]), fontsize=10)
        ax.set_xlim(0, max(vs_peer + vs_floor + [1.0]) * 1.25)
        ax.legend(loc="lower right", fontsize=8)
        ax.grid(axis="x", linewidth=0.3)
    stat = results[0]["method"].get("statistic", "median")
    fig.suptitle("tarnix's time (%s of runs) over the fastest peer's and over the floor's" % stat,
                 fontsize=11)
    fig.tight_layout()
    path = os.path.join(out, "ratios.png")
    fig.savefig(path, dpi=110)
    print("  chart: %s" % path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: chart.py OUT")
    main(sys.argv[1])
