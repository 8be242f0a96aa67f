"""Reply time limits: a silent probe ends at the limit with its reason, the link then finds
its step again, a probe that answers is not affected, and a bad limit is refused before any
frame."""

from __future__ import annotations

import time

import pytest

from corvidu_io import Connection, CorviduError, Link, Reason

VERSION = "Corvid python tier 1.0"
SILENT_VERSION = "cmd=CMD_GET_FIRMWARE_VERSION,nth=1,kind=no_reply"
# What a limit may overrun on a loaded machine: one read step and the call's own work.
SLACK = 0.5


def test_silent_probe_ends_at_the_link_limit_and_the_link_goes_on(start_sim):
    sim = start_sim(7, version=VERSION, faults=[SILENT_VERSION])
    with Link.open(com=7, timeout=1.5) as link:
        assert link.timeout == 1.5
        start = time.monotonic()
        with pytest.raises(CorviduError) as caught:
            link.firmware_version()
        took = time.monotonic() - start
        assert 1.5 <= took < 1.5 + SLACK
        assert caught.value.reason == Reason.NO_REPLY
        assert 1500 <= caught.value.failure.waited_ms < 1500 + SLACK * 1000

        # The next call first proves the link back in step: two short reads of the sector.
        assert link.firmware_version() == VERSION
    reads = sim.requests("CMD_READ_FLASH")
    assert len(reads) == 2 and "count=1" in reads[0] and "count=2" in reads[1]
    assert len(sim.requests("CMD_GET_FIRMWARE_VERSION")) == 2


def test_answering_probe_is_not_affected_by_a_limit(start_sim):
    sim = start_sim(7, version=VERSION)
    with Link.open(com=7, timeout=0.2) as link:
        assert [link.firmware_version() for _ in range(3)] == [VERSION] * 3
        link.timeout = None
        assert link.timeout is None
        assert link.firmware_version() == VERSION
    assert len(sim.requests("CMD_GET_FIRMWARE_VERSION")) == 4
    assert sim.requests("CMD_READ_FLASH") == []


def test_connection_limit_ends_a_silent_call(start_sim):
    start_sim(7, version=VERSION, faults=[SILENT_VERSION])
    with Connection.open(com=7, timeout=1.0) as conn:
        start = time.monotonic()
        with pytest.raises(CorviduError) as caught:
            conn.firmware_version()
        assert 1.0 <= time.monotonic() - start < 1.0 + SLACK
        assert caught.value.reason == Reason.NO_REPLY
        assert conn.firmware_version() == VERSION


@pytest.mark.parametrize("bad", [0, -1.0, float("nan"), float("inf"), 5e6])
def test_bad_limit_is_refused_before_the_port_opens(start_sim, bad):
    sim = start_sim(7)
    with pytest.raises(ValueError):
        Link.open(com=7, timeout=bad)
    with pytest.raises(ValueError):
        Connection.open(com=7, timeout=bad)
    assert [l for l in sim.trace() if l.startswith("host>")] == []


@pytest.mark.parametrize("how", [{"com": True}, {"port": False}, {"com": 7, "timeout": True}])
def test_booleans_are_not_numbers(start_sim, how):
    """True would count as COM1 or as one second: refused before any port opens."""
    sim = start_sim(7)
    first = start_sim(1)
    with pytest.raises(TypeError):
        Link.open(**how)
    with pytest.raises(TypeError):
        Connection.open(**how)
    for probe in (sim, first):
        assert probe.trace() == []  # not even an open's zero bytes
