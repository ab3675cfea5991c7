# SPDX-License-Identifier: BSD-3-Clause
"""Checks the trace files that one run of kestrel wrote into a directory.

    trace_check.py DIRECTORY PROCESSES COUNT FILL

FILL is the name of the run's fill mode, one of the table of fill modes the
files hold (otherData "fill_modes", the program's: random, descending); a
name the table does not hold is refused with status 2.

The files are read as the run left them; the run's own record is checked
against the rules of the sort:
- one file kestrel-trace-<r>.json per world rank, nothing else, each a valid
  trace-event object whose events are complete events of the kinds its own
  table of kinds (otherData "kinds", the program's) names, in the lane (pid)
  of its rank; every rank holds the same table;
- every kind of the run once, its phases in the table's order, those before
  the sweeps' kinds ending before the sweeps and the others starting after
  them, and a kind drawn inside a phase lying inside the phase before it;
- what the run ran: every rank names the same version and MPI library, the
  same table of fill modes and the configuration it was given (its
  randomize the number of the mode FILL), every process of the node group the same
  generator seed, and node rank 0 alone a checksum of the filled items;
- every rank wrote its own range of the items in its fill, the ranges in
  rank order covering the items once, and no rank left the fill barrier
  before every rank had entered it, its writing done;
- every rank made the same number of sweeps, within the bound, with one
  event of each of the sweep's kinds in each, but no agreement barrier after
  the last (sorted) check; one pass over its own chunk per sweep; only the
  last check found the items sorted;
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

# The kinds and their table are the program's: each file carries them.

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


def kind_of(event):
    """An event's kind as the table names it: its name, and a barrier's own."""
    return (event.get("name"), event.get("args", {}).get("barrier"))


def row_kind(row):
    return (row.get("name"), row.get("barrier"))


def label(row):
    """A kind as a message names it: 'barrier' (pass), or 'check'."""
    return f"'{row['name']}'" + (f" ({row['barrier']})" if row.get("barrier") else "")


def check_rank(rank, trace, procs, count, kinds):
    """Checks one file on its own; returns its events of the sweeps by sweep."""
    other = trace.get("otherData", {})
    for key, want in (("world_rank", rank), ("world_size", procs), ("node_rank", rank),
                      ("node_size", procs), ("count", count), ("dropped_events", 0)):
        if other.get(key) != want:
            fault(f"rank {rank}: otherData {key} is {other.get(key)}, expected {want}")
    in_a_sweep = {row_kind(row): row["sweep"] for row in kinds}
    events = []
    for e in trace.get("traceEvents", []):
        if e.get("ph") == "M":
            continue
        if e.get("ph") != "X" or kind_of(e) not in in_a_sweep or e.get("pid") != rank:
            fault(f"rank {rank}: unexpected event {e}")
            continue
        # A sweep's kind carries its sweep, and no other kind does.
        if ("sweep" in e.get("args", {})) != in_a_sweep[kind_of(e)]:
            fault(f"rank {rank}: event {e}: " + ("no sweep, though its kind belongs to one"
                                                   if in_a_sweep[kind_of(e)] else
                                                   "a sweep, though its kind belongs to none"))
            continue
        if not (isinstance(e.get("ts"), (int, Decimal))
                and isinstance(e.get("dur"), (int, Decimal))
                and e["dur"] >= 0):
            fault(f"rank {rank}: bad ts or dur in {e}")
            continue
        events.append(e)

    # The run's kinds: once each; the phases in the table's order, and what
    # is drawn inside a phase inside the one before it.
    of_kind = {row_kind(row): [e for e in events if kind_of(e) == row_kind(row)] for row in kinds}
    once = {}
    for row in kinds:
        if row["sweep"]:
            continue
        got = of_kind[row_kind(row)]
        if len(got) != 1:
            fault(f"rank {rank}: {len(got)} {label(row)} events, expected 1")
            return None, 0
        once[row_kind(row)] = got[0]
    phases = [row for row in kinds if not row["sweep"] and row["picture"] == "phase"]
    for a, b in zip(phases, phases[1:]):
        if end(once[row_kind(a)]) > once[row_kind(b)]["ts"]:
            fault(f"rank {rank}: {label(a)} does not end before {label(b)} starts")
    last_phase = None
    for row in kinds:
        if row["sweep"]:
            continue
        if row["picture"] == "phase":
            last_phase = once[row_kind(row)]
            continue
        inner = once[row_kind(row)]
        if last_phase is None or inner["ts"] < last_phase["ts"] or end(inner) > end(last_phase):
            fault(f"rank {rank}: {label(row)} does not lie inside the phase before it")
    first_sweep_row = next((i for i, row in enumerate(kinds) if row["sweep"]), len(kinds))
    before = [once[row_kind(r)] for r in kinds[:first_sweep_row] if not r["sweep"]]
    after = [once[row_kind(r)] for r in kinds[first_sweep_row:] if not r["sweep"]]

    sweeps = other.get("sweeps", 0)
    if not 1 <= sweeps <= sweep_bound(count, procs):
        fault(f"rank {rank}: {sweeps} sweeps, bound {sweep_bound(count, procs)}")
    in_sweeps = [e for e in events if "sweep" in e["args"]]
    found = sorted({e["args"]["sweep"] for e in in_sweeps})
    if found != list(range(1, sweeps + 1)):
        fault(f"rank {rank}: events of sweeps {found}, but the run reported {sweeps} sweeps")
    if in_sweeps:
        first = min(e["ts"] for e in in_sweeps)
        last = max(end(e) for e in in_sweeps)
        if (any(end(e) > first for e in before) or any(e["ts"] < last for e in after)):
            fault(f"rank {rank}: the sweeps do not lie between the run's phases before them "
                  f"and after them")

    by_sweep = {}
    begin, stop = chunk_bounds(count, rank, procs)
    for s in range(1, sweeps + 1):
        mine = [e for e in in_sweeps if e["args"]["sweep"] == s]

        found = {}
        for row in kinds:
            if not row["sweep"]:
                continue
            got = [e for e in mine if kind_of(e) == row_kind(row)]
            # The sorted check ends the run: no agreement follows it.
            want = 0 if row.get("barrier") == "agreement" and s == sweeps else 1
            if len(got) != want:
                fault(f"rank {rank}, sweep {s}: {len(got)} {label(row)} events, expected {want}")
            found[row_kind(row)] = got[0] if got else None
        wait, hold = found.get(("lock wait", None)), found.get(("lock hold", None))
        pas, check = found.get(("pass", None)), found.get(("check", None))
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


def fill_mode_row(traces, fill):
    """The row of the files' table of fill modes named `fill`; the run stops
    with status 2 when the table does not hold it."""
    tables = {rank: trace.get("otherData", {}).get("fill_modes") for rank, trace in traces.items()}
    table = next(iter(tables.values()), None)
    if not isinstance(table, list) or any(t != table for t in tables.values()):
        fault(f"the files do not all hold one table of fill modes: {tables}")
        sys.exit(1)
    rows = [row for row in table if isinstance(row, dict) and row.get("name") == fill]
    if len(rows) != 1:
        names = ", ".join(str(row.get("name")) for row in table if isinstance(row, dict))
        print(f"trace_check.py: no fill mode is named '{fill}'; the files' table holds: {names}",
              file=sys.stderr)
        sys.exit(2)
    return rows[0]


def check_run_record(traces, count, fill_row):
    """What the run ran: the same build, library and configuration in every
    file; the node group's seed the same in every process of it (one node
    group here: every rank); the filled items' checksum from node rank 0."""
    records = {rank: trace.get("otherData", {}) for rank, trace in traces.items()}
    config = {"number_of_items": count, "randomize": fill_row.get("randomize")}
    for rank, other in records.items():
        for key in ("version", "mpi_library", "processor_name"):
            if not isinstance(other.get(key), str) or not other[key]:
                fault(f"rank {rank}: otherData {key} is {other.get(key)!r}, expected a name")
        got = {key: other.get("config", {}).get(key) for key in config}
        if got != config or not isinstance(other.get("config", {}).get("seed"), int):
            fault(f"rank {rank}: config {other.get('config')}, expected {config} and a seed")
        checksum = other.get("items_checksum")
        if other.get("node_rank") == 0:
            if not (isinstance(checksum, str) and len(checksum) == 16
                    and all(c in "0123456789abcdef" for c in checksum)):
                fault(f"rank {rank}: node rank 0's items_checksum is {checksum!r}, expected 16 "
                      f"hexadecimal digits")
        elif checksum is not None:
            fault(f"rank {rank}: node rank {other.get('node_rank')} has an items_checksum")
    for key in ("version", "mpi_library", "processor_name", "config", "generator_seed"):
        values = {rank: other.get(key) for rank, other in records.items()}
        if len({json.dumps(v, sort_keys=True) for v in values.values()}) != 1:
            fault(f"the ranks of the node group differ in {key}: {values}")
    for rank, other in records.items():
        seed = other.get("generator_seed")
        if not isinstance(seed, int) or not 0 <= seed < 2 ** 32:
            fault(f"rank {rank}: generator_seed is {seed!r}, expected a 32-bit seed")


def main(directory, procs, count, fill):
    traces = load(directory, procs)
    tables = {rank: trace.get("otherData", {}).get("kinds") for rank, trace in traces.items()}
    kinds = next(iter(tables.values()), None)
    if not kinds or any(table != kinds for table in tables.values()):
        fault(f"the files do not all hold one table of kinds: {tables}")
        return 1
    fill_row = fill_mode_row(traces, fill)
    check_fills(traces, count)
    check_run_record(traces, count, fill_row)
    per_rank = {}
    sweep_counts = set()
    for rank, trace in traces.items():
        by_sweep, sweeps = check_rank(rank, trace, procs, count, kinds)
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
