# SPDX-License-Identifier: BSD-3-Clause
"""Summarises bench/run_mpi_phases.sh's CSV: for each count and process
count, each program's median of every column (seconds; barrier and handover
in microseconds), with the runs' range of the allocation.

    python3 bench/mpi_phases_summary.py phases.csv [more.csv...] [--markdown]

Programs are told apart by their path and, where several files are given,
by the file as well (a second file can be the same builds under a library
setting).
"""
import csv
import statistics
import sys
from collections import defaultdict

from compare_summary import emit

COLUMNS = ["seconds", "init", "split", "allocate", "touch", "barrier", "handover", "finalize"]


def main(paths, markdown):
    runs = defaultdict(list)
    for path in paths:
        with open(path) as f:
            for row in csv.DictReader(f):
                program = row["program"] + (f" [{path}]" if len(paths) > 1 else "")
                runs[int(row["count"]), int(row["procs"]), program].append(row)
    header = ["count", "procs", "program", "runs"] + COLUMNS
    lines = []
    for (count, procs, program), rows in sorted(runs.items()):
        line = [f"{count:.0e}".replace("+0", ""), str(procs), program, str(len(rows))]
        for column in COLUMNS:
            values = [float(r[column]) for r in rows]
            scale, digits = (1e6, 1) if column in ("barrier", "handover") else (1, 4)
            text = f"{statistics.median(values) * scale:.{digits}f}"
            if column == "allocate":
                text += f" ({min(values):.4f}-{max(values):.4f})"
            line.append(text)
        lines.append(line)
    emit(header, lines, markdown)


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--markdown"]
    if not args:
        sys.exit(__doc__)
    main(args, "--markdown" in sys.argv[1:])
