#!/usr/bin/env python3
"""Tables of bench_wire's JSON output: each library figure beside its baseline.

usage: report.py BENCH_WIRE.json

Every benchmark runs its arms in pairs (library, baseline, and for messages the baseline
with poll() reads) and reports seconds per operation of each arm and the ratio baseline /
library, which is library throughput over baseline throughput. The tables show the medians
over the repetitions, and the ratio also as its lowest repetition ("worst").
Exits 1 when the 64 KiB message or the 1 MiB firmware update falls below 0.95 of its baseline.
"""
import json
import sys

THRESHOLD = 0.95


def load(path):
    with open(path) as f:
        data = json.load(f)
    figures = {}  # (family, arg) -> {aggregate: benchmark entry}
    failed = []
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            failed.append("%s: %s" % (b["name"], b.get("error_message", "")))
            continue
        family, arg = b["run_name"].split("/")[:2]
        agg = b.get("aggregate_name", "run")
        figures.setdefault((family, int(arg)), {})[agg] = b
    return data.get("context", {}), figures, failed


def central(entry):
    return entry.get("median", entry.get("run"))


def lowest(entry):
    return entry.get("min", entry.get("run"))


def size_text(family, arg):
    if family == "Message":
        return "%d B" % arg if arg < 1024 else "%d KiB" % (arg // 1024)
    return "%d KiB" % arg if arg < 1024 else "%d MiB" % (arg // 1024)


def table(figures, family, arms):
    args = sorted(a for (f, a) in figures if f == family)
    if not args:
        return []
    unit, scale = ("ms", 1e3) if family == "Message" else ("s", 1.0)
    head = "| size | library %s | library MB/s |" % unit
    for arm in arms:
        head += " %s %s | %s MB/s | ratio to %s | worst ratio |" % (arm, unit, arm, arm)
    out = [head, "|" + "---|" * (head.count("|") - 1)]
    for a in args:
        med, low = central(figures[(family, a)]), lowest(figures[(family, a)])
        row = "| %s | %.3f | %.2f |" % (size_text(family, a), med["library_s"] * scale,
                                        med["library_MBps"])
        for arm in arms:
            row += " %.3f | %.2f | %.3f | %.3f |" % (
                med[arm + "_s"] * scale, med[arm + "_MBps"], med["ratio_" + arm],
                low["ratio_" + arm])
        out.append(row)
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    context, figures, failed = load(sys.argv[1])
    reps = max((e.get("median", {}).get("repetitions", 1) for e in figures.values()), default=1)
    print("bench_wire run %s: %s repetitions, load average %s" % (
        context.get("date", "?"), reps,
        ", ".join("%.2f" % x for x in context.get("load_avg", []))))
    for f in failed:
        print("FAILED: " + f)
    print()
    print("Messages: one message sent with DTC_IO_Send and its echo read back with "
          "DTC_IO_Receive_Ready and DTC_IO_Receive (MB/s of message bytes, each way). "
          "baseline_poll: the baseline reading as a reader with time-outs must (non-blocking, "
          "poll() when nothing waits).")
    print()
    print("\n".join(table(figures, "Message", ("baseline", "baseline_poll"))))
    print()
    print("Firmware update: ZQ55xx_FirmwareUpdate (MB/s of image file bytes).")
    print()
    print("\n".join(table(figures, "Firmware", ("baseline",))))
    print()
    print("Application store: ZQ55xx_StoreApplication (MB/s of application file bytes).")
    print()
    print("\n".join(table(figures, "Store", ("baseline",))))
    print()
    below = False
    for family, arg in (("Message", 65536), ("Firmware", 1024)):
        entry = figures.get((family, arg))
        if not entry:
            print("%s %s: no figure" % (family, size_text(family, arg)))
            below = True
            continue
        ratio = central(entry)["ratio_baseline"]
        ok = ratio >= THRESHOLD
        below = below or not ok
        print("- %s %s: library/baseline %.3f (%s %.2f)" % (
            family, size_text(family, arg), ratio, "at least" if ok else "BELOW", THRESHOLD))
    return 1 if below or failed else 0


if __name__ == "__main__":
    sys.exit(main())
