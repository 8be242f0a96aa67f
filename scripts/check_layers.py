#!/usr/bin/env python3
"""Checks that every include of the library points down its layers.

Usage: check_layers.py ROOT      check the library folders under ROOT; exit 1 on a violation
       check_layers.py --layers  print the library folders, one a line

A file may include files of its own folder and of any layer below its own. Folders that share
a level (transport, maint, opts) do not include one another. The public header (include/) is
open to every layer. The library includes nothing of sim/, tools/, tests/, bench/ or fuzz/.
"""
import os
import re
import sys

# Bottom to top; one inner list is one level.
LEVELS = [
    ["wire"],                        # what the library and the probe agree on: constants only
    ["platform"],                    # the operating-system calls
    ["base"],                        # byte order, the shared records, the log
    ["link"],                        # serial port, port discovery, link packets
    ["command"],                     # the Probe command: codes, request builder, exchange
    ["transport", "maint", "opts"],  # message transport, probe maintenance, options
    ["dtc"],                         # the driver interface
    ["api"],                         # the exports' entries: DTC_*, ZQ55xx_*, CVIO_*
]
PUBLIC = "include"
OUTSIDE = {"sim", "tools", "tests", "bench", "fuzz"}

RANK = {folder: level for level, folders in enumerate(LEVELS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = (".h", ".hpp", ".cpp", ".in")


def library_folders():
    return [PUBLIC] + [folder for folders in LEVELS for folder in folders]


def verdict(layer, target):
    """None when `layer` may include `target` (a quoted include path), else the reason."""
    top = target.split("/", 1)[0] if "/" in target else None
    if top is None or top == layer or top == PUBLIC:
        return None
    if top in OUTSIDE:
        return f"the library includes nothing of {top}/"
    if top not in RANK:
        return None
    if layer == PUBLIC:
        return "the public header includes no library code"
    if RANK[top] > RANK[layer]:
        return f"{top} is above {layer}"
    if RANK[top] == RANK[layer]:
        return f"{top} stands beside {layer}"
    return None


def check(root):
    problems = []
    for layer in library_folders():
        base = os.path.join(root, layer)
        for directory, _, files in sorted(os.walk(base)):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(directory, name)
                shown = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        reason = verdict(layer, match.group(1))
                        if reason:
                            problems.append(
                                f"{shown}:{number}: includes \"{match.group(1)}\": {reason}")
    return problems


def main(argv):
    if len(argv) == 2 and argv[1] == "--layers":
        print("\n".join(library_folders()))
        return 0
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the layer order", file=sys.stderr)
        return 1
    order = " < ".join("/".join(folders) for folders in LEVELS)
    print(f"includes point down: {order}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
