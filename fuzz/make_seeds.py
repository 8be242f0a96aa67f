#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small input that takes its target down one main path (and a few down their error
paths), in the input layout that the target's source file describes. Run it again after changing
a layout. libFuzzer's own finds are merged into the same folders after long runs (minimized,
with -merge=1); this script rewrites only the seeds that it names.
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    path = os.path.join(ROOT, target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def be16(v):
    return struct.pack(">H", v)


def be32(v):
    return struct.pack(">I", v)


def le32(v):
    return struct.pack("<I", v)


def frame(seq, payload, status=0, length=None):
    """A probe reply frame: 01 99 66, sequence number, whole length, status, payload."""
    total = len(payload) + 8 if length is None else length
    return bytes([1, 0x99, 0x66, seq]) + be16(total) + be16(status) + payload


def reply(payload, tag=0):
    """One record of a reply script: tag, 16-bit little-endian length, bytes."""
    return bytes([tag]) + struct.pack("<H", len(payload)) + payload


# ---- options text --------------------------------------------------------------------------

OPTIONS = (
    b"# corvid options\r\n"
    b"[EmulatorId=000]\r\n"
    b"EmuPortAddr=0xC005\r\n"
    b"EmuPortMode=USB\r\n"
    b"EmuProductName=QVCORVIDUSB\tcomment after a tab\r\n"
    b"EmuSerialNumber=SN00123\r\n"
    b"EmuLogFile=C:\\logs\\corvid.txt\r\n"
    b"EmuLogVerbose=3\r\n"
    b"EmuPCName=bench-pc\r\n"
    b"EmuUsbTimeoutSeconds=200\r\n"
    b"EmuShutDownTimeoutMinutes=70\r\n"
    b"EmuDriverCloseTimeoutSeconds=YES\r\n"
    b"EmuIOWriteTimeoutms=0x40\r\n"
    b"EmuIOReadTimeoutms=099\r\n"
    b"EmuIOCTLWriteTimeoutms=99999999999\r\n"
    b"EmuIOCTLMaxWriteRetry=10\r\n"
    b"EmuIOCTLReadTimeoutms=5000\r\n"
    b"EmuIOCTLMaxReadRetry=NO\r\n"
    b"EmuServerInstanceCount=4\r\n"
    b"EmuLogVerbose =2\r\n"
    b"[EmulatorId=001]\n"
    b"EmuSerialNumber=xyz\n"
    b"EmuLogVerbose=1\n"
    b"EmuNoEquals\n"
    b"EmuLogVerbose=3\n"
    b"[EmulatorId=00F]\n"
    b"EmuProductName=" + b"P" * 300 + b"\n"
    b"EmuPCName==odd=\n"
    b"x\n"
)

write("options_text", "current_dir", b"\x00" + OPTIONS)
write("options_text", "qz_bin", b"\x01" + OPTIONS)
write("options_text", "common_lumen", b"\x02" + OPTIONS)
write("options_text", "no_file", b"\x03" + OPTIONS)
write("options_text", "long_file", b"\x1c" + b"[EmulatorId=000],EmuLogVerbose=2\n#c\n")
write("options_text", "extra_instance", b"\xa0[EmulatorId=005]\nEmuUsbTimeoutSeconds=600\n")
# One long section repeated past the text limit: every entry search runs inside the section.
write("options_text", "long_section",
      b"\x1c[EmulatorId=000]\n" + b"EmuLogVerbose=2\n" * 200)
# The second copy lies across the 1 MiB where the reading ends (its product name line is cut).
write("options_text", "read_limit",
      b"\xf8[EmulatorId=000]\nEmuLogVerbose=2\nEmuProductName=ABCDEFGHIJ\n")

# ---- link receive --------------------------------------------------------------------------

good = frame(0, b"\x00\x00hello")
write("link_receive", "one_frame", good)
write("link_receive", "sequence",
      frame(255, b"\x00\x00a") + frame(0, b"\x00\x00b") + frame(0, b"\x00\x00c") +
      frame(1, b"\x00" * 568))
write("link_receive", "bad_headers",
      bytes([1, 0x66, 0x99, 0]) + be16(9) + be16(0) + b"x" +   # host's own sync order
      frame(2, b"", length=8) + frame(3, b"", length=577) +
      frame(4, b"\x00\x01zz", status=1) + frame(5, b"abc", length=18))
write("link_receive", "short", bytes([1, 0x99, 0x66]))

# ---- transfer ------------------------------------------------------------------------------
# settings (bits 0-1 log level, 2-3 USB time-out seconds), operation count - 1, operations
# (code, 16-bit little-endian argument), reply script.


def ops(*pairs):
    return bytes([len(pairs) - 1]) + b"".join(bytes([c]) + struct.pack("<H", a) for c, a in pairs)


def xfer(status, value, data=b""):
    return be16(status) + be32(value) + data


write("transfer", "send_three_chunks",
      b"\x03" + ops((3, 1200)) + reply(xfer(0, 0)) * 3)
write("transfer", "send_refused_second",
      b"\x02" + ops((3, 1200), (3, 0)) + reply(xfer(0, 0)) + reply(xfer(5, 0)) +
      reply(xfer(0, 0)))
write("transfer", "ready_then_receive",
      b"\x07" + ops((4, 3), (5, 1000)) + reply(xfer(0, 0)) + reply(xfer(0, 0)) +
      reply(xfer(0, 1)) + reply(xfer(0, 1, bytes(range(256)) * 2 + bytes(44))) +
      reply(xfer(0, 0, b"tail" * 25)))
write("transfer", "ready_waiting",
      b"\x07" + ops((4, 0x8000)) + reply(xfer(0, 0)) * 30)
write("transfer", "receive_no_data_pending",
      b"\x03" + ops((5, 600)) + reply(xfer(0, 1)) * 70)
write("transfer", "xfer_each",
      b"\x03" + ops((0, 556), (1, 100), (2, 10), (0, 557)) + reply(xfer(0, 7)) +
      reply(xfer(0, 0, bytes(300))) + reply(xfer(3, 0, b"abc")))
features = b"".join(le32(v) for v in
                    [0xC0DE0001, 0x1000, 0x2E8AC0DE, 0x11223344, 0x5566, 0x00010203,
                     0x800000, 0x20000000, 0x100000, 0x10000000, 0x8000, 0, 0])
write("transfer", "feature_block",
      b"\x03" + ops((6, 0), (6, 0)) + reply(be16(0) + features) + reply(be16(1) + b"\x01"))
write("transfer", "raw_and_repeats",
      b"\x01" + ops((1, 50), (1, 50), (1, 50)) + reply(xfer(0, 0), tag=4) +
      reply(frame(0, xfer(0, 0)), tag=1) + reply(xfer(0, 0), tag=2))

# ---- maintenance ---------------------------------------------------------------------------
# operation count - 1, fallback (0 none, 1 status 0 + 256 bytes from a 64-byte template,
# 2 status 0 + 4 bytes), [template], n-th ReadFile to fail, n-th WriteFile to fail, operations
# (code, small, 16-bit, 32-bit; little-endian), reply script.

TEMPLATE = b"".join(le32(v) for v in
                    [0x12345678, 0x1000, 0x2E8AC0DE, 0x11223344, 0x5566, 0x00010203,
                     0x800000, 0x20000000, 0x100000, 0x10000000, 0x8000, 0, 0,
                     0xC0A80002, 0xFFFFFF00, 0xC0A80001])


def maint(ops_list, fallback=1, fail_read=0, fail_write=0, script=b""):
    head = bytes([len(ops_list) - 1, fallback])
    if fallback == 1:
        head += TEMPLATE
    head += bytes([fail_read, fail_write])
    body = b"".join(bytes([c, s]) + struct.pack("<HI", a, w) for c, s, a, w in ops_list)
    return head + body + script


write("maintenance", "version_and_features",
      maint([(0, 0, 0, 0), (1, 0, 60, 0), (2, 3, 0, 0)], fallback=0,
            script=reply(be16(0) + b"Corvid probe firmware 2.4.1\x00") +
            reply(be16(0) + b"".join(be32(i) for i in range(14)) + b"\x01\x02") +
            reply(be16(0) + features)))
# Setting codes: code % 8 is 3 or 4, code % 5 picks the export (20 USB serial, 11 network
# address, 12 IP, 3 gateway, 4 netmask).
write("maintenance", "settings",
      maint([(20, 1, 0, 0), (11, 0, 1, 0xC0A80010), (12, 0, 0, 0xC0A80011), (3, 0, 0, 0xC0A80001)]))
write("maintenance", "settings_clear",
      maint([(20, 0, 0, 0), (11, 1, 0, 0), (12, 1, 0, 0), (4, 0, 0, 0xFFFF0000)]))
write("maintenance", "setting_restore",
      maint([(12, 0, 0, 0xC0A80011)], fail_write=20))
write("maintenance", "store",
      maint([(5, 1, 5000, 0x20000000)]))
write("maintenance", "store_short",
      maint([(5, 2, 300, 0x20000100)]))
write("maintenance", "firmware",
      maint([(6, 3, 233, 0x10000)]))
write("maintenance", "load",
      maint([(7, 4, 1200, 0x20000000)]))
write("maintenance", "refusals",
      maint([(5, 1, 5000, 0x1000), (6, 0, 10, 0), (7, 0, 10, 0)], fallback=2,
            script=reply(be16(1)) * 3))

# ---- driver interface ----------------------------------------------------------------------
# settings (bits 0-1 log level, bit 2 a second connection first), operation count - 1,
# operations (code, 16-bit little-endian argument), reply script (the feature query first).

open_reply = reply(be16(0) + features)
write("driver_interface", "open_only", b"\x03" + ops((6, 0)) + open_reply)
write("driver_interface", "open_refused", b"\x00" + ops((6, 0)) + reply(be16(1)))
write("driver_interface", "send_ready_receive",
      b"\x07" + ops((0, 1200), (1, 2), (2, 1000)) + open_reply + reply(xfer(0, 0)) * 3 +
      reply(xfer(0, 0)) + reply(xfer(0, 1)) + reply(xfer(0, 1, bytes(556))) +
      reply(xfer(0, 0, b"end" * 30)))
write("driver_interface", "features_and_version",
      b"\x03" + ops((3, 64), (4, 0x0084), (4, 0x0107), (5, 0), (7, 0), (4, 9)) + open_reply +
      reply(be16(0) + b"".join(be32(i) for i in range(16))) +
      reply(be16(0) + b"Corvid 2.4.1\x00"))
write("driver_interface", "waiting_mode",
      b"\x02" + ops((1, 0x8000), (2, 0)) + open_reply + reply(xfer(0, 0)) * 40)

# ---- telnet codec --------------------------------------------------------------------------
# selector (piece sizes; low five bits the COM-PORT-OPTION answer code), the server's stream.

IAC, SB, SE, WILL, WONT, DO, DONT, NOP = 255, 250, 240, 251, 252, 253, 254, 241


def tn(*values):
    return bytes(values)


write("telnet_codec", "negotiation",
      b"\x01" + tn(IAC, DO, 44, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3) +
      b"\x01\x99\x66" + tn(IAC, IAC) + b"data")
write("telnet_codec", "com_port_answers",
      b"\x05" + tn(IAC, SB, 44, 101, 0, 1, 0xC2, 0, IAC, SE, IAC, SB, 44, 105, IAC, IAC, IAC, SE,
                   IAC, SB, 44, 112, 3, IAC, SE, IAC, NOP) + b"\x01" + tn(IAC))
write("telnet_codec", "refused_and_repeated",
      b"\x02" + tn(IAC, DONT, 44, IAC, DO, 24, IAC, WILL, 1) + tn(IAC, DO, 0x55) * 40 +
      tn(IAC, WILL, 0x55) * 3 + tn(IAC, DONT, 0, IAC, DO, 0) * 4)
write("telnet_codec", "long_subnegotiation",
      b"\x1f" + tn(IAC, SB, 44, 131) + bytes(range(256)) * 2 + tn(IAC, SE) + b"x")

# ---- port map ------------------------------------------------------------------------------
# selector (low two bits: the text as a file, at the end of a 1 MiB file, one byte past 1 MiB,
# a directory in its place), the map's text.

PORT_MAP = (
    b"# lab ports\n"
    b"\n"
    b"COM7 rfc2217://lab-host:3007\n"
    b"  com8\tsocket://10.1.2.3:3008  \r\n"
    b"COM9 telnet://lab-host:3009\n"
    b"COM7 socket://other:1\n"
    b"COM10 socket://[::1]:3010\n"
    b"COM255 rfc2217://[fe80::1]:65535\n"
    b"COM256 socket://h:1\nCOM07 socket://h:1\nCOM11\nCOM12 socket://h:1 extra\n"
    b"COM13 socket://h:0\nCOM14 socket://h:1:2\nCOM15 socket://[::1:1\n"
)
write("port_map", "as_file", b"\x00" + PORT_MAP)


def padded(text):
    # The megabyte cases take a text whose length is a multiple of 64: blank lines fill it.
    return text + b"\n" * (-len(text) % 64)


write("port_map", "at_the_bound", b"\x01" + padded(PORT_MAP))
write("port_map", "past_the_bound", b"\x02" + padded(b"# filler\n" + b"COM9 socket://127.0.0.1:37055\n"))
write("port_map", "past_the_bound_empty", b"\x02")
write("port_map", "directory", b"\x03" + PORT_MAP)
write("port_map", "url_words", b"\x00" + b"socket://h:1\nrfc2217://[abc]:2 x\n")
