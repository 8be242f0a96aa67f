// The driver interface over the real serial path: a connection opened with DTC_IO_Open on
// libcorvidu_io.so, corvid-sim's echo application at the other end of a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "tests/pty/sim_process.h"

namespace {

// Sends a message and queries through the C driver interface to a simulator started afresh for
// each test, then checks what came back and, for the message, what the simulator recorded. The
// fixture starts the simulator first, since the open needs it at the other end. kCom and kPort
// name the same port and must change together.
constexpr unsigned kCom = 7;
constexpr const char* kPort = "USB:49159";  // 0xC007: COM7

class DtcPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim.reset(new pty_support::SimProcess(kCom));
        ASSERT_TRUE(sim->started) << sim->error;
        ASSERT_EQ(DTC_IO_Open(kPort, "pty-conn", &handle), DTC_OK) << DTC_Get_Error();
        ASSERT_NE(handle, nullptr);
    }
    // Also runs after a failed SetUp, when handle may still be null. The connection is closed
    // while the simulator is still there.
    void TearDown() override {
        if (handle != nullptr) DTC_IO_Close(handle);
        sim.reset();
    }

    std::unique_ptr<pty_support::SimProcess> sim;
    DTC_Handle handle = nullptr;
};

TEST_F(DtcPtyTest, SixtyFourKibMessageComesBackByteIdentical) {
    std::vector<uint8_t> message(64 * 1024);
    // The i >> 8 term adds 7 for each 256 bytes (byte 0 is 5, byte 256 is 12), so a lost or
    // swapped block shows.
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<uint8_t>((i * 131u + (i >> 8) * 7u + 5u) & 0xFFu);
    }
    ASSERT_EQ(
        DTC_IO_Send(handle, 0x10, 4711, message.data(), static_cast<uint32_t>(message.size())),
        DTC_OK);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Send::pty-conn");
    ASSERT_EQ(DTC_IO_Receive_Ready(handle, DTC_WAIT_FOREVER), DTC_OK);

    // Larger than the message, so that count has to come from the message and not from the
    // buffer's size.
    std::vector<uint8_t> buffer(message.size() + 4096, 0);
    uint32_t sender = 0, count = 0;
    int32_t msg_id = 0;
    ASSERT_EQ(DTC_IO_Receive(handle, &sender, &msg_id, buffer.data(),
                             static_cast<uint32_t>(buffer.size()), &count, 0),
              DTC_OK);
    EXPECT_EQ(sender, 0x02001802u);
    EXPECT_EQ(msg_id, 4711);
    ASSERT_EQ(count, message.size());
    EXPECT_EQ(std::memcmp(buffer.data(), message.data(), message.size()), 0);

    // What the simulator saw: 118 write chunks, the first with XFER_FIRST, the last with
    // XFER_LAST, then the readiness poll and reads.
    size_t writes = 0;
    uint16_t first_flags = 0, last_flags = 0;
    for (const auto& p : sim->host_payloads()) {
        // Bytes 10 and 11 are read below, so shorter payloads are passed over, as are those that
        // do not start with 0x00C8.
        if (p.size() < 12 || p[0] != 0x00 || p[1] != 0xC8) continue;
        const uint16_t flags = static_cast<uint16_t>((p[10] << 8) | p[11]);
        if (writes == 0) first_flags = flags;
        last_flags = flags;
        ++writes;
    }
    // Rounds up: 65536 bytes make 117 chunks of 556 and a last one of 484.
    EXPECT_EQ(writes, (message.size() + 555) / 556);
    EXPECT_EQ(first_flags, 0x0001);
    EXPECT_EQ(last_flags, 0x0008);

    // Nothing more waits.
    EXPECT_EQ(DTC_IO_Receive_Ready(handle, 0), DTC_ERR_TIMEOUT);
}

TEST_F(DtcPtyTest, FeatureDetailsAndFirmwareVersionFromTheSimulator) {
    uint32_t id = 0, written = 0;
    // The call returns DTC_ERR_FAILED and still delivers the four-byte value, so the result alone
    // does not tell whether id was filled; written does.
    EXPECT_EQ(DTC_IO_Get_Feature_Detail(handle, 0, &id, sizeof(id), &written), DTC_ERR_FAILED);
    EXPECT_EQ(written, 4u);
    EXPECT_NE(id, 0u);
    char text[566] = {};
    EXPECT_EQ(DTC_IO_Get_Firmware_Version(handle, text), DTC_OK);
    EXPECT_NE(text[0], '\0');
}

}  // namespace
