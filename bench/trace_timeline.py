"""Merges the trace files of one kestrel run into one trace, draws its
timeline and prints a summary.

    python3 bench/trace_timeline.py DIR [--merged OUT.json] [--png OUT.png]

DIR is the directory KESTREL_TRACE named; the files read are its
kestrel-trace-<world rank>.json. The merged trace (default
DIR/kestrel-trace-merged.json) holds every rank's events in one
{"traceEvents": [...]} object, for Perfetto (ui.perfetto.dev) or
chrome://tracing. The PNG (default DIR/kestrel-timeline.png) has one lane per
rank: above, the whole run by phase; below, the sweeps, with each lock hold
coloured by its sweep, the pass inside it, lock waits hatched, barriers grey
and checks black. The summary gives the sweeps, the time of each, the order
in which the lock was granted in each, and the share of the sweeps' time
each rank spent waiting (for the lock and at barriers).
"""
import argparse
import json
import os
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.patches as mpatches  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402

FILE = re.compile(r"^kestrel-trace-(\d+)\.json$")
PHASES = ["startup", "config", "allocate", "fill", "finalize"]
PHASE_COLOURS = {"startup": "#9ecae1", "config": "#c7e9c0", "allocate": "#fdd0a2",
                 "fill": "#dadaeb", "finalize": "#d9d9d9"}


def load(directory):
    traces = {}
    for name in os.listdir(directory):
        match = FILE.match(name)
        if match:
            with open(os.path.join(directory, name)) as f:
                traces[int(match.group(1))] = json.load(f)
    if not traces:
        sys.exit(f"no kestrel-trace-<rank>.json in {directory}")
    return dict(sorted(traces.items()))


def merge(traces):
    events = [e for trace in traces.values() for e in trace["traceEvents"]]
    return {"traceEvents": events, "displayTimeUnit": "ms",
            "otherData": {"ranks": [trace.get("otherData", {}) for trace in traces.values()]}}


def complete(trace, name=None):
    return [e for e in trace["traceEvents"]
            if e.get("ph") == "X" and (name is None or e["name"] == name)]


def end(e):
    return e["ts"] + e["dur"]


def summarise(traces):
    """Per sweep: span and lock order; per rank: time waited in the sweeps."""
    sweeps = max(t.get("otherData", {}).get("sweeps", 0) for t in traces.values())
    rows = []
    for s in range(1, sweeps + 1):
        in_sweep = [e for t in traces.values() for e in complete(t)
                    if e["args"].get("sweep") == s]
        holds = sorted((e["ts"], e["pid"]) for e in in_sweep if e["name"] == "lock hold")
        checks = [e for e in in_sweep if e["name"] == "check"]
        rows.append({"sweep": s, "start": min(e["ts"] for e in in_sweep),
                     "end": max(end(e) for e in in_sweep),
                     "order": [pid for _, pid in holds],
                     "sorted": all(e["args"].get("sorted") for e in checks)})
    waits = {}
    for rank, trace in traces.items():
        in_sweeps = [e for e in complete(trace) if "sweep" in e["args"]]
        if not in_sweeps:
            continue
        span = max(end(e) for e in in_sweeps) - min(e["ts"] for e in in_sweeps)
        lock = sum(e["dur"] for e in in_sweeps if e["name"] == "lock wait")
        barrier = sum(e["dur"] for e in in_sweeps if e["name"] == "barrier")
        hold = sum(e["dur"] for e in in_sweeps if e["name"] == "lock hold")
        waits[rank] = {"span": span, "lock": lock, "barrier": barrier, "hold": hold}
    return rows, waits


def print_summary(traces, rows, waits):
    other = next(iter(traces.values())).get("otherData", {})
    starts = [e["ts"] for t in traces.values() for e in complete(t)]
    ends = [end(e) for t in traces.values() for e in complete(t)]
    print(f"kestrel trace: {len(traces)} ranks, {other.get('count', '?')} items, "
          f"{len(rows)} sweeps")
    print(f"run: {(max(ends) - min(starts)) / 1e6:.3f} s from the first start-up to the last "
          f"finalize; sweeps {(rows[-1]['end'] - rows[0]['start']) / 1e3:.3f} ms"
          if rows else "run: no sweeps recorded")
    for row in rows:
        print(f"sweep {row['sweep']}: {(row['end'] - row['start']) / 1e3:.3f} ms, "
              f"lock order {' '.join(map(str, row['order']))}, "
              f"sorted {'yes' if row['sorted'] else 'no'}")
    print("share of the sweeps' time spent waiting:")
    for rank, w in waits.items():
        span = w["span"] or 1
        print(f"  rank {rank}: {100 * (w['lock'] + w['barrier']) / span:5.1f} % "
              f"(lock {100 * w['lock'] / span:.1f} %, barriers {100 * w['barrier'] / span:.1f} %;"
              f" holding the lock {100 * w['hold'] / span:.1f} %)")


