#!/usr/bin/env python3
"""Updates the firmware of every attached Corvid probe, one after the other, with a progress
bar per probe.

    update_all.py IMAGE [--address 0x00000000]

Exit status: 0 every probe updated, 1 at least one failed, 3 no probe attached.
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import TextIO

import corvidu_io
from corvidu_io import Phase

BAR_WIDTH = 30
PHASE_NAMES = {Phase.ERASE: "erase", Phase.PROGRAM: "program", Phase.VERIFY: "verify",
               Phase.DOWNLOAD: "download", Phase.DONE: "done"}


class ProgressBar:
    """One probe's bar: redrawn in place on a terminal, a line per phase elsewhere."""

    def __init__(self, label: str, out: TextIO = sys.stderr) -> None:
        self.label = label
        self.out = out
        self.live = out.isatty()
        self.phase = None
        self.drawn = 0.0

    def __call__(self, phase: Phase, done: int, total: int) -> None:
        fraction = done / total if total else 1.0
        if self.live:
            now = time.monotonic()
            if phase == self.phase and now - self.drawn < 0.05 and done < total:
                return
            self.drawn = now
            filled = int(BAR_WIDTH * fraction)
            bar = "#" * filled + "-" * (BAR_WIDTH - filled)
            self.out.write(f"\r{self.label} [{bar}] {fraction:4.0%} "
                           f"{PHASE_NAMES.get(phase, phase):<8}")
        elif phase != self.phase:
            self.out.write(f"{self.label}: {PHASE_NAMES.get(phase, phase)}\n")
        self.phase = phase
        self.out.flush()

    def end(self, text: str) -> None:
        if self.live:
            self.out.write(f"\r{self.label}: {text}\x1b[K\n")
        else:
            self.out.write(f"{self.label}: {text}\n")
        self.out.flush()


def update(probe: corvidu_io.ProbeInfo, image: str, address: int) -> bool:
    label = f"COM{probe.com}"
    bar = ProgressBar(label)
    try:
        with corvidu_io.Link.open(com=probe.com) as link:
            before = link.firmware_version()
            print(f"{label}: {probe.name}, firmware {before or '(no version text)'}",
                  flush=True)
            link.firmware_update(image, address=address, progress=bar)
    except corvidu_io.CorviduError as e:
        bar.end(f"FAILED: {e}")
        return False
    bar.end("updated")
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image", help="the firmware image file")
    parser.add_argument("--address", type=lambda s: int(s, 0), default=0,
                        help="flash address of the image (default 0x00000000)")
    args = parser.parse_args()

    info = corvidu_io.library_info()
    print(f"corvidu_io {info.version} from {info.path}")
    probes = [p for p in corvidu_io.list_probes() if p.present and p.reachable]
    if not probes:
        print("no probe attached", file=sys.stderr)
        return 3
    failed = [p for p in probes if not update(p, args.image, args.address)]
    print(f"{len(probes) - len(failed)} of {len(probes)} probes updated")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
