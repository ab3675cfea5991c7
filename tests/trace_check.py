"""Checks the trace files that one run of kestrel wrote into a directory.

    trace_check.py DIRECTORY PROCESSES COUNT random|descending

The files are read as the run left them; the run's own record is checked
against the rules of the sort:
- one file kestrel-trace-<r>.json per world rank, nothing else, each a valid
  trace-event object whose events are complete events of the known names, in
  the lane (pid) of its rank;
- start-up, configuration, allocation and fill once each, in that order,
  before the sweeps, and finalize after them;
- every rank wrote its own range of the items in its fill, the ranges in
  rank order covering the items once, and no rank left the fill barrier
  before every rank had entered it, its writing done;
- every rank made the same number of sweeps, within the bound, with one lock
  wait, one lock hold, one pass over its own chunk, one pass barrier and one
  check per sweep, and an agreement barrier after each unsorted check; only
  the last check found the items sorted;
- every pass lies inside its lock hold, and across ranks no two lock holds
  overlap in time: the window lock excluded;
- no hold of a sweep starts before every check of the sweep before it ended;
- for descending items, whose fill is known, replaying the passes in the
  order the lock was granted gives, after every sweep, the verdict the checks
  recorded.
Prints one line per fault and exits 1 if there is any.
"""
import json
import os
import sys
from decimal import Decimal

NAMES = {"startup", "config", "allocate", "fill", "lock wait", "lock hold", "pass",
         "barrier", "check", "finalize"}
ONCE = ["startup", "config", "allocate", "fill"]

faults = []


def fault(text):
    faults.append(text)
    print("FAIL:", text)


def chunk_bounds(count, rank, size):
    return count * rank // size, count * (rank + 1) // size


def sweep_bound(count, size):
    if count > size:
        return size
    return count - 1 if count > 2 else 1


def end(event):
    return event["ts"] + event["dur"]


def load(directory, procs):
    expected = {f"kestrel-trace-{r}.json" for r in range(procs)}
    present = set(os.listdir(directory))
    if present != expected:
        fault(f"files {sorted(present)}, expected {sorted(expected)}")
    traces = {}
    for rank in range(procs):
        path = os.path.join(directory, f"kestrel-trace-{rank}.json")
        try:
            with open(path) as f:
                # Exact decimals: the stamps are whole nanoseconds, and a
                # float sum could make touching events overlap.
                traces[rank] = json.load(f, parse_float=Decimal)
        except (OSError, ValueError) as error:
            fault(f"rank {rank}: {path} does not load: {error}")
    return traces


def check_rank(rank, trace, procs, count):
    """Checks one file on its own; returns its events of the sweeps by sweep."""
    other = trace.get("otherData", {})
    for key, want in (("world_rank", rank), ("world_size", procs), ("node_rank", rank),
                      ("node_size", procs), ("count", count), ("dropped_events", 0)):
        if other.get(key) != want:
            fault(f"rank {rank}: otherData {key} is {other.get(key)}, expected {want}")
    events = []
    for e in trace.get("traceEvents", []):
        if e.get("ph") == "M":
            continue
        if e.get("ph") != "X" or e.get("name") not in NAMES or e.get("pid") != rank:
            fault(f"rank {rank}: unexpected event {e}")
            continue
        if not (isinstance(e.get("ts"), (int, Decimal))
                and isinstance(e.get("dur"), (int, Decimal))
                and e["dur"] >= 0):
            fault(f"rank {rank}: bad ts or dur in {e}")
            continue
        events.append(e)

    named = {n: [e for e in events if e["name"] == n] for n in NAMES}
    for n in ONCE + ["finalize"]:
        if len(named[n]) != 1:
            fault(f"rank {rank}: {len(named[n])} '{n}' events, expected 1")
            return None, 0
    for a, b in zip(ONCE, ONCE[1:]):
        if end(named[a][0]) > named[b][0]["ts"]:
            fault(f"rank {rank}: '{a}' does not end before '{b}' starts")
    fill_barriers = [e for e in named["barrier"] if e["args"].get("barrier") == "fill"]
    if len(fill_barriers) != 1:
        fault(f"rank {rank}: {len(fill_barriers)} fill barriers, expected 1")

    sweeps = other.get("sweeps", 0)
    if not 1 <= sweeps <= sweep_bound(count, procs):
        fault(f"rank {rank}: {sweeps} sweeps, bound {sweep_bound(count, procs)}")
    in_sweeps = [e for e in events if "sweep" in e["args"]]
    found = sorted({e["args"]["sweep"] for e in in_sweeps})
    if found != list(range(1, sweeps + 1)):
        fault(f"rank {rank}: events of sweeps {found}, but the run reported {sweeps} sweeps")
    first = min((e["ts"] for e in in_sweeps), default=0)
    last = max((end(e) for e in in_sweeps), default=0)
    if end(named["fill"][0]) > first or last > named["finalize"][0]["ts"]:
        fault(f"rank {rank}: the sweeps do not lie between the fill and finalize")

    by_sweep = {}
    begin, stop = chunk_bounds(count, rank, procs)
    for s in range(1, sweeps + 1):
        mine = [e for e in in_sweeps if e["args"]["sweep"] == s]

        def only(name, barrier=None):
            got = [e for e in mine if e["name"] == name
                   and (barrier is None or e["args"].get("barrier") == barrier)]
            want = 0 if barrier == "agreement" and s == sweeps else 1
            if len(got) != want:
                fault(f"rank {rank}, sweep {s}: {len(got)} '{name}' {barrier or ''} events, "
                      f"expected {want}")
            return got[0] if got else None

        wait, hold, pas = only("lock wait"), only("lock hold"), only("pass")
        check = only("check")
        only("barrier", "pass")
        only("barrier", "agreement")
        if None in (wait, hold, pas, check):
            continue
        if end(wait) > hold["ts"]:
            fault(f"rank {rank}, sweep {s}: the lock wait ends after the hold starts")
        if pas["ts"] < hold["ts"] or end(pas) > end(hold):
            fault(f"rank {rank}, sweep {s}: the pass [{pas['ts']}, {end(pas)}] is not inside "
                  f"the lock hold [{hold['ts']}, {end(hold)}]")
        if (pas["args"].get("chunk_begin"), pas["args"].get("chunk_end")) != (begin, stop):
            fault(f"rank {rank}, sweep {s}: pass chunk {pas['args']}, expected [{begin}, {stop})")
        if check["args"].get("sorted") != (s == sweeps):
            fault(f"rank {rank}, sweep {s}: check verdict {check['args'].get('sorted')}, "
                  f"expected {s == sweeps}")
        by_sweep[s] = {"hold": hold, "check": check}
    return by_sweep, sweeps


