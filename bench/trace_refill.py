# SPDX-License-Identifier: BSD-3-Clause
"""Refills the items of a traced kestrel run and checks them against the run.

    python3 bench/trace_refill.py TRACE_FILE|DIR [--items OUT]

TRACE_FILE is the trace of node rank 0 of a node group (kestrel-trace-0.json
on one machine): it holds the configuration (number_of_items, seed,
randomize), the program's table of fill modes (fill_modes: each mode's name,
randomize number and definition), the generator seed the group's fill was
drawn from and the checksum of the items as the fill left them
(items_checksum). The items are made again from those values alone, by the
definition of the mode that randomize names, and their checksum is compared
with the recorded one:

- a definition gives item i of the number_of_items items (count) as an
  expression over 64-bit signed integers of i, count, seed (the
  configuration's) and draw, with + - * / % (as C++ computes them:
  division truncates, a remainder takes the dividend's sign) and
  parentheses; it is read as such and never run as code;
- draw is the generator's draw i: bits 16 to 30 of its state after i + 1
  steps of state = state * 214013 + 2531011 (mod 2^32) from the generator
  seed;
- checksum: the sum modulo 2^64 over the positions i of mix(bits of item i +
  (i + 1) * 0x9E3779B97F4A7C15), mix being splitmix64's finaliser
  (src/items/items_checksum.h).

The line it prints names the mode, its definition and the values it was
given, and the range the items hold (their least and greatest value).

A trace whose fields disagree is refused, with a line saying which, and
nothing is refilled: a count other than the configuration's number_of_items,
a configuration the program does not run (number_of_items or seed below 1, a
randomize number that names no mode of the file's table), a generator seed
that is not a 32-bit seed, a checksum that is not 16 hexadecimal digits.
Given a directory (the one KESTREL_TRACE named), every file in it that holds
a checksum is checked, one per node group, once every file of the run agrees
with the others: the same configuration, count and table of modes, and each
file's generator seed that of a node rank 0 on its machine.

--items OUT (with a file) also writes the items, as little-endian int64, for a
sorter of one's own to be given the run's data. Exits 0 when the checksums
agree; 1 when they do not, or when the fields disagree; 2 when the file cannot
say (no checksum: not node rank 0's file, or a trace without one; no table of
fill modes: a trace of an older build; not a trace file). Needs numpy
(Debian's python3-numpy, which python3-matplotlib brings).
"""
import argparse
import ast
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
INT64 = (-2 ** 63, 2 ** 63 - 1)
NAMES = ("i", "count", "seed", "draw")


class Refused(Exception):
    """The trace cannot be refilled as it stands: its message says why, its
    status what the exit status is."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def step_of(steps):
    """The generator's step of `steps` draws as (multiplier, increment)."""
    a, c = 1, 0
    for _ in range(steps):
        a, c = (a * MULTIPLIER) % 2 ** 32, (c * MULTIPLIER + INCREMENT) % 2 ** 32
    return a, c


def draw_blocks(count, seed):
    """The generator's draws in blocks of BLOCK: the states of a block are
    those of the block before, each advanced BLOCK draws at once."""
    first = min(count, BLOCK)
    states = np.empty(first, dtype=np.uint32)
    state = seed
    for i in range(first):
        state = (state * MULTIPLIER + INCREMENT) % 2 ** 32
        states[i] = state
    a, c = step_of(BLOCK)
    a, c = np.uint32(a), np.uint32(c)
    done = 0
    while done < count:
        n = min(BLOCK, count - done)
        yield ((states[:n] >> np.uint32(16)) & np.uint32(0x7FFF)).astype(np.int64)
        done += n
        states = states * a + c  # wraps modulo 2^32, as the generator does


