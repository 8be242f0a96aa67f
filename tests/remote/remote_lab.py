"""A probe across the network on loopback, for the remote tier and its benchmark.

corvid-sim serves the probe on a pseudo-terminal (the "probe host's" ports directory); ser2net,
run as a plain process with its own configuration file, shares that pty on a free TCP port of
127.0.0.1; scripts/remote-probe.sh links a socat pty to that port into the "user's" ports
directory as COMn. libcorvidu_io.so, loaded with ctypes, opens it there like a local probe.

Paths come from the environment (set by CMake): CORVID_SIM, CORVIDU_IO_LIBRARY,
CORVID_REMOTE_PROBE.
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
SOCAT = shutil.which("socat")


def missing_tools():
    """The programs that the remote path needs and this machine lacks."""
    missing = []
    if not SER2NET:
        missing.append("ser2net (apt-get install ser2net)")
    if not SOCAT:
        missing.append("socat (apt-get install socat)")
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
    """corvid-sim behind ser2net behind remote-probe.sh, in one temporary folder:
    probe-host/ (the simulator's ports directory, flash and trace) and user/ (the user's ports
    directory with COMn)."""

    def __init__(self, com=7, sim_args=(), trace=True, chardelay=False):
        self.com = com
        self.root = tempfile.mkdtemp(prefix="corvid-remote-")
        self.probe_dir = os.path.join(self.root, "probe-host")
        self.user_dir = os.path.join(self.root, "user")
        os.mkdir(self.probe_dir)
        self.flash_path = os.path.join(self.root, "flash.bin")
        self.trace_path = os.path.join(self.root, "trace.log") if trace else None
        self.sim = self.ser2net = self.client = None
        self.port = None
        self.chardelay = chardelay
        self.client_runs = 0
        try:
            self.sim = start_sim(self.probe_dir, com, self.flash_path, self.trace_path,
                                 os.path.join(self.root, "sim.log"), sim_args)
            self._start_ser2net()
            self.start_client()
        except BaseException:
            self.close()
            raise

    def _start_ser2net(self):
        # A port chosen at run time may be taken between the choice and ser2net's bind: retry.
        for _ in range(5):
            self.port = free_port()
            config = os.path.join(self.root, "ser2net.yaml")
            with open(config, "w") as f:
                f.write(ser2net_config(self.port, os.path.join(self.probe_dir, "COM%d" % self.com),
                                       self.chardelay))
            self.ser2net = Process([SER2NET, "-n", "-u", "-c", config, "-P",
                                    os.path.join(self.root, "ser2net.pid")],
                                   os.path.join(self.root, "ser2net.log"))
            try:
                wait_for(lambda: listening(self.port) or not self.ser2net.alive(), 10,
                         "ser2net to listen on 127.0.0.1:%d" % self.port)
            except RuntimeError:
                pass
            if self.ser2net.alive() and listening(self.port):
                return
            self.ser2net.stop()
        raise RuntimeError("ser2net did not serve: " + self.ser2net.output())

    def endpoint(self):
        return "127.0.0.1:%d" % self.port

    def entry(self):
        return os.path.join(self.user_dir, "COM%d" % self.com)

    def start_client(self):
        """scripts/remote-probe.sh HOST:PORT COMn DIR, waited for until it says it is ready."""
        self.client_runs += 1
        self.client = Process([os.environ["CORVID_REMOTE_PROBE"], self.endpoint(),
                               "COM%d" % self.com, self.user_dir],
                              os.path.join(self.root, "remote-probe-%d.log" % self.client_runs))
        wait_for(lambda: " ready on " in self.client.output() or not self.client.alive(), 10,
                 "remote-probe.sh to be ready")
        if not self.client.alive():
            raise RuntimeError("remote-probe.sh ended: " + self.client.output())
        os.environ["CORVIDU_IO_PORTS"] = self.user_dir

    def kill_socat(self):
        """SIGKILL to the socat under remote-probe.sh: the link drops without socat's own
        cleanup."""
        pid = self.client.proc.pid
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(c) for c in f.read().split()]
        if len(children) != 1:
            raise RuntimeError("remote-probe.sh has %d children, not one socat" % len(children))
        os.kill(children[0], signal.SIGKILL)

    def stop_client(self):
        return self.client.stop() if self.client else None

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
        for p in (self.client, self.ser2net, self.sim):
            if p:
                p.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def start_sim(ports_dir, com, flash_path, trace_path, log_path, extra=()):
    """corvid-sim serving COMn in ports_dir, returned once it serves (a corvid_sim.Sim)."""
    args = ["--flash", flash_path, "--quiet", *extra]
    if trace_path:
        args += ["--trace", trace_path]
    return corvid_sim.start(os.environ["CORVID_SIM"], ports=ports_dir, com=com, args=args,
                            output=log_path)


def ser2net_config(port, device, chardelay=False):
    """ser2net's configuration: the probe's port, raw bytes both ways, on 127.0.0.1:port.
    kickolduser: a client that comes back after its link dropped replaces the dead session.
    chardelay false: each reply goes out as soon as it arrives (ser2net's default waits at least
    a millisecond after every piece of input, for more of it)."""
    return ("%%YAML 1.1\n"
            "---\n"
            "connection: &corvid-probe\n"
            "    accepter: tcp(nodelay),127.0.0.1,%d\n"
            "    enable: on\n"
            "    options:\n"
            "      kickolduser: true\n"
            "      chardelay: %s\n"
            "      mdns: false\n"
            "    connector: serialdev,%s,115200n81,local\n"
            % (port, "true" if chardelay else "false", device))


# ---- libcorvidu_io.so through ctypes ---------------------------------------------------------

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
