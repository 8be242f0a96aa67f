"""CorvidDriver through labgrid's pytest plugin, on the places of local.yaml: a RawSerialPort
on a simulated probe's pty and NetworkSerialPorts served by ser2net (RFC 2217 and raw). What
each operation did is read back from the simulator's flash file and frame trace."""

import pytest
from labgrid.binding import BindingState, StateError
from labgrid.resource import NetworkSerialPort
from labgrid.step import steps

import corvidu_io
import wire
from corvidu_io.labgrid import port_url

ALL = ["local", "rfc2217", "raw"]
MAIN = ["local", "rfc2217"]


@pytest.fixture
def driver(env, request):
    """The place's driver, active; it stays active for the next test (each activation opens
    the port, which takes the link's settle pause of about a second)."""
    return env.get_target(request.param).get_driver("CorvidDriver")


@pytest.fixture
def step_titles():
    titles = []

    def note(event):
        if event.step.status == "active":
            titles.append(event.step.title)

    steps.subscribe(note)
    yield titles
    steps._subscribers.remove(note)


@pytest.mark.parametrize("driver", ALL, indirect=True)
def test_info_is_what_the_probe_holds(driver, probes, step_titles):
    info = driver.info()
    words = wire.feature_words(probes[driver.target.name].flash())
    assert info["identity"] == words[0]
    assert info["flags"] == words[1]
    assert info["vid_pid"] == "%04x:%04x" % (words[2] >> 16, words[2] & 0xFFFF)
    mac = (words[4] & 0xFFFF).to_bytes(2, "big") + words[3].to_bytes(4, "big")
    assert info["mac"] == ":".join("%02x" % b for b in mac)
    assert info["firmware_version"]
    assert set(info["network"]) == {"ip", "netmask", "gateway", "configured"}
    assert "info" in step_titles
    commands = probes[driver.target.name].commands()
    last = len(commands) - commands[::-1].index("CMD_GET_FIRMWARE_VERSION")
    assert set(commands[last:]) == {"CMD_READ_FLASH"}  # the configuration sector, in reads


@pytest.mark.parametrize("driver", MAIN, indirect=True)
def test_firmware_update_lands_in_the_flash(driver, probes, step_titles):
    image = wire.random_bytes(20000, seed=len(driver.target.name))
    driver.firmware_update(image)
    flash = probes[driver.target.name].flash()
    wrapped = wire.wrapped_firmware(image)
    assert flash[:len(wrapped)] == wrapped
    assert "firmware_update" in step_titles


@pytest.mark.parametrize("driver", MAIN, indirect=True)
def test_stored_application_is_recorded(driver, probes, tmp_path):
    probe = probes[driver.target.name]
    load_address = wire.feature_words(probe.flash())[7]  # memory window 0
    app = tmp_path / "app.bin"
    app.write_bytes(wire.random_bytes(5120, seed=4))  # below 4096 bytes none is recorded
    driver.store_application(str(app), load_address)
    assert probe.flash()[wire.APP_FLASH:wire.APP_FLASH + 5120] == app.read_bytes()
    assert driver.info()["stored_application"] == {
        "flash_address": wire.APP_FLASH, "load_address": load_address, "size": 5120}


@pytest.mark.parametrize("driver", MAIN, indirect=True)
def test_settings_reach_the_configuration_sector(driver, probes):
    driver.set_network(ip="10.1.2.3", netmask="255.255.0.0", gateway="10.1.0.1")
    flags = wire.feature_words(probes[driver.target.name].flash())[1]
    driver.set_usb_serial(not flags & 0x1000)
    sector = wire.config_sector(probes[driver.target.name].flash())
    assert sector[52:64] == bytes([10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 1])
    assert wire.u32(sector, 4) & 0x1000 != flags & 0x1000
    assert driver.info()["network"] == {"ip": "10.1.2.3", "netmask": "255.255.0.0",
                                        "gateway": "10.1.0.1", "configured": True}


@pytest.mark.parametrize("driver", MAIN, indirect=True)
def test_message_echo(driver, probes):
    message = wire.random_bytes(700, seed=9)  # two chunks
    driver.send(message)
    assert driver.receive() == message
    with pytest.raises(TimeoutError):
        driver.receive(timeout=0.1)
    assert "CMD_WRITE_MSG" in probes[driver.target.name].commands()


@pytest.mark.parametrize("name, held", [
    ("local", lambda probes: probes["local"].pty),
    ("rfc2217", lambda probes: "rfc2217://127.0.0.1:%d" % probes["rfc2217"].port),
])
def test_activation_while_another_user_holds_the_port(env, probes, name, held):
    target = env.get_target(name)
    driver = target.get_driver("CorvidDriver", activate=False)
    target.deactivate(driver)
    url = held(probes)
    with corvidu_io.Link.open(url=url) as other:
        with pytest.raises(corvidu_io.PortInUseError) as caught:
            target.activate(driver)
        assert url in str(caught.value)
        assert driver.state is not BindingState.active
        assert other.firmware_version()  # the holder is not disturbed
    target.activate(driver)
    assert driver.info()["firmware_version"]


@pytest.mark.parametrize("name", MAIN)
def test_deactivate_frees_the_port_then_activate_again(env, probes, name):
    target = env.get_target(name)
    driver = target.get_driver("CorvidDriver")
    assert driver.info()
    target.deactivate(driver)
    with pytest.raises(StateError):
        driver.info()
    # Another user gets the port now.
    with corvidu_io.Link.open(url=port_url(target.get_resource(driver.port.__class__))) as link:
        assert link.firmware_version()
    target.activate(driver)
    before = probes[name].commands().count("CMD_GET_FIRMWARE_VERSION")
    assert driver.info()["firmware_version"]
    assert probes[name].commands().count("CMD_GET_FIRMWARE_VERSION") == before + 1


@pytest.mark.parametrize("protocol, host, url", [
    ("rfc2217", "lab-host", "rfc2217://lab-host:3007"),
    ("raw", "lab-host", "socket://lab-host:3007"),
    ("raw", "[::1]", "socket://[::1]:3007"),  # labgrid writes an IPv6 host in brackets
])
def test_network_port_urls(protocol, host, url):
    port = NetworkSerialPort(None, "p", host=host, port=3007, protocol=protocol)
    assert port_url(port) == url


def test_network_port_of_another_protocol_is_refused():
    with pytest.raises(ValueError, match="telnet"):
        port_url(NetworkSerialPort(None, "p", host="lab-host", port=3007, protocol="telnet"))
