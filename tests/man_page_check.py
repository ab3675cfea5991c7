#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Holds the manual page's EXIT STATUS to the documentation's table of messages.

Usage: man_page_check.py README.md kestrel.1
       man_page_check.py --renders kestrel.1

The second form renders the page with groff's warnings on (all of them, as
`groff -man -ww -z` gives them) and fails on any line it prints.

Both must give every message with the same exit status. The table is the
section "Messages and exit statuses", a heading of any level, in README.md
or else in one of the chapters beside it (docs/*.md). In the
table a row's second column holds its messages
(the program's own in backticks, each ending in "...", as every one of them
does; the MPI library's in double quotes) and its third the status, up to any
parenthesis. Other backticked names in a row (a library file, a call) are not
messages. In the page's EXIT STATUS section
each .TP entry's tag is a status; in its body, bold text is the program's
own messages and double-quoted text the library's.
"""
import re
import subprocess
import sys

from doc_section import documentation_section


def documentation_table(readme):
    """The file that holds the table (README.md or a chapter beside it) and its lines."""
    path, section = documentation_section(readme, "Messages and exit statuses")
    if path is None:
        sys.exit(f"neither {readme} nor a chapter beside it (docs/*.md) has a section "
                 f"'Messages and exit statuses'")
    return path, section


def readme_outcomes(section):
    """(status, message) pairs of the table's section lines, and the rows read."""
    pairs, rows = set(), 0
    for line in section:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) != 3 or set(cells[2]) <= set("-"):
            continue
        if cells[2] == "Exit status":
            continue
        rows += 1
        status = cells[2].split(" (")[0].strip()
        for own, library in re.findall(r"`([^`]+\.\.\.)`|\"([^\"]+)\"", cells[1]):
            pairs.add((status, own or library))
    return pairs, rows


def plain(roff):
    """The text of roff body lines: escapes resolved, fonts marked."""
    text = " ".join(line for line in roff if not line.startswith("."))
    text = text.replace("\\e", "\\").replace("\\-", "-").replace("\\&", "")
    text = text.replace("\\(aq", "'").replace("\\(lq", '"').replace("\\(rq", '"')
    return text


def page_outcomes(text):
    """(status, message) pairs of the page's EXIT STATUS entries."""
    lines = text.splitlines()
    try:
        start = lines.index('.SH "EXIT STATUS"')
    except ValueError:
        sys.exit('the page has no section .SH "EXIT STATUS"')
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH ")),
               len(lines))
    pairs, entries = set(), []
    i = start + 1
    while i < end:
        if lines[i] == ".TP":
            tag = re.sub(r"^\.B\s+", "", lines[i + 1]).strip('"')
            j = i + 2
            while j < end and lines[j] != ".TP":
                j += 1
            body = plain(lines[i + 2:j])
            entries.append(tag)
            for message in re.findall(r"\\fB(.*?)\\f[RP]", body):
                pairs.add((tag, message))
            for message in re.findall(r"\"([^\"]+)\"", re.sub(r"\\f[BIRP]", "", body)):
                pairs.add((tag, message))
            i = j
        else:
            i += 1
    return pairs, entries


def renders(page):
    """0 when groff renders the page without a warning, else 1."""
    result = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True,
                            text=True, check=False)
    said = (result.stdout + result.stderr).strip()
    if result.returncode != 0 or said:
        print(f"FAIL: groff -man -ww -z {page} exited {result.returncode}, expected 0 and "
              f"no output; it said:\n{said}")
        return 1
    print(f"groff -man -ww -z {page}: no warnings")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--renders":
        return renders(sys.argv[2])
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    table, section = documentation_table(sys.argv[1])
    readme, rows = readme_outcomes(section)
    with open(sys.argv[2], encoding="utf-8") as f:
        page, entries = page_outcomes(f.read())
    if rows == 0 or not readme:
        sys.exit(f"no messages read from {table}'s table ({rows} rows)")
    failed = False
    for status, message in sorted(readme - page):
        others = sorted(s for s, m in page if m == message)
        got = f"under status {', '.join(others)}" if others else "nowhere"
        print(f"FAIL: {table} gives '{message}' status {status}; the page gives it {got} "
              f"(its entries: {', '.join(entries)})")
        failed = True
    for status, message in sorted(page - readme):
        others = sorted(s for s, m in readme if m == message)
        got = f"status {', '.join(others)}" if others else "no status (not in its table)"
        print(f"FAIL: the page gives '{message}' status {status}; {table} gives it {got}")
        failed = True
    if failed:
        return 1
    print(f"{len(readme)} messages over {rows} rows: the page and {table} agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
