#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Holds the documentation's chapters to the README they were cut from.

Usage: readme_lines_check.py [--work-tree] [PROJECT_DIR]

The README was one file up to the commit SPLIT_FROM; then its sections were
moved, as they were, into README.md (the front page) and chapters under
docs/. Every line of README.md at SPLIT_FROM must appear in README.md or a
chapter (docs/*.md) of the commit that made the split, as often as it
appeared before (blank lines aside). A line counts as the same when it
differs only as the split changes lines:
- links: "[text](target)" counts as "text", so a reference made a link, or a
  link whose target moved, is the same line;
- headings: their level, and a section's heading that became part of a
  chapter's title;
- where the line points: "above" and "below" (a section now in another
  file), "this"/"the", and the name of a chapter, "docs/NAME.md", against
  "this page".
- a line REWORDED names: the few whose words the split changed, where a
  section they point to as "above" or "below" moved to another file; each
  must appear as REWORDED gives it.
New lines (titles, the map of the documentation) are not checked.

The commit that made the split is the first commit after SPLIT_FROM, on
HEAD's first-parent line, that changed README.md; until it is committed (or
with --work-tree) the work tree's files are the split. With SPLIT_FROM unset
(before the split) README.md is held to itself, which passes. Exit status 0
when every line is there, 1 when some are missing (each printed with its
line number), 77 when SPLIT_FROM is not in this clone's history (a shallow
clone), 2 on other errors.
"""
import collections
import os
import re
import subprocess
import sys

# The commit whose README.md is the unsplit one, and the lines of it the
# split reworded (each to its new form); set when the split is made.
SPLIT_FROM = "c50156327826ed916b17c2d2d22b5cf90bbdf1a0"
REWORDED = {
    "size of the node group's window, below) is refused too: with 4 processes the":
        "size of the node group's window, in Shared memory) is refused too: with 4 processes the",
    'other processes (below).':
        'other processes (Messages and exit statuses).',
    "  traced run's calls to the list above.":
        "  traced run's calls to the list in The MPI library.",
}


def git(project, *args):
    """git's standard output, or None when it fails."""
    result = subprocess.run(["git", "-C", project, *args], capture_output=True, text=True,
                            check=False)
    return result.stdout if result.returncode == 0 else None


def normalise(line):
    """The line as the split may leave it: see the module's comment."""
    line = line.strip()
    line = re.sub(r"\]\([^)\s]*\)", "", line)
    line = line.replace("[", "")
    line = re.sub(r"docs/[\w.-]+\.md|this page", "DOC", line)
    line = re.sub(r",?\s*\b(above|below)\b", "", line)
    line = re.sub(r"\bthis\b", "the", line)
    return re.sub(r"\s+", " ", line).strip()


def heading_text(line):
    """The text of a Markdown heading line, else None."""
    match = re.match(r"^#{1,6}\s+(.*?)\s*$", line)
    return match.group(1) if match else None


def lines_outside_code(text):
    """(is_heading, line) for each line; lines in code blocks are never headings."""
    fence = False
    for line in text.splitlines():
        if line.startswith("```"):
            fence = not fence
            yield False, line
            continue
        yield (not fence and heading_text(line) is not None), line


def missing_lines(old, new_texts):
    """(line number, line) of the old README that the new files lack."""
    have = collections.Counter()
    headings = []
    for text in new_texts:
        for is_heading, line in lines_outside_code(text):
            if is_heading:
                headings.append(heading_text(line).lower())
            have[normalise(line)] += 1
    missing = []
    for number, (is_heading, line) in enumerate(lines_outside_code(old), 1):
        if not line.strip():
            continue
        if is_heading:
            text = heading_text(line).lower()
            if not any(text in h for h in headings):
                missing.append((number, line))
            continue
        key = normalise(REWORDED.get(line, line))
        if have[key] > 0:
            have[key] -= 1
        else:
            missing.append((number, line))
    return missing


def split_commit(project):
    """The first commit after SPLIT_FROM on HEAD's first-parent line that changed README.md."""
    out = git(project, "rev-list", "--first-parent", "--reverse", f"{SPLIT_FROM}..HEAD", "--",
              "README.md")
    commits = (out or "").split()
    return commits[0] if commits else None


def new_files(project, commit):
    """README.md and every docs/*.md, at the commit or (None) in the work tree."""
    texts = []
    if commit is None:
        names = ["README.md"]
        docs = os.path.join(project, "docs")
        if os.path.isdir(docs):
            names += sorted(os.path.join("docs", n) for n in os.listdir(docs) if n.endswith(".md"))
        for name in names:
            with open(os.path.join(project, name), encoding="utf-8") as f:
                texts.append((name, f.read()))
        return texts
    listing = git(project, "ls-tree", "--name-only", commit, "README.md", "docs/")
    names = [n for n in (listing or "").split("\n") if n == "README.md" or
             (n.startswith("docs/") and n.endswith(".md"))]
    for name in names:
        texts.append((name, git(project, "show", f"{commit}:{name}") or ""))
    return texts


def main():
    args = sys.argv[1:]
    work_tree = "--work-tree" in args
    args = [a for a in args if a != "--work-tree"]
    if len(args) > 1 or any(a.startswith("-") for a in args):
        sys.exit(__doc__)
    project = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if SPLIT_FROM is None:
        with open(os.path.join(project, "README.md"), encoding="utf-8") as f:
            old = f.read()
        commit, what = None, "README.md before the split (SPLIT_FROM unset), held to itself"
    else:
        old = git(project, "show", f"{SPLIT_FROM}:README.md")
        if old is None:
            print(f"SKIP: commit {SPLIT_FROM} (the README before the split) is not in this "
                  f"clone's history; a full clone is needed")
            return 77
        commit = None if work_tree else split_commit(project)
        what = (f"README.md of {SPLIT_FROM[:12]} against "
                f"{'the work tree' if commit is None else 'commit ' + commit[:12]}")
    texts = new_files(project, commit)
    missing = missing_lines(old, [t for _, t in texts])
    names = ", ".join(n for n, _ in texts)
    if missing:
        for number, line in missing:
            print(f"FAIL: README.md line {number} is in none of {names}: {line!r}")
        print(f"{len(missing)} lines missing ({what})")
        return 1
    print(f"every line of the README is kept in {len(texts)} files ({what})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
