// Probes found on USB through sysfs, and the COM numbers they get, on a fake sysfs tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/posix/usb_ttys.h"
#include "tests/support/fake_sysfs.h"

namespace {

using plat::posix::com_numbers;
using plat::posix::usb_probes;
using plat::posix::UsbProbe;

struct Seen {
    unsigned com;
    std::string device;
    std::string product;
};

std::vector<Seen> seen_probes() {
    std::vector<Seen> out;
    for (const UsbProbe& p : usb_probes()) out.push_back(Seen{p.com, p.device, p.tty.product});
    return out;
}

// The numbers are part of what users see and pin: FNV-1a of the key, into 1..255.
constexpr unsigned kComOfSerial1 = 43;  // "serial CVD-0001 interface 1.0"
constexpr unsigned kComOfSerial2 = 63;  // "serial CVD-0002 interface 1.0"
constexpr unsigned kComOfPort15 = 44;   // "port 1-5 interface 1.0"

TEST(UsbProbeDiscovery, ProbesAmongOtherTtysAreNumberedFromTheirSerialNumbers) {
    test_support::FakeSysfs sysfs;
    sysfs.plug("ttyACM0", "1-1", "Corvid Debug Probe", "CVD-0001");
    sysfs.plug("ttyACM1", "1-2", "Acme CDC Modem", "ACME-7");
    sysfs.plug("ttyACM2", "1-3", "Corvid Emulator CDC Serial Port v2", "CVD-0002");
    sysfs.plug("ttyACM3", "1-4", "corvid debug probe", "CVD-0003");  // the case must match

    const std::vector<Seen> found = seen_probes();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].com, kComOfSerial1);
    EXPECT_EQ(found[0].device, sysfs.dev() + "/ttyACM0");
    EXPECT_EQ(found[0].product, "Corvid Debug Probe");
    EXPECT_EQ(found[1].com, kComOfSerial2);
    EXPECT_EQ(found[1].device, sysfs.dev() + "/ttyACM2");
}

TEST(UsbProbeDiscovery, ARepluggedProbeGetsItsNumberAgain) {
    test_support::FakeSysfs sysfs;
    sysfs.plug("ttyACM0", "1-1", "Corvid Debug Probe", "CVD-0001");
    sysfs.plug("ttyACM1", "1-3", "Corvid Debug Probe", "CVD-0002");
    sysfs.plug("ttyACM2", "1-5", "Corvid Debug Probe", "");  // no serial number

    sysfs.unplug("ttyACM0");
    sysfs.unplug("ttyACM2");
    std::vector<Seen> found = seen_probes();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].com, kComOfSerial2);

    // Back in another port under another tty name: the serial number keeps its number; the
    // one without a serial number keeps its own in the same port.
    sysfs.plug("ttyACM4", "2-1", "Corvid Debug Probe", "CVD-0001");
    sysfs.plug("ttyACM5", "1-5", "Corvid Debug Probe", "");
    found = seen_probes();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].com, kComOfSerial1);
    EXPECT_EQ(found[0].device, sysfs.dev() + "/ttyACM4");
    EXPECT_EQ(found[1].com, kComOfPort15);
    EXPECT_EQ(found[1].device, sysfs.dev() + "/ttyACM5");
    EXPECT_EQ(found[2].com, kComOfSerial2);
}

TEST(UsbProbeDiscovery, NothingIsFoundWithoutATtyClass) {
    setenv("CORVIDU_IO_SYSFS", "/nonexistent/corvidu/sysfs", 1);
    EXPECT_TRUE(usb_probes().empty());
    unsetenv("CORVIDU_IO_SYSFS");
}

TEST(ComNumbers, CollisionsStepInKeyOrderWhateverTheListingOrder) {
    // These two keys hash to the same number, 190.
    const std::string first = "serial C004 interface 1.0";
    const std::string second = "serial C005 interface 1.0";
    EXPECT_EQ(com_numbers({second, first}), (std::vector<unsigned>{191, 190}));
    EXPECT_EQ(com_numbers({first, second}), (std::vector<unsigned>{190, 191}));
}

TEST(ComNumbers, AtMost255KeysAreNumberedEachOnce) {
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back("serial S" + std::to_string(i) + " interface 1.0");
    const std::vector<unsigned> numbers = com_numbers(keys);
    std::vector<unsigned> given;
    for (unsigned n : numbers) {
        if (n != 0) given.push_back(n);
    }
    ASSERT_EQ(given.size(), 255u);
    std::sort(given.begin(), given.end());
    for (unsigned i = 0; i < 255; ++i) EXPECT_EQ(given[i], i + 1);
}

}  // namespace
