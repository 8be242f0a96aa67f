#!/usr/bin/env python3
"""Checks the relative links of every Markdown file of the repository.

Usage: check_links.py ROOT   check every *.md under ROOT; exit 1 when a link is broken

A link `[text](path)`, `[text](path#anchor)`, `![alt](path)` or a reference definition
`[name]: path` is broken when its file does not exist (relative to the file that holds it), or
when its anchor names no heading of the Markdown file it points into (the heading's slug as
GitHub makes it: lower case, punctuation dropped, spaces as hyphens, "-1", "-2" for repeats).
Links with a scheme (http, https, mailto, ...) are not followed. Links in code (fenced blocks
and `code spans`) are text, not links. Build trees (build*/ and out/ at the top, any folder
holding a CMakeCache.txt), hidden folders and virtual environments are not read.
"""
import os
import re
import sys
import urllib.parse

SKIPPED_FOLDERS = {"node_modules", "__pycache__", "venv", "Testing"}
FENCE = re.compile(r"^\s{0,3}(```+|~~~+)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SETEXT = re.compile(r"^\s{0,3}(=+|-+)\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# [text](target) or ![alt](target); the text may hold one level of brackets.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]"
                         r"\(\s*(<[^>]*>|[^()\s]*(?:\([^()\s]*\)[^()\s]*)*)"
                         r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HTML_ANCHOR = re.compile(r"<a\s[^>]*(?:name|id)\s*=\s*\"([^\"]+)\"", re.IGNORECASE)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def markdown_files(root):
    for folder, subfolders, files in os.walk(root):
        top = os.path.samefile(folder, root)
        subfolders[:] = sorted(
            d for d in subfolders
            if not d.startswith(".") and d not in SKIPPED_FOLDERS
            and not (top and (d.startswith("build") or d == "out"))
            and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def outside_fences(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        opened = FENCE.match(line)
        if fence:
            if opened and opened.group(1)[0] == fence[0] and len(opened.group(1)) >= len(fence):
                fence = None
            continue
        if opened:
            fence = opened.group(1)
            continue
        yield number, line


def heading_text(raw):
    """A heading as it reads: links as their text, code spans and emphasis as their content."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", raw)
    text = re.sub(r"<[^>]+>", "", text)
    return text.replace("`", "").replace("*", "")


def slug(text):
    text = heading_text(text).strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor of a Markdown text: the slugs of its headings, and HTML anchors."""
    found = set()
    seen = {}
    previous = None
    for _, line in outside_fences(text):
        heading = HEADING.match(line)
        title = heading.group(2) if heading else None
        if title is None and previous and previous.strip() and SETEXT.match(line) \
                and not HEADING.match(previous):
            title = previous.strip()
        if title is not None:
            base = slug(title)
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        found.update(HTML_ANCHOR.findall(line))
        previous = line
    return found


def links(text):
    """(line number, target) of every link and reference definition outside code."""
    for number, line in outside_fences(text):
        line = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)
        for match in INLINE_LINK.finditer(line):
            yield number, match.group(1)
        definition = REFERENCE.match(line)
        if definition:
            yield number, definition.group(1)


def problems(root):
    cache = {}

    def anchors_of(path):
        if path not in cache:
            with open(path, encoding="utf-8") as f:
                cache[path] = anchors(f.read())
        return cache[path]

    found = []
    for path in markdown_files(root):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        where = os.path.relpath(path, root)
        for number, target in links(text):
            target = target.strip("<>")
            if not target or SCHEME.match(target):
                continue
            file_part, _, anchor = target.partition("#")
            file_part = urllib.parse.unquote(file_part)
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            if not os.path.exists(linked):
                found.append(f"{where}:{number}: {target}: no such file "
                             f"({os.path.relpath(linked, root)})")
                continue
            anchor = urllib.parse.unquote(anchor)
            if anchor and linked.endswith(".md") and os.path.isfile(linked) \
                    and anchor not in anchors_of(linked):
                found.append(f"{where}:{number}: {target}: no heading with the anchor "
                             f"#{anchor} in {os.path.relpath(linked, root)}")
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    found = problems(root)
    for problem in found:
        print(problem)
    if found:
        print(f"{len(found)} broken link(s)")
        return 1
    print("every relative link of the Markdown files resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
