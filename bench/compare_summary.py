# SPDX-License-Identifier: BSD-3-Clause
"""Summarises bench/compare_e2e.sh's CSV: one row per cell (fill, count,
processes) with each program's median wall time, sweeps' time, passes' time
and first sweep's passes' time (bench/trace_phases.py), the spread of each
(min to max), the sweeps each run made (the lock's order decides them, and
a wall time follows them), and the ratio of the last program's medians to
the first's (above 1: the last is slower).

A metric of a cell is marked slower (or faster) only when both hold:
- the runs tell the programs apart, by either of two tests, each at half of
  --alpha (default 0.01), so that together they mark a build against itself
  in at most a fraction alpha of the metrics, by chance:
  - a one-sided Mann-Whitney test over the two programs' runs (with 5 runs
    each only five runs of one all above five of the other reach it);
  - a one-sided Wilcoxon signed-rank test over the rounds' ratios, each
    round's run of one program against the same round's run of the other
    (a round's two runs come one after the other, so the ratio cancels the
    load's drift; at least 8 rounds are needed to reach it).
  Neither asks anything of the runs' distribution, only that the two
  programs' runs are exchangeable when the programs are the same, which
  compare_e2e.sh's alternating order gives, whatever the load;
- the difference matters: the ratio of the medians is beyond
  1 +- --min-effect (default 0.05).
A metric whose medians differ by more than twice --min-effect, with runs that
lean one way (either test below 0.1) without telling the programs apart, is
marked unclear: its cell needs more runs (run compare_e2e.sh again for it and
give both CSVs; the runs of a cell add up, the rounds pair within each file).

    python3 bench/compare_summary.py grid.csv [more.csv...] [--markdown]
        [--alpha P] [--min-effect F] [--phases]

The first program on compare_e2e.sh's command line is the baseline, the last
the new one. --phases prints instead, per cell, the median of every phase
bench/trace_phases.py takes from the trace, baseline against new, each
marked as the metrics are.
"""
import argparse
import csv
import math
import statistics
import sys
from collections import defaultdict

METRICS = [("wall", "seconds"), ("sweeps", "sweeps_seconds"), ("passes", "passes"),
           ("first passes", "first_passes")]
PHASES = ["launch", "startup", "config", "allocate", "filling", "checksum", "passes",
          "first_passes", "handover", "barriers", "check", "finalize", "sweeps_seconds"]


def p_greater(new, base):
    """The exact one-sided Mann-Whitney p-value that new's runs are larger:
    the share of the ways to pick len(new) of the pooled runs whose rank sum
    is at least new's (ties take their mean rank)."""
    pooled = sorted(base + new)
    doubled = {}
    i = 0
    while i < len(pooled):
        j = i
        while j < len(pooled) and pooled[j] == pooled[i]:
            j += 1
        doubled[pooled[i]] = i + j + 1  # twice the mean of ranks i + 1 to j
        i = j
    observed = sum(doubled[x] for x in new)
    # ways[k][s]: subsets of k runs whose doubled rank sum is s.
    ways = [defaultdict(int) for _ in range(len(new) + 1)]
    ways[0][0] = 1
    for x in pooled:
        for k in range(len(new), 0, -1):
            for s, w in list(ways[k - 1].items()):
                ways[k][s + doubled[x]] += w
    at_least = sum(w for s, w in ways[len(new)].items() if s >= observed)
    return at_least / math.comb(len(pooled), len(new))


def p_signed_rank(differences):
    """The exact one-sided Wilcoxon signed-rank p-value that the differences
    lean above 0: the share of the 2^n sign choices whose sum of the ranks of
    the positive ones is at least the observed (zeros dropped, ties take
    their mean rank)."""
    d = sorted((x for x in differences if x != 0), key=abs)
    if not d:
        return 1.0
    doubled = []
    i = 0
    while i < len(d):
        j = i
        while j < len(d) and abs(d[j]) == abs(d[i]):
            j += 1
        doubled += [i + j + 1] * (j - i)
        i = j
    observed = sum(r for r, x in zip(doubled, d) if x > 0)
    ways = defaultdict(int)
    ways[0] = 1
    for r in doubled:
        step = defaultdict(int)
        for s, w in ways.items():
            step[s] += w
            step[s + r] += w
        ways = step
    return sum(w for s, w in ways.items() if s >= observed) / 2 ** len(d)


