// A cancel asked from a signal handler, over the real serial path: the firmware update stops at a
// request boundary, the simulator's flash holds what the failure record says, and the link goes
// on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "tests/pty/sim_process.h"
#include "tests/support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::pattern;

constexpr uint32_t kFirmwareAt = 0x00200000u;

ZQ_Link g_link = nullptr;

void cancel_on_alarm(int) {
    CVIO_CancelOperation(g_link);
}

class CancelPtyTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CancelPtyTest, CancelFromASignalHandlerStopsTheUpdateWhereItsRecordSays) {
    const uint32_t window = GetParam();
    pty_support::SimProcess sim(7, {"--quiet", "--reply-delay-us", "1000"});
    ASSERT_TRUE(sim.started) << sim.error;
    const Bytes file = pattern(1024 * 1024, 5);
    const std::string path = sim.ports_dir + "/firmware.bin";
    ASSERT_TRUE(test_support::write_file(path, file));
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(7), &g_link, nullptr, 0), 0);
    ASSERT_EQ(CVIO_SetFlashWindow(g_link, window), CVIO_OK);

    struct sigaction action = {};
    action.sa_handler = cancel_on_alarm;
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    struct itimerval in_a_while = {};
    in_a_while.it_value.tv_usec = 600 * 1000;  // well into the programs, far from the end
    ASSERT_EQ(setitimer(ITIMER_REAL, &in_a_while, nullptr), 0);
    EXPECT_EQ(ZQ55xx_FirmwareUpdate(g_link, path.c_str(), kFirmwareAt), ZQ_ERR);
    signal(SIGALRM, SIG_DFL);

    CVIO_Failure failure;
    ASSERT_EQ(CVIO_GetLastFailure(&failure), 0);
    ASSERT_EQ(failure.reason, CVIO_REASON_CANCELLED) << failure.text;
    unsigned erased_from = 0, erased_to = 0, written_from = 0, written_to = 0, written = 0;
    ASSERT_EQ(std::sscanf(failure.text,
                          "cancelled on COM7: 0x%X to 0x%X erased, 0x%X to 0x%X written (%u of",
                          &erased_from, &erased_to, &written_from, &written_to, &written),
              5)
        << failure.text;
    EXPECT_EQ(erased_from, kFirmwareAt);
    EXPECT_EQ(written_from, kFirmwareAt);
    EXPECT_EQ(written_to + 1 - written_from, written);

    // The link answers afterwards, in step.
    char version[CVIO_VERSION_TEXT_SIZE] = {};
    EXPECT_EQ(ZQ55xx_FirmwareVersion(g_link, version), ZQ_OK);
    EXPECT_EQ(ZQ55xx_Close(g_link), ZQ_OK);
    sim.stop();

    // The last program request on the wire is the last one the record counts as written: none
    // went out after the one in progress (or the window's, whose replies were read).
    uint32_t last_program = 0;
    for (const Bytes& p : sim.host_payloads()) {
        if (p.size() >= 10 && p[0] == 0x00 && p[1] == 0x0B) {
            last_program = uint32_t(p[2]) << 24 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5];
        }
    }
    EXPECT_EQ(last_program, written_to + 1 - 256);
    const Bytes flash = sim.read_flash();
    // Written as the update writes it: the header's first bytes, then the file.
    EXPECT_EQ(Bytes(flash.begin() + kFirmwareAt, flash.begin() + kFirmwareAt + 4),
              (Bytes{'V', 'E', 'K', 'O'}));
    EXPECT_TRUE(
        std::equal(flash.begin() + kFirmwareAt + 16, flash.begin() + written_to + 1, file.begin()));
    // Erased and not written after that.
    for (uint32_t a = written_to + 1; a <= erased_to; ++a) ASSERT_EQ(flash[a], 0xFF) << a;
}

INSTANTIATE_TEST_SUITE_P(FlashWindows, CancelPtyTest, ::testing::Values(1u, 8u));

}  // namespace