def draw(traces, rows, out):
    ranks = list(traces)
    t0 = min(e["ts"] for t in traces.values() for e in complete(t))
    fig, (whole, zoom) = plt.subplots(2, 1, figsize=(11, 2.2 + 1.1 * len(ranks)),
                                      gridspec_kw={"height_ratios": [1, 2]})
    lane = 0.6

    # The whole run by phase, in seconds from the first start-up.
    for rank in ranks:
        for name in PHASES:
            for e in complete(traces[rank], name):
                whole.broken_barh([((e["ts"] - t0) / 1e6, e["dur"] / 1e6)],
                                  (rank - lane / 2, lane), color=PHASE_COLOURS[name])
        in_sweeps = [e for e in complete(traces[rank]) if "sweep" in e["args"]]
        if in_sweeps:
            a = min(e["ts"] for e in in_sweeps)
            whole.broken_barh([((a - t0) / 1e6, (max(end(e) for e in in_sweeps) - a) / 1e6)],
                              (rank - lane / 2, lane), color="#e6550d")
    whole.set_title("whole run: phases by rank")
    whole.set_xlabel("seconds from the first start-up")
    handles = [mpatches.Patch(color=PHASE_COLOURS[n], label=n) for n in PHASES]
    handles.insert(4, mpatches.Patch(color="#e6550d", label="sweeps"))
    whole.legend(handles=handles, loc="upper center", ncol=6, fontsize=8,
                 bbox_to_anchor=(0.5, -0.32), frameon=False)

    # The sweeps, in milliseconds from the start of the first.
    if rows:
        z0 = rows[0]["start"]
        colours = plt.get_cmap("tab10")
        for rank in ranks:
            for e in complete(traces[rank]):
                s = e["args"].get("sweep")
                if s is None:
                    continue
                x = ((e["ts"] - z0) / 1e3, max(e["dur"] / 1e3, 1e-4))
                if e["name"] == "lock hold":
                    zoom.broken_barh([x], (rank - lane / 2, lane),
                                     color=colours((s - 1) % 10), alpha=0.55)
                elif e["name"] == "pass":
                    zoom.broken_barh([x], (rank - lane / 4, lane / 2),
                                     color=colours((s - 1) % 10))
                elif e["name"] == "lock wait":
                    zoom.broken_barh([x], (rank - lane / 2, lane), facecolor="none",
                                     edgecolor="#cb181d", hatch="////", linewidth=0.5)
                elif e["name"] == "barrier":
                    zoom.broken_barh([x], (rank - lane / 2, lane), color="#bdbdbd")
                elif e["name"] == "check":
                    zoom.broken_barh([x], (rank - lane / 2, lane), color="black")
        for row in rows:
            zoom.axvline((row["end"] - z0) / 1e3, color="#636363", linestyle=":", linewidth=0.8)
            zoom.text(((row["start"] + row["end"]) / 2 - z0) / 1e3, -0.42,
                      f"sweep {row['sweep']}", ha="center", va="bottom", fontsize=8)
        zoom.set_xlabel("milliseconds from the first lock wait")
        handles = [mpatches.Patch(color=colours((r["sweep"] - 1) % 10), alpha=0.55,
                                  label=f"lock hold, sweep {r['sweep']}") for r in rows[:10]]
        handles += [mpatches.Patch(facecolor="none", edgecolor="#cb181d", hatch="////",
                                   label="lock wait"),
                    mpatches.Patch(color="#bdbdbd", label="barrier"),
                    mpatches.Patch(color="black", label="check")]
        zoom.legend(handles=handles, loc="upper center", ncol=min(len(handles), 7), fontsize=8,
                    bbox_to_anchor=(0.5, -0.22), frameon=False)
    zoom.set_title("sweeps: the pass is the dark bar inside each lock hold")
    for ax in (whole, zoom):
        ax.set_yticks(ranks)
        ax.set_yticklabels([f"rank {r}" for r in ranks])
        ax.set_ylim(len(ranks) - 0.4, -0.6)
        ax.grid(True, axis="x", alpha=0.3)
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("--merged")
    parser.add_argument("--png")
    args = parser.parse_args()
    merged_path = args.merged or os.path.join(args.directory, "kestrel-trace-merged.json")
    png_path = args.png or os.path.join(args.directory, "kestrel-timeline.png")

    traces = load(args.directory)
    with open(merged_path, "w") as f:
        json.dump(merge(traces), f)
        f.write("\n")
    rows, waits = summarise(traces)
    draw(traces, rows, png_path)
    print_summary(traces, rows, waits)
    print(f"merged trace: {merged_path}\ntimeline: {png_path}")


if __name__ == "__main__":
    main()
