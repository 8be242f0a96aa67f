"""The remote path against the local pty, in one run: a firmware update and a 64 KiB message
echo through libcorvidu_io.so, once to a corvid-sim on a local pseudo-terminal (COM1) and once
to a corvid-sim behind ser2net and scripts/remote-probe.sh on 127.0.0.1 (COM7), both in the
same ports directory and open side by side. Prints a Markdown table.

    /usr/bin/python3 tests/remote/bench_remote.py [--build build/linux] [--repetitions 9]

Each repetition times every arm once, local and remote in turn (the order alternates), with
the port opened beforehand (its one-second settle pause is not timed). The ratio is local time /
remote time: the remote path's throughput as a share of the local pty's.
"""

import argparse
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import remote_lab as lab_  # noqa: E402

LOCAL_COM, REMOTE_COM = 1, 7
FIRMWARE_AT = 0x00200000


def timed(fn):
    start = time.perf_counter()
    rc = fn()
    elapsed = time.perf_counter() - start
    if rc != 0:
        raise RuntimeError("a measured call failed (%d)" % rc)
    return elapsed


class Arm:
    """One probe, its link (for the firmware update) and its connection (for messages)."""

    def __init__(self, lib, com):
        self.lib = lib
        rc, self.link = lab_.open_link(lib, lab_.port_com(com))
        if rc != 0:
            raise RuntimeError("COM%d did not open" % com)
        rc, self.handle = lab_.dtc_open(lib, b"USB:%d" % lab_.port_com(com))
        if rc != 0:
            raise RuntimeError("DTC_IO_Open of COM%d: %s" % (com, lib.DTC_Get_Error()))

    def firmware(self, path):
        return self.lib.ZQ55xx_FirmwareUpdate(self.link, path.encode(), FIRMWARE_AT)

    def message(self, data):
        # The echo waits once the last chunk is answered: two polls back to back find it.
        rc, reply, _ = lab_.message_echo(self.lib, self.handle, data, wait=0)
        return rc if rc != 0 else (0 if reply == data else -100)

    def close(self):
        self.lib.DTC_IO_Close(self.handle)
        self.lib.ZQ55xx_Close(self.link)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build", "linux"))
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--firmware-kib", type=int, default=256)
    parser.add_argument("--chardelay", action="store_true",
                        help="ser2net with its default character delay (off otherwise)")
    args = parser.parse_args()
    missing = lab_.missing_tools()
    if missing:
        sys.exit("bench_remote: missing " + ", ".join(missing))
    os.environ.setdefault("CORVID_SIM", os.path.join(args.build, "sim", "corvid-sim"))
    os.environ.setdefault("CORVIDU_IO_LIBRARY", os.path.join(args.build, "libcorvidu_io.so"))
    os.environ.setdefault("CORVID_REMOTE_PROBE", os.path.join(REPO, "scripts", "remote-probe.sh"))

    lib = lab_.load_library()
    lab = lab_.RemoteLab(REMOTE_COM, trace=False, chardelay=args.chardelay)
    local_sim = None
    arms = {}
    try:
        # The local probe in the same ports directory as the remote one.
        local_sim = lab_.start_sim(lab.user_dir, LOCAL_COM, os.path.join(lab.root, "local.bin"),
                                   None, os.path.join(lab.root, "local-sim.log"))
        arms = {"local": Arm(lib, LOCAL_COM), "remote": Arm(lib, REMOTE_COM)}
        image = os.path.join(lab.root, "firmware.bin")
        with open(image, "wb") as f:
            f.write(lab_.pattern(args.firmware_kib * 1024, 3))
        message = lab_.pattern(64 * 1024, 9)
        jobs = {
            "Firmware update, %d KiB image" % args.firmware_kib: lambda a: a.firmware(image),
            "64 KiB message and its echo": lambda a: a.message(message),
        }
        times = {(job, arm): [] for job in jobs for arm in arms}
        for rep in range(args.repetitions):
            order = ["local", "remote"] if rep % 2 == 0 else ["remote", "local"]
            for job, fn in jobs.items():
                for arm in order:
                    times[(job, arm)].append(timed(lambda: fn(arms[arm])))
    finally:
        for arm in arms.values():
            arm.close()
        if local_sim:
            local_sim.stop()
        lab.close()

    commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    print("Run of %s UTC, commit %s, %s, %d CPUs, load average %.1f at the end; %d repetitions;"
          " ser2net chardelay %s" % (time.strftime("%Y-%m-%d %H:%M", time.gmtime()),
                                      commit or "?", platform.release(), os.cpu_count(),
                                      os.getloadavg()[0], args.repetitions,
                                      "on" if args.chardelay else "off"))
    print()
    print("| job | local pty ms | remote ms | ratio (median) | ratio (worst) |")
    print("|---|---|---|---|---|")
    for job in jobs:
        local, remote = times[(job, "local")], times[(job, "remote")]
        ratios = [lo / re for lo, re in zip(local, remote)]
        print("| %s | %.1f | %.1f | %.3f | %.3f |" % (
            job, statistics.median(local) * 1e3, statistics.median(remote) * 1e3,
            statistics.median(ratios), min(ratios)))


if __name__ == "__main__":
    main()
