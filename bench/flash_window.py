#!/usr/bin/env python3
"""Flash requests in flight: a firmware update and an application store through
libcorvidu_io.so at flash windows W = 1, 2, 4, ... on one wire, beside the limits of that wire
measured in the same run.

    flash_window.py run --wire NAME [--url URL --flash-file FILE] [options] --out RESULT.json
    flash_window.py check [options]            the bench tier's short form
    flash_window.py report RESULT.json... [--plot PNG]
    flash_window.py lay-flash FILE             a flash file whose memory window 0 holds the store

`run` without --url starts its own corvid-sim on a pseudo-terminal, holding every reply
--reply-delay-us and modelling its flash with --flash-timing; with --url (rfc2217:// or
socket://) it reaches a corvid-sim behind ser2net, whose settings --sim-hold-us and
--sim-flash-timing describe and whose flash file --flash-file names (read after every run to
check it). Each operation's flash is checked after it; each image differs from the one before.

The two limits of a wire, both measured in the same run, before and after the library's runs:
  work: the simulator's own flash work for the operation (its erases and 256-byte programs times
        the modelled times) plus one round trip (a CMD_QUERY_FLASH, best of five);
  path: a bare client that streams every frame the library sends for the operation (recorded
        once from the library on a private simulator) without waiting for any reply, reading the
        replies in a second thread, timed from the first byte out to the last reply in.
The limit of the wire is the larger (slower) of the two.
"""

import argparse
import ctypes
import json
import os
import platform
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "remote"))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import corvid_sim  # noqa: E402
import remote_lab as lab_  # noqa: E402

FIRMWARE_AT = 0x00200000
APP_AT = 0x00040000
LOAD_ADDRESS = 0x20000000
MEM0_LEN = 0x00100000           # memory window 0: room for a 512 KiB application and more
CONFIG_SECTOR = 0x007FF000
MEM0_LEN_OFFSET = CONFIG_SECTOR + 4 * 8
RECORD_COM, LOCAL_COM, REMOTE_COM = 60, 61, 7

CMD_ERASE_FLASH, CMD_WRITE_FLASH, CMD_VERIFY_FLASH, CMD_QUERY_FLASH = 0x000A, 0x000B, 0x000C, 0x000E
JOBS = ("firmware", "store")
JOB_TITLES = {"firmware": "firmware update", "store": "application store"}


# ---- the library ----------------------------------------------------------------------------

def load_library():
    lib = lab_.load_library()
    vp, u32, i32 = ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int32
    for name, res, args in (("ZQ55xx_StoreApplication", i32, [vp, ctypes.c_char_p, u32]),
                            ("CVIO_SetFlashWindow", i32, [vp, u32]),
                            ("CVIO_StartCapture", i32, [ctypes.c_char_p]),
                            ("CVIO_StopCapture", i32, [])):
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


class Link:
    """A probe link of the library on COMn, open until close()."""

    def __init__(self, lib, com):
        self.lib = lib
        rc, self.link = lab_.open_link(lib, lab_.port_com(com))
        if rc != 0:
            raise RuntimeError("COM%d did not open: %s" % (com, lab_.last_failure(lib)))

    def run(self, job, path, window):
        if self.lib.CVIO_SetFlashWindow(self.link, window) != 0:
            raise RuntimeError("CVIO_SetFlashWindow(%d) refused" % window)
        start = time.perf_counter()
        if job == "firmware":
            rc = self.lib.ZQ55xx_FirmwareUpdate(self.link, path.encode(), FIRMWARE_AT)
        else:
            rc = self.lib.ZQ55xx_StoreApplication(self.link, path.encode(), LOAD_ADDRESS)
        took = time.perf_counter() - start
        if rc != 0:
            raise RuntimeError("the %s at W=%d failed: %s" % (job, window,
                                                              lab_.last_failure(self.lib)))
        return took

    def close(self):
        if self.link:
            self.lib.ZQ55xx_Close(self.link)
        self.link = None


# ---- images and the flash that must hold them -----------------------------------------------

def image_bytes(job, kib, seed):
    return lab_.pattern(kib * 1024, seed * 2 + (1 if job == "store" else 0))


def expected_flash(job, image):
    """(address, bytes) that the flash must hold after the operation."""
    if job == "firmware":
        return FIRMWARE_AT, lab_.wrapped_firmware(image)
    padded = (len(image) + 255) // 256 * 256
    return APP_AT, image + b"\xff" * (padded - len(image))


