#!/usr/bin/env python3
"""The windows tier under Wine: corvidu_io.dll loaded by a 32-bit host program, talking to
corvid-sim through a COM port of the Wine prefix that points at the simulator's pty.

  wine_harness.py prefix --prefix DIR [--com N]...
      Builds the Wine prefix once (wineboot) and reserves the scenarios' COM numbers in it;
      later calls find it ready.
  wine_harness.py run --scenario exports|link|dtc|maint|reasons|paths --prefix DIR --bindir DIR
                      --sim PATH --work DIR [--com N]
      Runs one scenario of host_program.exe and checks what the simulator saw.

Exit 0 when every check passed, 1 otherwise. A missing tool is a failure, named loudly.
"""

import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time

import wine_devices

# The shared corvid-sim starter.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import corvid_sim  # noqa: E402

# A 32-bit prefix for the 32-bit DLL; CORVIDU_WINE_ARCH=win64 (the 64-bit build tree's tests)
# makes and uses a 64-bit one, whose 64-bit side loads the 64-bit DLL.
WINE_BASE_ENV = {
    "WINEARCH": os.environ.get("CORVIDU_WINE_ARCH", "win32"),
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
    "WINEDEBUG": "-all",
    "DISPLAY": "",
}

SIM_VERSION = "Corvid wine tier 1.0"
SIM_FEATURES = [0x00010002, 0x00000010, 0xA1B2C3D4]
LOCAL_ID = 0x02001802

# What the maintenance scenario writes, and where.
FIRMWARE_SIZE = 256 * 1024
FIRMWARE_ADDRESS = 0x00100000
APP_SIZE = 10 * 1024 + 100
APP_ADDRESS = 0x00040000
CONFIG_ADDRESS = 0x007FF000
SECTOR = 4096
IP = 0x6401A8C0  # 192.168.1.100, first octet in the lowest byte
NETMASK = 0x00FFFFFF
GATEWAY = 0x0101A8C0
FLAG_USB_SERIAL = 0x00001000
FLAG_IP_CONFIGURED = 0x00010000


class TierError(Exception):
    pass


def loud(text):
    bar = "!" * 78
    print(f"{bar}\nwindows tier: {text}\n{bar}", file=sys.stderr, flush=True)


def wine_env(prefix, debug=None):
    env = dict(os.environ)
    env.update(WINE_BASE_ENV)
    env["WINEPREFIX"] = prefix
    if debug:
        env["WINEDEBUG"] = debug
    return env


def need_tool(name):
    path = shutil.which(name)
    if path is None:
        raise TierError(f"'{name}' is not installed (Debian: dpkg --add-architecture i386; "
                        "apt-get update; apt-get install wine wine32)")
    return path


# ---- The prefix ----------------------------------------------------------------------------

def prefix_ready(prefix):
    return os.path.isfile(os.path.join(prefix, "system.reg")) and os.path.isdir(
        os.path.join(prefix, "dosdevices"))


def ports_dir(prefix):
    """Where corvid-sim puts its COMn entries: inside the prefix, beside dosdevices."""
    return os.path.join(prefix, "corvid-ports")


def port_reserved(prefix, com):
    """True when the prefix's registry maps COM<com> onto our ports directory."""
    want = f'"COM{com}"="{os.path.join(ports_dir(prefix), f"COM{com}")}"'
    try:
        with open(os.path.join(prefix, "system.reg"), encoding="utf-8", errors="replace") as f:
            return want in f.read()
    except OSError:
        return False


