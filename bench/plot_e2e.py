# SPDX-License-Identifier: BSD-3-Clause
"""Plots the median time per sweep against the count, one line per path and
fill, from the CSV output of bench/run_e2e.sh, on log axes up to the largest
count measured (10^8 with the script's defaults).

    python3 bench/plot_e2e.py OUT.png E2E.csv [MORE.csv ...]

Also prints the medians on standard output as Markdown tables, one per
fill: a row per count, a column per path.
"""
import csv
import statistics
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# Paths in the order of the tables: the plain loop first, the program last.
ORDER = ["reference", "portable", "avx2", "blocked_portable", "blocked_avx2", "bucket", "fastest"]


def seconds(value):
    if value >= 1:
        return f"{value:.3g} s"
    if value >= 1e-3:
        return f"{value * 1e3:.3g} ms"
    return f"{value * 1e6:.3g} us"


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
    paths = sorted({p for p, _, _ in medians},
                   key=lambda p: (ORDER.index(p) if p in ORDER else len(ORDER), p))

    fig, ax = plt.subplots(figsize=(9, 6))
    # One colour per path, one line style per fill mode (by name, in reverse
    # order: solid for random items, dashed for descending, then dotted).
    colours = {p: f"C{i}" for i, p in enumerate(paths)}
    fills = sorted({f for _, f, _ in medians}, reverse=True)
    styles = {f: ["-", "--", ":", "-."][i % 4] for i, f in enumerate(fills)}
    for path in paths:
        for fill in sorted({f for p, f, _ in medians if p == path}, reverse=True):
            counts = sorted(c for p, f, c in medians if (p, f) == (path, fill))
            ax.plot(counts, [medians[(path, fill, c)] for c in counts],
                    marker="o", markersize=3, color=colours[path],
                    linestyle=styles[fill],
                    label=f"{path}, {fill}")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("items")
    ax.set_ylabel("seconds per sweep (median)")
    ax.set_title(f"Kestrel: time per sweep over {'/'.join(sorted(procs))} processes")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, ncol=2)
    fig.tight_layout()
    fig.savefig(out, dpi=110)

    for fill in sorted({f for _, f, _ in medians}, reverse=True):
        fill_paths = [p for p in paths if any(k[0] == p and k[1] == fill for k in medians)]
        print(f"\n{fill.capitalize()} items, median time per sweep (runs):\n")
        print("| items | " + " | ".join(fill_paths) + " |")
        print("|---" * (len(fill_paths) + 1) + "|")
        for count in sorted({c for _, f, c in medians if f == fill}):
            cells = []
            for path in fill_paths:
                key = (path, fill, count)
                cells.append(f"{seconds(medians[key])} ({len(runs[key])})" if key in medians else "")
            print(f"| {count} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
