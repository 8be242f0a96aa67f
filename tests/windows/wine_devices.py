"""Device instances of the Ports class in a Wine prefix's registry, so that Wine's device-setup
calls (SetupDiGetClassDevsW, CM_Get_DevNode_Status, SetupDiGetDeviceRegistryPropertyW) list
them as Windows lists attached serial ports.

Each instance sits under HKLM\\System\\CurrentControlSet\\Enum\\<bus>\\<device>\\<instance>
with the Ports class GUID, a friendly name and, in its "Device Parameters" key, the port name.
Wine lists them in the order of their keys (ACPI before USB; instances by name).

  register(prefix, devices)   imports them with `wine regedit /S` unless they are there
"""

import os
import subprocess

PORTS_CLASS = "{4D36E978-E325-11CE-BFC1-08002BE10318}"
ENUM = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum"


class Device:
    def __init__(self, key, friendly_name, port_name):
        self.key = key                      # <bus>\<device>\<instance> under Enum
        self.friendly_name = friendly_name
        self.port_name = port_name


# The windows tier's attached serial devices, in the order Wine lists them: one serial port
# that is no probe, then two probes whose COM numbers run against their positions, so that a
# position read as a COM number would open the wrong one.
TIER_DEVICES = [
    Device("ACPI\\PNP0501\\1", "Communications Port (COM1)", "COM1"),
    Device("USB\\VID_1209&PID_0001\\CORVID0001", "Corvid Debug Probe (COM11)", "COM11"),
    Device("USB\\VID_1209&PID_0001\\CORVID0002", "Corvid Emulator CDC Serial Port (COM10)",
           "COM10"),
]


def reg_text(devices):
    lines = ["REGEDIT4", ""]
    for d in devices:
        lines += [f"[{ENUM}\\{d.key}]",
                  f'"ClassGUID"="{PORTS_CLASS}"',
                  '"Class"="Ports"',
                  f'"FriendlyName"="{d.friendly_name}"',
                  f'"DeviceDesc"="{d.friendly_name}"',
                  "",
                  f"[{ENUM}\\{d.key}\\Device Parameters]",
                  f'"PortName"="{d.port_name}"',
                  ""]
    return "\r\n".join(lines)


def registered(prefix, devices):
    try:
        with open(os.path.join(prefix, "system.reg"), encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return False
    return all(f'"FriendlyName"="{d.friendly_name}"' in text for d in devices)


def register(prefix, env, devices=TIER_DEVICES):
    """Imports the devices into the prefix's registry; raises RuntimeError when they do not
    show up in system.reg afterwards."""
    if registered(prefix, devices):
        return False
    path = os.path.join(prefix, "corvid-ports-devices.reg")
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(reg_text(devices))
    result = subprocess.run(["wine", "regedit", "/S", path], env=env, capture_output=True,
                            text=True, timeout=120)
    subprocess.run(["wineserver", "-w"], env=env, timeout=120)
    if result.returncode != 0 or not registered(prefix, devices):
        raise RuntimeError(f"wine regedit /S {path} did not register the devices "
                           f"(exit {result.returncode}): {result.stderr.strip()}")
    return True
