"""The remote tier: a probe across the network on loopback (corvid-sim on a pty behind ser2net),
used through libcorvidu_io.so as COM7 of a port map: rfc2217:// with ser2net as labgrid's
exporter serves a port, and socket:// with ser2net's raw TCP. Run by ctest (label remote) with
/usr/bin/python3."""

import ctypes
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import remote_lab as lab_  # noqa: E402

COM = 7
PORT_TEXT = b"USB:49159"  # 0xC000 | 7: COM7
FIRMWARE_AT = 0x00200000

# A second user: another process that opens COM7 through the same port map and prints the
# result, the failure reason and its text.
SECOND_USER = r"""
import ctypes, os, sys
sys.path.insert(0, sys.argv[1])
import remote_lab as lab_
lib = lab_.load_library()
rc, link = lab_.open_link(lib, lab_.port_com(7))
reason, text = lab_.last_failure(lib)
if link:
    lib.ZQ55xx_Close(link)
print("%d|%d|%s" % (rc, reason, text))
"""


class RemoteTier(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = lab_.missing_tools()
        if missing:
            raise AssertionError("the remote tier cannot run: missing " + ", ".join(missing))
        cls.lib = lab_.load_library()

    def start_lab(self, mode="rfc2217"):
        lab = lab_.RemoteLab(COM, mode)
        self.addCleanup(lab.close)
        return lab

    def write_image(self, lab, size):
        image = lab_.pattern(size, 1)
        path = os.path.join(lab.root, "firmware.bin")
        with open(path, "wb") as f:
            f.write(image)
        return image, path

    def check_update_landed(self, lab, mode):
        before = lab.read_flash()
        self.assertEqual(len(before), 8 * 1024 * 1024)
        image, path = self.write_image(lab, 256 * 1024 + 13)
        self.assertIn(b"\xff", image)

        self.assertEqual(lab_.firmware_update(self.lib, COM, path, FIRMWARE_AT), 0,
                         lab_.last_failure(self.lib))
        lab.stop_sim()

        wrapped = lab_.wrapped_firmware(image)
        expected = before[:FIRMWARE_AT] + wrapped + before[FIRMWARE_AT + len(wrapped):]
        after = lab.read_flash()
        self.assertEqual(len(after), len(expected))
        if after != expected:
            first = next(i for i in range(len(after)) if after[i] != expected[i])
            self.fail("%s: flash differs from the wrapped image first at 0x%08x" % (mode, first))
        commands = lab.host_commands()
        self.assertEqual(commands.count("CMD_WRITE_FLASH"), len(wrapped) // 256)
        self.assertEqual(commands[-1], "CMD_VERIFY_FLASH")

    def test_firmware_update_through_rfc2217_lands_byte_for_byte(self):
        self.check_update_landed(self.start_lab("rfc2217"), "rfc2217")

    def test_firmware_update_through_socket_lands_byte_for_byte(self):
        self.check_update_landed(self.start_lab("socket"), "socket")

    def test_a_64_kib_message_with_iac_bytes_comes_back_byte_identical(self):
        # The pattern holds every byte value, 0xFF (telnet's IAC) among them, in both the
        # message and its echo: any IAC left doubled or eaten would shift the frames.
        lab = self.start_lab("rfc2217")
        rc, handle = lab_.dtc_open(self.lib, PORT_TEXT)
        self.assertEqual(rc, 0, self.lib.DTC_Get_Error())
        self.addCleanup(self.lib.DTC_IO_Close, handle)
        message = lab_.pattern(64 * 1024, 5) + b"\xff" * 600
        self.assertGreater(message.count(b"\xff"), 800)

        rc, reply, msg_id = lab_.message_echo(self.lib, handle, message)

        self.assertEqual(rc, 0, self.lib.DTC_Get_Error())
        self.assertEqual(msg_id, 4711)
        self.assertEqual(len(reply), len(message))
        self.assertTrue(reply == message, "the echo differs from the message")
        self.assertEqual(lab.host_commands().count("CMD_WRITE_MSG"), (len(message) + 555) // 556)
        self.assertFalse([l for l in lab.trace_lines() if "refused" in l or "bad" in l])

    def test_a_second_user_is_refused_while_an_update_runs(self):
        lab = self.start_lab("rfc2217")
        image, path = self.write_image(lab, 2 * 1024 * 1024)  # a few seconds of writing
        result = {}
        update = threading.Thread(
            target=lambda: result.update(rc=lab_.firmware_update(self.lib, COM, path,
                                                                 FIRMWARE_AT)))
        update.start()
        try:
            lab_.wait_for(lambda: "CMD_WRITE_FLASH" in lab.host_commands(), 20,
                          "the update to write")
            done = subprocess.run([sys.executable, "-c", SECOND_USER,
                                   os.path.dirname(os.path.abspath(__file__))],
                                  capture_output=True, text=True, timeout=30)
            second_while_updating = update.is_alive()
        finally:
            update.join(120)
        self.assertTrue(second_while_updating, "the update ended before the second user came")
        rc, reason, text = done.stdout.strip().split("|", 2)
        self.assertEqual((int(rc), int(reason)), (-1, lab_.REASON_PORT_IN_USE), text + done.stderr)
        self.assertIn("COM7 (%s) is in use" % lab.url(), text)
        # ser2net's own words, unless its close came as a reset, which drops them.
        self.assertRegex(text, "saying \"Port already in use\"|: it serves another user$")
        self.assertEqual(result.get("rc"), 0, "the running update was cut")
        lab.stop_sim()
        wrapped = lab_.wrapped_firmware(image)
        self.assertEqual(lab.read_flash()[FIRMWARE_AT:FIRMWARE_AT + len(wrapped)], wrapped)

    def test_ser2net_killed_mid_update_fails_at_once_and_the_next_open_works(self):
        lab = self.start_lab("rfc2217")
        _, path = self.write_image(lab, 1024 * 1024)
        result = {}

        def run_update():
            result["rc"] = lab_.firmware_update(self.lib, COM, path, FIRMWARE_AT)
            result["failure"] = lab_.last_failure(self.lib)
            result["ended"] = time.monotonic()

        update = threading.Thread(target=run_update)
        update.start()
        try:
            lab_.wait_for(lambda: "CMD_WRITE_FLASH" in lab.host_commands(), 20,
                          "the update to write")
            lab.kill_ser2net()
            killed = time.monotonic()
        finally:
            update.join(120)
        self.assertEqual(result["rc"], -1)
        self.assertLess(result["ended"] - killed, 3.0, "the update waited for a dead connection")
        reason, text = result["failure"]
        self.assertIn(lab.endpoint(), text)
        # A FIN, or a reset when ser2net died with bytes unread.
        self.assertRegex(text, "the far end closed the connection|the connection failed")

        # While ser2net is down the open is refused, naming the host and port.
        rc, link = lab_.open_link(self.lib, lab_.port_com(COM))
        self.assertEqual(rc, -1)
        self.assertEqual(lab_.last_failure(self.lib),
                         (lab_.REASON_NO_SUCH_PORT,
                          "there is no port COM7 (%s): nothing serves %s (the connection was "
                          "refused)" % (lab.url(), lab.endpoint())))

        # The frame that ser2net had half passed on when it died is dropped by the simulator
        # after 2 s, as by the probe; ser2net comes back later than that.
        time.sleep(2.5)
        lab.start_ser2net()
        seen = len(lab.host_commands())
        rc, link = lab_.open_link(self.lib, lab_.port_com(COM))
        self.assertEqual(rc, 0, lab_.last_failure(self.lib))
        text = ctypes.create_string_buffer(600)
        self.assertEqual(self.lib.ZQ55xx_FirmwareVersion(link, text), 0)
        self.lib.ZQ55xx_Close(link)
        lab_.wait_for(lambda: len(lab.host_commands()) > seen, 5, "the trace of the request")
        self.assertEqual(lab.host_commands()[seen:], ["CMD_GET_FIRMWARE_VERSION"])

    def test_a_bad_map_line_is_named_with_its_number_and_ignored(self):
        lab = self.start_lab("rfc2217")
        lab.write_map("# lab ports\nCOM8 rfc2217://127.0.0.1\nCOM7 %s\n" % lab.url())
        problem = "%s line 2 ignored: " % lab.map_path

        rc, link = lab_.open_link(self.lib, lab_.port_com(8))
        self.assertEqual(rc, -1)
        reason, text = lab_.last_failure(self.lib)
        self.assertEqual(reason, lab_.REASON_NO_SUCH_PORT)
        self.assertIn("there is no port COM8; " + problem, text)

        # Error lines logged (EmuLogVerbose 1) to a file, from an options file in the current
        # directory.
        log = os.path.join(lab.root, "debug.log")
        with open(os.path.join(lab.root, "qvcorvidopts.cfg"), "w") as f:
            f.write("[EmulatorId=000]\nEmuLogVerbose=1\n")
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(lab.root)
        os.environ["CORVIDU_IO_DEBUG_LOG"] = log
        self.addCleanup(os.environ.pop, "CORVIDU_IO_DEBUG_LOG", None)
        rc, handle = lab_.dtc_open(self.lib, PORT_TEXT)
        self.assertEqual(rc, 0, self.lib.DTC_Get_Error())
        trail = self.lib.DTC_Get_Error().decode()
        self.lib.DTC_IO_Close(handle)
        self.assertIn(problem, trail)
        self.assertIn("CMD_READ_FLASH", lab.host_commands(), "COM7's own line still works")
        with open(log) as f:
            self.assertIn("ERR: DTC_IO_Open - " + problem, f.read())

    @unittest.skipUnless(os.environ.get("CORVIDCTL"), "corvidctl not built")
    def test_corvidctl_takes_the_url_of_a_port(self):
        lab = self.start_lab("rfc2217")
        os.environ.pop("CORVIDU_IO_PORT_MAP")
        done = subprocess.run([os.environ["CORVIDCTL"], "--port", lab.url(), "info"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Corvid probe firmware", done.stdout)
        self.assertIn("CMD_READ_FLASH", lab.host_commands())
        lab.kill_ser2net()
        done = subprocess.run([os.environ["CORVIDCTL"], "--port", lab.url(), "info"],
                              capture_output=True, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("nothing serves %s (the connection was refused)" % lab.endpoint(),
                      done.stderr)

    def test_corvid_sim_listens_on_tcp_for_socket_urls(self):
        root = self.start_lab("socket").root
        log = os.path.join(root, "listen.log")
        ready = os.path.join(root, "listen.ready")
        with open(log, "w") as out:
            sim = subprocess.Popen([os.environ["CORVID_SIM"], "--listen", "127.0.0.1:0",
                                    "--ready-file", ready,
                                    "--trace", os.path.join(root, "tcp-trace.log")],
                                   stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (sim.poll() is None and sim.terminate(), sim.wait(10)))
        # The ready file once it listens: its pid, COM number and address, as the line says.
        lab_.wait_for(lambda: os.path.exists(ready) or sim.poll() is not None, 10,
                      "corvid-sim --listen --ready-file")
        self.assertIsNone(sim.poll(), open(log).read())
        with open(ready) as f:
            keys = dict(line.split("=", 1) for line in f.read().splitlines())
        self.assertEqual(sorted(keys), ["com", "pid", "tcp"])
        self.assertEqual((keys["pid"], keys["com"]), (str(sim.pid), "7"))
        where = keys["tcp"]
        self.assertRegex(where, r"^127\.0\.0\.1:[1-9][0-9]*$")
        lab_.wait_for(lambda: " ready on tcp " in open(log).read(), 10, "the ready line")
        self.assertIn("corvid-sim: COM7 ready on tcp %s\n" % where, open(log).read())
        with open(os.environ["CORVIDU_IO_PORT_MAP"], "w") as f:
            f.write("COM7 socket://%s\n" % where)

        rc, handle = lab_.dtc_open(self.lib, PORT_TEXT)
        self.assertEqual(rc, 0, self.lib.DTC_Get_Error())
        message = lab_.pattern(4000, 2)
        rc, reply, _ = lab_.message_echo(self.lib, handle, message)
        self.lib.DTC_IO_Close(handle)
        self.assertEqual((rc, reply), (0, message))
        with open(os.path.join(root, "tcp-trace.log")) as f:
            self.assertIn("CMD_WRITE_MSG", f.read())
        # It goes with the server, leaving nothing beside it.
        sim.terminate()
        self.assertEqual(sim.wait(10), 0)
        self.assertFalse(os.path.exists(ready))
        self.assertEqual([n for n in os.listdir(root) if n.startswith("listen.ready")], [])


if __name__ == "__main__":
    unittest.main()
