# SPDX-License-Identifier: BSD-3-Clause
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
and checks black. Which kind is drawn how, and its legend, come from the
table of kinds each file holds (otherData "kinds"); the title names the
program's version and the MPI library the run used. The summary gives the sweeps, the time of each, the order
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
# The phases take these colours in the order of the table of kinds.
PHASE_PALETTE = ["#9ecae1", "#c7e9c0", "#fdd0a2", "#dadaeb", "#fcbba1", "#d9d9d9", "#c6dbef",
                 "#e5f5e0", "#fee6ce", "#efedf5"]
SWEEPS_COLOUR = "#e6550d"
# How each picture of the table is drawn in the sweeps' lanes: the bar's
# height as a share of the lane, and its face; None for a sweep's colour.
SWEEP_STYLES = {
    "hold": {"height": 1.0, "colour": None, "alpha": 0.55},
    "inside_hold": {"height": 0.5, "colour": None},
    "lock_wait": {"height": 1.0, "facecolor": "none", "edgecolor": "#cb181d", "hatch": "////",
                  "linewidth": 0.5},
    "barrier": {"height": 1.0, "colour": "#bdbdbd"},
    "check": {"height": 1.0, "colour": "black"},
}
# A sweep's step of its own ("step"): these colours, in the table's order.
STEP_PALETTE = ["#6a51a3", "#31a354", "#d6616b", "#8c6d31", "#3182bd"]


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


def table_of_kinds(traces):
    """The table of kinds the files hold, the same in all of them."""
    tables = [t.get("otherData", {}).get("kinds") for t in traces.values()]
    if not tables[0] or any(table != tables[0] for table in tables):
        sys.exit("the trace files do not hold one table of kinds (otherData \"kinds\")")
    return tables[0]


def kind_of(event):
    return (event["name"], event.get("args", {}).get("barrier"))


def row_kind(row):
    return (row["name"], row.get("barrier"))


def build_of(traces):
    """The version and MPI library the run names ("?" where a file lacks it)."""
    other = next(iter(traces.values())).get("otherData", {})
    # MPICH's first line holds a tab: white space as single spaces.
    return other.get("version", "?"), " ".join(other.get("mpi_library", "?").split())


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
    version, library = build_of(traces)
    starts = [e["ts"] for t in traces.values() for e in complete(t)]
    ends = [end(e) for t in traces.values() for e in complete(t)]
    print(f"kestrel trace: {len(traces)} ranks, {other.get('count', '?')} items, "
          f"{len(rows)} sweeps")
    print(f"build: kestrel {version}, {library}")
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


