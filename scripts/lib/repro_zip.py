#!/usr/bin/env python3
"""Writes a zip again so that it depends on its contents alone:

  repro_zip.py IN.zip OUT.zip

Entries in name order, each with the time of SOURCE_DATE_EPOCH (UTC; default 2020-01-01, and
never before 1980, which zip cannot hold), mode 0644 (0755 for folders and programs), made on
Unix, deflated at level 9. Nothing of the file system that CPack read them from is kept.
"""

import os
import sys
import time
import zipfile


def entry_time():
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "1577836800"))
    return time.gmtime(max(epoch, 315532800))[:6]


def main():
    source, target = sys.argv[1], sys.argv[2]
    stamp = entry_time()
    with zipfile.ZipFile(source) as zin:
        entries = sorted(zin.infolist(), key=lambda i: i.filename)
        tmp = target + ".tmp"
        with zipfile.ZipFile(tmp, "w") as zout:
            for old in entries:
                info = zipfile.ZipInfo(old.filename, date_time=stamp)
                info.create_system = 3
                folder = old.filename.endswith("/")
                program = old.filename.lower().endswith((".exe", ".dll"))
                info.external_attr = ((0o40755 if folder else 0o100755 if program else 0o100644)
                                      << 16) | (0x10 if folder else 0)
                info.compress_type = zipfile.ZIP_STORED if folder else zipfile.ZIP_DEFLATED
                zout.writestr(info, b"" if folder else zin.read(old), compresslevel=9)
    os.replace(tmp, target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
