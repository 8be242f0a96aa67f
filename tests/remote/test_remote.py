"""The remote tier: a probe across the network on loopback (corvid-sim behind ser2net, socat
through scripts/remote-probe.sh on the other end), used through libcorvidu_io.so as COM7 of the
user's ports directory. Run by ctest (label remote) with /usr/bin/python3."""

import ctypes
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import remote_lab as lab_  # noqa: E402

COM = 7
PORT_TEXT = b"USB:49159"  # 0xC000 | 7: COM7
FIRMWARE_AT = 0x00200000


class RemoteTier(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = lab_.missing_tools()
        if missing:
            raise AssertionError("the remote tier cannot run: missing " + ", ".join(missing))
        cls.lib = lab_.load_library()

    def setUp(self):
        self.lab = lab_.RemoteLab(COM)
        self.addCleanup(self.lab.close)

    def test_firmware_update_lands_byte_for_byte_in_the_simulators_flash(self):
        before = self.lab.read_flash()
        self.assertEqual(len(before), 8 * 1024 * 1024)
        image = lab_.pattern(256 * 1024 + 13, 1)
        path = os.path.join(self.lab.root, "firmware.bin")
        with open(path, "wb") as f:
            f.write(image)

        self.assertEqual(lab_.firmware_update(self.lib, COM, path, FIRMWARE_AT), 0)
        self.lab.stop_sim()

        wrapped = lab_.wrapped_firmware(image)
        expected = before[:FIRMWARE_AT] + wrapped + before[FIRMWARE_AT + len(wrapped):]
        after = self.lab.read_flash()
        self.assertEqual(len(after), len(expected))
        if after != expected:
            first = next(i for i in range(len(after)) if after[i] != expected[i])
            self.fail("flash differs from the wrapped image first at 0x%08x" % first)
        commands = self.lab.host_commands()
        self.assertEqual(commands.count("CMD_WRITE_FLASH"), len(wrapped) // 256)
        self.assertEqual(commands[-1], "CMD_VERIFY_FLASH")

    def test_a_64_kib_message_comes_back_byte_identical(self):
        rc, handle = lab_.dtc_open(self.lib, PORT_TEXT)
        self.assertEqual(rc, 0, self.lib.DTC_Get_Error())
        self.addCleanup(self.lib.DTC_IO_Close, handle)
        message = lab_.pattern(64 * 1024, 5)

        rc, reply, msg_id = lab_.message_echo(self.lib, handle, message)

        self.assertEqual(rc, 0, self.lib.DTC_Get_Error())
        self.assertEqual(msg_id, 4711)
        self.assertEqual(len(reply), len(message))
        self.assertTrue(reply == message, "the echo differs from the message")
        self.assertEqual(self.lab.host_commands().count("CMD_WRITE_MSG"),
                         (len(message) + 555) // 556)

    def test_the_first_attached_probe_is_the_remote_one(self):
        # Port value 0: the first probe found by its friendly name, here COM7.name.
        rc, handle = lab_.dtc_open(self.lib, b"USB:0")
        self.assertEqual(rc, 0, self.lib.DTC_Get_Error())
        self.lib.DTC_IO_Close(handle)
        self.assertIn("CMD_READ_FLASH", self.lab.host_commands())

    def test_opens_again_after_the_link_was_dropped_and_restored(self):
        # Two ways down: socat dies (as when the connection breaks) and remote-probe.sh ends on
        # its own; or remote-probe.sh is stopped. Either way its entries go with it.
        drops = {"socat killed": self.lab.kill_socat, "remote-probe.sh stopped":
                 self.lab.stop_client}
        self.assertTrue(self.open_read_version_close())
        for how, drop in drops.items():
            with self.subTest(how):
                rc, held = lab_.open_link(self.lib, lab_.port_com(COM))
                self.assertEqual(rc, 0)
                drop()
                lab_.wait_for(lambda: not self.lab.client.alive(), 5, "remote-probe.sh to end")
                # A call on the link that dropped under it fails, and its close still works.
                text = ctypes.create_string_buffer(600)
                self.assertEqual(self.lib.ZQ55xx_FirmwareVersion(held, text), -1)
                self.assertEqual(self.lib.ZQ55xx_Close(held), 0)
                self.assertFalse(os.path.lexists(self.lab.entry()))
                self.assertFalse(os.path.exists(self.lab.entry() + ".name"))
                seen = len(self.lab.host_commands())
                rc, link = lab_.open_link(self.lib, lab_.port_com(COM))
                self.assertNotEqual(rc, 0, "COM7 opened with the link down")
                self.assertFalse(link)

                # Restored: a new connection through ser2net to the same probe.
                self.lab.start_client()
                self.assertTrue(self.open_read_version_close())
                self.assertEqual(self.lab.host_commands()[seen:], ["CMD_GET_FIRMWARE_VERSION"])

    def test_a_second_open_is_refused_while_the_first_holds_the_port(self):
        rc, link = lab_.open_link(self.lib, lab_.port_com(COM))
        self.assertEqual(rc, 0)
        try:
            rc, handle = lab_.dtc_open(self.lib, PORT_TEXT)
            if rc == 0:
                self.lib.DTC_IO_Close(handle)
            self.assertNotEqual(rc, 0, "a second open of COM7 succeeded while it was open")
            # The refused open put nothing on the wire (no feature query reached the probe)
            # and the first link still works.
            self.assertNotIn("CMD_READ_FLASH", self.lab.host_commands())
            text = ctypes.create_string_buffer(600)
            self.assertEqual(self.lib.ZQ55xx_FirmwareVersion(link, text), 0)
        finally:
            self.lib.ZQ55xx_Close(link)

        rc, handle = lab_.dtc_open(self.lib, PORT_TEXT)
        self.assertEqual(rc, 0, self.lib.DTC_Get_Error())
        self.lib.DTC_IO_Close(handle)
        self.assertIn("CMD_READ_FLASH", self.lab.host_commands())

    def test_remote_probe_sh_refuses_bad_arguments_and_an_entry_in_use(self):
        script = os.environ["CORVID_REMOTE_PROBE"]
        other = os.path.join(self.lab.root, "other")
        marker = os.path.join(self.lab.root, "ran")
        bad = [
            ["127.0.0.1", "COM7"],
            ["127.0.0.1:0", "COM7"],
            ["127.0.0.1:65536", "COM7"],
            [self.lab.endpoint() + ",fork", "COM7"],
            ["127.0.0.1,exec=touch " + marker + ":1", "COM7"],
            ["$(touch " + marker + "):1", "COM7"],
            [self.lab.endpoint(), "COM0"],
            [self.lab.endpoint(), "COM256"],
            [self.lab.endpoint(), "com7"],
            [self.lab.endpoint(), "COM7", other, "extra"],
        ]
        for args in bad:
            with self.subTest(args=args):
                done = subprocess.run([script, *args[:2], other, *args[3:]],
                                      capture_output=True, timeout=10)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertFalse(os.path.exists(other), "the ports directory was made")
        self.assertFalse(os.path.exists(marker), "an argument ran as a command")

        # COM7 of the lab's ports directory is served: a second client is refused, and the
        # first one's entries stay as they were.
        target = os.readlink(self.lab.entry())
        done = subprocess.run([script, self.lab.endpoint(), "COM7", self.lab.user_dir],
                              capture_output=True, timeout=10)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"exists already", done.stderr)
        self.assertEqual(os.readlink(self.lab.entry()), target)
        self.assertTrue(os.path.exists(self.lab.entry() + ".name"))
        self.assertTrue(self.open_read_version_close())

    def open_read_version_close(self):
        rc, link = lab_.open_link(self.lib, lab_.port_com(COM))
        if rc != 0:
            return False
        text = ctypes.create_string_buffer(600)
        ok = self.lib.ZQ55xx_FirmwareVersion(link, text) == 0 and text.value.startswith(b"Corvid")
        self.lib.ZQ55xx_Close(link)
        return ok


if __name__ == "__main__":
    unittest.main()
