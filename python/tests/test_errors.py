"""The package's exceptions: one class per reason under one OSError base, each with the
library's failure record; arguments the probe would refuse stopped before any frame; and the
package's copies of the header's sizes and layouts checked against the header itself."""

from __future__ import annotations

import ctypes
import os
import pickle
import shutil
import subprocess

import pytest

import corvidu_io
from corvidu_io import (CommandRefusedError, Connection, CorviduError, FileError, Link,
                        NoReplyError, NoSuchPortError, PortInUseError, Reason, ReplyRefusedError)
from corvidu_io import _library, connection, link, records
from conftest import BUILD, REPOSITORY
from wire import random_bytes


def test_port_in_use_no_such_port_and_refusals(start_sim, tmp_path):
    sim = start_sim(7, faults=["cmd=CMD_ERASE_FLASH,nth=1,kind=refuse,status=5",
                               "cmd=CMD_GET_FEATURE_ARRAY,nth=1,kind=garble_sync"])
    image = tmp_path / "fw.bin"
    image.write_bytes(random_bytes(3000, seed=10))
    caught = {}
    with Link.open(com=7) as held:
        for name, action, kind in [
            ("in use", lambda: Link.open(com=7), PortInUseError),
            ("in use, driver", lambda: Connection.open(com=7), PortInUseError),
            ("no such port", lambda: Link.open(com=9), NoSuchPortError),
            ("refused command", lambda: held.firmware_update(image), CommandRefusedError),
            ("refused reply", held.feature_array, ReplyRefusedError),
            ("file", lambda: held.firmware_update(tmp_path / "none.bin"), FileError),
            ("not a file", lambda: held.firmware_update(tmp_path), FileError),
        ]:
            with pytest.raises(kind) as error:
                action()
            caught[name] = error.value

    for name, e in caught.items():
        assert isinstance(e, CorviduError) and isinstance(e, OSError), name
        assert e.failure.text and e.failure.text in str(e), name
        assert type(pickle.loads(pickle.dumps(e))) is type(e), name
    assert caught["in use"].failure.com_number == 7
    assert caught["in use, driver"].trail.startswith("DTC_IO_Open")
    assert caught["no such port"].reason == Reason.NO_SUCH_PORT
    assert (caught["refused command"].failure.status, len(sim.replies("CMD_ERASE_FLASH"))) == (
        5, 1)
    assert caught["refused reply"].reason == Reason.REPLY_REFUSED
    assert (caught["file"].reason, caught["not a file"].reason) == (Reason.FILE_NOT_FOUND,
                                                                    Reason.NOT_REGULAR_FILE)
    assert len(sim.requests("CMD_ERASE_FLASH")) == 1  # the file failures sent nothing


def test_silent_probe_raises_no_reply(start_sim):
    """A probe that never answers, waited for up to the link's time limit."""
    sim = start_sim(7, faults=["cmd=CMD_GET_FIRMWARE_VERSION,nth=1,kind=no_reply"])
    with Link.open(com=7, timeout=1.0) as silent, pytest.raises(NoReplyError) as caught:
        silent.firmware_version()
    e = caught.value
    assert isinstance(e, TimeoutError) and isinstance(e, CorviduError)
    assert e.reason == Reason.NO_REPLY and e.failure.waited_ms > 0
    assert len(sim.requests("CMD_GET_FIRMWARE_VERSION")) == 1
    assert sim.replies("CMD_GET_FIRMWARE_VERSION") == []


@pytest.mark.parametrize("call", [
    lambda l, p: l.firmware_update(p, address=0x00100100),  # inside a sector
    lambda l, p: l.firmware_update(p, address=0x1_0000_0000),  # beyond 32 bits
    lambda l, p: l.firmware_update(p, address=-4096),
    lambda l, p: l.store_application(p, load_address=0x1_0000_0000),
    lambda l, p: l.load_application(p, load_address=-1),
])
def test_arguments_the_probe_would_refuse_raise_before_any_frame(sim, tmp_path, call):
    path = tmp_path / "fw.bin"
    path.write_bytes(b"x" * 100)
    with Link.open(com=7) as l:
        with pytest.raises(ValueError):
            call(l, path)
    # The open's zero bytes reach the trace, but no frame does.
    assert [line for line in sim.trace() if not line.startswith("break:")] == []