def parse_definition(definition):
    """The definition's expression tree, once every node of it is one the
    definitions may use; refused otherwise."""
    if not isinstance(definition, str) or not definition.strip() or len(definition) > 1000:
        raise Refused(f"the definition {definition!r} is not an expression of {', '.join(NAMES)}")
    try:
        tree = ast.parse(definition, mode="eval")
    except (SyntaxError, ValueError, RecursionError, MemoryError) as error:
        raise Refused(f"the definition {definition!r} does not parse: {error}") from None
    allowed = (ast.Expression, ast.BinOp, ast.UnaryOp, ast.Add, ast.Sub, ast.Mult, ast.Div,
               ast.Mod, ast.USub, ast.UAdd, ast.Name, ast.Load, ast.Constant)
    for node in ast.walk(tree):
        if not isinstance(node, allowed):
            raise Refused(f"the definition {definition!r} holds {type(node).__name__}, which no "
                          "definition may")
        if isinstance(node, ast.Name) and node.id not in NAMES:
            raise Refused(f"the definition {definition!r} names {node.id}, not one of "
                          f"{', '.join(NAMES)}")
        if isinstance(node, ast.Constant) and (type(node.value) is not int
                                               or not INT64[0] <= node.value <= INT64[1]):
            raise Refused(f"the definition {definition!r} holds {node.value!r}, not a 64-bit "
                          "integer")
    return tree.body


def evaluate(node, values):
    """The expression over int64 arrays (or scalars), as C++ computes it."""
    if isinstance(node, ast.Constant):
        return np.int64(node.value)
    if isinstance(node, ast.Name):
        return values[node.id]
    if isinstance(node, ast.UnaryOp):
        operand = evaluate(node.operand, values)
        return -operand if isinstance(node.op, ast.USub) else operand
    a, b = evaluate(node.left, values), evaluate(node.right, values)
    if isinstance(node.op, ast.Add):
        return a + b
    if isinstance(node.op, ast.Sub):
        return a - b
    if isinstance(node.op, ast.Mult):
        return a * b
    if np.any(b == 0):
        raise Refused("the definition divides by zero")
    if isinstance(node.op, ast.Mod):
        return np.fmod(a, b)
    quotient = np.abs(a) // np.abs(b)
    return np.where((a < 0) != (b < 0), -quotient, quotient)


def item_blocks(tree, count, bound, seed):
    """The items of the definition `tree`, in blocks of BLOCK."""
    uses_draw = any(isinstance(n, ast.Name) and n.id == "draw" for n in ast.walk(tree))
    draws = draw_blocks(count, seed) if uses_draw else None
    for begin in range(0, count, BLOCK):
        positions = np.arange(begin, min(count, begin + BLOCK), dtype=np.int64)
        values = {"i": positions, "count": np.int64(count), "seed": np.int64(bound)}
        if draws is not None:
            values["draw"] = next(draws)
        items = evaluate(tree, values)
        yield np.broadcast_to(np.asarray(items, dtype=np.int64), positions.shape)


def mix(z):
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def is_int(value, low=INT64[0], high=INT64[1]):
    return type(value) is int and low <= value <= high


def load(path):
    """otherData of the trace file at `path`; refused (status 2) when it is
    not a trace file."""
    try:
        with open(path) as f:
            trace = json.load(f)
    except (OSError, ValueError) as error:
        raise Refused(f"not a trace file: {error}", 2) from None
    other = trace.get("otherData") if isinstance(trace, dict) else None
    if not isinstance(other, dict):
        raise Refused("not a trace file: no otherData", 2)
    return other


def mode_of(other):
    """The row of the file's table of fill modes that its configuration's
    randomize names, once the fields agree; refused otherwise."""
    config, modes = other.get("config"), other.get("fill_modes")
    if not isinstance(modes, list):
        raise Refused("no table of fill modes (fill_modes): the trace of an older kestrel, whose "
                      "items cannot be made again from it", 2)
    if not isinstance(config, dict):
        raise Refused(f"config is {config!r}, expected the configuration's three values")
    items, bound, randomize = (config.get(k) for k in ("number_of_items", "seed", "randomize"))
    if not is_int(items, 1) or not is_int(bound, 1):
        raise Refused(f"config {json.dumps(config)}: number_of_items and seed must be whole "
                      "numbers of at least 1, as the program runs them")
    if other.get("count") != items:
        raise Refused(f"count {other.get('count')!r} disagrees with the configuration's "
                      f"number_of_items {items}")
    rows = [row for row in modes if isinstance(row, dict) and row.get("randomize") == randomize
            and is_int(randomize)]
    table = ", ".join(f"{row.get('name')} {row.get('randomize')}" for row in modes
                      if isinstance(row, dict))
    if len(rows) != 1:
        raise Refused(f"config randomize {randomize!r} names {len(rows)} fill modes of the file's "
                      f"table ({table}), expected one")
    seed = other.get("generator_seed")
    if not is_int(seed, 0, 2 ** 32 - 1):
        raise Refused(f"generator_seed {seed!r} is not a 32-bit seed")
    checksum = other.get("items_checksum")
    if not (isinstance(checksum, str) and re.fullmatch(r"[0-9a-f]{16}", checksum)):
        raise Refused(f"items_checksum {checksum!r} is not 16 hexadecimal digits")
    if other.get("node_rank") != 0:
        raise Refused(f"node rank {other.get('node_rank')!r} holds an items_checksum, which only "
                      "node rank 0 of a node group takes")
    return rows[0]


