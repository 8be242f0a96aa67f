#!/usr/bin/env python3
"""The DLL's link capture under Wine, decoded with tshark and the Wireshark dissector.

Usage: capture_check.py --tshark TSHARK --dissector corvid.lua --work DIR -- HARNESS ARGS...

Runs the Wine harness (HARNESS ARGS, whose --work must be DIR) with CORVIDU_IO_CAPTURE naming a
file in DIR (its name outside the ANSI code page), then decodes the capture and compares its frames, one by one, with the frames of
the simulator's trace (DIR/sim-trace.txt): the same direction, sequence number and payload.
Skips (exit 0 with a note) when tshark is not installed.
"""
import argparse
import os
import subprocess
import sys


def trace_frames(path):
    frames = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if " | " not in line:
                continue
            host = line.startswith("host> seq=")
            probe = line.startswith("<probe seq=")
            if not host and not probe:
                continue
            if probe and ("fault=garble_sync" in line or "fault=wrong_length" in line):
                continue
            seq = line.split("seq=", 1)[1].split(" ", 1)[0]
            payload = line.split(" | ", 1)[1].replace(" ", "").lower()
            frames.append(f"{1 if host else 2} {seq} {payload}")
    return frames


def decode(tshark, dissector, capture, fields, display_filter=None):
    command = [tshark, "-n", "-X", f"lua_script:{dissector}", "-r", capture, "-T", "fields"]
    if display_filter:
        command += ["-Y", display_filter]
    for field in fields:
        command += ["-e", field]
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    if result.returncode != 0 or "Lua: Error" in result.stderr:
        raise SystemExit(f"FAIL: tshark: {result.stderr.strip()}")
    return [line.split("\t") for line in result.stdout.splitlines() if line]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tshark", default="")
    parser.add_argument("--dissector", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("harness", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if not args.tshark or not os.path.exists(args.tshark):
        print("SKIP: tshark is not installed")
        return 0
    harness = [a for a in args.harness if a != "--"]
    os.makedirs(args.work, exist_ok=True)
    # A name outside the ANSI code page: the DLL reads the variable and makes the file by their
    # UTF-16 names.
    capture = os.path.join(os.path.abspath(args.work), "\u0437\u0430\u043f\u0438\u0441\u044c.pcapng")
    if os.path.exists(capture):
        os.remove(capture)
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
    env["CORVIDU_IO_CAPTURE"] = "Z:" + capture.replace("/", "\\")
    if subprocess.run(harness, env=env, check=False).returncode != 0:
        print("FAIL: the harness failed")
        return 1
    if not os.path.exists(capture):
        print(f"FAIL: no capture at {capture}")
        return 1

    rows = decode(args.tshark, args.dissector, capture,
                  ["corvid.kind", "corvid.seq", "corvid.payload"], "corvid.payload")
    decoded = [" ".join(row) for row in rows]
    traced = trace_frames(os.path.join(args.work, "sim-trace.txt"))
    failures = []
    if not decoded:
        failures.append("no frames decoded")
    if len(decoded) != len(traced):
        failures.append(f"{len(decoded)} frames decoded, {len(traced)} in the trace")
    for i, (got, want) in enumerate(zip(decoded, traced)):
        if got != want:
            failures.append(f"frame {i}: decoded {got[:80]!r}, traced {want[:80]!r}")
            break
    records = decode(args.tshark, args.dissector, capture, ["corvid.kind", "corvid.port_name"])
    if not records or records[0][0] != "5" or "COM" not in records[0][1]:
        failures.append(f"the first record is not the port's open: {records[:1]}")
    if not records or records[-1][0] != "6":
        failures.append(f"the last record is not the port's close: {records[-1:]}")
    for failure in failures:
        print(f"FAIL: {failure}")
    if failures:
        return 1
    print(f"PASS: {len(decoded)} frames of the DLL's capture decode as the simulator traced them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
