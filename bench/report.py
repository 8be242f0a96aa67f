#!/usr/bin/env python3
"""Tables of bench_wire's JSON output: each library figure beside its baseline.

usage: report.py BENCH_WIRE.json

The ratio is baseline time / library time (= library throughput / baseline throughput) from
the medians over the repetitions; "best" is the same ratio from the fastest repetition of each.
"""
import json
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    figures = {}  # (family, side, arg) -> {aggregate: seconds}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            print("FAILED: %s: %s" % (b["name"], b.get("error_message", "")))
            continue
        family, side, arg = b["run_name"].split("/")[:3]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        agg = b.get("aggregate_name", "run")
        if agg in ("mean", "median", "min", "run"):
            figures.setdefault((family, side, int(arg)), {})[agg] = b["real_time"] * scale
    return data.get("context", {}), figures


def pick(entry):
    if "median" in entry:
        return entry["median"], entry.get("min", entry["median"])
    return entry["run"], entry["run"]


def size_text(family, arg):
    if family == "Message":
        return "%d B" % arg if arg < 1024 else "%d KiB" % (arg // 1024)
    return "%d KiB" % arg if arg < 1024 else "%d MiB" % (arg // 1024)


def table(figures, family, extra_sides=()):
    args = sorted({a for (f, s, a) in figures if f == family})
    if not args:
        return []
    out = []
    if family == "Message":
        head = "| size | library ms | baseline ms | library MB/s | baseline MB/s | ratio (median) | ratio (best) |"
    else:
        head = "| size | library s | baseline s | library MB/s | baseline MB/s | ratio (median) | ratio (best) |"
    for side in extra_sides:
        head += " %s ratio |" % side
    out.append(head)
    out.append("|" + "---|" * (head.count("|") - 1))
    for a in args:
        lib = figures.get((family, "library", a))
        base = figures.get((family, "baseline", a))
        if not lib or not base:
            continue
        lib_med, lib_min = pick(lib)
        base_med, base_min = pick(base)
        nbytes = a if family == "Message" else a * 1024
        unit = 1e3 if family == "Message" else 1.0
        row = "| %s | %.3f | %.3f | %.2f | %.2f | %.3f | %.3f |" % (
            size_text(family, a), lib_med * unit, base_med * unit, nbytes / lib_med / 1e6,
            nbytes / base_med / 1e6, base_med / lib_med, base_min / lib_min)
        for side in extra_sides:
            other = figures.get((family, side, a))
            row += " %.3f |" % (base_med / pick(other)[0]) if other else " - |"
        out.append(row)
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    context, figures = load(sys.argv[1])
    print("Run: %s, %s CPUs, load average %s" % (
        context.get("date", "?"), context.get("num_cpus", "?"),
        ", ".join("%.2f" % x for x in context.get("load_avg", []))))
    print()
    print("Messages (one message sent with DTC_IO_Send, its echo read back with "
          "DTC_IO_Receive_Ready and DTC_IO_Receive; MB/s of message bytes):")
    print()
    print("\n".join(table(figures, "Message", ("baseline_poll",))))
    print()
    print("Firmware update (ZQ55xx_FirmwareUpdate; MB/s of image file bytes):")
    print()
    print("\n".join(table(figures, "Firmware")))
    print()
    print("Application store (ZQ55xx_StoreApplication; MB/s of application file bytes):")
    print()
    print("\n".join(table(figures, "Store")))
    short = []
    for family, arg in (("Message", 65536), ("Firmware", 1024)):
        lib = figures.get((family, "library", arg))
        base = figures.get((family, "baseline", arg))
        if lib and base:
            ratio = pick(base)[0] / pick(lib)[0]
            print()
            print("%s %s: library/baseline %.3f (%s 0.95)" % (
                family, size_text(family, arg), ratio, "meets" if ratio >= 0.95 else "BELOW"))
            if ratio < 0.95:
                short.append(family)
    return 1 if short else 0


if __name__ == "__main__":
    sys.exit(main())