def replay_descending(count, procs, order_by_sweep, verdicts):
    items = list(range(count - 1, -1, -1))
    for s, order in enumerate(order_by_sweep, start=1):
        for rank in order:
            begin, stop = chunk_bounds(count, rank, procs)
            for p in range(begin, stop):
                rest = items[p:]
                m = p + rest.index(min(rest))
                items[p], items[m] = items[m], items[p]
        is_sorted = all(a <= b for a, b in zip(items, items[1:]))
        if is_sorted != verdicts[s - 1]:
            fault(f"replay of sweep {s} in lock order {order}: sorted {is_sorted}, "
                  f"but the checks recorded {verdicts[s - 1]}")


def check_fills(traces, count):
    """Each rank's fill names the items it wrote: in rank order the ranges
    follow each other from 0 to count, and every writer was done before any
    rank left the fill barrier."""
    fills, barriers = {}, {}
    for rank, trace in traces.items():
        for e in trace["traceEvents"]:
            if e.get("ph") != "X":
                continue
            if e.get("name") == "fill":
                fills[rank] = e
            elif e.get("name") == "barrier" and e.get("args", {}).get("barrier") == "fill":
                barriers[rank] = e
    if len(fills) != len(traces) or len(barriers) != len(traces):
        return  # check_rank has said which rank lacks its fill or barrier
    start = 0
    for rank in sorted(fills):
        args = fills[rank]["args"]
        if args.get("items_begin") != start or not start <= args.get("items_end", -1) <= count:
            fault(f"rank {rank}: fill of items [{args.get('items_begin')}, "
                  f"{args.get('items_end')}), expected one from {start} up to at most {count}")
            return
        start = args["items_end"]
    if start != count:
        fault(f"the fills end at item {start}, expected {count}")
    last_in = max(barriers.values(), key=lambda e: e["ts"])
    first_out = min(barriers.values(), key=end)
    if end(first_out) < last_in["ts"]:
        fault(f"rank {first_out['pid']} left the fill barrier at {end(first_out)}, before rank "
              f"{last_in['pid']} entered it at {last_in['ts']}")


def main(directory, procs, count, fill):
    traces = load(directory, procs)
    check_fills(traces, count)
    per_rank = {}
    sweep_counts = set()
    for rank, trace in traces.items():
        by_sweep, sweeps = check_rank(rank, trace, procs, count)
        if by_sweep is not None:
            per_rank[rank] = by_sweep
            sweep_counts.add(sweeps)
    if len(sweep_counts) != 1 or len(per_rank) != procs:
        fault(f"the ranks report different numbers of sweeps: {sorted(sweep_counts)}")
    else:
        sweeps = sweep_counts.pop()
        holds = sorted((d["hold"]["ts"], end(d["hold"]), rank, s)
                       for rank, by_sweep in per_rank.items() for s, d in by_sweep.items())
        for a, b in zip(holds, holds[1:]):
            if a[1] > b[0]:
                fault(f"lock holds overlap: rank {a[2]} sweep {a[3]} until {a[1]}, "
                      f"rank {b[2]} sweep {b[3]} from {b[0]}")
        order_by_sweep = []
        for s in range(1, sweeps + 1):
            in_sweep = [h for h in holds if h[3] == s]
            order_by_sweep.append([h[2] for h in in_sweep])
            if s > 1:
                checks_end = max(end(per_rank[r][s - 1]["check"]) for r in per_rank)
                if in_sweep and in_sweep[0][0] < checks_end:
                    fault(f"sweep {s}: a lock hold starts before the checks of sweep {s - 1} end")
        if fill == "descending":
            replay_descending(count, procs, order_by_sweep, [s == sweeps for s in
                                                             range(1, sweeps + 1)])
        print(f"{procs} ranks, {count} {fill} items: {sweeps} sweeps, lock order "
              + "; ".join(" ".join(map(str, o)) for o in order_by_sweep))
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]))
