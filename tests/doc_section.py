# SPDX-License-Identifier: BSD-3-Clause
"""Finds a section of the documentation wherever it stands: in README.md or
in one of the chapters beside it (docs/*.md), under a heading of any level."""
import glob
import os
import re


def documentation_section(readme, title):
    """(path, lines) of the first file, README.md then the chapters in name
    order, with a heading `title` of any level: the lines after the heading
    up to the next heading of its level or above. (None, None) when no file
    has it."""
    chapters = sorted(glob.glob(os.path.join(os.path.dirname(readme), "docs", "*.md")))
    for path in [readme] + chapters:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        for i, line in enumerate(lines):
            match = re.fullmatch(r"(#+) " + re.escape(title), line)
            if match:
                level = len(match.group(1))
                end = next((j for j in range(i + 1, len(lines))
                            if re.match(r"#{1,%d} " % level, lines[j])), len(lines))
                return path, lines[i + 1:end]
    return None, None
