"""The remote path against the limit of the path, in one run: a firmware update and a 64 KiB
message echo through libcorvidu_io.so to corvid-sim behind ser2net on 127.0.0.1, in RFC 2217
mode (rfc2217://, labgrid's configuration) and raw (socket://), paired with a bare client that
sends the very frames the library sent for the same job over the same path (ser2net raw, the
pty, corvid-sim) and waits for each reply, with nothing else: the limit that the path allows.
A corvid-sim on a local pty (COM1) runs the jobs as well, for comparison. Prints a Markdown
table.

    /usr/bin/python3 tests/remote/bench_remote.py [--build build/linux] [--repetitions 9]

Each job is timed on every arm once per repetition, the arms in a rotating order, with the
ports opened beforehand (their settle pauses are not timed); the link of the firmware update
and the connection of the messages are opened one after the other, since a port takes one
opener. The bare arm replays the frames that a recording relay saw the library send for the
job, once, before the timed runs. Ratios are bare time / arm time per repetition: the arm's
throughput as a share of the path's limit.
"""

import argparse
import os
import platform
import select
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import remote_lab as lab_  # noqa: E402

LOCAL_COM, RFC_COM, SOCKET_COM, RECORD_COM = 1, 7, 8, 9
FIRMWARE_AT = 0x00200000


def timed(fn):
    start = time.perf_counter()
    rc = fn()
    elapsed = time.perf_counter() - start
    if rc != 0:
        raise RuntimeError("a measured call failed (%r)" % (rc,))
    return elapsed


