#!/usr/bin/env python3
"""Writes an options file of about SIZE bytes for the options-record benchmark.

usage: make_options_file.py SIZE PATH

Sixteen instance sections, [EmulatorId=000] to [EmulatorId=00F], each an equal share of the
file: every keyword with a value that its range accepts, a comment line now and then, and a
few entries two to a line, repeated until the share is full.
"""
import sys

ENTRIES = [
    "EmuPortAddr=0xC007", "EmuPortMode=USB", "EmuProductName=Corvid Debug Probe",
    "EmuSerialNumber=SN00471", "EmuLogFile=C:\\Logs\\corvid.log", "EmuLogVerbose=1",
    "EmuPCName=bench-host", "EmuUsbTimeoutSeconds=120", "EmuShutDownTimeoutMinutes=30",
    "EmuDriverCloseTimeoutSeconds=10", "EmuIOWriteTimeoutms=50", "EmuIOReadTimeoutms=50",
    "EmuIOCTLWriteTimeoutms=500", "EmuIOCTLMaxWriteRetry=5", "EmuIOCTLReadTimeoutms=2000",
    "EmuIOCTLMaxReadRetry=8", "EmuServerInstanceCount=6",
]


def section(index, share):
    lines = ["[EmulatorId=%03X]" % index]
    size = len(lines[0]) + 1
    k = 0
    while size < share:
        if k % 17 == 16:
            line = "# instance %d, pass %d" % (index, k // 17)
        elif k % 5 == 4:
            line = ENTRIES[k % len(ENTRIES)] + "," + ENTRIES[(k + 3) % len(ENTRIES)]
        else:
            line = ENTRIES[k % len(ENTRIES)]
        lines.append(line)
        size += len(line) + 1
        k += 1
    return lines


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    size, path = int(sys.argv[1]), sys.argv[2]
    lines = []
    for i in range(16):
        lines += section(i, size // 16)
    text = "\n".join(lines) + "\n"
    with open(path, "w") as f:
        f.write(text[:size] if len(text) > size else text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