def refill(trace, items_path, other=None):
    """Checks one file; returns the exit status for it."""
    try:
        other = load(trace) if other is None else other
        if other.get("items_checksum") is None:
            raise Refused("no items_checksum here; the checksum is in the file of node rank 0 of "
                          "each node group", 2)
        mode = mode_of(other)
        config = other["config"]
        count, bound, seed = config["number_of_items"], config["seed"], other["generator_seed"]
        blocks = item_blocks(parse_definition(mode.get("definition")), count, bound, seed)
        out = open(items_path, "wb") if items_path else None
        total = np.uint64(0)
        least, greatest = None, None
        done = 0
        with np.errstate(over="ignore"):
            for items in blocks:
                positions = np.arange(done + 1, done + 1 + len(items), dtype=np.uint64)
                total += np.sum(mix(items.view(np.uint64) + positions * POSITION_STEP),
                                dtype=np.uint64)
                least = int(items.min()) if least is None else min(least, int(items.min()))
                greatest = int(items.max()) if greatest is None else max(greatest,
                                                                        int(items.max()))
                if out:
                    out.write(items.astype("<i8").tobytes())
                done += len(items)
        if out:
            out.close()
    except Refused as refusal:
        print(f"{trace}: refused: {refusal}", file=sys.stderr)
        return refusal.status
    got = f"{int(total):016x}"
    what = (f"{count} items of fill mode {mode.get('name')} (randomize={config['randomize']}: "
            f"item i = {mode.get('definition')}, seed {bound}, generator seed {seed}), "
            f"from {least} to {greatest}")
    recorded = other["items_checksum"]
    if got != recorded:
        print(f"{trace}: {what}: checksum {got}, but the trace recorded {recorded}")
        return 1
    print(f"{trace}: {what}: checksum {got}, as recorded")
    return 0


def refill_directory(directory):
    """Checks every file of the run in `directory` against the others, then
    refills each one that holds a checksum; returns the exit status."""
    others = {}
    for name in sorted(os.listdir(directory), key=lambda n: (len(n), n)):
        if FILE.match(name):
            path = os.path.join(directory, name)
            try:
                others[path] = load(path)
            except Refused as refusal:
                print(f"{path}: refused: {refusal}", file=sys.stderr)
                return refusal.status
    if not any("items_checksum" in other for other in others.values()):
        print(f"{directory}: no trace file with an items_checksum", file=sys.stderr)
        return 2
    # One job, one configuration: every process agreed on it before the fill.
    first_path, first = next(iter(others.items()))
    for path, other in others.items():
        for key in ("config", "count", "fill_modes"):
            if other.get(key) != first.get(key):
                print(f"{path}: refused: {key} {json.dumps(other.get(key))} disagrees with "
                      f"{first_path}'s {json.dumps(first.get(key))}", file=sys.stderr)
                return 1
    # Each node group's processes hold the seed that its node rank 0 drew.
    seeds = {}
    for other in others.values():
        if "items_checksum" in other:
            seeds.setdefault(other.get("processor_name"), set()).add(other.get("generator_seed"))
    for path, other in others.items():
        machine = other.get("processor_name")
        if other.get("generator_seed") not in seeds.get(machine, set()):
            print(f"{path}: refused: generator_seed {other.get('generator_seed')!r} is that of "
                  f"no node rank 0 on {machine!r} "
                  f"({', '.join(map(str, sorted(seeds.get(machine, set()), key=str))) or 'none'})",
                  file=sys.stderr)
            return 1
    return max(refill(path, None, other) for path, other in others.items()
               if "items_checksum" in other)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trace")
    parser.add_argument("--items", help="write the refilled items here (int64, little-endian)")
    args = parser.parse_args()
    if not os.path.isdir(args.trace):
        return refill(args.trace, args.items)
    if args.items:
        sys.exit("--items takes one trace file, not a directory")
    return refill_directory(args.trace)


if __name__ == "__main__":
    sys.exit(main())