def reserve_ports(prefix, coms):
    """Maps each COM number onto the simulator's entry in HKLM\\Software\\Wine\\Ports.

    At every session start Wine's mount manager links the host's serial devices (/dev/ttyS0 as
    COM1, and so on) into dosdevices, replacing a link that is already there; a COM number
    named in this key is left out of that and linked to the path given instead. So the link
    that corvid-sim makes stays, or is made again onto the same pty.
    """
    os.makedirs(ports_dir(prefix), exist_ok=True)
    env = wine_env(prefix)
    # One registry import for all of them: every wine start costs a second or more.
    missing = [com for com in coms if not port_reserved(prefix, com)]
    if missing:
        reg = os.path.join(prefix, "corvid-ports-reserved.reg")
        with open(reg, "w", encoding="utf-8", newline="\r\n") as f:
            f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n")
            for com in missing:
                path = os.path.join(ports_dir(prefix), f"COM{com}").replace("\\", "\\\\")
                f.write(f'"COM{com}"="{path}"\n')
        result = subprocess.run(["wine", "regedit", "/S", reg], env=env, capture_output=True,
                                text=True, timeout=120)
        if result.returncode != 0:
            raise TierError(f"could not reserve COM ports in the prefix: {result.stderr}")
    server = shutil.which("wineserver")
    if server:
        subprocess.run([server, "-w"], env=env, timeout=120)
    for com in coms:
        if not port_reserved(prefix, com):
            raise TierError(f"COM{com} is not reserved in {prefix}/system.reg")
    print(f"COM ports reserved for corvid-sim: {', '.join(f'COM{c}' for c in coms)}")


def build_prefix(prefix, coms):
    need_tool("wine")
    wineboot = need_tool("wineboot")
    if prefix_ready(prefix):
        print(f"Wine prefix ready: {prefix}")
    else:
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(os.path.dirname(prefix) or ".", exist_ok=True)
        started = time.monotonic()
        env = wine_env(prefix)
        result = subprocess.run([wineboot, "-i"], env=env, capture_output=True, text=True,
                                timeout=240)
        # wineboot returns before the server has written the registry: wait for it.
        server = shutil.which("wineserver")
        if server:
            subprocess.run([server, "-w"], env=env, timeout=240)
        if result.returncode != 0 or not prefix_ready(prefix):
            print(result.stdout)
            print(result.stderr, file=sys.stderr)
            raise TierError(f"wineboot could not build the prefix {prefix}")
        print(f"Wine prefix built in {time.monotonic() - started:.1f} s: {prefix}")
    reserve_ports(prefix, coms)
    try:
        if wine_devices.register(prefix, wine_env(prefix)):
            print("Ports-class devices registered: " +
                  ", ".join(d.friendly_name for d in wine_devices.TIER_DEVICES))
    except RuntimeError as e:
        raise TierError(str(e))


# ---- The simulator -------------------------------------------------------------------------

