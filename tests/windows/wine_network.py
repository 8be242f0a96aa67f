#!/usr/bin/env python3
"""The windows tier through the network: corvidu_io.dll under Wine reaches corvid-sim through
the port map, as on a Windows host with the probe on another machine.

  wine_network.py --mode socket|rfc2217 --prefix DIR --bindir DIR --sim CORVID_SIM --work DIR
                  --header include/corvidu_io.h [--com N]

socket: corvid-sim --listen on 127.0.0.1, the map's line COMn socket://127.0.0.1:PORT.
rfc2217: corvid-sim on a pty behind ser2net in RFC 2217 mode (labgrid's configuration), the
line COMn rfc2217://127.0.0.1:PORT. The map is named by CORVIDU_IO_PORT_MAP, a Windows path
(Z:\\...), in a folder whose name lies outside the ANSI code page. COM n has no device in the
prefix: only the map makes it a port. The host program runs its link scenario, and the checks
are the link scenario's own, on the simulator's trace.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "remote"))
import wine_harness as harness  # noqa: E402

SIM_ARGS = ["--firmware-version", harness.SIM_VERSION,
            "--features", ",".join(hex(w) for w in harness.SIM_FEATURES),
            "--fault", "cmd=CMD_GET_FIRMWARE_VERSION,nth=5,kind=garble_sync"]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def start_listening_sim(sim, work, trace):
    out = os.path.join(work, "sim-output.txt")
    with open(out, "w") as f:
        proc = subprocess.Popen([sim, "--listen", "127.0.0.1:0", "--trace", trace, *SIM_ARGS],
                                stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(out) as f:
            text = f.read()
        if " ready on tcp " in text:
            return proc, "socket://" + text.split(" ready on tcp ")[1].split()[0]
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    proc.kill()
    proc.wait()
    raise harness.TierError("corvid-sim --listen did not serve: " + text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mode", choices=["socket", "rfc2217"], required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--com", type=int, default=21)
    parser.add_argument("--timeout", type=int, default=180)
    args = parser.parse_args()
    prefix = os.path.abspath(args.prefix)
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    trace_path = os.path.join(work, "sim-trace.txt")
    proc = lab = None
    try:
        harness.need_tool("wine")
        if not harness.prefix_ready(prefix):
            raise harness.TierError(f"no Wine prefix at {prefix} (windows_prefix builds it)")
        if args.mode == "socket":
            proc, url = start_listening_sim(args.sim, work, trace_path)
        else:
            import remote_lab  # noqa: E402 (ser2net's configuration of the remote tier)
            if remote_lab.missing_tools():
                raise harness.TierError("missing " + ", ".join(remote_lab.missing_tools()))
            os.environ["CORVID_SIM"] = args.sim
            lab = remote_lab.RemoteLab(7, "rfc2217", sim_args=SIM_ARGS)
            trace_path = lab.trace_path
            url = lab.url()
        # The map in a folder whose name lies outside the ANSI code page: the library reads
        # the variable and opens the file by their UTF-16 names.
        map_dir = os.path.join(work, "\u043a\u0430\u0440\u0442\u0430")
        os.makedirs(map_dir, exist_ok=True)
        map_path = os.path.join(map_dir, "ports.map")
        with open(map_path, "w") as f:
            f.write("# the probe on another machine\nCOM%d %s\n" % (args.com, url))
        env = dict(harness.wine_env(prefix), LC_ALL="C.UTF-8", LANG="C.UTF-8")
        env["CORVIDU_IO_PORT_MAP"] = windows_path(map_path)
        out_path = os.path.join(work, "host-stdout.txt")
        err_path = os.path.join(work, "host-stderr.txt")
        host = os.path.join(args.bindir, "host_program.exe")
        with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
            rc = subprocess.run(["wine", host, "link", "--com", str(args.com)], cwd=work, env=env,
                                stdin=subprocess.DEVNULL, stdout=out_file, stderr=err_file,
                                timeout=args.timeout).returncode
    except harness.TierError as e:
        harness.loud(f"CANNOT RUN: {e}")
        return 1
    finally:
        if proc:
            proc.terminate()
            proc.wait(10)
        if lab:
            lab.stop_sim()
    with open(out_path, encoding="utf-8", errors="replace") as f:
        out = f.read()
    with open(trace_path, encoding="utf-8", errors="replace") as f:
        trace = [line.rstrip("\n") for line in f]
    if lab:
        lab.close()
    print(out, end="")
    checks = harness.Checks()
    checks.that(rc == 0, f"host program exit code {rc}")
    checks.that("PASS link" in out, "host program reports PASS link")
    harness.check_link(checks, out, trace)
    if checks.failures:
        for text in checks.failures:
            print(f"CHECK FAILED: {text}")
        print("\n".join(trace[-40:]))
        with open(err_path, encoding="utf-8", errors="replace") as f:
            print("\n".join(f.read().splitlines()[-40:]))
        return 1
    print(f"windows network {args.mode}: all checks passed ({len(trace)} frames traced)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
