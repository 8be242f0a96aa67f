#!/usr/bin/env python3
"""Splits a callgrind profile of bench_cpu into the library's own instructions, the platform
test double's and the probe model's.

usage: callgrind_split.py CALLGRIND.OUT ROOT UNITS [TOP]

The profile must be written with --compress-strings=no --compress-pos=no. ROOT is the source
tree; UNITS the number of measured units (chunks, records) that the figures are divided by.

A function belongs to the part of the tree that holds the file it is defined in: base/,
command/, dtc/, transport/, link/, maint/, opts/, api/ are the library; platform/ the platform layer; sim/ the probe
model; bench/ the benchmark. The library's own cost is what the benchmark's calls into the library
cost, inclusive, less what the library's calls into the platform layer cost: its functions and
the C and C++ runtime functions that they call (memcpy, std::string, ...). The platform layer's
share is its calls less what it hands to the device in front of the model, and the model's is
what that device passes on to it.
"""
import collections
import os
import sys

LIBRARY_DIRS = ("base", "command", "dtc", "transport", "link", "maint", "opts", "api")
# For a function whose own file is a header of the runtime: the part of the code inlined into
# it that it belongs to, in this order (the library inlines the platform's inline functions,
# never the other way round).
PART_ORDER = ("library", "model", "bench", "platform")


def part_of(path, root):
    rel = os.path.relpath(path, root) if path.startswith(root) else None
    if rel is None or rel.startswith(".."):
        return "runtime"
    top = rel.split(os.sep)[0]
    if top in LIBRARY_DIRS:
        return "library"
    if top == "platform":
        return "platform"
    if top == "sim":
        return "model"
    if top == "bench":
        return "bench"
    return "runtime"


def parse(path):
    """Self cost per function, inclusive cost per (caller, callee), and the source files that
    each function's instructions come from; functions as (file, name)."""
    self_cost = collections.Counter()
    call_cost = collections.Counter()
    files = collections.defaultdict(set)
    fl = fn = None
    current = None  # the file of the cost lines that follow (an inlined header, say)
    callee_file = callee = None
    expect_call_cost = False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("fl="):
                fl = current = line[3:]
            elif line.startswith(("fi=", "fe=")):
                current = line[3:]  # inlined code: its cost still belongs to the function
            elif line.startswith("fn="):
                fn = (fl, line[3:])
                current = fl
                callee_file = None
            elif line.startswith(("cfl=", "cfi=")):
                callee_file = line[4:]
            elif line.startswith("cfn="):
                callee = (callee_file or fl, line[4:])
            elif line.startswith("calls="):
                expect_call_cost = True
            elif line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if expect_call_cost:
                    call_cost[(fn, callee)] += cost
                    expect_call_cost = False
                    callee_file = None
                elif fn is not None:
                    self_cost[fn] += cost
                    files[fn].add(current)
    return self_cost, call_cost, files


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    path, root, units = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    top = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    self_cost, call_cost, files = parse(path)
    # A function belongs to the part of the file it is defined in, whatever it inlines: a
    # library function that inlines the platform header's lock calls is the library's. Only a
    # function whose own file is a header of the runtime (its first instructions an inlined
    # std::string member, say) belongs where the rest of its code stands.
    part = {}
    for fn in list(self_cost) + [c for pair in call_cost for c in pair]:
        own = part_of(fn[0] or "", root)
        if own == "runtime":
            parts = {part_of(f or "", root) for f in files.get(fn, set())}
            own = next((p for p in PART_ORDER if p in parts), "runtime")
        part[fn] = own

    def calls_between(from_part, to_part):
        return sum(c for (a, b), c in call_cost.items()
                   if part[a] == from_part and part[b] == to_part)

    total = sum(self_cost.values())
    # What the benchmark asked of the library, inclusive, less what the library handed to the
    # platform layer; the platform layer's share less what it passed on to the device (the
    # benchmark's adapter in front of the model).
    entry = calls_between("bench", "library")
    to_platform = calls_between("library", "platform")
    to_device = calls_between("platform", "bench")
    library_own = entry - to_platform
    platform = to_platform - to_device
    model = calls_between("bench", "model")
    rest = total - library_own - platform - model
    library_runtime = collections.Counter()
    for (caller, callee), c in call_cost.items():
        if part[caller] == "library" and part[callee] == "runtime":
            library_runtime[callee[1]] += c
    lib_self = sum(c for fn, c in self_cost.items() if part[fn] == "library")

    def per(x):
        return "%10.0f" % (x / units)

    print("instructions per unit (%d units, %d in all)" % (units, total))
    print("  library's own        %s  (its functions %s, runtime calls %s)" % (
        per(library_own), per(lib_self).strip(), per(library_own - lib_self).strip()))
    print("  platform test double %s" % per(platform))
    print("  probe model          %s" % per(model))
    print("  benchmark and rest   %s" % per(rest))
    print("  total                %s" % per(total))
    print()
    print("library functions by their own instructions per unit:")
    lib_fns = sorted(((c, fn) for fn, c in self_cost.items() if part[fn] == "library"),
                     reverse=True)
    for c, fn in lib_fns[:top]:
        print("  %s  %s (%s)" % (per(c), fn[1], os.path.relpath(fn[0], root)))
    print("runtime functions called by the library, inclusive, per unit:")
    for name, c in library_runtime.most_common(top):
        print("  %s  %s" % (per(c), name))
    print("platform layer calls made by the library, inclusive of what they hand on, per unit:")
    platform_calls = collections.Counter()
    for (caller, callee), c in call_cost.items():
        if part[caller] == "library" and part[callee] == "platform":
            platform_calls[callee[1]] += c
    for name, c in platform_calls.most_common(top):
        print("  %s  %s" % (per(c), name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