# ---- The header's sizes and layouts ------------------------------------------------------

HEADER_DIR = os.path.join(REPOSITORY, "include")
# The build tree's generated headers (the version header); ctest names them.
BUILT_HEADER_DIR = os.environ.get("CORVIDU_IO_BUILT_INCLUDE") or os.path.join(BUILD, "include")

# (the package's value, the header's expression)
CONSTANTS = [
    (corvidu_io.LIBRARY_MAJOR, "CORVIDU_IO_VERSION_MAJOR"),
    (_library.PROBE_NAME_SIZE, "CVIO_PROBE_NAME_SIZE"),
    (_library.FAILURE_TEXT_SIZE, "CVIO_FAILURE_TEXT_SIZE"),
    (_library.VERSION_TEXT_SIZE, "CVIO_VERSION_TEXT_SIZE"),
    (link.MAX_PAYLOAD, "CVIO_MAX_PAYLOAD"),
    (link.FLASH_WINDOW_MOST, "CVIO_FLASH_WINDOW_MOST"),
    (link.PORT_COM_BITS, "ZQ_PORT_COM(0)"),
    (records.CONFIG_SECTOR_ADDRESS, "CVIO_CONFIG_SECTOR_ADDRESS"),
    (records.CONFIG_SECTOR_SIZE, "CVIO_CONFIG_SECTOR_SIZE"),
    (connection.DTC_ERR_TIMEOUT, "DTC_ERR_TIMEOUT"),
    (connection.WAIT_FOREVER, "DTC_WAIT_FOREVER"),
] + [(int(p), f"CVIO_PHASE_{p.name}") for p in corvidu_io.Phase] + [
    (int(r), f"CVIO_REASON_{r.name}") for r in Reason] + [
    (int(c), f"CVIO_CHECK_{c.name}") for c in corvidu_io.Check if c.name != "NONE"]

# (the package's structure, the header's type)
STRUCTURES = [
    (_library.ProbeInfoRecord, "CVIO_ProbeInfo"),
    (_library.FailureRecord, "CVIO_Failure"),
]


def header_layout(tmp_path):
    """What the C compiler makes of the header: each constant's value, each structure's size
    and each field's offset, one "name value" a line."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    lines = ['#include <stddef.h>', '#include <stdio.h>', '#include "corvidu_io.h"',
             "int main(void) {"]
    for _, expression in CONSTANTS:
        lines.append(f'printf("%s %lld\\n", "{expression}", (long long)({expression}));')
    for structure, ctype in STRUCTURES:
        lines.append(f'printf("sizeof({ctype}) %zu\\n", sizeof({ctype}));')
        for field, _ in structure._fields_:
            lines.append(f'printf("{ctype}.{field} %zu\\n", offsetof({ctype}, {field}));')
    lines += ["return 0;", "}"]
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines) + "\n")
    program = tmp_path / "layout"
    built = subprocess.run([compiler, "-std=c99", "-Wall", "-Werror", "-I", HEADER_DIR,
                            "-I", BUILT_HEADER_DIR, str(source), "-o", str(program)], capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    out = subprocess.run([str(program)], capture_output=True, text=True, check=True).stdout
    return dict(line.rsplit(" ", 1) for line in out.splitlines())


def test_sizes_and_layouts_match_the_header(tmp_path):
    layout = header_layout(tmp_path)
    for value, expression in CONSTANTS:
        assert int(layout[expression]) == value, expression
    for structure, ctype in STRUCTURES:
        assert int(layout[f"sizeof({ctype})"]) == ctypes.sizeof(structure), ctype
        for field, _ in structure._fields_:
            assert int(layout[f"{ctype}.{field}"]) == getattr(structure, field).offset, (
                f"{ctype}.{field}")
