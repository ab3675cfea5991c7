"""Refills the items of a traced kestrel run and checks them against the run.

    python3 bench/trace_refill.py TRACE_FILE|DIR [--items OUT]

TRACE_FILE is the trace of node rank 0 of a node group (kestrel-trace-0.json
on one machine): it holds the configuration (number_of_items, seed,
randomize), the generator seed the group's fill was drawn from and the
checksum of the items as the fill left them (items_checksum). The items are
made again from those values alone, by the fill's own definition, and their
checksum is compared with the recorded one:

- random (randomize=1): item i is (d_i mod seed) + 1, where d_i is bits 16 to
  30 of the generator's state after i + 1 steps of
  state = state * 214013 + 2531011 (mod 2^32) from the generator seed;
- descending (randomize=0): item i is number_of_items - 1 - i;
- checksum: the sum modulo 2^64 over the positions i of mix(bits of item i +
  (i + 1) * 0x9E3779B97F4A7C15), mix being splitmix64's finaliser
  (src/items/items_checksum.h).

Given a directory (the one KESTREL_TRACE named), every file in it that holds a
checksum is checked: one per node group.

--items OUT (with a file) also writes the items, as little-endian int64, for a sorter of
one's own to be given the run's data. Exits 0 when the checksums agree, 1
when they do not, 2 when the file cannot say (no checksum: not node rank 0's
file, or a trace without one). Needs numpy (Debian's python3-numpy, which
python3-matplotlib brings).
"""
import argparse
import json
import os
import re
import sys

import numpy as np

MULTIPLIER = 214013
INCREMENT = 2531011
POSITION_STEP = np.uint64(0x9E3779B97F4A7C15)
BLOCK = 1 << 16
FILE = re.compile(r"^kestrel-trace-\d+\.json$")


def step_of(steps):
    """The generator's step of `steps` draws as (multiplier, increment)."""
    a, c = 1, 0
    for _ in range(steps):
        a, c = (a * MULTIPLIER) % 2 ** 32, (c * MULTIPLIER + INCREMENT) % 2 ** 32
    return a, c


def random_blocks(count, bound, seed):
    """The random items in blocks of BLOCK: the states of a block are those of
    the block before, each advanced BLOCK draws at once."""
    first = min(count, BLOCK)
    states = np.empty(first, dtype=np.uint32)
    state = seed
    for i in range(first):
        state = (state * MULTIPLIER + INCREMENT) % 2 ** 32
        states[i] = state
    a, c = step_of(BLOCK)
    a, c = np.uint32(a), np.uint32(c)
    divisor = np.int64(min(bound, 32768))
    done = 0
    while done < count:
        n = min(BLOCK, count - done)
        draws = ((states[:n] >> np.uint32(16)) & np.uint32(0x7FFF)).astype(np.int64)
        yield draws % divisor + 1
        done += n
        states = states * a + c  # wraps modulo 2^32, as the generator does


def descending_blocks(count):
    for begin in range(0, count, BLOCK):
        yield np.arange(count - 1 - begin, max(count - begin - BLOCK, 0) - 1, -1, dtype=np.int64)


def mix(z):
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def refill(trace, items_path):
    """Checks one file; returns the exit status for it."""
    with open(trace) as f:
        other = json.load(f).get("otherData", {})
    config = other.get("config", {})
    count, bound, mode = (config.get(k) for k in ("number_of_items", "seed", "randomize"))
    seed, recorded = other.get("generator_seed"), other.get("items_checksum")
    if recorded is None or seed is None or None in (count, bound, mode):
        print(f"{trace}: no items_checksum, generator_seed or config here; the checksum is in "
              "the file of node rank 0 of each node group", file=sys.stderr)
        return 2

    blocks = random_blocks(count, bound, seed) if mode == 1 else descending_blocks(count)
    out = open(items_path, "wb") if items_path else None
    total = np.uint64(0)
    done = 0
    with np.errstate(over="ignore"):
        for items in blocks:
            positions = np.arange(done + 1, done + 1 + len(items), dtype=np.uint64)
            total += np.sum(mix(items.view(np.uint64) + positions * POSITION_STEP),
                            dtype=np.uint64)
            if out:
                out.write(items.astype("<i8").tobytes())
            done += len(items)
    if out:
        out.close()
    got = f"{int(total):016x}"
    what = (f"{count} random items from 1 to {bound}, generator seed {seed}" if mode == 1
            else f"{count} descending items")
    if got != recorded:
        print(f"{trace}: {what}: checksum {got}, but the trace recorded {recorded}")
        return 1
    print(f"{trace}: {what}: checksum {got}, as recorded")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trace")
    parser.add_argument("--items", help="write the refilled items here (int64, little-endian)")
    args = parser.parse_args()
    if not os.path.isdir(args.trace):
        return refill(args.trace, args.items)
    if args.items:
        sys.exit("--items takes one trace file, not a directory")
    statuses = []
    for name in sorted(os.listdir(args.trace), key=lambda n: (len(n), n)):
        path = os.path.join(args.trace, name)
        if FILE.match(name):
            with open(path) as f:
                if "items_checksum" in json.load(f).get("otherData", {}):
                    statuses.append(refill(path, None))
    if not statuses:
        print(f"{args.trace}: no trace file with an items_checksum", file=sys.stderr)
        return 2
    return max(statuses)


if __name__ == "__main__":
    sys.exit(main())