def check_flash(flash_file, job, image):
    address, want = expected_flash(job, image)
    with open(flash_file, "rb") as f:
        f.seek(address)
        got = f.read(len(want))
    if got != want:
        first = next(i for i in range(len(want)) if i >= len(got) or got[i] != want[i])
        raise RuntimeError("after the %s the flash differs from the image at 0x%08X" % (
            JOB_TITLES[job], address + first))


def lay_flash(path, program):
    """A flash file as a fresh simulated probe has it, with memory window 0 of MEM0_LEN bytes so
    that the largest stored application fits."""
    ports = tempfile.mkdtemp(prefix="corvid-window-lay-")
    try:
        corvid_sim.start(program, ports=ports, com=RECORD_COM,
                         args=["--flash", path, "--quiet"]).stop()
    finally:
        shutil.rmtree(ports, ignore_errors=True)
    with open(path, "r+b") as f:
        f.seek(MEM0_LEN_OFFSET)
        f.write(MEM0_LEN.to_bytes(4, "little"))


# ---- the frames the library sends, from its link capture ------------------------------------

def captured_frames(path):
    """The frames the host wrote (record kind 1) in a link capture (pcapng of exported PDUs)."""
    with open(path, "rb") as f:
        data = f.read()
    frames, i = [], 0
    while i + 12 <= len(data):
        kind, length = struct.unpack_from("<II", data, i)
        if length < 12:
            raise RuntimeError("a damaged capture block at byte %d" % i)
        if kind == 6:  # Enhanced Packet Block
            captured = struct.unpack_from("<I", data, i + 20)[0]
            packet = data[i + 28:i + 28 + captured]
            j = 0
            while True:  # the exported-PDU tags, big-endian, up to the end tag
                tag, tag_length = struct.unpack_from(">HH", packet, j)
                j += 4
                if tag == 0:
                    break
                j += (tag_length + 3) & ~3
            if packet[j] == 1:
                frames.append(bytes(packet[j + 4:]))
        i += length
    return frames


def command_of(frame):
    return int.from_bytes(frame[8:10], "big")


def count_commands(frames):
    counts = {}
    for frame in frames:
        counts[command_of(frame)] = counts.get(command_of(frame), 0) + 1
    return counts


def phases_of(job, frames):
    """The operation's requests as the window sees them: {"sequential": n, "windowed": [n...]}.
    The erases and programs of the image go in flight in one run, a store's verifies in a
    second; the query, the configuration sector's reads and rewrite and the update's final
    verify go one at a time."""
    run, verifies, sequential = 0, 0, 0
    for frame in frames:
        command = command_of(frame)
        address = int.from_bytes(frame[10:14], "big")
        in_image = not CONFIG_SECTOR <= address < CONFIG_SECTOR + 4096
        if command in (CMD_ERASE_FLASH, CMD_WRITE_FLASH) and in_image:
            run += 1
        elif command == CMD_VERIFY_FLASH and job == "store" and in_image:
            verifies += 1
        else:
            sequential += 1
    return {"sequential": sequential, "windowed": [n for n in (run, verifies) if n]}


