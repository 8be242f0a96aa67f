// The shipped library's COM ports on Linux, against corvid-sim: a port is one link's alone, and
// with no ports directory a probe is found on USB (here a fake sysfs tree whose tty node is the
// simulator's pty) and reached by its position, as on Windows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "tests/pty/sim_process.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/link_exchange.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::link_exchange;

constexpr unsigned kCom = 7;
const Bytes kFirmwareVersionRequest = {0x00, 0x15, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(ProbePorts, ASecondLinkOnAPortInUseIsRefusedAndNothingReachesTheProbe) {
    pty_support::SimProcess sim(kCom);
    ASSERT_TRUE(sim.started) << sim.error;
    ZQ_Link first = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &first, nullptr, 0), 0);
    // Once the first link has its reply, its open's break bytes and its exchange are traced.
    EXPECT_GE(link_exchange(first, kFirmwareVersionRequest).size(), 3u);
    const std::vector<std::string> before = sim.trace_lines();
    EXPECT_EQ(sim.break_bytes(), 56u);

    ZQ_Link second = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &second, nullptr, 0), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(second, nullptr);

    // The first link is undisturbed, and its round trip is all the probe saw since: a refused
    // open that wrote its break bytes would add a "break:" line before the request.
    EXPECT_GE(link_exchange(first, kFirmwareVersionRequest).size(), 3u);
    const std::vector<std::string> after = sim.trace_lines();
    ASSERT_EQ(after.size(), before.size() + 2);
    EXPECT_EQ(after[before.size()].rfind("host> seq=", 0), 0u) << after[before.size()];
    EXPECT_EQ(after[before.size() + 1].rfind("<probe seq=", 0), 0u) << after[before.size() + 1];
    EXPECT_EQ(sim.break_bytes(), 56u);

    // Once the first link is closed, the port opens again.
    ASSERT_EQ(ZQ55xx_Close(first), 0);
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &second, nullptr, 0), 0);
    EXPECT_GE(link_exchange(second, kFirmwareVersionRequest).size(), 3u);
    ZQ55xx_Close(second);
    EXPECT_EQ(sim.break_bytes(), 112u);
    EXPECT_EQ(sim.host_payloads(),
              (std::vector<Bytes>{kFirmwareVersionRequest, kFirmwareVersionRequest,
                                  kFirmwareVersionRequest}));
}

