# SPDX-License-Identifier: BSD-3-Clause
"""Where one traced run's time went, phase by phase, from the files
kestrel-trace-<rank>.json in DIR (KESTREL_TRACE). Prints one CSV line of the
fields in PHASES, in seconds, except sweeps (a count); --header prints
their names instead.

    python3 bench/trace_phases.py DIR [WALL_SECONDS]
    python3 bench/trace_phases.py --header

- startup, config, allocate, checksum, finalize: the slowest rank's time in
  that phase (the job waits for it; checksum is the trace's own, 0 in a
  trace without it);
- filling: the slowest rank's fill, its fill barrier left out;
- passes: every rank's passes summed (the lock serialises them);
- first_passes: the passes of the first sweep alone, summed: much the same
  work in every run of a cell (the lock's order still shapes it, most for a
  descending fill), where the passes' sum follows the number of sweeps too;
- handover: within each sweep, the gaps between one rank's release of the
  lock and the next rank's hold, summed: the lock's hand-over;
- barriers: for every barrier (the fill's, and each sweep's pass and
  agreement barriers), the time of its last arrival, which waits for the
  barrier alone and not for the other ranks, summed;
- check: each sweep's slowest check, summed;
- sweeps_seconds: from the first lock wait of any rank to the last check of
  any rank;
- launch: WALL_SECONDS (the launcher's whole run, when given) less the span
  from the first rank's start-up to the last rank's end of finalize: the
  launcher's own start and end; nan without WALL_SECONDS.
"""
import glob
import json
import math
import sys
from collections import defaultdict

PHASES = ["sweeps", "sweeps_seconds", "launch", "startup", "config", "allocate", "filling",
          "checksum", "passes", "first_passes", "handover", "barriers", "check", "finalize"]


def phases(directory, wall):
    ranks = [json.load(open(path))
             for path in glob.glob(directory + "/kestrel-trace-*.json")]
    if not ranks:
        return None
    out = {name: 0.0 for name in PHASES}
    out["sweeps"] = max(t["otherData"]["sweeps"] for t in ranks)
    slowest = defaultdict(float)
    holds = defaultdict(list)
    barriers = defaultdict(list)
    checks = defaultdict(float)
    first_wait, last_check = math.inf, -math.inf
    span_begin, span_end = math.inf, -math.inf
    for trace in ranks:
        events = [e for e in trace["traceEvents"] if e.get("ph") == "X"]
        fill_barrier = 0.0
        for e in events:
            name, args = e["name"], e.get("args", {})
            span_begin = min(span_begin, e["ts"])
            span_end = max(span_end, e["ts"] + e["dur"])
            if name in ("startup", "config", "allocate", "checksum", "finalize"):
                slowest[name] = max(slowest[name], e["dur"])
            elif name == "pass":
                out["passes"] += e["dur"]
                if args["sweep"] == 1:
                    out["first_passes"] += e["dur"]
            elif name == "lock hold":
                holds[args["sweep"]].append((e["ts"], e["ts"] + e["dur"]))
            elif name == "lock wait":
                first_wait = min(first_wait, e["ts"])
            elif name == "barrier":
                barriers[args["barrier"], args.get("sweep", 0)].append(e["dur"])
                if args["barrier"] == "fill":
                    fill_barrier = e["dur"]
            elif name == "check":
                checks[args["sweep"]] = max(checks[args["sweep"]], e["dur"])
                last_check = max(last_check, e["ts"] + e["dur"])
        for e in events:
            if e["name"] == "fill":
                slowest["filling"] = max(slowest["filling"], e["dur"] - fill_barrier)
    for name, value in slowest.items():
        out[name] = value
    for sweep_holds in holds.values():
        sweep_holds.sort()
        out["handover"] += sum(max(0.0, b[0] - a[1]) for a, b in zip(sweep_holds, sweep_holds[1:]))
    out["barriers"] = sum(min(durations) for durations in barriers.values())
    out["check"] = sum(checks.values())
    for name in PHASES[3:]:
        out[name] /= 1e6
    out["sweeps_seconds"] = (last_check - first_wait) / 1e6 if first_wait < math.inf else math.nan
    out["launch"] = wall - (span_end - span_begin) / 1e6 if wall is not None else math.nan
    return out


def main(argv):
    if argv == ["--header"]:
        print(",".join(PHASES))
        return
    if len(argv) not in (1, 2):
        sys.exit(__doc__)
    out = phases(argv[0], float(argv[1]) if len(argv) == 2 else None)
    if out is None:
        print(",".join(["0"] + ["nan"] * (len(PHASES) - 1)))
        return
    print(",".join([str(out["sweeps"])] + ["%.6f" % out[name] for name in PHASES[1:]]))


if __name__ == "__main__":
    main(sys.argv[1:])