def window_bound(phases, window, rtt):
    """The least time a window of W allows when every round trip moves W requests: one round
    trip per request that goes alone, ceil(n / W) per run of n in flight."""
    trips = phases["sequential"] + sum(-(-n // window) for n in phases["windowed"])
    return trips * rtt


def expected_counts(job, kib):
    """Erases and programs of the operation, from its size alone: a check that the capture
    holds every frame."""
    n = kib * 1024
    if job == "firmware":
        size = (n + 24 + 255) // 256 * 256
        return (size + 4095) // 4096, size // 256
    size = (n + 255) // 256 * 256
    return (size + 4095) // 4096 + 1, size // 256 + 16  # and the configuration sector's rewrite


def record_frames(lib, program, ports, workdir, sizes):
    """Runs each operation once at W=1 on a private corvid-sim (no hold, instant flash) with the
    link capture on, and returns {job: frames}."""
    flash = os.path.join(workdir, "record-flash.bin")
    lay_flash(flash, program)
    sim = corvid_sim.start(program, ports=ports, com=RECORD_COM,
                           args=["--flash", flash, "--quiet"],
                           output=os.path.join(workdir, "record-sim.log"))
    recorded = {}
    try:
        link = Link(lib, RECORD_COM)
        try:
            for job in JOBS:
                image = image_bytes(job, sizes[job], 0)
                path = os.path.join(workdir, "%s-record.bin" % job)
                with open(path, "wb") as f:
                    f.write(image)
                capture = os.path.join(workdir, "%s.pcapng" % job)
                if lib.CVIO_StartCapture(capture.encode()) != 0:
                    raise RuntimeError("the link capture did not start")
                link.run(job, path, 1)
                lib.CVIO_StopCapture()
                frames = captured_frames(capture)
                counts = count_commands(frames)
                want = expected_counts(job, sizes[job])
                got = (counts.get(CMD_ERASE_FLASH, 0), counts.get(CMD_WRITE_FLASH, 0))
                if got != want:
                    raise RuntimeError("the capture of the %s holds %d erases and %d programs, "
                                       "not %d and %d" % ((job,) + got + want))
                recorded[job] = frames
        finally:
            link.close()
    finally:
        sim.stop()
    return recorded


# ---- the bare client: the path's own limits -------------------------------------------------

class TelnetDecoder:
    """The data bytes of an RFC 2217 stream: IAC IAC is one 0xFF, every other telnet command
    (options, subnegotiations) is dropped."""

    def __init__(self):
        self.state = 0  # 0 data, 1 after IAC, 2 option byte, 3 in SB, 4 IAC in SB

    def feed(self, chunk):
        out = bytearray()
        for b in chunk:
            if self.state == 0:
                if b == 255:
                    self.state = 1
                else:
                    out.append(b)
            elif self.state == 1:
                if b == 255:
                    out.append(255)
                    self.state = 0
                elif b in (251, 252, 253, 254):
                    self.state = 2
                elif b == 250:
                    self.state = 3
                else:
                    self.state = 0
            elif self.state == 2:
                self.state = 0
            elif self.state == 3:
                self.state = 4 if b == 255 else 3
            else:
                self.state = 0 if b == 240 else 3
        return bytes(out)


class BareWire:
    """The wire with nothing of the library on it: a raw pty, or TCP to ser2net (RFC 2217 with
    IAC doubled out and undoubled in, or raw)."""

    def __init__(self, pty_path=None, url=None):
        self.fd = self.sock = None
        self.decoder = None
        if pty_path:
            self.fd = os.open(pty_path, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.fd)
            attrs = termios.tcgetattr(self.fd)
            attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 1, 0
            termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
            return
        scheme, rest = url.split("://", 1)
        host, port = rest.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(None)
        if scheme == "rfc2217":
            self.decoder = TelnetDecoder()
            # WILL/DO binary, WILL/DO suppress-go-ahead, WILL com-port-option; the answers
            # are read and dropped before anything is timed.
            self.sock.sendall(bytes([255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3,
                                     255, 251, 44]))
        time.sleep(0.5)
        while select.select([self.sock], [], [], 0)[0]:
            if not self.sock.recv(65536):
                raise RuntimeError("ser2net closed the bare client's connection")

    def send(self, data):
        if self.decoder:
            data = data.replace(b"\xff", b"\xff\xff")
        if self.sock:
            self.sock.sendall(data)
            return
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]

    def receive(self, timeout):
        """Some data bytes (maybe none, after telnet commands); raises after `timeout` seconds
        with nothing."""
        handle = self.sock if self.sock else self.fd
        if not select.select([handle], [], [], timeout)[0]:
            raise RuntimeError("no reply within %g s" % timeout)
        chunk = self.sock.recv(65536) if self.sock else os.read(self.fd, 65536)
        if not chunk:
            raise RuntimeError("the bare client's wire closed")
        return self.decoder.feed(chunk) if self.decoder else chunk

    def close(self):
        if self.sock:
            self.sock.close()
        if self.fd is not None:
            os.close(self.fd)


def read_replies(wire, count, timeout=30.0):
    """Reads `count` reply frames whole; each must carry link status 0 and command status 0.
    Returns the time the last one was complete."""
    pending = bytearray()
    done = 0
    while done < count:
        pending += wire.receive(timeout)
        while len(pending) >= 8:
            length = int.from_bytes(pending[4:6], "big")
            if pending[0:3] != b"\x01\x99\x66" or length < 10:
                raise RuntimeError("the bare client read a reply out of step")
            if len(pending) < length:
                break
            if pending[6:8] != b"\0\0" or pending[8:10] != b"\0\0":
                raise RuntimeError("reply %d refused (link %s, command %s)" % (
                    done, pending[6:8].hex(), pending[8:10].hex()))
            del pending[:length]
            done += 1
    return time.perf_counter()


def round_trip(wire, frame, times=5):
    """The best of `times` exchanges of one small request."""
    best = None
    for _ in range(times):
        start = time.perf_counter()
        wire.send(frame)
        took = read_replies(wire, 1) - start
        best = took if best is None else min(best, took)
    return best


def stream(wire, frames):
    """Every frame sent at once by a second thread; seconds until the last reply is in."""
    data = b"".join(frames)
    failed = []

    def writer():
        try:
            wire.send(data)
        except OSError as e:
            failed.append(e)

    sender = threading.Thread(target=writer, daemon=True)
    start = time.perf_counter()
    sender.start()
    end = read_replies(wire, len(frames))
    sender.join()
    if failed:
        raise RuntimeError("the bare client's write failed: %s" % failed[0])
    return end - start


def bare_limits(open_wire, recorded):
    """{"rtt_s": round trip, "stream_s": {job: seconds}} of one bare session."""
    wire = open_wire()
    try:
        query = next(f for f in recorded["firmware"] if command_of(f) == CMD_QUERY_FLASH)
        out = {"rtt_s": round_trip(wire, query), "stream_s": {}}
        for job in JOBS:
            out["stream_s"][job] = stream(wire, recorded[job])
        return out
    finally:
        wire.close()
        time.sleep(0.5)  # ser2net takes one user: let it see this one go


# ---- the simulator's own work ---------------------------------------------------------------

def parse_timing(text):
    """"erase=E,program=P" (milliseconds) -> (E, P) in seconds; "none" -> (0, 0)."""
    if not text or text == "none":
        return 0.0, 0.0
    values = dict(item.split("=", 1) for item in text.split(","))
    return float(values.get("erase", 0)) / 1e3, float(values.get("program", 0)) / 1e3


def work_seconds(frames, timing):
    erase_s, program_s = timing
    counts = count_commands(frames)
    return counts.get(CMD_ERASE_FLASH, 0) * erase_s + counts.get(CMD_WRITE_FLASH, 0) * program_s


# ---- one wire -------------------------------------------------------------------------------

def commit_of():
    return subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True).stdout.strip() or "?"


