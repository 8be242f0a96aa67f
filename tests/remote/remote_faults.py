"""One round of scripts/remote-faults.sh, on the user's side of a slow or lossy link: a
firmware update and a 64 KiB message echo through rfc2217://HOST:PORT, timed, checked byte for
byte (the flash afterwards, by the script). Prints "update_ms=N echo_ms=N".

    remote_faults.py URL IMAGE_PATH
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import remote_lab as lab_  # noqa: E402

FIRMWARE_AT = 0x00200000


def main():
    url, image = sys.argv[1], sys.argv[2]
    work = os.path.dirname(os.path.abspath(image))
    port_map = os.path.join(work, "ports.map")
    with open(port_map, "w") as f:
        f.write("COM7 %s\n" % url)
    os.environ["CORVIDU_IO_PORT_MAP"] = port_map
    lib = lab_.load_library()

    start = time.monotonic()
    rc = lab_.firmware_update(lib, 7, image, FIRMWARE_AT)
    update_ms = (time.monotonic() - start) * 1e3
    if rc != 0:
        sys.exit("the firmware update failed: %s" % (lab_.last_failure(lib),))

    rc, handle = lab_.dtc_open(lib, b"USB:49159")
    if rc != 0:
        sys.exit("DTC_IO_Open failed: %s" % lib.DTC_Get_Error())
    message = lab_.pattern(64 * 1024, 5)
    start = time.monotonic()
    rc, reply, _ = lab_.message_echo(lib, handle, message)
    echo_ms = (time.monotonic() - start) * 1e3
    lib.DTC_IO_Close(handle)
    if rc != 0 or reply != message:
        sys.exit("the 64 KiB echo failed (%d, %d bytes back)" % (rc, len(reply)))
    print("update_ms=%.0f echo_ms=%.0f" % (update_ms, echo_ms))


if __name__ == "__main__":
    main()
