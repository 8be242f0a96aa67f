// Flash requests in flight over the real serial path: corvid-sim on a pseudo-terminal, answering
// each request a millisecond late as over USB. What counts is what its flash file holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "tests/pty/sim_process.h"
#include "tests/support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::pattern;

constexpr uint32_t kFirmwareAt = 0x00200000u;
constexpr uint32_t kStoreLoadAt = 0x20000000u;  // window 0 of the simulator's sector

// A firmware update and an application store on the probe at `com`, with `window`.
void update_and_store(unsigned com, uint32_t window, const std::string& firmware,
                      const std::string& application) {
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(com), &link, nullptr, 0), 0);
    ASSERT_EQ(CVIO_SetFlashWindow(link, window), CVIO_OK);
    EXPECT_EQ(ZQ55xx_FirmwareUpdate(link, firmware.c_str(), kFirmwareAt), ZQ_OK);
    EXPECT_EQ(ZQ55xx_StoreApplication(link, application.c_str(), kStoreLoadAt), ZQ_OK);
    EXPECT_EQ(ZQ55xx_Close(link), ZQ_OK);
}

TEST(FlashWindowPtyTest, WindowedUpdateAndStoreLeaveTheFlashOneAtATimeLeaves) {
    const Bytes firmware_bytes = pattern(100000, 7);
    const Bytes application_bytes = pattern(3 * 4096 + 700, 8);
    // The same probe twice, fresh each time: one request at a time, then eight.
    Bytes flash[2];
    std::vector<Bytes> requests[2];
    const uint32_t windows[2] = {1, 8};
    for (int run = 0; run < 2; ++run) {
        pty_support::SimProcess sim(7, {"--quiet", "--reply-delay-us", "1000"});
        ASSERT_TRUE(sim.started) << sim.error;
        const std::string firmware = sim.ports_dir + "/firmware.bin";
        const std::string application = sim.ports_dir + "/application.bin";
        ASSERT_TRUE(test_support::write_file(firmware, firmware_bytes));
        ASSERT_TRUE(test_support::write_file(application, application_bytes));
        update_and_store(7, windows[run], firmware, application);
        sim.stop();
        flash[run] = sim.read_flash();
        requests[run] = sim.host_payloads();
    }
    ASSERT_EQ(flash[0].size(), 8u * 1024u * 1024u);
    EXPECT_TRUE(flash[0] == flash[1]);
    EXPECT_EQ(requests[1], requests[0]);
    EXPECT_GT(requests[0].size(), 400u);  // the query, 26 erases, 396 programs, the verifies...
}

// A probe that goes away in the middle of a window (unplugged: its end of the pseudo-terminal
// closes) fails the update at once, not after a reply's whole wait.
TEST(FlashWindowPtyTest, ProbeGoneMidWindowFailsAtOnce) {
    pty_support::SimProcess sim(7, {"--quiet", "--reply-delay-us", "1000"});
    ASSERT_TRUE(sim.started) << sim.error;
    const std::string firmware = sim.ports_dir + "/firmware.bin";
    ASSERT_TRUE(test_support::write_file(firmware, pattern(1024 * 1024, 3)));
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(7), &link, nullptr, 0), 0);
    ASSERT_EQ(CVIO_SetFlashWindow(link, 8), CVIO_OK);

    struct Ended {
        int32_t result;
        CVIO_Failure failure;
    };
    auto update = std::async(std::launch::async, [&] {
        Ended ended{};
        ended.result = ZQ55xx_FirmwareUpdate(link, firmware.c_str(), kFirmwareAt);
        CVIO_GetLastFailure(&ended.failure);
        return ended;
    });
    // Well into the programs (each takes a millisecond or more), far from the end.
    ASSERT_EQ(update.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(sim.pid(), SIGKILL), 0);
    ASSERT_EQ(update.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the update did not end when the probe went";
    const auto took = std::chrono::steady_clock::now() - gone;
    const Ended ended = update.get();
    EXPECT_EQ(ended.result, ZQ_ERR);
    EXPECT_NE(ended.failure.reason, CVIO_REASON_NONE);
    EXPECT_NE(std::string(ended.failure.text).find("the request for 0x"), std::string::npos)
        << ended.failure.text;
    EXPECT_LT(took, std::chrono::seconds(3)) << ended.failure.text;
    ZQ55xx_Close(link);
}

}  // namespace