def measure(args, with_limits=True):
    """Runs every operation at every window on one wire; the figures as a dict."""
    program = args.sim or os.path.join(args.build, "sim", "corvid-sim")
    os.environ.setdefault("CORVIDU_IO_LIBRARY", os.path.join(args.build, "libcorvidu_io.so"))
    os.environ["CORVID_SIM"] = program
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    workdir = tempfile.mkdtemp(prefix="corvid-window-", dir=base)
    ports = os.path.join(workdir, "ports")
    os.mkdir(ports)
    os.environ["CORVIDU_IO_PORTS"] = ports
    if args.url:
        port_map = os.path.join(workdir, "ports.map")
        with open(port_map, "w") as f:
            f.write("COM%d %s\n" % (REMOTE_COM, args.url))
        os.environ["CORVIDU_IO_PORT_MAP"] = port_map
    sizes = {"firmware": args.firmware_kib, "store": args.store_kib}
    skip = set(args.skip or ())
    result = {
        "wire": args.wire, "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "commit": commit_of(), "machine": "%s, %d CPUs" % (platform.release(), os.cpu_count()),
        "load_start": os.getloadavg()[0], "sizes_kib": sizes, "windows": args.windows,
        "command": " ".join(sys.argv),
    }
    sim = None
    try:
        lib = load_library()
        recorded = record_frames(lib, program, ports, workdir, sizes)
        result["requests"] = {job: len(recorded[job]) for job in JOBS}
        result["phases"] = {job: phases_of(job, recorded[job]) for job in JOBS}
        if args.url:
            flash_file, com = args.flash_file, REMOTE_COM
            timing, hold_us = parse_timing(args.sim_flash_timing), args.sim_hold_us
            open_wire = lambda: BareWire(url=args.url)  # noqa: E731
            result["sim"] = {"url": args.url, "hold_us": hold_us,
                             "flash_timing": args.sim_flash_timing or "none"}
        else:
            flash_file, com = os.path.join(workdir, "flash.bin"), LOCAL_COM
            timing, hold_us = parse_timing(args.flash_timing), args.reply_delay_us
            lay_flash(flash_file, program)
            sim_args = ["--flash", flash_file, "--quiet", "--reply-delay-us", str(hold_us)]
            if args.flash_timing and args.flash_timing != "none":
                sim_args += ["--flash-timing", args.flash_timing]
            sim = corvid_sim.start(program, ports=ports, com=com, args=sim_args,
                                   output=os.path.join(workdir, "sim.log"),
                                   stats=os.path.join(workdir, "stats.txt"))
            open_wire = lambda: BareWire(pty_path=sim.port)  # noqa: E731
            result["sim"] = {"pty": True, "hold_us": hold_us,
                             "flash_timing": args.flash_timing or "none"}
        result["work_s"] = {job: work_seconds(recorded[job], timing) for job in JOBS}

        limits = [bare_limits(open_wire, recorded)] if with_limits else []
        times = {job: {} for job in JOBS}
        link = Link(lib, com)
        try:
            seed = 1
            for window in args.windows:
                for job in JOBS:
                    if "%s:%d" % (job, window) in skip:
                        continue
                    seed += 1
                    image = image_bytes(job, sizes[job], seed)
                    path = os.path.join(workdir, "%s-%d.bin" % (job, window))
                    with open(path, "wb") as f:
                        f.write(image)
                    took = link.run(job, path, window)
                    check_flash(flash_file, job, image)
                    times[job][str(window)] = took
                    print("%s: %s at W=%d: %.3f s, flash as written" % (
                        args.wire, JOB_TITLES[job], window, took), flush=True)
        finally:
            link.close()
            time.sleep(0.5)
        if with_limits:
            limits.append(bare_limits(open_wire, recorded))
        result["times_s"] = times
        result["bare"] = limits
        result["load_end"] = os.getloadavg()[0]
        if sim:
            # What the simulator saw over its life (the bare client's streams included).
            sim.stop()
            result["sim_counts"] = sim.stats()
    finally:
        if sim:
            sim.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return result


