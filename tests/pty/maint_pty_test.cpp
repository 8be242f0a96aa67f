// Probe maintenance over the real serial path: libcorvidu_io.so on the posix platform layer,
// corvid-sim at the other end of a pseudo-terminal. What counts is what the simulator's flash
// file holds afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "tests/pty/sim_process.h"
#include "tests/support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr unsigned kCom = 7;
constexpr uint32_t kFirmwareAt = 0x00200000u;
constexpr uint32_t kAppAt = 0x00040000u;
constexpr uint32_t kSector = 0x007FF000u;

uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
           (uint32_t(b[at + 3]) << 24);
}
void set_le32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

using test_support::pattern;

// The firmware file as the probe must hold it: "VEKO", the start tag, the image word (file
// bytes 4 to 7), the length rounded up to 4, the file, 0xFF fill, the end tag, the image word
// again, then 0xFF to a multiple of 256 bytes.
Bytes wrapped_firmware(const Bytes& file) {
    const uint32_t n = static_cast<uint32_t>(file.size());
    const uint32_t padded = (n + 3) / 4 * 4;
    const uint32_t size = (n + 24 + 255) / 256 * 256;
    Bytes image(size, 0xFF);
    const Bytes head = {'V', 'E', 'K', 'O', 0x01, 0x59, 0x53, 0x58};
    std::copy(head.begin(), head.end(), image.begin());
    std::copy(file.begin() + 4, file.begin() + 8, image.begin() + 8);
    set_le32(image, 12, padded);
    std::copy(file.begin(), file.end(), image.begin() + 16);
    const Bytes end_tag = {0x06, 0x59, 0x53, 0x58};
    std::copy(end_tag.begin(), end_tag.end(), image.begin() + 16 + padded);
    std::copy(file.begin() + 4, file.begin() + 8, image.begin() + 16 + padded + 4);
    return image;
}

TEST(MaintPtyTest, FirmwareApplicationAndSettingsLandInTheSimulatorsFlash) {
    pty_support::SimProcess sim(kCom, {"--quiet"});
    ASSERT_TRUE(sim.started) << sim.error;
    const Bytes before = sim.read_flash();
    ASSERT_EQ(before.size(), 8u * 1024u * 1024u);
    const uint32_t mem0_addr = le32(before, kSector + 28);

    const Bytes firmware = pattern(256 * 1024, 1);
    const Bytes application = pattern(5000, 2);
    const std::string firmware_path = sim.ports_dir + "/firmware.bin";
    const std::string app_path = sim.ports_dir + "/application.bin";
    ASSERT_TRUE(test_support::write_file(firmware_path, firmware));
    ASSERT_TRUE(test_support::write_file(app_path, application));

    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    EXPECT_EQ(ZQ55xx_FirmwareUpdate(link, firmware_path.c_str(), kFirmwareAt), 0);
    EXPECT_EQ(ZQ55xx_StoreApplication(link, app_path.c_str(), mem0_addr + 0x100), 0);
    EXPECT_EQ(ZQ55xx_ConfigureIP(link, 0x6401A8C0u), 0);
    EXPECT_EQ(ZQ55xx_ConfigureNetmask(link, 0x00FCFFFFu), 0);
    EXPECT_EQ(ZQ55xx_ConfigureGatewayIP(link, 0xFE01A8C0u), 0);
    EXPECT_EQ(ZQ55xx_ConfigureUSBSerial(link, 1), 0);
    EXPECT_EQ(ZQ55xx_Close(link), 0);
    sim.stop();

    Bytes expected = before;
    const Bytes image = wrapped_firmware(firmware);
    ASSERT_EQ(image.size(), 262400u);
    std::copy(image.begin(), image.end(), expected.begin() + kFirmwareAt);
    Bytes stored = application;
    stored.resize(5120, 0xFF);
    std::copy(stored.begin(), stored.end(), expected.begin() + kAppAt);
    const size_t record = kSector + 256;
    std::fill(expected.begin() + record, expected.begin() + record + 256, 0);
    set_le32(expected, record, 0xB00A1802u);
    set_le32(expected, record + 4, kAppAt);
    set_le32(expected, record + 8, mem0_addr);
    set_le32(expected, record + 12, 5120);
    set_le32(expected, record + 16, 0x4FF5E7FDu);
    set_le32(expected, kSector + 4, le32(before, kSector + 4) | 0x00001000u | 0x00010000u);
    set_le32(expected, kSector + 52, 0x6401A8C0u);
    set_le32(expected, kSector + 56, 0x00FCFFFFu);
    set_le32(expected, kSector + 60, 0xFE01A8C0u);

    const Bytes after = sim.read_flash();
    ASSERT_EQ(after.size(), expected.size());
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] != expected[i] && differing++ == 0) first = i;
    }
    EXPECT_EQ(differing, 0u) << "first difference at flash offset 0x" << std::hex << first;
}

// A 4 GiB sparse application file fits neither the flash nor, from the window's start, the
// address space; an image loaded at 0xFFFFFF00 would wrap round. Each is refused at once,
// before the file is read: the simulator sees nothing but the version request that follows.
TEST(MaintPtyTest, ImagesBeyondTheProbeAreRefusedBeforeAnyFrame) {
    pty_support::SimProcess sim(kCom, {"--quiet"});
    ASSERT_TRUE(sim.started) << sim.error;
    const uint32_t mem0_addr = le32(sim.read_flash(), kSector + 28);
    const std::string huge = sim.ports_dir + "/huge.bin";
    const std::string small = sim.ports_dir + "/small.bin";
    ASSERT_TRUE(test_support::write_file(huge, Bytes()));
    ASSERT_EQ(truncate(huge.c_str(), off_t(4294967000u)), 0);
    ASSERT_TRUE(test_support::write_file(small, pattern(300, 4)));

    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZQ55xx_LoadApplication(link, huge.c_str(), mem0_addr), ZQ_ERR);
    EXPECT_EQ(ZQ55xx_StoreApplication(link, huge.c_str(), mem0_addr), ZQ_ERR);
    EXPECT_EQ(ZQ55xx_LoadApplication(link, small.c_str(), 0xFFFFFF00u), ZQ_ERR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    char version[CVIO_VERSION_TEXT_SIZE] = {};
    EXPECT_EQ(ZQ55xx_FirmwareVersion(link, version), ZQ_OK);
    EXPECT_EQ(ZQ55xx_Close(link), ZQ_OK);
    sim.stop();
    ASSERT_EQ(truncate(huge.c_str(), 0), 0);

    const auto payloads = sim.host_payloads();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], (Bytes{0x00, 0x15, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
