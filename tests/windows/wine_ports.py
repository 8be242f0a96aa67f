#!/usr/bin/env python3
"""The windows tier's scenarios on the prefix's serial devices, beside wine_harness.py:

  wine_ports.py discovery --prefix DIR --bindir DIR --sim PATH --work DIR
      corvid-sim on the two probes that the prefix's registry lists as Ports-class devices
      (wine_devices.TIER_DEVICES); host_program.exe opens them by position, through the
      device-setup calls, as links (ZQ55xx_Open(0|1)) and as connections ("USB:0|1"), and the
      probe at position 1 by its port's name ("COMn", "\\\\.\\COMn").
  wine_ports.py second_open --prefix DIR --bindir DIR --sim PATH --work DIR --com N
      Opens one COM port twice through the DLL and records what the second open gave.

Exit 0 when every check passed, 1 otherwise.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import wine_devices
import wine_harness as wh


def run_wine(command, work, env, timeout, cwd=None):
    """Runs a Windows program under Wine, in `cwd` (default: the work directory), with its
    output in files of the work directory; returns (exit code or None after a time-out, stdout
    text, stderr text)."""
    out_path = os.path.join(work, "host-stdout.txt")
    err_path = os.path.join(work, "host-stderr.txt")
    rc = None
    with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
        try:
            rc = subprocess.run(command, cwd=cwd or work, env=env, stdin=subprocess.DEVNULL,
                                stdout=out_file, stderr=err_file, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            rc = None
    with open(out_path, encoding="utf-8", errors="replace") as f:
        out = f.read()
    with open(err_path, encoding="utf-8", errors="replace") as f:
        err = f.read()
    return rc, out, err


def fresh(path):
    path = os.path.abspath(path)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def probe_coms():
    """The COM numbers of the registered probes, in the order Wine lists them."""
    coms = []
    for d in wine_devices.TIER_DEVICES:
        if "Corvid" in d.friendly_name:
            coms.append(int(d.port_name[3:]))
    return coms


def hex_text(text):
    return " ".join(f"{b:02X}" for b in text.encode("ascii"))


def writes_carrying(trace, text):
    return [line for line in trace if line.startswith("host>") and " CMD_WRITE_MSG" in line
            and hex_text(text) in line]


def check_prerequisites(args):
    wh.need_tool("wine")
    if not wh.prefix_ready(args.prefix):
        raise wh.TierError(f"no Wine prefix at {args.prefix} (the windows_prefix test builds it)")
    if not wine_devices.registered(args.prefix, wine_devices.TIER_DEVICES):
        raise wh.TierError("the Ports-class devices are not registered in the prefix (the "
                           "windows_prefix test registers them)")
    host = os.path.abspath(os.path.join(args.bindir, "host_program.exe"))
    if not os.path.isfile(host):
        raise wh.TierError(f"{host} is missing: build the win32 tree first")
    if not (args.sim and os.access(args.sim, os.X_OK)):
        raise wh.TierError(f"corvid-sim not found ('{args.sim}'): build the Linux tree first")
    return host


def report(checks, name, out, err, sims):
    if checks.failures:
        for text in checks.failures:
            print(f"CHECK FAILED: {text}")
        for com, sim in sims:
            trace = sim.trace()
            print(f"---- COM{com}: simulator output ----\n" + "\n".join(sim.lines))
            print(f"---- COM{com}: trace (last 20 of {len(trace)} lines) ----")
            print("\n".join(trace[-20:]))
        if err:
            print("---- stderr (last 40 lines) ----\n" + "\n".join(err.splitlines()[-40:]))
        return 1
    print(f"windows {name}: all checks passed")
    return 0


def start_probe_simulators(args, work, coms, sims):
    """Starts one simulator per COM number in `coms`, each in its own folder below `work` and
    naming its COM in its firmware version; appends (com, simulator) to `sims` as each starts,
    so that a caller's clean-up stops those that did."""
    for com in coms:
        sim_work = os.path.join(work, f"COM{com}")
        os.makedirs(sim_work)
        sims.append((com, wh.Simulator(args.sim, sim_work, args.prefix, com,
                                       version=f"Corvid probe on COM{com}")))


