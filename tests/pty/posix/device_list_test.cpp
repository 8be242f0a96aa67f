// The posix layer's device list of the Ports class: the ports directory, and the probes found
// on USB (on a fake sysfs tree) when no ports directory exists.

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/usb_ttys.h"
#include "tests/pty/posix/pty_ports.h"
#include "tests/support/fake_sysfs.h"

namespace {

class DeviceListTest : public posix_test::PtyPorts {};

// The Ports device class.
const plat::GUID kPortsClass = {
    0x4D36E978u, 0xE325u, 0x11CEu, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

struct Port {
    std::string id;
    unsigned com;  // from the id
    bool present;
    bool named;
    std::u16string name;
};

// The device list as com_find_port walks it: each entry's id and COM number, presence and
// friendly name.
std::vector<Port> device_list() {
    std::vector<Port> out;
    plat::HDEVINFO set = plat::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE) return out;
    for (plat::DWORD i = 0;; ++i) {
        plat::SP_DEVINFO_DATA d;
        std::memset(&d, 0, sizeof(d));
        d.cbSize = sizeof(d);
        if (!plat::SetupDiEnumDeviceInfo(set, i, &d)) break;
        Port p{"", 0, false, false, u""};
        plat::WCHAR id[200];
        if (plat::CM_Get_Device_IDW(d.DevInst, id, 200, 0) == CR_SUCCESS) {
            const std::u16string wide(id);
            p.id.assign(wide.begin(), wide.end());
            const size_t at = wide.rfind(u"COM");
            for (size_t k = at + 3; at != std::u16string::npos && k < wide.size(); ++k) {
                p.com = p.com * 10 + static_cast<unsigned>(wide[k] - u'0');
            }
        }
        plat::ULONG status = 0, problem = 0;
        p.present = plat::CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0) == CR_SUCCESS;
        plat::WCHAR name[200];
        p.named = plat::SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_FRIENDLYNAME, nullptr,
                                                          reinterpret_cast<plat::BYTE*>(name),
                                                          sizeof(name), nullptr) != 0;
        if (p.named) p.name = name;
        out.push_back(p);
    }
    plat::SetupDiDestroyDeviceInfoList(set);
    return out;
}

TEST_F(DeviceListTest, DeviceListIsThePortsDirectoryInComOrder) {
    ASSERT_GE(add_pty(12), 0);
    write_file("COM12.name", "Corvid Debug Probe (COM12)\r\nsecond line\n");
    ASSERT_GE(add_pty(7), 0);  // a pty: no name file, not on USB
    link_entry("COM3", dir + "/nowhere");
    write_file("COM3.name", "Corvid Emulator CDC Serial Port (COM3)");
    ASSERT_GE(add_pty(100), 0);
    write_file("COM100.name", "B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x90\xA6\n");
    write_file("COM", "");
    write_file("COMx", "");
    write_file("COM07", "");
    write_file("notes.txt", "");

    const std::vector<Port> listed = device_list();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_NE(listed[0].id.find("COM3"), std::string::npos);
    EXPECT_NE(listed[1].id.find("COM7"), std::string::npos);
    EXPECT_NE(listed[2].id.find("COM12"), std::string::npos);
    EXPECT_NE(listed[3].id.find("COM100"), std::string::npos);
    EXPECT_EQ(listed[3].com, 100u);
    EXPECT_FALSE(listed[0].present);  // the link resolves to nothing
    EXPECT_TRUE(listed[1].present);
    EXPECT_TRUE(listed[2].present);
    EXPECT_EQ(listed[0].name, u"Corvid Emulator CDC Serial Port (COM3)");
    EXPECT_FALSE(listed[1].named);
    EXPECT_EQ(listed[2].name, u"Corvid Debug Probe (COM12)");
    EXPECT_EQ(listed[3].name, u"B\u00FCro \u20AC \U0001F426");

    // A buffer one byte short of name and terminator is refused, and the size needed given.
    plat::HDEVINFO set = plat::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, 0);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    plat::SP_DEVINFO_DATA d;
    std::memset(&d, 0, sizeof(d));
    d.cbSize = sizeof(d);
    ASSERT_TRUE(plat::SetupDiEnumDeviceInfo(set, 2, &d));
    plat::BYTE small[54];
    plat::DWORD required = 0;
    EXPECT_FALSE(plat::SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_FRIENDLYNAME, nullptr,
                                                         small, 53, &required));
    EXPECT_EQ(required, 54u);  // 26 characters and the terminator
    EXPECT_TRUE(plat::SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(plat::SetupDiDestroyDeviceInfoList(set));
}

TEST_F(DeviceListTest, DeviceListOfAMissingDirectoryIsEmpty) {
    setenv("CORVIDU_IO_PORTS", (dir + "/absent").c_str(), 1);
    test_support::FakeSysfs sysfs;  // and no probe on USB
    plat::HDEVINFO set = plat::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, 0);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    plat::SP_DEVINFO_DATA d;
    d.cbSize = sizeof(d);
    EXPECT_FALSE(plat::SetupDiEnumDeviceInfo(set, 0, &d));
    EXPECT_TRUE(plat::SetupDiDestroyDeviceInfoList(set));
}

std::u16string wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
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
    EXPECT_EQ(listed[0].name, wide("Corvid Debug Probe (COM" + std::to_string(com1) + ")"));
    EXPECT_TRUE(listed[0].present);
    EXPECT_EQ(listed[1].com, com2);
    EXPECT_EQ(listed[1].name,
              wide("Corvid Emulator CDC Serial Port (COM" + std::to_string(com2) + ")"));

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
    EXPECT_EQ(open_com(path2.c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::port_open_fault(), plat::OpenFault::NotFound);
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
    sysfs.plug("ttyACM0", "1-1", "Corvid Debug Probe", "CVD-0001");
    std::ofstream(sysfs.dev() + "/ttyACM0") << "";  // the node itself: its name is what counts
    link_entry("COM12", sysfs.dev() + "/ttyACM0");
    const std::vector<Port> listed = device_list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, u"Corvid Debug Probe (COM12)");
}

}  // namespace
