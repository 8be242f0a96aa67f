// The posix layer's serial devices: the ports directory, and the probes found on USB (on a
// fake sysfs tree) when no ports directory exists.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/usb_ttys.h"
#include "tests/pty/posix/pty_ports.h"
#include "tests/support/fake_sysfs.h"

namespace {

class DeviceListTest : public posix_test::PtyPorts {};

struct Port {
    unsigned com;
    bool reachable;
    std::string name;
    std::string serial;
    std::string path;
    unsigned vid;
    unsigned pid;
};

bool collect(const plat::SerialPort& port, void* context) {
    static_cast<std::vector<Port>*>(context)->push_back(Port{port.com_number, port.reachable,
                                                             port.friendly_name, port.serial_number,
                                                             port.device_path, port.vid, port.pid});
    return true;
}

// The serial devices as discovery meets them.
std::vector<Port> device_list() {
    std::vector<Port> out;
    plat::list_serial_ports(collect, &out);
    return out;
}

std::string resolved(const std::string& path) {
    char* target = realpath(path.c_str(), nullptr);
    const std::string out = target != nullptr ? target : "";
    std::free(target);
    return out;
}

TEST_F(DeviceListTest, DeviceListIsThePortsDirectoryInComOrder) {
    ASSERT_GE(add_pty(12), 0);
    write_file("COM12.name", "Corvid Debug Probe (COM12)\r\nsecond line\n");
    ASSERT_GE(add_pty(7), 0);              // a pty: no name file, not on USB
    link_entry("COM3", dir + "/nowhere");  // resolves to nothing: not attached
    write_file("COM3.name", "Corvid Emulator CDC Serial Port (COM3)");
    ASSERT_GE(add_pty(100), 0);
    write_file("COM100.name", "B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x90\xA6\n");
    write_file("COM", "");
    write_file("COMx", "");
    write_file("COM07", "");
    write_file("notes.txt", "");

    const std::vector<Port> listed = device_list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].com, 7u);
    EXPECT_EQ(listed[0].name, "");
    EXPECT_EQ(listed[0].path, resolved(dir + "/COM7"));
    EXPECT_EQ(listed[1].com, 12u);
    EXPECT_EQ(listed[1].name, "Corvid Debug Probe (COM12)");
    EXPECT_EQ(listed[1].path, resolved(dir + "/COM12"));
    EXPECT_NE(listed[1].path.find("/dev/pts/"), std::string::npos) << listed[1].path;
    EXPECT_EQ(listed[2].com, 100u);
    EXPECT_EQ(listed[2].name, "B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x90\xA6");
    for (const Port& p : listed) {
        EXPECT_TRUE(p.reachable);
        EXPECT_EQ(p.serial, "");  // a pty is not on USB
        EXPECT_EQ(p.vid, 0u);
    }

    // The visitor stops the listing.
    int visited = 0;
    plat::list_serial_ports(
        [](const plat::SerialPort&, void* context) {
            ++*static_cast<int*>(context);
            return false;
        },
        &visited);
    EXPECT_EQ(visited, 1);
}

TEST_F(DeviceListTest, DeviceListOfAMissingDirectoryIsEmpty) {
    setenv("CORVIDU_IO_PORTS", (dir + "/absent").c_str(), 1);
    test_support::FakeSysfs sysfs;  // and no probe on USB
    EXPECT_TRUE(device_list().empty());
}

