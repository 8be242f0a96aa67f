"""The lab of the labgrid test set, on loopback: three simulated probes, one on a pty (the
RawSerialPort), one behind ser2net in RFC 2217 mode and one behind ser2net as a raw TCP stream
(the NetworkSerialPorts), each ser2net configured as docs/network.md's recipe serves a probe.
Their pty path and TCP ports go to labgrid's environment file through LG_* variables.

Paths come from the environment (set by CMake): CORVID_SIM, CORVIDU_IO_LIBRARY.
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "remote"))
import remote_lab  # noqa: E402


class Probe:
    """One corvid-sim with its flash and trace, and ser2net in front of it unless `mode` is
    None."""

    def __init__(self, root, name, mode=None):
        self.dir = os.path.join(root, name)
        os.mkdir(self.dir)
        self.flash_path = os.path.join(self.dir, "flash.bin")
        self.trace_path = os.path.join(self.dir, "trace.log")
        self.ser2net = None
        self.port = None
        self.sim = remote_lab.start_sim(self.dir, 1, self.flash_path, self.trace_path,
                                        os.path.join(self.dir, "sim.log"))
        self.pty = os.path.realpath(os.path.join(self.dir, "COM1"))
        if mode is not None:
            self.start_ser2net(mode)

    def start_ser2net(self, mode):
        for _ in range(5):  # a port chosen now may be taken before ser2net binds it
            self.port = remote_lab.free_port()
            config = os.path.join(self.dir, "ser2net.yaml")
            with open(config, "w") as f:
                f.write(remote_lab.ser2net_config(self.port, self.pty, mode))
            self.ser2net = remote_lab.Process(
                [remote_lab.SER2NET, "-n", "-u", "-c", config, "-P",
                 os.path.join(self.dir, "ser2net.pid")], os.path.join(self.dir, "ser2net.log"))
            try:
                remote_lab.wait_for(
                    lambda: remote_lab.listening(self.port) or not self.ser2net.alive(), 10,
                    "ser2net to listen")
            except RuntimeError:
                pass
            if self.ser2net.alive() and remote_lab.listening(self.port):
                return
            self.ser2net.stop()
        raise RuntimeError("ser2net did not serve: " + self.ser2net.output())

    def flash(self):
        with open(self.flash_path, "rb") as f:
            return f.read()

    def commands(self):
        """The command names of the host's frames that reached the simulator, in order."""
        with open(self.trace_path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        return [w for line in lines if line.startswith("host>")
                for w in line.split() if w.startswith("CMD_")]

    def stop(self):
        for p in (self.ser2net, self.sim):
            if p:
                p.stop()


class Lab:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="corvid-labgrid-")
        self.probes = {}
        try:
            self.probes["local"] = Probe(self.root, "local")
            self.probes["rfc2217"] = Probe(self.root, "rfc2217", "rfc2217")
            self.probes["raw"] = Probe(self.root, "raw", "socket")
        except BaseException:
            self.close()
            raise
        # The library is left no ports directory and no port map to find the probes in: the
        # driver names each port itself.
        self.empty = os.path.join(self.root, "no-ports")
        os.mkdir(self.empty)

    def variables(self):
        return {
            "LG_CORVID_PTY": self.probes["local"].pty,
            "LG_CORVID_RFC2217": "127.0.0.1:%d" % self.probes["rfc2217"].port,
            "LG_CORVID_RAW": "127.0.0.1:%d" % self.probes["raw"].port,
            "CORVIDU_IO_PORTS": self.empty,
            "CORVIDU_IO_PORT_MAP": os.path.join(self.empty, "ports.map"),
        }

    def close(self):
        for probe in self.probes.values():
            probe.stop()
        shutil.rmtree(self.root, ignore_errors=True)