class RecordingRelay:
    """A relay on 127.0.0.1 between the library and ser2net that keeps the bytes the library
    sends."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent = bytearray()
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.listener.settimeout(20)
        down, _ = self.listener.accept()
        up = socket.create_connection(self.upstream)
        for s in (down, up):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while not self.stop:
            ready, _, _ = select.select([down, up], [], [], 0.1)
            for s in ready:
                data = s.recv(65536)
                if not data:
                    self.stop = True
                    break
                if s is down:
                    with self.lock:
                        self.sent += data
                    up.sendall(data)
                else:
                    down.sendall(data)
        down.close()
        up.close()

    def mark(self):
        with self.lock:
            return len(self.sent)

    def frames(self, start, end):
        """The host frames in sent[start:end], zero bytes between them skipped."""
        data = bytes(self.sent[start:end])
        frames, i = [], 0
        while i < len(data):
            if data[i] == 0:
                i += 1
                continue
            length = int.from_bytes(data[i + 4:i + 6], "big")
            frames.append(data[i:i + length])
            i += length
        return frames


class BareClient:
    """Sends recorded frames over TCP and reads each reply whole: nothing but the path. With
    `telnet`, to ser2net in RFC 2217 mode: the options asked for once at the start, IAC doubled
    out and undoubled in (nothing else comes once the answers to the options are in)."""

    def __init__(self, endpoint, telnet=False):
        host, port = endpoint.rsplit(":", 1)
        self.telnet = telnet
        self.sock = socket.create_connection((host, int(port)))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""  # decoded bytes not yet taken
        self.held = b""     # a lone IAC that the next piece completes
        if telnet:
            self.sock.sendall(bytes([255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3,
                                     255, 251, 44]))
        time.sleep(0.3)
        self.sock.setblocking(False)
        try:
            while self.sock.recv(65536):
                pass
        except BlockingIOError:
            pass
        self.sock.setblocking(True)

    def _read(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the bare client's connection closed")
            if self.telnet:
                chunk = self.held + chunk
                self.held = b""
                run = len(chunk) - len(chunk.rstrip(b"\xff"))
                if run % 2:
                    self.held, chunk = chunk[-1:], chunk[:-1]
                chunk = chunk.replace(b"\xff\xff", b"\xff")
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def replay(self, frames):
        for frame in frames:
            self.sock.sendall(frame.replace(b"\xff", b"\xff\xff") if self.telnet else frame)
            header = self._read(8)
            self._read(int.from_bytes(header[4:6], "big") - 8)
        return 0

    def close(self):
        self.sock.close()


class LibraryArm:
    """One COM port of the library: a link for the firmware update, or a connection for the
    messages."""

    def __init__(self, lib, com):
        self.lib, self.com = lib, com
        self.link = self.handle = None

    def open_link(self):
        rc, self.link = lab_.open_link(self.lib, lab_.port_com(self.com))
        if rc != 0:
            raise RuntimeError("COM%d did not open: %s" % (self.com, lab_.last_failure(self.lib)))

    def open_connection(self):
        rc, self.handle = lab_.dtc_open(self.lib, b"USB:%d" % lab_.port_com(self.com))
        if rc != 0:
            raise RuntimeError("DTC_IO_Open of COM%d: %s" % (self.com, self.lib.DTC_Get_Error()))

    def firmware(self, path):
        return self.lib.ZQ55xx_FirmwareUpdate(self.link, path.encode(), FIRMWARE_AT)

    def message(self, data):
        # The echo waits once the last chunk is answered: two polls back to back find it.
        rc, reply, _ = lab_.message_echo(self.lib, self.handle, data, wait=0)
        return rc if rc != 0 else (0 if reply == data else -100)

    def close(self):
        if self.link:
            self.lib.ZQ55xx_Close(self.link)
        if self.handle:
            self.lib.DTC_IO_Close(self.handle)
        self.link = self.handle = None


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

    lib = lab_.load_library()
    labs = {}
    local_sim = relay = bare = bare_telnet = None
    arms = {}
    try:
        for name, mode in (("rfc2217", "rfc2217"), ("socket", "socket"), ("bare", "socket"),
                           ("bare-rfc2217", "rfc2217")):
            labs[name] = lab_.RemoteLab(7, mode, trace=False, chardelay=args.chardelay)
        root = labs["rfc2217"].root
        local_dir = os.path.join(root, "local")
        local_sim = lab_.start_sim(local_dir, LOCAL_COM, os.path.join(root, "local.bin"), None,
                                   os.path.join(root, "local-sim.log"))
        relay = RecordingRelay(("127.0.0.1", labs["bare"].port))
        port_map = os.path.join(root, "bench.map")
        with open(port_map, "w") as f:
            f.write("COM%d %s\nCOM%d %s\nCOM%d socket://127.0.0.1:%d\n" % (
                RFC_COM, labs["rfc2217"].url(), SOCKET_COM, labs["socket"].url(), RECORD_COM,
                relay.port))
        os.environ["CORVIDU_IO_PORT_MAP"] = port_map
        os.environ["CORVIDU_IO_PORTS"] = local_dir

        image = os.path.join(root, "firmware.bin")
        with open(image, "wb") as f:
            f.write(lab_.pattern(args.firmware_kib * 1024, 3))
        message = lab_.pattern(64 * 1024, 9)
        jobs = [
            ("Firmware update, %d KiB image" % args.firmware_kib, "open_link",
             lambda a: a.firmware(image)),
            ("64 KiB message and its echo", "open_connection", lambda a: a.message(message)),
        ]

        # What the library sends for each job, seen once by the relay in front of the bare
        # arm's ser2net: the link first, then the connection, on the one relayed connection.
        recorder = LibraryArm(lib, RECORD_COM)
        recorded = {}
        for job, opener, fn in jobs:
            getattr(recorder, opener)()
            start = relay.mark()
            if fn(recorder) != 0:
                raise RuntimeError("the recorded run of %s failed" % job)
            time.sleep(0.1)
            recorded[job] = relay.frames(start, relay.mark())
            recorder.close()
            if job != jobs[-1][0]:
                # A new relayed connection for the next opener.
                relay.stop = True
                relay.thread.join(5)
                relay.listener.close()
                relay = RecordingRelay(("127.0.0.1", labs["bare"].port))
                with open(port_map, "w") as f:
                    f.write("COM%d %s\nCOM%d %s\nCOM%d socket://127.0.0.1:%d\n" % (
                        RFC_COM, labs["rfc2217"].url(), SOCKET_COM, labs["socket"].url(),
                        RECORD_COM, relay.port))
        relay.stop = True
        relay.thread.join(5)
        time.sleep(0.3)
        bare = BareClient(labs["bare"].endpoint())
        bare_telnet = BareClient(labs["bare-rfc2217"].endpoint(), telnet=True)

        arms = {"local pty": LibraryArm(lib, LOCAL_COM), "rfc2217://": LibraryArm(lib, RFC_COM),
                "socket://": LibraryArm(lib, SOCKET_COM)}
        names = ["bare", "bare rfc2217"] + list(arms)
        times = {(job, name): [] for job, _, _ in jobs for name in names}
        for job, opener, fn in jobs:
            for arm in arms.values():
                getattr(arm, opener)()
            for rep in range(args.repetitions):
                order = names[rep % len(names):] + names[:rep % len(names)]
                for name in order:
                    if name == "bare":
                        run = lambda: bare.replay(recorded[job])  # noqa: E731
                    elif name == "bare rfc2217":
                        run = lambda: bare_telnet.replay(recorded[job])  # noqa: E731
                    else:
                        run = lambda: fn(arms[name])  # noqa: E731
                    times[(job, name)].append(timed(run))
            for arm in arms.values():
                arm.close()
    finally:
        for arm in arms.values():
            arm.close()
        if bare:
            bare.close()
            bare_telnet.close()
        if local_sim:
            local_sim.stop()
        for lab in labs.values():
            lab.close()

    commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    print("Run of %s UTC, commit %s, %s, %d CPUs, load average %.1f at the end; %d repetitions;"
          " ser2net chardelay %s, tcp(nodelay)" % (
              time.strftime("%Y-%m-%d %H:%M", time.gmtime()), commit or "?", platform.release(),
              os.cpu_count(), os.getloadavg()[0], args.repetitions,
              "on" if args.chardelay else "off"))
    print()
    print("| job | arm | median ms | / bare raw (median, worst) | / bare of its mode (median,"
          " worst) |")
    print("|---|---|---|---|---|")
    mode_bare = {"rfc2217://": "bare rfc2217", "socket://": "bare", "bare rfc2217": "bare",
                 "local pty": "bare", "bare": "bare"}
    for job, _, _ in jobs:
        for name in names:
            def ratio(base):
                r = [b / t for b, t in zip(times[(job, base)], times[(job, name)])]
                return statistics.median(r), min(r)
            raw, own = ratio("bare"), ratio(mode_bare[name])
            print("| %s | %s | %.1f | %.3f, %.3f | %.3f, %.3f |" % (
                job, name, statistics.median(times[(job, name)]) * 1e3, raw[0], raw[1], own[0],
                own[1]))


if __name__ == "__main__":
    main()