// With no ports directory, the probes on USB are the COM ports: listed in ascending number,
// named with it, and opened by it; the other USB ttys are not listed.
TEST_F(DeviceListTest, WithoutAPortsDirectoryTheProbesOnUsbAreTheComPorts) {
    setenv("CORVIDU_IO_PORTS", (dir + "/absent").c_str(), 1);
    test_support::FakeSysfs sysfs;
    const int probe1 = new_pty();
    const std::string node1 = slave_names.back();
    const int probe2 = new_pty();
    const std::string node2 = slave_names.back();
    ASSERT_GE(new_pty(), 0);
    sysfs.plug("ttyACM0", "1-3", "Corvid Emulator CDC Serial Port", "CVD-0002", node2);
    sysfs.plug("ttyACM1", "1-1", "Corvid Debug Probe", "CVD-0001", node1);
    sysfs.plug("ttyACM2", "1-2", "Acme CDC Modem", "ACME-7", slave_names.back());
    const std::vector<plat::posix::UsbProbe> usb = plat::posix::usb_probes();
    ASSERT_EQ(usb.size(), 2u);
    const unsigned com1 = usb[0].com;  // CVD-0001's number is the lower
    const unsigned com2 = usb[1].com;
    ASSERT_EQ(usb[0].tty.serial, "CVD-0001");

    const std::vector<Port> listed = device_list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].com, com1);
    EXPECT_EQ(listed[0].name, "Corvid Debug Probe (COM" + std::to_string(com1) + ")");
    EXPECT_EQ(listed[0].serial, "CVD-0001");
    EXPECT_EQ(listed[0].path, sysfs.dev() + "/ttyACM1");
    EXPECT_EQ(listed[0].vid, 0x1209u);
    EXPECT_EQ(listed[0].pid, 0x0001u);
    EXPECT_EQ(listed[1].com, com2);
    EXPECT_EQ(listed[1].name, "Corvid Emulator CDC Serial Port (COM" + std::to_string(com2) + ")");
    EXPECT_EQ(listed[1].serial, "CVD-0002");

    const std::string path2 = "\\\\.\\COM" + std::to_string(com2);
    port = open_com(path2.c_str());
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const uint8_t byte = 0x2B;
    plat::DWORD done = 0;
    ASSERT_TRUE(plat::WriteFile(port, &byte, 1, &done, nullptr));
    EXPECT_EQ(received_at(probe2, 500), std::vector<uint8_t>{0x2B});
    EXPECT_TRUE(received_at(probe1, 50).empty());
    ASSERT_TRUE(plat::CloseHandle(port));
    port = INVALID_HANDLE_VALUE;

    // Unplugged, it is gone from the list and its number opens nothing; plugged back under
    // another tty name, it is there again by the same number.
    sysfs.unplug("ttyACM0");
    ASSERT_EQ(device_list().size(), 1u);
    plat::PortOpen opened;
    EXPECT_EQ(open_com(path2.c_str(), &opened), INVALID_HANDLE_VALUE);
    EXPECT_EQ(opened.fault, plat::OpenFault::NotFound);
    sysfs.plug("ttyACM3", "1-4", "Corvid Emulator CDC Serial Port", "CVD-0002", node2);
    const std::vector<Port> again = device_list();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].com, com2);
    port = open_com(path2.c_str());
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
}

// A ports directory that exists is the whole list: the probes on USB are not added to it.
TEST_F(DeviceListTest, AnExistingPortsDirectoryWins) {
    test_support::FakeSysfs sysfs;
    ASSERT_GE(new_pty(), 0);
    sysfs.plug("ttyACM0", "1-1", "Corvid Debug Probe", "CVD-0001", slave_names.back());
    ASSERT_GE(add_pty(7), 0);
    write_file("COM7.name", "Corvid Debug Probe (COM7)");
    const std::vector<Port> listed = device_list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].com, 7u);
}

// A ports-directory entry that leads to a USB tty is named by its product string.
TEST_F(DeviceListTest, AnEntryOnAUsbTtyIsNamedByItsProduct) {
    test_support::FakeSysfs sysfs;
    ASSERT_GE(new_pty(), 0);
    sysfs.plug("ttyACM0", "1-1", "Corvid Debug Probe", "CVD-0001", slave_names.back());
    link_entry("COM12", sysfs.dev() + "/ttyACM0");  // as udev links it
    const std::vector<Port> listed = device_list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Corvid Debug Probe (COM12)");
    EXPECT_EQ(listed[0].serial, "CVD-0001");
    EXPECT_EQ(listed[0].vid, 0x1209u);
    EXPECT_EQ(listed[0].path, sysfs.dev() + "/ttyACM0");
}

// A product string longer than the name field: the probe stays in the list, its name cut on a
// character boundary with its COM number kept in view; an over-long serial number is cut too.
TEST_F(DeviceListTest, ALongProductStringIsCutAndTheProbeKept) {
    setenv("CORVIDU_IO_PORTS", (dir + "/absent").c_str(), 1);
    test_support::FakeSysfs sysfs;
    std::string product = "Corvid Debug Probe ";
    for (int i = 0; i < 400; ++i) product += "\xC3\xA9";  // 819 bytes
    sysfs.plug("ttyACM0", "1-1", product, std::string(200, 'S'));
    sysfs.plug("ttyACM1", "1-2", "Corvid Debug Probe", "CVD-0001");
    const std::vector<Port> listed = device_list();
    ASSERT_EQ(listed.size(), 2u);
    const Port& long_one = listed[0].serial.size() > 8 ? listed[0] : listed[1];
    const std::string suffix = " (COM" + std::to_string(long_one.com) + ")";
    ASSERT_LE(long_one.name.size(), plat::kPortNameSize - 1);
    ASSERT_GT(long_one.name.size(), plat::kPortNameSize - 1 - suffix.size() - 2);
    EXPECT_EQ(long_one.name.substr(long_one.name.size() - suffix.size()), suffix);
    const std::string kept = long_one.name.substr(0, long_one.name.size() - suffix.size());
    EXPECT_EQ(product.compare(0, kept.size(), kept), 0);
    EXPECT_EQ((kept.size() - 19) % 2, 0u);  // whole characters only
    EXPECT_EQ(long_one.serial, std::string(plat::kPortSerialSize - 1, 'S'));
    EXPECT_TRUE(long_one.reachable);
}

}  // namespace