def verdict(new, base, alpha, min_effect, rounds=()):
    """new and base: the runs' values; rounds: (new, base) of the same
    round."""
    ratio = statistics.median(new) / statistics.median(base)
    logs = [math.log(n / b) for n, b in rounds if n > 0 and b > 0]
    slower = min(p_greater(new, base), p_signed_rank(logs))
    faster = min(p_greater(base, new), p_signed_rank([-x for x in logs]))
    if ratio > 1 + min_effect and slower < alpha / 2:
        return "slower", ratio
    if ratio < 1 - min_effect and faster < alpha / 2:
        return "faster", ratio
    if abs(ratio - 1) > 2 * min_effect and min(slower, faster) < 0.1:
        return "unclear", ratio
    return "", ratio


def paired(b, n, column):
    """(new, base) of column for the rounds in which both programs ran."""
    base_rounds = {(r["file"], r["round"]): float(r[column]) for r in b}
    return [(float(r[column]), base_rounds[r["file"], r["round"]]) for r in n
            if (r["file"], r["round"]) in base_rounds]


def spread(values, digits):
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--markdown", action="store_true")
    parser.add_argument("--phases", action="store_true")
    parser.add_argument("--alpha", type=float, default=0.01)
    parser.add_argument("--min-effect", type=float, default=0.05)
    args = parser.parse_args()

    runs = defaultdict(list)
    programs = []
    for path in args.paths:
        with open(path) as f:
            for row in csv.DictReader(f):
                if row["program"] not in programs:
                    programs.append(row["program"])
                key = (row["fill"], int(row["count"]), int(row["procs"]))
                row["file"] = path
                runs[key, row["program"]].append(row)
    if len(programs) < 2:
        sys.exit("needs the runs of at least two programs")
    base, new = programs[0], programs[-1]
    cells = sorted({key for key, _ in runs})

    marked = defaultdict(int)
    if args.phases:
        header = ["fill", "count", "procs", "runs"] + PHASES
        lines = []
        for cell in cells:
            b, n = runs.get((cell, base)), runs.get((cell, new))
            if not b or not n:
                continue
            line = [cell[0], f"{cell[1]:.0e}".replace("+0", ""), str(cell[2]),
                    f"{len(b)}/{len(n)}"]
            for phase in PHASES:
                if phase not in b[0]:
                    line.append("")
                    continue
                bv, nv = [float(r[phase]) for r in b], [float(r[phase]) for r in n]
                mark, _ = verdict(nv, bv, args.alpha, args.min_effect, paired(b, n, phase))
                marked[mark] += 1
                line.append(f"{statistics.median(bv):.4f} / {statistics.median(nv):.4f}"
                            + {"slower": " slower", "faster": " faster", "unclear": " ?",
                               "": ""}[mark])
            lines.append(line)
        emit(header, lines, args.markdown)
        print(f"phases: median seconds, {base} / {new}; the new one marked slower, faster or"
              f" ? (unclear) as the metrics are: {marked['slower']} slower, {marked['faster']}"
              f" faster, {marked['unclear']} unclear", file=sys.stderr)
        return

    header = ["fill", "count", "procs"]
    for name, _ in METRICS:
        header += [f"{name} base (s)", f"{name} new (s)", f"{name} ratio"]
    header += ["sweeps made base", "sweeps made new", "verdict"]
    lines = []
    unclear_cells = []
    for cell in cells:
        b, n = runs.get((cell, base)), runs.get((cell, new))
        if not b or not n:
            continue
        line = [cell[0], f"{cell[1]:.0e}".replace("+0", ""), str(cell[2])]
        marks = []
        for name, column in METRICS:
            if column not in b[0] or column not in n[0]:
                line += ["", "", ""]
                continue
            bv, nv = [float(r[column]) for r in b], [float(r[column]) for r in n]
            mark, ratio = verdict(nv, bv, args.alpha, args.min_effect, paired(b, n, column))
            digits = 3 if name == "wall" else 4
            line += [spread(bv, digits), spread(nv, digits), f"{ratio:.2f}"]
            if mark:
                marks.append(f"{name} {mark}")
                marked[mark] += 1
        line += [" ".join(r["sweeps"] for r in b), " ".join(r["sweeps"] for r in n),
                 ", ".join(marks) or "ok"]
        if any(m.endswith("unclear") for m in marks):
            unclear_cells.append(cell)
        lines.append(line)
    emit(header, lines, args.markdown)
    print(f"{len(lines)} cells: {marked['slower']} metrics slower, {marked['faster']} faster "
          f"(alpha {args.alpha}, beyond {args.min_effect:.0%}), {marked['unclear']} unclear",
          file=sys.stderr)
    for fill, count, procs in unclear_cells:
        print(f"unclear, run again: FILLS={fill} COUNTS={count} PROCS_LIST={procs}",
              file=sys.stderr)


def emit(header, lines, markdown):
    if markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for line in lines:
            print("| " + " | ".join(line) + " |")
    else:
        print(",".join(header))
        for line in lines:
            print(",".join(line))


if __name__ == "__main__":
    main()
