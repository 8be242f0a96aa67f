"""What the tests expect to find in the simulator's flash, worked out here from the bytes and
not with the package's own decoding."""

from __future__ import annotations

import random
import struct
from typing import List

CONFIG = 0x007FF000
SECTOR = 4096
APP_FLASH = 0x00040000


def u32(data: bytes, offset: int) -> int:
    return struct.unpack_from("<I", data, offset)[0]


def config_sector(flash: bytes) -> bytes:
    return flash[CONFIG:CONFIG + SECTOR]


def feature_words(flash: bytes) -> List[int]:
    """The 13 words of the feature block."""
    return [u32(flash, CONFIG + 4 * i) for i in range(13)]


def random_bytes(size: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(size)


def wrapped_firmware(image: bytes) -> bytes:
    """The firmware image as the probe's flash must hold it: header "VEKO", start tag, the
    image's second word, the length, the image filled to a word, trailer, 0xFF to 256."""
    n = len(image)
    length = (n + 3) & ~3
    size = (n + 24 + 255) & ~0xFF
    word = (image[4:8] + bytes(4))[:4]
    body = (b"VEKO" + bytes([0x01, 0x59, 0x53, 0x58]) + word + struct.pack("<I", length) +
            image + b"\xff" * (length - n) + bytes([0x06, 0x59, 0x53, 0x58]) + word)
    return body + b"\xff" * (size - len(body))