class Simulator:
    """corvid-sim on a pty, its COM port linked into the Wine prefix."""

    def __init__(self, sim, work, prefix, com, flash=None, faults=(), version=SIM_VERSION):
        self.link = os.path.join(prefix, "dosdevices", f"com{com}")
        self.trace_path = os.path.join(work, "sim-trace.txt")
        self.output_path = os.path.join(work, "sim-output.txt")
        ports = ports_dir(prefix)
        os.makedirs(ports, exist_ok=True)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        args = ["--name", "Corvid Debug Probe", "--link", self.link, "--trace", self.trace_path,
                "--firmware-version", version,
                "--features", ",".join(hex(w) for w in SIM_FEATURES)]
        if flash:
            args += ["--flash", flash]
        for fault in faults:
            args += ["--fault", fault]
        print(f"simulator: {sim} --ports {ports} --com {com} " + " ".join(args), flush=True)
        try:
            self.sim = corvid_sim.start(sim, ports=ports, com=com, args=args,
                                        output=self.output_path, timeout=20)
        except corvid_sim.SimStartError as e:
            raise TierError(str(e)) from e
        if not os.path.lexists(self.link):
            self.stop()
            raise TierError(f"corvid-sim did not create {self.link}")

    @property
    def lines(self):
        if not os.path.exists(self.output_path):
            return []
        with open(self.output_path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n") for line in f]

    def stop(self):
        self.sim.stop()
        if os.path.lexists(self.link):
            os.unlink(self.link)

    def trace(self):
        if not os.path.exists(self.trace_path):
            return []
        with open(self.trace_path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n") for line in f]


# ---- Checks --------------------------------------------------------------------------------

class Checks:
    def __init__(self):
        self.failures = []

    def that(self, condition, text):
        if not condition:
            self.failures.append(text)
        return condition


def requests(trace, command):
    return [line for line in trace if line.startswith("host>") and f" {command}" in line]


def replies(trace, command):
    return [line for line in trace if line.startswith("<probe") and f" {command}" in line]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def check_link(checks, out, trace):
    checks.that("garbled reply refused" in out, "the garbled fifth reply was refused")
    versions = [line for line in out.splitlines() if line.startswith("version")]
    checks.that(len(versions) == 4, f"four version exchanges reported, got {versions}")
    for line in versions:
        checks.that(line.endswith(": " + SIM_VERSION), f"version text: {line}")
    sent = requests(trace, "CMD_GET_FIRMWARE_VERSION")
    checks.that(len(sent) == 5, f"the simulator saw 5 CMD_GET_FIRMWARE_VERSION, got {len(sent)}")
    for line in sent:
        checks.that(line.endswith("| 00 15 00 00 00 00 00 00 00 00"),
                    f"request payload 00 15 + 8 zeros: {line}")
    answered = replies(trace, "CMD_GET_FIRMWARE_VERSION")
    checks.that(len(answered) == 5 and all("status=0x0000" in l for l in answered),
                f"5 replies with status 0: {answered}")
    checks.that(len(answered) == 5 and "fault=garble_sync" in answered[-1],
                f"the fifth reply carried the garbled sync: {answered[-1:]}")
    seqs = [line.split()[1] for line in sent]
    checks.that(len(set(seqs)) == len(seqs), f"every request has its own sequence number: {seqs}")
    invalid = [line for line in trace if "invalid" in line]
    checks.that(not invalid, f"no invalid host frame: {invalid}")


def check_dtc(checks, out, err, trace):
    checks.that("received: 65536 bytes from 0x02001802, message id 1234" in out,
                "the host program received the whole message with sender and message id")
    checks.that(f"firmware version: {SIM_VERSION}" in out, "firmware version over DTC")
    words = " ".join(f"{w:08X}" for w in SIM_FEATURES)
    checks.that(f"feature array: {4 * len(SIM_FEATURES)} bytes: {words}" in out,
                "the simulator's feature array in host order")
    checks.that("feature id: 00C0FFEE" in out, "the feature block's Id read at the first open")
    chunks = requests(trace, "CMD_WRITE_MSG")
    checks.that(len(chunks) == (65536 + 555) // 556,
                f"64 KiB travel in {(65536 + 555) // 556} CMD_WRITE_MSG chunks, got {len(chunks)}")
    checks.that(len(requests(trace, "CMD_READ_MSG")) >= 2, "CMD_READ_MSG polls and reads")
    checks.that(len(requests(trace, "CMD_READ_FLASH")) >= 1,
                "the feature query read the configuration sector at the first open")
    for text in ("CMD: DTC_IO_Open()", "MSG: DTC_IO_Open"):
        checks.that(text in err, f"debugger output carries \"{text}\" (WINEDEBUG=+debugstr)")


# The reasons scenario: a 4000-byte firmware file is a 4096-byte image of 16 program chunks; the
# second update is refused on its third chunk.
REASONS_FIRMWARE_SIZE = 4000
REASONS_REFUSED_WRITE = 16 + 3


def check_reasons(checks, out, trace):
    checks.that(": the probe refused CMD_WRITE_FLASH with status 0x0002" in out,
                "the reason's text names the refused command and its status")
    events = [line for line in out.splitlines() if line.startswith("progress:")]
    checks.that(events and events[0] == "progress: 0 1/1", f"first event erases 1/1: {events[:1]}")
    checks.that("progress: 4 4096/4096" in events, "the first update reports DONE 4096/4096")
    checks.that(events[-2:] == ["progress: 1 512/4096", "progress: 5 512/4096"],
                "the refused update's last events are PROGRAM 512/4096, then FAILED with the "
                f"same counts: {events[-2:]}")
    written = requests(trace, "CMD_WRITE_FLASH")
    checks.that(len(written) == REASONS_REFUSED_WRITE,
                f"the simulator saw {REASONS_REFUSED_WRITE} CMD_WRITE_FLASH, got {len(written)}")
    refused = replies(trace, "CMD_WRITE_FLASH")
    checks.that(refused and "status=0x0002" in refused[-1],
                f"the last CMD_WRITE_FLASH reply carries status 2: {refused[-1:]}")
    checks.that(len(requests(trace, "CMD_VERIFY_FLASH")) == 1,
                "only the first update was verified")


def header_exports(path):
    with open(path, encoding="utf-8") as f:
        return len(re.findall(r"CORVIDU_IO_CALL\s+[A-Za-z_][A-Za-z0-9_]*\s*\(", f.read()))


def make_file(path, size, seed):
    data = random.Random(seed).randbytes(size)
    with open(path, "wb") as f:
        f.write(data)
    return data


def check_maint(checks, out, flash_path, before, firmware, app):
    checks.that(f"firmware version: {SIM_VERSION}" in out, "firmware version over the link")
    if not checks.that(os.path.exists(flash_path), f"flash file {flash_path} exists"):
        return
    with open(flash_path, "rb") as f:
        flash = f.read()
    if not checks.that(len(flash) == 8 * 1024 * 1024, f"flash file of 8 MiB: {len(flash)}"):
        return

    # The wrapped firmware image.
    n = len(firmware)
    length = (n + 3) & ~3
    size = (n + 279) & ~0xFF
    word = (firmware[4:8] + bytes(4))[:4]
    image = flash[FIRMWARE_ADDRESS:FIRMWARE_ADDRESS + size]
    checks.that(image[0:4] == b"VEKO", f"signature VEKO: {image[0:4].hex()}")
    checks.that(image[4:8] == bytes([0x01, 0x59, 0x53, 0x58]), f"start tag: {image[4:8].hex()}")
    checks.that(image[8:12] == word, f"image word: {image[8:12].hex()} want {word.hex()}")
    checks.that(u32(image, 12) == length, f"image length {u32(image, 12)} want {length}")
    checks.that(image[16:16 + n] == firmware, "the image file byte for byte")
    checks.that(image[16 + n:16 + length] == b"\xff" * (length - n), "fill to the length")
    trailer = image[16 + length:16 + length + 8]
    checks.that(trailer == bytes([0x06, 0x59, 0x53, 0x58]) + word, f"trailer: {trailer.hex()}")
    checks.that(image[16 + length + 8:] == b"\xff" * (size - length - 24), "0xFF to the size")

    # The stored application and its record.
    s = (len(app) + 255) & ~0xFF
    stored = flash[APP_ADDRESS:APP_ADDRESS + s]
    checks.that(stored[:len(app)] == app, "the application at 0x00040000 byte for byte")
    checks.that(stored[len(app):] == b"\xff" * (s - len(app)), "0xFF after the application")
    sector = flash[CONFIG_ADDRESS:CONFIG_ADDRESS + SECTOR]
    old = before[CONFIG_ADDRESS:CONFIG_ADDRESS + SECTOR]
    mem0 = u32(sector, 28)
    record = sector[256:276]
    want = (bytes([0x02, 0x18, 0x0A, 0xB0, 0x00, 0x00, 0x04, 0x00]) + struct.pack("<II", mem0, s)
            + bytes([0xFD, 0xE7, 0xF5, 0x4F]))
    checks.that(record == want, f"AppRecord: {record.hex()} want {want.hex()}")
    checks.that(sector[276:512] == bytes(236), "the rest of the AppRecord region is zero")

    # The network words and the flags.
    checks.that(u32(sector, 52) == IP, f"IpAddress 0x{u32(sector, 52):08X}")
    checks.that(u32(sector, 56) == NETMASK, f"Netmask 0x{u32(sector, 56):08X}")
    checks.that(u32(sector, 60) == GATEWAY, f"Gateway 0x{u32(sector, 60):08X}")
    flags, old_flags = u32(sector, 4), u32(old, 4)
    want_flags = old_flags | FLAG_USB_SERIAL | FLAG_IP_CONFIGURED
    checks.that(flags == want_flags,
                f"Flags 0x{flags:08X}: 0x{old_flags:08X} with the USB-serial and IP-configured "
                f"bits set, want 0x{want_flags:08X}")

    # Everything else of the sector as it was before the run.
    checks.that(u32(old, 0) != 0xFFFFFFFF, "the simulator laid down a configuration sector")
    checks.that(sector[0:4] == old[0:4] and sector[8:52] == old[8:52],
                "the feature block words other than Flags unchanged")
    checks.that(sector[64:256] == old[64:256], "sector bytes 64 to 255 unchanged")
    checks.that(sector[512:] == old[512:], "sector bytes 512 to 4095 unchanged")


# ---- One scenario --------------------------------------------------------------------------

# The images of the paths scenario, as host_program.exe names them (UTF-8, a backslash
# between folder and file).
UTF8_IMAGES = ["fw-\u043f\u0440\u043e\u0431\u0430-\u56fa\u4ef6.bin",
               "image folder\\fw with spaces.bin"]


def check_paths(checks, flash_path, images):
    """Each image at its address of the simulator's flash, inside its wrapper, 1 MiB apart."""
    if not checks.that(os.path.exists(flash_path), f"flash file {flash_path} exists"):
        return
    with open(flash_path, "rb") as f:
        flash = f.read()
    for i, (name, image) in enumerate(zip(UTF8_IMAGES, images)):
        at = FIRMWARE_ADDRESS + i * 0x00100000
        checks.that(flash[at:at + 4] == b"VEKO", f"{name}: signature at 0x{at:08X}")
        checks.that(flash[at + 16:at + 16 + len(image)] == image,
                    f"{name}: the file byte for byte at 0x{at + 16:08X}")


def run_scenario(args):
    need_tool("wine")
    if not prefix_ready(args.prefix):
        raise TierError(f"no Wine prefix at {args.prefix} (the windows_prefix test builds it)")
    if args.scenario != "exports" and not port_reserved(args.prefix, args.com):
        raise TierError(f"COM{args.com} is not reserved in the prefix (the windows_prefix "
                        f"test reserves the COM ports of the scenarios)")
    host = os.path.join(args.bindir, "host_program.exe")
    for path in (host, os.path.join(args.bindir, "corvidu_io.dll")):
        if not os.path.isfile(path):
            raise TierError(f"{path} is missing: build the win32 tree first")
    if args.scenario != "exports" and not (args.sim and os.access(args.sim, os.X_OK)):
        raise TierError(f"corvid-sim not found ('{args.sim}'): build the Linux tree first "
                        "and configure the win32 tree with -DCORVID_SIM_EXECUTABLE=...")

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    command = ["wine", host, args.scenario, "--com", str(args.com)]
    debug = None
    flash_path = os.path.join(work, "flash.bin")
    firmware = app = None
    if args.scenario == "dtc":
        # The options file in the host program's current directory raises the log level;
        # Wine shows OutputDebugStringA text on stderr with +debugstr.
        with open(os.path.join(work, "qvcorvidopts.cfg"), "w", newline="\r\n") as f:
            f.write("[EmulatorId=000]\nEmuLogVerbose=3\n")
        debug = "-all,+debugstr"
    if args.scenario == "reasons":
        make_file(os.path.join(work, "firmware.bin"), REASONS_FIRMWARE_SIZE, 3)
        command += ["--firmware", "firmware.bin", "--flash-address", "0x00100000"]
    images = []
    if args.scenario == "paths":
        os.makedirs(os.path.join(work, "image folder"))
        for i, name in enumerate(UTF8_IMAGES):
            images.append(make_file(os.path.join(work, *name.split("\\")), 4096 + 100 * i,
                                    5 + i))
        command += ["--flash-address", hex(FIRMWARE_ADDRESS)]
    if args.scenario == "maint":
        firmware = make_file(os.path.join(work, "firmware.bin"), FIRMWARE_SIZE, 1)
        app = make_file(os.path.join(work, "app.bin"), APP_SIZE, 2)
        command += ["--firmware", "firmware.bin", "--flash-address", hex(FIRMWARE_ADDRESS),
                    "--app", "app.bin", "--load", "0x20000000", "--ip", hex(IP),
                    "--netmask", hex(NETMASK), "--gateway", hex(GATEWAY)]

    sim = None
    if args.scenario != "exports":
        faults = []
        if args.scenario == "link":
            faults = ["cmd=CMD_GET_FIRMWARE_VERSION,nth=5,kind=garble_sync"]
        if args.scenario == "reasons":
            faults = [f"cmd=CMD_WRITE_FLASH,nth={REASONS_REFUSED_WRITE},kind=refuse,status=2"]
        sim = Simulator(args.sim, work, args.prefix, args.com,
                        flash_path if args.scenario in ("maint", "paths") else None, faults)
    before = None
    if args.scenario == "maint":
        # The flash as the simulator laid it down, before the host program changes it.
        with open(flash_path, "rb") as f:
            before = f.read()
    # The host program's output goes to files, not pipes: the wineserver that wine starts
    # inherits them and outlives the program by a few seconds, and nothing need wait for it.
    out_path = os.path.join(work, "host-stdout.txt")
    err_path = os.path.join(work, "host-stderr.txt")
    started = time.monotonic()
    rc = None
    try:
        with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
            rc = subprocess.run(command, cwd=work, env=wine_env(args.prefix, debug),
                                stdin=subprocess.DEVNULL, stdout=out_file, stderr=err_file,
                                timeout=args.timeout).returncode
    except subprocess.TimeoutExpired:
        rc = None
    finally:
        if sim:
            sim.stop()
    elapsed = time.monotonic() - started
    with open(out_path, encoding="utf-8", errors="replace") as f:
        out = f.read()
    with open(err_path, encoding="utf-8", errors="replace") as f:
        err = f.read()

    print(out, end="")
    print(f"host program: exit {rc} after {elapsed:.1f} s", flush=True)
    checks = Checks()
    if rc is None:
        checks.failures.append(f"the host program did not finish within {args.timeout} s")
    else:
        checks.that(rc == 0, f"host program exit code {rc}")
    checks.that(f"PASS {args.scenario}" in out, f"host program reports PASS {args.scenario}")
    declared = header_exports(args.header)
    checks.that(f"exports found: {declared}" in out,
                f"all {declared} exports of the header found by name")
    trace = sim.trace() if sim else []
    if args.scenario == "link":
        check_link(checks, out, trace)
    elif args.scenario == "dtc":
        check_dtc(checks, out, err, trace)
    elif args.scenario == "maint":
        check_maint(checks, out, flash_path, before, firmware, app)
    elif args.scenario == "reasons":
        check_reasons(checks, out, trace)
    elif args.scenario == "paths":
        check_paths(checks, flash_path, images)

    if checks.failures:
        for text in checks.failures:
            print(f"CHECK FAILED: {text}")
        if sim:
            print("---- simulator output ----\n" + "\n".join(sim.lines))
            print(f"---- simulator trace (last 40 of {len(trace)} lines) ----")
            print("\n".join(trace[-40:]))
        print("---- host stderr (last 60 lines) ----")
        print("\n".join(err.splitlines()[-60:]))
        return 1
    print(f"windows {args.scenario}: all checks passed ({len(trace)} frames traced)")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="action", required=True)
    p = sub.add_parser("prefix")
    p.add_argument("--prefix", required=True)
    p.add_argument("--com", type=int, action="append", default=[],
                   help="a COM number that a scenario serves (repeatable)")
    r = sub.add_parser("run")
    r.add_argument("--scenario", required=True,
                   choices=["exports", "link", "dtc", "maint", "reasons", "paths"])
    r.add_argument("--prefix", required=True)
    r.add_argument("--bindir", required=True)
    r.add_argument("--sim", default="")
    r.add_argument("--header", required=True, help="include/corvidu_io.h")
    r.add_argument("--work", required=True)
    r.add_argument("--com", type=int, default=7)
    r.add_argument("--timeout", type=int, default=180)
    args = parser.parse_args()
    try:
        if args.action == "prefix":
            build_prefix(os.path.abspath(args.prefix), args.com)
            return 0
        args.prefix = os.path.abspath(args.prefix)
        return run_scenario(args)
    except TierError as e:
        loud(f"CANNOT RUN: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
