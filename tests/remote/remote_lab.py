"""A probe across the network on loopback, for the remote tier and its benchmark.

corvid-sim serves the probe on a pseudo-terminal (the "probe host's" ports directory); ser2net,
run as a plain process with its own configuration file, serves that pty on a free TCP port of
127.0.0.1, one user at a time, either in RFC 2217 mode as labgrid's exporter runs it or as a
raw stream. libcorvidu_io.so, loaded with ctypes, reaches it through a port map that names the
COM number rfc2217://127.0.0.1:PORT or socket://127.0.0.1:PORT.

Paths come from the environment (set by CMake): CORVID_SIM, CORVIDU_IO_LIBRARY.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import corvid_sim  # noqa: E402

SER2NET = shutil.which("ser2net") or shutil.which("ser2net", path="/usr/sbin:/sbin")


def missing_tools():
    """The programs that the remote path needs and this machine lacks."""
    missing = []
    if not SER2NET:
        missing.append("ser2net (apt-get install ser2net)")
    return missing


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise RuntimeError("timed out waiting for " + what)


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when some socket listens on 127.0.0.1:port (from /proc/net/tcp, without connecting:
    a connection would make ser2net open the probe's port)."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == wanted and fields[3] == "0A":
                return True
    return False


class Process:
    """A child process with its output in a file; stopped with SIGTERM (then SIGKILL)."""

    def __init__(self, args, log_path):
        self.log_path = log_path
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def alive(self):
        return self.proc.poll() is None

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM):
        if self.alive():
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


class RemoteLab:
    """corvid-sim behind ser2net, in one temporary folder: probe-host/ (the simulator's ports
    directory), its flash and trace, ser2net's configuration, and the user's port map, which
    CORVIDU_IO_PORT_MAP names for this process and its children. `mode` is "rfc2217" (ser2net
    as labgrid's exporter serves a port) or "socket" (ser2net's raw TCP)."""

    def __init__(self, com=7, mode="rfc2217", sim_args=(), trace=True, chardelay=False):
        self.com = com
        self.mode = mode
        self.root = tempfile.mkdtemp(prefix="corvid-remote-")
        self.probe_dir = os.path.join(self.root, "probe-host")
        os.mkdir(self.probe_dir)
        self.flash_path = os.path.join(self.root, "flash.bin")
        self.trace_path = os.path.join(self.root, "trace.log") if trace else None
        self.map_path = os.path.join(self.root, "ports.map")
        self.sim = self.ser2net = None
        self.port = None
        self.chardelay = chardelay
        self.ser2net_runs = 0
        try:
            self.sim = start_sim(self.probe_dir, com, self.flash_path, self.trace_path,
                                 os.path.join(self.root, "sim.log"), sim_args)
            self.start_ser2net()
            self.write_map("COM%d %s\n" % (com, self.url()))
        except BaseException:
            self.close()
            raise

    def start_ser2net(self):
        """ser2net on self.port (a free port the first time, the same one after a restart)."""
        # A port chosen at run time may be taken between the choice and ser2net's bind: retry.
        for _ in range(5):
            if self.port is None or self.ser2net_runs == 0:
                self.port = free_port()
            self.ser2net_runs += 1
            config = os.path.join(self.root, "ser2net.yaml")
            with open(config, "w") as f:
                f.write(ser2net_config(self.port, os.path.join(self.probe_dir, "COM%d" % self.com),
                                       self.mode, self.chardelay))
            self.ser2net = Process([SER2NET, "-n", "-u", "-c", config, "-P",
                                    os.path.join(self.root, "ser2net.pid")],
                                   os.path.join(self.root, "ser2net-%d.log" % self.ser2net_runs))
            try:
                wait_for(lambda: listening(self.port) or not self.ser2net.alive(), 10,
                         "ser2net to listen on 127.0.0.1:%d" % self.port)
            except RuntimeError:
                pass
            if self.ser2net.alive() and listening(self.port):
                return
            self.ser2net.stop()
        raise RuntimeError("ser2net did not serve: " + self.ser2net.output())

    def kill_ser2net(self):
        """SIGKILL to ser2net: its connections drop without a word."""
        self.ser2net.stop(signal.SIGKILL)

    def endpoint(self):
        return "127.0.0.1:%d" % self.port

    def url(self):
        return "%s://%s" % (self.mode, self.endpoint())

    def write_map(self, text):
        with open(self.map_path, "w") as f:
            f.write(text)
        os.environ["CORVIDU_IO_PORT_MAP"] = self.map_path

    def trace_lines(self):
        with open(self.trace_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def host_commands(self):
        """The command names of the frames that reached the simulator, in order."""
        out = []
        for line in self.trace_lines():
            fields = line.split()
            if fields and fields[0] == "host>":
                out.extend(w for w in fields if w.startswith("CMD_"))
        return out

    def stop_sim(self):
        """Ends the simulator (its flash file is then complete)."""
        if self.sim:
            self.sim.stop()

    def read_flash(self):
        with open(self.flash_path, "rb") as f:
            return f.read()

    def close(self):
        for p in (self.ser2net, self.sim):
            if p:
                p.stop()
        os.environ.pop("CORVIDU_IO_PORT_MAP", None)
        shutil.rmtree(self.root, ignore_errors=True)


def start_sim(ports_dir, com, flash_path, trace_path, log_path, extra=()):
    """corvid-sim serving COMn in ports_dir, returned once it serves (a corvid_sim.Sim)."""
    args = ["--flash", flash_path, "--quiet", *extra]
    if trace_path:
        args += ["--trace", trace_path]
    return corvid_sim.start(os.environ["CORVID_SIM"], ports=ports_dir, com=com, args=args,
                            output=log_path)


def ser2net_config(port, device, mode="rfc2217", chardelay=False):
    """ser2net's configuration for the probe's port on 127.0.0.1:port, as docs/network.md gives
    it: one user at a time (max-connections 1, no kickolduser: a second user is told "Port
    already in use" and closed), RFC 2217 as labgrid's exporter serves it (telnet(rfc2217,mode=server))
    or raw TCP, tcp(nodelay), and chardelay false: each reply goes out as soon as it arrives
    (ser2net's default waits after every piece of input, for more of it)."""
    accepter = ("telnet(rfc2217,mode=server),tcp(nodelay)" if mode == "rfc2217"
                else "tcp(nodelay)")
    return ("%%YAML 1.1\n"
            "---\n"
            "connection: &corvid-probe\n"
            "    accepter: %s,127.0.0.1,%d\n"
            "    enable: on\n"
            "    options:\n"
            "      max-connections: 1\n"
            "      kickolduser: false\n"
            "      chardelay: %s\n"
            "      mdns: false\n"
            "    connector: serialdev,%s,115200n81,local\n"
            % (accepter, port, "true" if chardelay else "false", device))


# ---- libcorvidu_io.so through ctypes ---------------------------------------------------------

class Failure(ctypes.Structure):
    """CVIO_Failure."""
    _fields_ = [("reason", ctypes.c_int32), ("com_number", ctypes.c_uint32),
                ("command", ctypes.c_uint32), ("status", ctypes.c_uint32),
                ("check", ctypes.c_uint32), ("waited_ms", ctypes.c_uint32),
                ("text", ctypes.c_char * 256)]


REASON_NO_SUCH_PORT = 1
REASON_PORT_IN_USE = 3


def last_failure(lib):
    f = Failure()
    lib.CVIO_GetLastFailure(ctypes.byref(f))
    return f.reason, f.text.decode("utf-8", "replace")


def load_library():
    lib = ctypes.CDLL(os.environ["CORVIDU_IO_LIBRARY"])
    vp = ctypes.c_void_p
    u32, i32 = ctypes.c_uint32, ctypes.c_int32
    sigs = {
        "DTC_Get_Error": (ctypes.c_char_p, []),
        "DTC_IO_Open": (i32, [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(vp)]),
        "DTC_IO_Close": (None, [vp]),
        "DTC_IO_Send": (i32, [vp, u32, i32, ctypes.c_char_p, u32]),
        "DTC_IO_Receive_Ready": (i32, [vp, u32]),
        "DTC_IO_Receive": (i32, [vp, ctypes.POINTER(u32), ctypes.POINTER(i32), ctypes.c_char_p,
                                 u32, ctypes.POINTER(u32), u32]),
        "DTC_IO_Get_Firmware_Version": (i32, [vp, ctypes.c_char_p]),
        "ZQ55xx_Open": (i32, [u32, ctypes.POINTER(vp), ctypes.c_char_p, u32]),
        "ZQ55xx_Close": (i32, [vp]),
        "ZQ55xx_FirmwareUpdate": (i32, [vp, ctypes.c_char_p, u32]),
        "ZQ55xx_FirmwareVersion": (i32, [vp, ctypes.c_char_p]),
        "CVIO_GetLastFailure": (i32, [ctypes.POINTER(Failure)]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


WAIT_FOREVER = 0xFFFFFFFF


def port_com(n):
    return 0xC000 | (n & 0xFF)


def open_link(lib, port_value):
    """ZQ55xx_Open: (result, link)."""
    link = ctypes.c_void_p()
    rc = lib.ZQ55xx_Open(port_value, ctypes.byref(link), None, 0)
    return rc, link


def firmware_update(lib, com, path, address):
    """Opens COMn, updates the firmware from `path` at `address`, closes: the update's result."""
    rc, link = open_link(lib, port_com(com))
    if rc != 0:
        if link:
            lib.ZQ55xx_Close(link)
        return rc
    try:
        return lib.ZQ55xx_FirmwareUpdate(link, path.encode(), address)
    finally:
        lib.ZQ55xx_Close(link)


def message_echo(lib, handle, message, msg_id=4711, wait=WAIT_FOREVER):
    """DTC_IO_Send, DTC_IO_Receive_Ready(wait), DTC_IO_Receive: (result, reply bytes, message
    id)."""
    rc = lib.DTC_IO_Send(handle, 0x10, msg_id, message, len(message))
    if rc != 0:
        return rc, b"", 0
    rc = lib.DTC_IO_Receive_Ready(handle, wait)
    if rc != 0:
        return rc, b"", 0
    buf = ctypes.create_string_buffer(len(message) + 4096)
    sender, got_id, count = ctypes.c_uint32(), ctypes.c_int32(), ctypes.c_uint32()
    rc = lib.DTC_IO_Receive(handle, ctypes.byref(sender), ctypes.byref(got_id), buf,
                            len(buf), ctypes.byref(count), 0)
    return rc, buf.raw[:count.value], got_id.value


def dtc_open(lib, port_text, conn=b"remote"):
    handle = ctypes.c_void_p()
    rc = lib.DTC_IO_Open(port_text, conn, ctypes.byref(handle))
    return rc, handle


# ---- what the probe must hold after a firmware update ----------------------------------------

def wrapped_firmware(image):
    """The firmware file as the probe's flash holds it: "VEKO", the start tag, the image word
    (file bytes 4 to 7), the length rounded up to 4, the file, 0xFF fill, the end tag, the image
    word again, then 0xFF up to a multiple of 256 bytes."""
    n = len(image)
    padded = (n + 3) // 4 * 4
    size = (n + 24 + 255) // 256 * 256
    word = (image[4:8] + b"\0\0\0\0")[:4]
    out = bytearray(b"\xff" * size)
    out[0:16] = b"VEKO" + bytes([0x01, 0x59, 0x53, 0x58]) + word + padded.to_bytes(4, "little")
    out[16:16 + n] = image
    out[16 + padded:16 + padded + 8] = bytes([0x06, 0x59, 0x53, 0x58]) + word
    return bytes(out)


def pattern(n, seed):
    return bytes(((i * 131 + (i >> 8) * 7 + seed) & 0xFF) for i in range(n))
