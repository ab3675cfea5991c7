"""Plots the median time per sweep against the count, one line per path and
fill, from the CSV output of bench/run_e2e.sh.

    python3 bench/plot_e2e.py OUT.png E2E.csv [MORE.csv ...]

Also prints the medians as a Markdown table on standard output.
"""
import csv
import statistics
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(out, inputs):
    runs = defaultdict(list)
    procs = set()
    for name in inputs:
        with open(name, newline="") as f:
            for row in csv.DictReader(f):
                key = (row["path"], row["fill"], int(row["count"]))
                runs[key].append(float(row["seconds_per_sweep"]))
                procs.add(row["procs"])
    medians = {key: statistics.median(values) for key, values in runs.items()}

    fig, ax = plt.subplots(figsize=(8, 5.5))
    # One colour per path, solid for random items and dashed for descending.
    paths = sorted({p for p, _, _ in medians})
    colours = {p: f"C{i}" for i, p in enumerate(paths)}
    for path, fill in sorted({(p, f) for p, f, _ in medians}):
        counts = sorted(c for p, f, c in medians if (p, f) == (path, fill))
        ax.plot(counts, [medians[(path, fill, c)] for c in counts],
                marker="o", color=colours[path],
                linestyle="-" if fill == "random" else "--",
                label=f"{path}, {fill}")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("items")
    ax.set_ylabel("seconds per sweep (median)")
    ax.set_title(f"Kestrel: time per sweep over {'/'.join(sorted(procs))} processes")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(out, dpi=110)

    print("| path | fill | count | runs | median s/sweep |")
    print("|---|---|---|---|---|")
    for key in sorted(medians, key=lambda k: (k[1], k[0], k[2])):
        path, fill, count = key
        print(f"| {path} | {fill} | {count} | {len(runs[key])} | {medians[key]:.6f} |")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