def draw(traces, kinds, rows, out):
    ranks = list(traces)
    t0 = min(e["ts"] for t in traces.values() for e in complete(t))
    fig, (whole, zoom) = plt.subplots(2, 1, figsize=(11, 2.6 + 1.1 * len(ranks)),
                                      gridspec_kw={"height_ratios": [1, 2]})
    version, library = build_of(traces)
    fig.suptitle(f"kestrel {version}, {library}", fontsize=9)
    lane = 0.6

    # The whole run by phase, in seconds from the first start-up; the sweeps
    # as one bar, in the legend where the table's sweep kinds stand.
    phases = [row for row in kinds if not row["sweep"] and row["picture"] == "phase"]
    colour = {row_kind(row): PHASE_PALETTE[i % len(PHASE_PALETTE)]
              for i, row in enumerate(phases)}
    for rank in ranks:
        for e in complete(traces[rank]):
            if "sweep" not in e["args"] and kind_of(e) in colour:
                whole.broken_barh([((e["ts"] - t0) / 1e6, e["dur"] / 1e6)],
                                  (rank - lane / 2, lane), color=colour[kind_of(e)])
        in_sweeps = [e for e in complete(traces[rank]) if "sweep" in e["args"]]
        if in_sweeps:
            a = min(e["ts"] for e in in_sweeps)
            whole.broken_barh([((a - t0) / 1e6, (max(end(e) for e in in_sweeps) - a) / 1e6)],
                              (rank - lane / 2, lane), color=SWEEPS_COLOUR)
    whole.set_title("whole run: phases by rank", fontsize=10)
    whole.set_xlabel("seconds from the first start-up")
    handles = []
    for row in kinds:
        if row["sweep"]:
            if not any(h.get_label() == "sweeps" for h in handles):
                handles.append(mpatches.Patch(color=SWEEPS_COLOUR, label="sweeps"))
        elif row["picture"] == "phase":
            handles.append(mpatches.Patch(color=colour[row_kind(row)], label=row["name"]))
    whole.legend(handles=handles, loc="upper center", ncol=min(len(handles), 8), fontsize=8,
                 bbox_to_anchor=(0.5, -0.32), frameon=False)

    # The sweeps, in milliseconds from the start of the first, each kind by
    # its picture.
    picture = {row_kind(row): row["picture"] for row in kinds if row["sweep"]}
    colours = plt.get_cmap("tab10")
    steps = [row for row in kinds if row["sweep"] and row["picture"] == "step"]
    step_style = {row_kind(row): {"height": 1.0, "colour": STEP_PALETTE[i % len(STEP_PALETTE)]}
                  for i, row in enumerate(steps)}

    def style_of(row_or_event_kind, drawn):
        return step_style[row_or_event_kind] if drawn == "step" else SWEEP_STYLES.get(drawn)

    def patch(style, sweep):
        face = style.get("colour", "")
        if face is None:
            face = colours((sweep - 1) % 10)
        if face:
            return {"color": face, **({"alpha": style["alpha"]} if "alpha" in style else {})}
        return {k: style[k] for k in ("facecolor", "edgecolor", "hatch", "linewidth")}

    if rows:
        z0 = rows[0]["start"]
        for rank in ranks:
            for e in complete(traces[rank]):
                s = e["args"].get("sweep")
                style = style_of(kind_of(e), picture.get(kind_of(e)))
                if s is None or style is None:
                    continue
                height = lane * style["height"]
                zoom.broken_barh([((e["ts"] - z0) / 1e3, max(e["dur"] / 1e3, 1e-4))],
                                 (rank - height / 2, height), **patch(style, s))
        for row in rows:
            zoom.axvline((row["end"] - z0) / 1e3, color="#636363", linestyle=":", linewidth=0.8)
            zoom.text(((row["start"] + row["end"]) / 2 - z0) / 1e3, -0.42,
                      f"sweep {row['sweep']}", ha="center", va="bottom", fontsize=8)
        zoom.set_xlabel("milliseconds from the first lock wait")
        # One entry per kind in the table's order (a barrier's once, as all
        # barriers look alike); a hold one per sweep; what lies inside a hold
        # the title names.
        handles, labels = [], set()
        for row in kinds:
            style = style_of(row_kind(row), row["picture"]) if row["sweep"] else None
            if style is None or row["picture"] == "inside_hold" or row["name"] in labels:
                continue
            labels.add(row["name"])
            if row["picture"] == "hold":
                handles += [mpatches.Patch(label=f"{row['name']}, sweep {r['sweep']}",
                                           **patch(style, r["sweep"])) for r in rows[:10]]
            else:
                handles.append(mpatches.Patch(label=row["name"], **patch(style, 1)))
        zoom.legend(handles=handles, loc="upper center", ncol=min(len(handles), 7), fontsize=8,
                    bbox_to_anchor=(0.5, -0.22), frameon=False)
    zoom.set_title("sweeps: the pass is the dark bar inside each lock hold", fontsize=10)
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
    kinds = table_of_kinds(traces)
    rows, waits = summarise(traces)
    draw(traces, kinds, rows, png_path)
    print_summary(traces, rows, waits)
    print(f"merged trace: {merged_path}\ntimeline: {png_path}")


if __name__ == "__main__":
    main()