TEST(ProbePorts, WithoutAPortsDirectoryTheProbeOnUsbIsFoundByPosition) {
    pty_support::SimProcess sim(kCom);
    ASSERT_TRUE(sim.started) << sim.error;
    ASSERT_FALSE(sim.pty().empty());
    test_support::FakeSysfs sysfs;
    sysfs.plug("ttyACM0", "1-2", "Acme CDC Modem", "ACME-7");
    sysfs.plug("ttyACM1", "1-1", "Corvid Debug Probe", "CVD-0001", sim.pty());
    setenv("CORVIDU_IO_PORTS", (sim.ports_dir + "/absent").c_str(), 1);

    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(0, &link, nullptr, 0), 0);
    const Bytes reply = link_exchange(link, kFirmwareVersionRequest);
    ZQ55xx_Close(link);
    ASSERT_GE(reply.size(), 3u);
    EXPECT_NE(std::string(reply.begin() + 2, reply.end()).find("Corvid"), std::string::npos);
    EXPECT_EQ(sim.host_payloads(), std::vector<Bytes>{kFirmwareVersionRequest});

    // Position 1: no second probe; the value's low 8 bits name COM1, which is not there.
    EXPECT_EQ(ZQ55xx_Open(1, &link, nullptr, 0), -1);

    // The listing names the probe by its USB identity and its tty.
    CVIO_ProbeDetail details[2];
    uint32_t count = 0;
    ASSERT_EQ(CVIO_ListProbeDetails(details, 2, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(details[0].index, 0u);
    EXPECT_EQ(details[0].kind, static_cast<uint32_t>(CVIO_PORT_KIND_USB));
    EXPECT_EQ(details[0].vid, 0x1209u);
    EXPECT_EQ(details[0].pid, 0x0001u);
    EXPECT_STREQ(details[0].serial_number, "CVD-0001");
    EXPECT_EQ(std::string(details[0].device_path), sysfs.dev() + "/ttyACM1");
    const std::string name =
        "Corvid Debug Probe (COM" + std::to_string(details[0].com_number) + ")";
    EXPECT_EQ(std::string(details[0].friendly_name), name);
    setenv("CORVIDU_IO_PORTS", sim.ports_dir.c_str(), 1);
}

// The port map's network ports are listed after the probes on USB, without a position, their
// URL as the device path; the USB probe keeps its place.
TEST(ProbePorts, MappedNetworkPortsAreListedAfterTheUsbProbes) {
    pty_support::SimProcess sim(kCom);
    ASSERT_TRUE(sim.started) << sim.error;
    test_support::FakeSysfs sysfs;
    sysfs.plug("ttyACM1", "1-1", "Corvid Debug Probe", "CVD-0001", sim.pty());
    const std::string map = sysfs.sys() + "/../ports.map";
    std::ofstream(map) << "# lab\nCOM40 rfc2217://lab-host:3040\nCOM41 socket://lab-host:3041\n";
    setenv("CORVIDU_IO_PORT_MAP", map.c_str(), 1);
    setenv("CORVIDU_IO_PORTS", (sim.ports_dir + "/absent").c_str(), 1);

    CVIO_ProbeDetail details[4];
    uint32_t count = 0;
    const int32_t rc = CVIO_ListProbeDetails(details, 4, &count);
    unsetenv("CORVIDU_IO_PORT_MAP");
    setenv("CORVIDU_IO_PORTS", sim.ports_dir.c_str(), 1);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(details[0].index, 0u);
    EXPECT_EQ(details[0].kind, static_cast<uint32_t>(CVIO_PORT_KIND_USB));
    EXPECT_STREQ(details[0].serial_number, "CVD-0001");
    const uint32_t coms[] = {40, 41};
    const char* urls[] = {"rfc2217://lab-host:3040", "socket://lab-host:3041"};
    for (int i = 0; i < 2; ++i) {
        const CVIO_ProbeDetail& d = details[1 + i];
        EXPECT_EQ(d.kind, static_cast<uint32_t>(CVIO_PORT_KIND_NETWORK));
        EXPECT_EQ(d.index, 0xFFFFFFFFu);
        EXPECT_EQ(d.com_number, coms[i]);
        EXPECT_STREQ(d.device_path, urls[i]);
        EXPECT_STREQ(d.serial_number, "");
    }
    // The plain listing keeps to the probes that a position reaches.
    CVIO_ProbeInfo plain[4];
    ASSERT_EQ(CVIO_ListProbes(plain, 4, &count), 0);
    EXPECT_EQ(count, 1u);
}

// More probes than COM numbers: the one left without a number is still listed, after the
// others and with no position, and the debug log says why; the others keep their positions.
TEST(ProbePorts, AProbeBeyondTheNumbersIsListedAndReported) {
    test_support::FakeSysfs sysfs;
    const std::string log = sysfs.sys() + "/../debug.log";
    setenv("CORVIDU_IO_DEBUG_LOG", log.c_str(), 1);
    const std::string ports = std::string(
        std::getenv("CORVIDU_IO_PORTS") != nullptr ? std::getenv("CORVIDU_IO_PORTS") : "");
    setenv("CORVIDU_IO_PORTS", (sysfs.sys() + "/absent").c_str(), 1);
    for (int i = 0; i < 256; ++i) {
        sysfs.plug("ttyACM" + std::to_string(i), "1-" + std::to_string(i + 1), "Corvid Debug Probe",
                   "S" + std::to_string(1000 + i));
    }
    std::vector<CVIO_ProbeDetail> details(260);
    uint32_t count = 0;
    ASSERT_EQ(CVIO_ListProbeDetails(details.data(), 260, &count), 0);
    uint32_t plain = 0;
    ASSERT_EQ(CVIO_ListProbes(nullptr, 0, &plain), 0);
    if (ports.empty()) {
        unsetenv("CORVIDU_IO_PORTS");
    } else {
        setenv("CORVIDU_IO_PORTS", ports.c_str(), 1);
    }
    unsetenv("CORVIDU_IO_DEBUG_LOG");

    ASSERT_EQ(count, 256u);
    EXPECT_EQ(plain, 255u);
    for (uint32_t i = 0; i < 255; ++i) {
        ASSERT_EQ(details[i].index, i);
        ASSERT_EQ(details[i].com_number, i + 1);  // all 255, in ascending order
    }
    EXPECT_EQ(details[255].index, 0xFFFFFFFFu);
    EXPECT_EQ(details[255].com_number, 0u);
    EXPECT_STREQ(details[255].friendly_name, "Corvid Debug Probe");
    const std::string left_out = details[255].serial_number;
    EXPECT_EQ(left_out.rfind("S1", 0), 0u) << left_out;
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(
        text.find("no COM number is left for the probe \"serial " + left_out + " interface 1.0\""),
        std::string::npos)
        << text;
}

}  // namespace
