// The extension exports over the real serial path: a probe served by corvid-sim is listed, then
// opened by its position and given a firmware update with progress; the simulator's flash file
// holds the wrapped image afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvidu_io.h"
#include "tests/pty/sim_process.h"
#include "tests/support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr unsigned kCom = 8;
constexpr uint32_t kFirmwareAt = 0x00100000u;

struct Event {
    int32_t phase;
    uint32_t done;
    uint32_t total;
};

void CORVIDU_IO_CALL keep_event(void* context, int32_t phase, uint32_t done, uint32_t total) {
    static_cast<std::vector<Event>*>(context)->push_back({phase, done, total});
}

TEST(ExtPtyTest, ListsTheSimulatedProbeAndUpdatesItsFirmwareWithProgress) {
    pty_support::SimProcess sim(kCom, {"--quiet"});
    ASSERT_TRUE(sim.started) << sim.error;

    CVIO_ProbeInfo probes[4];
    uint32_t count = 0;
    ASSERT_EQ(CVIO_ListProbes(probes, 4, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(probes[0].index, 0u);
    EXPECT_EQ(probes[0].com_number, kCom);
    EXPECT_EQ(probes[0].present, 1u);
    EXPECT_STREQ(probes[0].friendly_name, "Corvid Debug Probe (COM8)");

    // 4000 bytes: a 4096-byte image, one sector, sixteen 256-byte chunks.
    // The pattern holds no 0xFF, so a byte left erased in the flash cannot pass for the file's.
    const Bytes file = test_support::pattern(4000, 3);
    const std::string path = sim.ports_dir + "/firmware.bin";
    ASSERT_TRUE(test_support::write_file(path, file));

    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(probes[0].index, &link, nullptr, 0), ZQ_OK);
    std::vector<Event> events;
    const int32_t result =
        CVIO_FirmwareUpdate(link, path.c_str(), kFirmwareAt, keep_event, &events);
    ZQ55xx_Close(link);
    ASSERT_EQ(result, ZQ_OK);

    // Phases in order, each count rising to its total.
    ASSERT_FALSE(events.empty());
    const std::vector<int32_t> order = {CVIO_PHASE_ERASE, CVIO_PHASE_PROGRAM, CVIO_PHASE_VERIFY,
                                        CVIO_PHASE_DONE};
    size_t at = 0;
    uint32_t last_done = 0;
    for (const Event& e : events) {
        while (at < order.size() && order[at] != e.phase) {
            ++at;
            last_done = 0;
        }
        ASSERT_LT(at, order.size()) << "phase " << e.phase << " out of order";
        EXPECT_GE(e.done, last_done);
        EXPECT_LE(e.done, e.total);
        last_done = e.done;
    }
    EXPECT_EQ(at, order.size() - 1);
    const auto last_of = [&](int32_t phase) {
        Event found = {-1, 0, 0};
        for (const Event& e : events) {
            if (e.phase == phase) found = e;
        }
        return found;
    };
    EXPECT_EQ(last_of(CVIO_PHASE_ERASE).done, 1u);
    EXPECT_EQ(last_of(CVIO_PHASE_ERASE).total, 1u);
    EXPECT_EQ(last_of(CVIO_PHASE_PROGRAM).done, 4096u);
    EXPECT_EQ(last_of(CVIO_PHASE_PROGRAM).total, 4096u);
    EXPECT_EQ(last_of(CVIO_PHASE_VERIFY).done, 4096u);

    // The flash: header, the file, its trailer.
    const Bytes flash = sim.read_flash();
    ASSERT_GE(flash.size(), kFirmwareAt + 4096u);
    EXPECT_EQ(Bytes(flash.begin() + kFirmwareAt, flash.begin() + kFirmwareAt + 4),
              (Bytes{'V', 'E', 'K', 'O'}));
    EXPECT_EQ(Bytes(flash.begin() + kFirmwareAt + 16, flash.begin() + kFirmwareAt + 16 + 4000),
              file);
    EXPECT_EQ(Bytes(flash.begin() + kFirmwareAt + 16 + 4000, flash.begin() + kFirmwareAt + 4020),
              (Bytes{0x06, 0x59, 0x53, 0x58}));
}

}  // namespace
