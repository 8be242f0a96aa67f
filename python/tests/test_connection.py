"""Driver connections on corvid-sim: opening, messages, features, and failures with their
trail and reason."""

from __future__ import annotations

import threading

import pytest

from corvidu_io import Connection, CorviduError, Reason
from wire import feature_words, random_bytes

LOCAL_ID = 0x02001802
VERSION = "Corvid python tier 1.0"
FEATURES = [0x00010002, 0x00000010, 0xA1B2C3D4]


@pytest.mark.parametrize("port, com", [("USB:49159", None), ("lab:USB:0", None),
                                       (0xC007, None), (None, 7), (0, None)])
def test_open_forms_reach_the_probe(sim, port, com):
    with Connection.open(port, "bench", com=com) as conn:
        assert conn.firmware_version() != ""
    assert len(sim.requests("CMD_GET_FIRMWARE_VERSION")) == 1


def test_message_echo_of_64_kib(sim):
    message = random_bytes(64 * 1024, seed=5)

    with Connection.open(com=7) as conn:
        conn.send(message, msg_id=77, dest_id=0x10)
        reply = conn.receive()

    assert reply.data == message
    assert (reply.sender_id, reply.msg_id) == (LOCAL_ID, 77)
    chunks = sim.requests("CMD_WRITE_MSG")
    assert len(chunks) == (len(message) + 555) // 556
    assert "flags=0x0001" in chunks[0] and "flags=0x0008" in chunks[-1]


def test_features_version_and_array(start_sim):
    sim = start_sim(7, version=VERSION, features=FEATURES)

    with Connection.open(com=7) as conn:
        features = conn.features()
        assert conn.firmware_version() == VERSION
        assert conn.feature_array() == FEATURES
        assert conn.local_id() == LOCAL_ID

    w = feature_words(sim.flash())
    assert (features.id, features.flags, features.version, features.flash_size) == (
        w[0], w[1], w[5], w[6])
    assert [(m.address, m.length) for m in features.memory_windows] == [
        (w[7], w[8]), (w[9], w[10]), (w[11], w[12])]
    assert (features.vid, features.pid, features.mac) == (None, None, None)


def test_receive_when_nothing_comes(start_sim):
    sim = start_sim(7, echo=False)
    with Connection.open(com=7, name="quiet") as conn:
        conn.send(b"no answer")
        assert not conn.receive_ready(0)
        assert conn.receive(wait=False).data == b""
        with pytest.raises(CorviduError) as caught:
            conn.receive(timeout=0.2)
    assert (caught.value.function, caught.value.code) == ("DTC_IO_Receive_Ready", -8)
    assert caught.value.trail == "DTC_IO_Receive_Ready::quiet"
    assert len(sim.requests("CMD_READ_MSG")) >= 3


def test_open_of_a_missing_port_raises_with_trail_and_reason(ports):
    with pytest.raises(CorviduError) as caught:
        Connection.open("USB:49161", "nowhere")
    e = caught.value
    assert (e.function, e.code, e.trail) == ("DTC_IO_Open", -1, "DTC_IO_Open::nowhere")
    assert "DTC_IO_Open::nowhere" in str(e)
    assert e.reason == Reason.NO_SUCH_PORT and e.failure.com_number == 9


def test_arguments_refused_before_the_library(sim):
    with Connection.open(com=7) as conn:
        with pytest.raises(ValueError):
            conn.send(b"")
        with pytest.raises(ValueError):
            conn.receive(0)
    with pytest.raises(ValueError):
        Connection.open("USB:49159\0", "x")
    assert sim.requests("CMD_WRITE_MSG") == []


def test_threads_take_turns(start_sim):
    """The library allows one call at a time: a thread that polls a probe beside a thread that
    exchanges messages with it must not mix their frames, nor keep the other out."""
    sim = start_sim(3)
    done = threading.Event()
    mismatches = []
    polls = []

    def poll():
        with Connection.open(com=3, name="poller") as conn:
            while not done.is_set():
                polls.append(conn.receive_ready(0))

    def echo():
        with Connection.open(com=3, name="echo") as conn:
            for i in range(100):
                message = random_bytes(600 + i * 13, seed=i)
                conn.send(message, msg_id=i)
                reply = conn.receive(timeout=10)
                if (reply.data, reply.msg_id) != (message, i):
                    mismatches.append(i)

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        echo()
    finally:
        done.set()
        poller.join(60)
    assert mismatches == []
    assert polls  # the poller had its turns too
    assert len(sim.requests("CMD_WRITE_MSG")) == sum(
        (600 + i * 13 + 555) // 556 for i in range(100))