def limits_of(result, job):
    """(work + round trip, path, limit) in seconds for one operation on one wire."""
    rtt = min(b["rtt_s"] for b in result["bare"])
    work = result["work_s"][job] + rtt
    path = min(b["stream_s"][job] for b in result["bare"])
    return work, path, max(work, path)


# ---- the report -----------------------------------------------------------------------------

def wire_text(r):
    sim = r["sim"]
    where = "local pty" if sim.get("pty") else sim["url"]
    return "%s (%s; hold %d us, flash %s)" % (r["wire"], where, sim["hold_us"],
                                              sim["flash_timing"])


def report(results, plot):
    lines = []
    for job in JOBS:
        windows = sorted({int(w) for r in results for w in r["times_s"][job]})
        lines.append("%s, %d KiB:" % (JOB_TITLES[job].capitalize(), results[0]["sizes_kib"][job]))
        lines.append("")
        head = "| wire | " + " | ".join("W=%d s" % w for w in windows)
        head += (" | work + round trip s | path s | limit s | best W | limit / best |"
                 " W=1 / best | window bound at best W s | bound / best |")
        lines += [head, "|" + "---|" * (head.count("|") - 1)]
        for r in results:
            t = {int(w): s for w, s in r["times_s"][job].items()}
            work, path, limit = limits_of(r, job)
            best_w = min(t, key=t.get)
            w1 = "%.2f" % (t[1] / t[best_w]) if 1 in t else "-"
            rtt = min(b["rtt_s"] for b in r["bare"])
            bound = max(limit, window_bound(r["phases"][job], best_w, rtt))
            lines.append("| %s | %s | %.3f | %.3f | %.3f | %d | %.2f | %s | %.3f | %.2f |" % (
                r["wire"], " | ".join("%.3f" % t[w] if w in t else "-" for w in windows),
                work, path, limit, best_w, limit / t[best_w], w1, bound, bound / t[best_w]))
        lines.append("")
    lines.append("Wires:")
    for r in results:
        rtts = ", ".join("%.2f" % (b["rtt_s"] * 1e3) for b in r["bare"])
        lines.append("- %s: round trip %s ms (before, after), requests %s; %s, commit %s, "
                     "load %.1f to %.1f; `%s`" % (
                         wire_text(r), rtts, ", ".join("%s %d" % kv for kv in
                                                       r["requests"].items()),
                         r["date"], r["commit"], r["load_start"], r["load_end"], r["command"]))
    print("\n".join(lines))
    if plot:
        write_plot(results, plot)


