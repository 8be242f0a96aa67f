"""Link.open(url=...): a probe opened on its port itself, a serial device by its path or a
network port by its URL, with no ports directory or port map naming it."""

import os
import socket

import pytest

import corvidu_io
import wire


@pytest.fixture
def device(sim, tmp_path, monkeypatch):
    """The simulated probe's tty, with the library looking in an empty ports directory, so that
    only the path reaches the probe."""
    path = os.path.realpath(os.path.join(sim.ports_dir, f"COM{sim.com}"))
    empty = tmp_path / "no-ports"
    empty.mkdir()
    monkeypatch.setenv("CORVIDU_IO_PORTS", str(empty))
    monkeypatch.setenv("CORVIDU_IO_PORT_MAP", str(empty / "ports.map"))
    return path


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("how", ["device", "symlink"])
def test_open_by_path_reaches_the_probe(sim, device, how):
    # A by-id style link to the tty opens the same as the tty itself.
    path = device if how == "device" else os.path.join(sim.ports_dir, f"COM{sim.com}")
    with corvidu_io.Link.open(url=path, timeout=5) as link:
        assert link.url == path and link.port == 0
        assert repr(link) == f"<corvidu_io.Link url={path!r} open>"
        assert link.firmware_version()
        flags = wire.feature_words(sim.flash())[1]
        link.set_usb_serial(not flags & 0x1000)
    assert len(sim.requests("CMD_GET_FIRMWARE_VERSION")) == 1
    assert wire.feature_words(sim.flash())[1] == flags ^ 0x1000


def test_second_open_of_a_held_device_is_refused_naming_it(sim, device):
    with corvidu_io.Link.open(url=device) as first:
        with pytest.raises(corvidu_io.PortInUseError) as caught:
            corvidu_io.Link.open(url=device)
        assert caught.value.failure.text == f"{device} is in use by another program"
        assert caught.value.failure.com_number == 0
        assert first.firmware_version()
    # The refused open wrote nothing: the one version request is the first link's.
    assert len(sim.requests("CMD_GET_FIRMWARE_VERSION")) == 1


def test_no_reply_names_the_device(start_sim, ports, monkeypatch):
    sim = start_sim(7, faults=["cmd=0x0015,kind=no_reply"])
    path = os.path.realpath(os.path.join(ports, "COM7"))
    with corvidu_io.Link.open(url=path, timeout=0.3) as link:
        with pytest.raises(corvidu_io.NoReplyError) as caught:
            link.firmware_version()
    assert caught.value.failure.text.startswith(
        f"no reply from the probe on {path} to CMD_GET_FIRMWARE_VERSION after ")
    assert len(sim.requests("CMD_GET_FIRMWARE_VERSION")) == 1


@pytest.mark.parametrize("name, text", [
    ("/dev/corvid-no-such-tty", "there is no port /dev/corvid-no-such-tty"),
    ("/" + "d" * 600, "there is no port /ddd"),
    ("rfc2217://127.0.0.1:{port}", "there is no port rfc2217://127.0.0.1:{port}"),
    ("socket://127.0.0.1:{port}", "there is no port socket://127.0.0.1:{port}"),
])
def test_a_port_that_is_not_there(ports, name, text):
    port = unused_port()
    with pytest.raises(corvidu_io.NoSuchPortError) as caught:
        corvidu_io.Link.open(url=name.format(port=port))
    assert caught.value.function == "CVIO_OpenPort"
    assert caught.value.failure.text.startswith(text.format(port=port))
    assert "COM" not in caught.value.failure.text


@pytest.mark.parametrize("kwargs, error", [
    (dict(url=""), ValueError),
    (dict(url="/dev/ttyACM0", com=7), ValueError),
    (dict(url="/dev/ttyACM0", port=0), ValueError),
    (dict(url="/dev/ttyACM0", serial="S1"), ValueError),
    (dict(url="/dev/tty\0ACM0"), ValueError),
])
def test_url_arguments_refused_before_the_library(ports, kwargs, error):
    with pytest.raises(error):
        corvidu_io.Link.open(**kwargs)


def test_messages_on_a_link(sim, device):
    # A message longer than one chunk goes out in pieces and comes back whole from the echo.
    message = wire.random_bytes(1500, seed=32)
    with corvidu_io.Link.open(url=device, timeout=5) as link:
        with pytest.raises(TimeoutError):
            link.receive_message(timeout=0.05)
        link.send_message(message)
        assert link.receive_message(timeout=5) == message
        with pytest.raises(ValueError):
            link.send_message(b"")
    writes = sim.requests("CMD_WRITE_MSG")
    assert len(writes) == 3  # 556 + 556 + 388 bytes
    assert sim.requests("CMD_READ_MSG")