def discovery(args):
    host = check_prerequisites(args)
    work = fresh(args.work)
    coms = probe_coms()
    for com in coms:
        if not wh.port_reserved(args.prefix, com):
            raise wh.TierError(f"COM{com} is not reserved in the prefix")
    sims = []
    try:
        start_probe_simulators(args, work, coms, sims)
        started = time.monotonic()
        # The probe at position 1 opened by its port's name: read as a position, "COMn"
        # would reach the probe at position 0.
        rc, out, err = run_wine(["wine", host, "discovery", "--com", str(coms[1])], work,
                                wh.wine_env(args.prefix), args.timeout)
    finally:
        for _, sim in sims:
            sim.stop()
    print(out, end="")
    print(f"host program: exit {rc} after {time.monotonic() - started:.1f} s")
    checks = wh.Checks()
    checks.that(rc == 0 and "PASS discovery" in out, f"host program exit {rc}, PASS discovery")
    for index, (com, sim) in enumerate(sims):
        version = f"firmware version: Corvid probe on COM{com}"
        checks.that(f"ZQ55xx_Open({index}): {version}" in out,
                    f"ZQ55xx_Open({index}) reached the probe on COM{com}")
        checks.that(f'DTC_IO_Open("USB:{index}"): {version}; echo: message to probe {index}'
                    in out, f'DTC_IO_Open("USB:{index}") reached the probe on COM{com}')
        trace = sim.trace()
        mine = writes_carrying(trace, f"message to probe {index}")
        other = writes_carrying(trace, f"message to probe {1 - index}")
        checks.that(len(mine) == 1 and not other,
                    f"COM{com} got the message for position {index} only "
                    f"({len(mine)} of its own, {len(other)} of the other)")
        by_name = writes_carrying(trace, f"message to COM{coms[1]} by name")
        checks.that(len(by_name) == (2 if com == coms[1] else 0),
                    f"COM{com} got {len(by_name)} of the 2 messages sent to \"COM{coms[1]}\" and "
                    f"\"\\\\.\\COM{coms[1]}\"")
        versions = [line for line in trace if line.startswith("host>")
                    and " CMD_GET_FIRMWARE_VERSION" in line]
        checks.that(len(versions) == (4 if com == coms[1] else 2),
                    f"COM{com} answered the link's and the connection's version requests: "
                    f"{len(versions)}")
    return report(checks, "discovery", out, err, sims)


def second_open(args):
    host = check_prerequisites(args)
    work = fresh(args.work)
    if not wh.port_reserved(args.prefix, args.com):
        raise wh.TierError(f"COM{args.com} is not reserved in the prefix")
    sim = wh.Simulator(args.sim, work, args.prefix, args.com)
    try:
        rc, out, err = run_wine(["wine", host, "second_open", "--com", str(args.com)], work,
                                wh.wine_env(args.prefix), args.timeout)
    finally:
        sim.stop()
    print(out, end="")
    checks = wh.Checks()
    checks.that(rc == 0 and "PASS second_open" in out, f"host program exit {rc}, PASS")
    second = [line for line in out.splitlines() if line.startswith("second open:")]
    if checks.that(len(second) == 1, "the second open's result is reported"):
        verdict = "refused" if second[0].strip() != "second open: 0" else "granted"
        with open(os.path.join(work, "second-open.txt"), "w", encoding="utf-8") as f:
            f.write(f"COM{args.com} opened twice under Wine: second open {verdict} "
                    f"({second[0]})\n")
        print(f"RECORDED: under this Wine the second open of COM{args.com} is {verdict} "
              f"({second[0]})")
        # The first link asks for the version once; a granted second link asks once more.
        versions = [line for line in sim.trace() if line.startswith("host>")
                    and " CMD_GET_FIRMWARE_VERSION" in line]
        want = 2 if verdict == "granted" else 1
        checks.that(len(versions) == want,
                    f"the simulator saw {want} version request(s) for a {verdict} second open: "
                    f"{len(versions)}")
    return report(checks, "second_open", out, err, [(args.com, sim)])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=["discovery", "second_open"])
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--com", type=int, default=13)
    parser.add_argument("--timeout", type=int, default=180)
    args = parser.parse_args()
    args.prefix = os.path.abspath(args.prefix)
    try:
        return discovery(args) if args.scenario == "discovery" else second_open(args)
    except wh.TierError as e:
        wh.loud(f"CANNOT RUN: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