def write_plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, len(JOBS), figsize=(11, 4.2))
    for ax, job in zip(axes, JOBS):
        for i, r in enumerate(results):
            t = sorted((int(w), s) for w, s in r["times_s"][job].items())
            colour = "C%d" % i
            ax.plot([w for w, _ in t], [s for _, s in t], "o-", color=colour, label=r["wire"])
            ax.axhline(limits_of(r, job)[2], color=colour, linestyle=":", linewidth=1)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks([1, 2, 4, 8, 16, 32])
        ax.set_xticklabels(["1", "2", "4", "8", "16", "32"])
        ax.set_xlabel("flash window W (requests in flight)")
        ax.set_ylabel("seconds")
        ax.set_title("%s, %d KiB (dotted: the wire's limit)" % (
            JOB_TITLES[job], results[0]["sizes_kib"][job]), fontsize=10)
        ax.grid(True, which="both", linewidth=0.3)
    axes[0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


# ---- the command line -----------------------------------------------------------------------

def windows_list(text):
    values = [int(w) for w in text.split(",")]
    if not values or any(w < 1 or w > 32 for w in values):
        raise argparse.ArgumentTypeError("windows are 1 to 32")
    return values


def add_wire_options(p, windows, kib):
    p.add_argument("--build", default=os.path.join(REPO, "build", "linux"))
    p.add_argument("--sim", help="corvid-sim (default: BUILD/sim/corvid-sim)")
    p.add_argument("--windows", type=windows_list, default=windows)
    p.add_argument("--firmware-kib", type=int, default=kib[0])
    p.add_argument("--store-kib", type=int, default=kib[1])
    p.add_argument("--reply-delay-us", type=int, default=1000,
                   help="the local simulator's reply hold")
    p.add_argument("--flash-timing", default="none",
                   help="the local simulator's modelled flash, erase=MS,program=MS")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="one wire, every window, with the wire's limits")
    add_wire_options(run, [1, 2, 4, 8, 16, 32], (1024, 512))
    run.add_argument("--wire", required=True, help="the wire's name in the report")
    run.add_argument("--url", help="rfc2217://HOST:PORT or socket://HOST:PORT of ser2net")
    run.add_argument("--flash-file", help="with --url: the far simulator's flash file")
    run.add_argument("--sim-hold-us", type=int, default=0, help="with --url: its reply hold")
    run.add_argument("--sim-flash-timing", default="none", help="with --url: its flash timing")
    run.add_argument("--skip", action="append", metavar="JOB:W",
                     help="leave one run out (firmware:1, store:1)")
    run.add_argument("--out", required=True, help="the figures as JSON")
    check = sub.add_parser("check", help="the short form: W=8 clearly faster than W=1")
    add_wire_options(check, [1, 8], (64, 64))
    check.add_argument("--min-speedup", type=float, default=2.0)
    rep = sub.add_parser("report", help="tables (Markdown) and a plot of results")
    rep.add_argument("results", nargs="+")
    rep.add_argument("--plot", help="a PNG of time against W")
    lay = sub.add_parser("lay-flash", help="a flash file with room for the store")
    lay.add_argument("path")
    lay.add_argument("--build", default=os.path.join(REPO, "build", "linux"))
    args = parser.parse_args()

    if args.command == "lay-flash":
        lay_flash(args.path, os.path.join(args.build, "sim", "corvid-sim"))
        return 0
    if args.command == "report":
        results = []
        for path in args.results:
            with open(path) as f:
                results.append(json.load(f))
        report(results, args.plot)
        return 0
    if args.command == "run":
        if args.url and not args.flash_file:
            parser.error("--url needs --flash-file")
        result = measure(args)
        with open(args.out, "w") as f:
            json.dump(result, f, indent=1)
        report([result], None)
        return 0

    # check: the short form, no limits.
    args.url = None
    args.wire = "local pty"
    args.skip = ()
    result = measure(args, with_limits=False)
    status = 0
    low, high = min(args.windows), max(args.windows)
    for job in JOBS:
        t = {int(w): s for w, s in result["times_s"][job].items()}
        speedup = t[low] / t[high]
        ok = speedup >= args.min_speedup
        status |= 0 if ok else 1
        print("%s, %d KiB: W=%d %.3f s, W=%d %.3f s: %.2f times as fast (%s %.2f)" % (
            JOB_TITLES[job], result["sizes_kib"][job], low, t[low], high, t[high], speedup,
            "at least" if ok else "BELOW", args.min_speedup))
    # The window that reached the probe: the most requests it had at once, over all the runs.
    seen = (result.get("sim_counts") or {}).get("most_in_flight")
    ok = seen == high
    status |= 0 if ok else 1
    print("the simulator had at most %s requests in flight at once (%s %d)" % (
        seen, "as the window" if ok else "NOT THE WINDOW", high))
    return status


if __name__ == "__main__":
    sys.exit(main())
