#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Holds the README's and the manual page's lists of fill modes to the table.

Usage: fill_modes_check.py KESTREL_FILL_MODES README.md kestrel.1.in

KESTREL_FILL_MODES is the program kestrel_fill_modes, which prints the table
of fill modes (KESTREL_FILL_MODES in src/run/run_config.h): a line per mode,
its name, randomize number and definition separated by tabs. Every mode must
have its entry in both lists, and neither list an entry the table does not
hold:
- in the section "Configuration" (a heading of any level, in README.md or in
  a chapter beside it under docs/), a line "  - `N`, NAME: ..." under
  `randomize`;
- in the page's section "Configuration file", an entry ".TP", ".B N", then a
  line "NAME: ..." inside the .RS block of the randomize entry.
Prints one line per fault, naming the file, and exits 1 if there is any.
"""
import re
import subprocess
import sys

from doc_section import documentation_section


def table(tool):
    lines = subprocess.run([tool], check=True, capture_output=True, text=True).stdout
    modes = [tuple(line.split("\t")[:2]) for line in lines.splitlines() if line]
    return [(name, number) for name, number in modes]


def section(text, start, stop, path):
    """The text from the line `start` up to the next line matching `stop`."""
    lines = text.splitlines()
    if start not in lines:
        print(f"{path}: no line {start!r}, under which the list of fill modes stands")
        return None
    first = lines.index(start) + 1
    last = next((i for i in range(first, len(lines)) if re.match(stop, lines[i])), len(lines))
    return "\n".join(lines[first:last])


def configuration_section(readme):
    """The file that holds the section Configuration (README.md or a chapter
    beside it) and the section's text; (readme, None) when none holds it."""
    path, lines = documentation_section(readme, "Configuration")
    if path is None:
        print(f"{readme}: neither it nor a chapter beside it (docs/*.md) has a section "
              f"'Configuration', under which the list of fill modes stands")
        return readme, None
    return path, "\n".join(lines)


def readme_entries(body):
    if body is None:
        return None
    return set(re.findall(r"^  - `(-?\d+)`, ([a-z_]+): ", body, re.M))


def page_entries(text, path):
    body = section(text, ".SS Configuration file", r"\.S[SH] ", path)
    if body is None:
        return None
    block = re.search(r"^\.B randomize\n.*?^\.RS\n(.*?)^\.RE$", body, re.M | re.S)
    if not block:
        print(f"{path}: the randomize entry of Configuration file has no .RS block listing the "
              "fill modes")
        return None
    return {(number, name) for number, name in
            re.findall(r"^\.TP\n\.B (-?\d+)\n([a-z_]+): ", block.group(1), re.M)}


def main(tool, readme, page):
    modes = table(tool)
    faults = 0
    documented, body = configuration_section(readme)
    for path, entries, form in (
            (documented, readme_entries(body),
             "a line '  - `{number}`, {name}: ...' under `randomize` in section Configuration"),
            (page, page_entries(open(page).read(), page),
             "an entry '.TP', '.B {number}', '{name}: ...' in the randomize entry's .RS block of "
             "section Configuration file")):
        if entries is None:
            faults += 1
            continue
        for name, number in modes:
            if (number, name) not in entries:
                print(f"{path}: fill mode {name} (randomize={number}) of the table is not listed: "
                      f"expected " + form.format(number=number, name=name))
                faults += 1
        for number, name in sorted(entries - {(number, name) for name, number in modes}):
            print(f"{path}: lists fill mode {name} (randomize={number}), which the table "
                  f"(KESTREL_FILL_MODES in src/run/run_config.h) does not hold")
            faults += 1
    if not faults:
        print(f"fill modes: {', '.join(name for name, _ in modes)} listed in {documented} and {page}")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
