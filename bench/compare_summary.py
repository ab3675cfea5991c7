"""Summarises bench/compare_e2e.sh's CSV: one row per cell (fill, count,
processes) with each program's median wall time and median sweeps' time, the
spread of each (min to max), the sweeps each made (its runs' counts, which
the lock's order decides: a wall time follows them), and the ratio of the first program's medians to
the last's (above 1: the last is faster). A cell's wall time or sweeps' time
is marked slower when the last program's median is above the first
program's slowest run: beyond the run-to-run spread.

    python3 bench/compare_summary.py grid.csv [--markdown]

The first program on compare_e2e.sh's command line is the baseline.
"""
import csv
import statistics
import sys
from collections import defaultdict


def main(path, markdown):
    runs = defaultdict(list)
    programs = []
    with open(path) as f:
        for row in csv.DictReader(f):
            if row["program"] not in programs:
                programs.append(row["program"])
            key = (row["fill"], int(row["count"]), int(row["procs"]))
            runs[key, row["program"]].append((float(row["seconds"]),
                                              float(row["sweeps_seconds"]),
                                              int(row["sweeps"])))
    if len(programs) < 2:
        sys.exit("needs the runs of at least two programs")
    base, new = programs[0], programs[-1]
    cells = sorted({key for key, _ in runs})
    header = ["fill", "count", "procs", "wall base (s)", "wall new (s)", "wall ratio",
              "sweeps base (s)", "sweeps new (s)", "sweeps ratio", "sweeps made base",
              "sweeps made new", "verdict"]
    lines = []
    slower = 0
    for cell in cells:
        b, n = runs.get((cell, base)), runs.get((cell, new))
        if not b or not n:
            continue
        bw, nw = [r[0] for r in b], [r[0] for r in n]
        bs, ns = [r[1] for r in b], [r[1] for r in n]
        marks = [name for name, got, base_runs in (("wall slower", nw, bw),
                                                    ("sweeps slower", ns, bs))
                 if statistics.median(got) > max(base_runs)]
        verdict = ", ".join(marks) or "ok"
        slower += bool(marks)
        lines.append([cell[0], f"{cell[1]:.0e}".replace("+0", ""), str(cell[2]),
                      f"{statistics.median(bw):.3f} ({min(bw):.3f}-{max(bw):.3f})",
                      f"{statistics.median(nw):.3f} ({min(nw):.3f}-{max(nw):.3f})",
                      f"{statistics.median(bw) / statistics.median(nw):.2f}",
                      f"{statistics.median(bs):.4f}", f"{statistics.median(ns):.4f}",
                      f"{statistics.median(bs) / statistics.median(ns):.2f}",
                      " ".join(str(r[2]) for r in b), " ".join(str(r[2]) for r in n), verdict])
    if markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for line in lines:
            print("| " + " | ".join(line) + " |")
    else:
        print(",".join(header))
        for line in lines:
            print(",".join(line))
    print(f"{len(lines)} cells, {slower} slower than the baseline beyond its spread",
          file=sys.stderr)


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--markdown"]
    if len(args) != 1:
        sys.exit(__doc__)
    main(args[0], "--markdown" in sys.argv[1:])
