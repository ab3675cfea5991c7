# SPDX-License-Identifier: BSD-3-Clause
"""Plots bench/compare_e2e.sh's CSV: on the left the median wall time against
the process count at the largest count measured with more than two process
counts, in the middle the median time per sweep (the sweeps' time from the
trace over their number, which the lock's order decides) at that count, on
the right the median sweeps' time against the count at PROCS processes; one
line per program and fill, log axes.

    python3 bench/plot_compare.py OUT.png GRID.csv [MORE.csv ...] [--procs=4]

The program names in the legend are the files' names with their directory
(build-ompi/kestrel and build-mpich/kestrel stay apart).
"""
import csv
import os
import statistics
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(out, inputs, procs):
    wall = defaultdict(list)
    sweeps = defaultdict(list)
    per_sweep = defaultdict(list)
    programs = []
    for name in inputs:
        with open(name, newline="") as f:
            for row in csv.DictReader(f):
                program = os.path.join(*row["program"].split(os.sep)[-2:])
                if program not in programs:
                    programs.append(program)
                key = (program, row["fill"], int(row["count"]), int(row["procs"]))
                wall[key].append(float(row["seconds"]))
                sweeps[key].append(float(row["sweeps_seconds"]))
                per_sweep[key].append(float(row["sweeps_seconds"]) / max(1, int(row["sweeps"])))
    counts_by_procs = defaultdict(set)
    for _, _, count, p in wall:
        counts_by_procs[count].add(p)
    wide = max((c for c, ps in counts_by_procs.items() if len(ps) > 2), default=None)
    fills = sorted({fill for _, fill, _, _ in wall})
    fig, (left, middle, right) = plt.subplots(1, 3, figsize=(17, 5))
    for program in programs:
        for fill in fills:
            label = f"{program}, {fill}"
            if wide is not None:
                points = sorted((p, statistics.median(v)) for (g, f, c, p), v in wall.items()
                                if g == program and f == fill and c == wide)
                left.plot([p for p, _ in points], [t for _, t in points], marker="o", label=label)
                points = sorted((p, statistics.median(v)) for (g, f, c, p), v in per_sweep.items()
                                if g == program and f == fill and c == wide)
                middle.plot([p for p, _ in points], [t for _, t in points], marker="o",
                            label=label)
            points = sorted((c, statistics.median(v)) for (g, f, c, p), v in sweeps.items()
                            if g == program and f == fill and p == procs)
            right.plot([c for c, _ in points], [t for _, t in points], marker="o", label=label)
    left.set(xlabel="processes", ylabel="wall time, median (s)",
             title=f"end to end, {wide:.0e} items" if wide else "end to end")
    left.set_yscale("log")
    middle.set(xlabel="processes", ylabel="time per sweep, median (s)",
               title=f"per sweep, {wide:.0e} items" if wide else "per sweep")
    middle.set_yscale("log")
    right.set(xlabel="items", ylabel="sweeps' time, median (s)", xscale="log", yscale="log",
              title=f"sweeps (trace), {procs} processes")
    for axes in (left, middle, right):
        axes.grid(True, which="both", alpha=0.3)
        axes.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out, dpi=100)


if __name__ == "__main__":
    procs_args = [a for a in sys.argv[1:] if a.startswith("--procs=")]
    args = [a for a in sys.argv[1:] if not a.startswith("--procs=")]
    if len(args) < 2:
        sys.exit(__doc__)
    main(args[0], args[1:], int(procs_args[-1].split("=")[1]) if procs_args else 4)
