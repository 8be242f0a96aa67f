// Cancelling a long operation: it stops at the next request boundary, sends nothing after the
// request in progress, says in its record what the probe holds, and leaves the link usable. The
// cancel comes from the far end of the wire here: the device asks for it the moment it sees a
// chosen request, as another thread would at that moment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corvidu_io.h"
#include "maint_test_util.h"
#include "tests/support/sim_device.h"
#include "wire/probe_wire.h"

namespace {

using maint_test::code_of;
using maint_test::ImageOp;
using maint_test::kImageFlashAt;
using maint_test::kImageLoadAt;
using maint_test::kImageStoreAt;
using maint_test::pattern;

constexpr unsigned kCom = 5;
constexpr size_t kVersionRoom = 256;

// The probe model answering 5 ms late (so that a window fills), asking for a cancel of `link`
// when it receives the `nth` request carrying `command`.
class CancellingDevice : public test_support::LateSimDevice {
public:
    explicit CancellingDevice(corvid_sim::ProbeModel& model) : LateSimDevice(model, {5}) {}
    void cancel_at(uint16_t command, int nth) {
        command_ = command;
        nth_ = nth;
    }
    ZQ_Link link = nullptr;
    size_t trigger_frame = 0;  // host frames the model had seen when the cancel was asked

    void host_wrote(const uint8_t* data, size_t count) override {
        LateSimDevice::host_wrote(data, count);
        if (nth_ == 0 || count < kFrameHeader + 2 || data[0] != kFrameStart) return;
        if (get_be16(data + kFrameHeader) == command_ && --nth_ == 0) {
            CVIO_CancelOperation(link);
            trigger_frame = seen_++ + 1;
            return;
        }
        ++seen_;
    }

private:
    uint16_t command_ = 0;
    int nth_ = 0;
    size_t seen_ = 0;
};

class CancelTest : public ::testing::Test {
protected:
    corvid_sim::ProbeModel model;
    CancellingDevice device{model};
    ZQ_Link link = nullptr;

    void SetUp() override {
        plat::testing::reset();
        model.write_default_config_sector();
        plat::testing::attach_device(kCom, &device);
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
        device.link = link;
        model.clear_frames();
    }
    void TearDown() override {
        ZQ55xx_Close(link);
        plat::testing::reset();
    }

    std::vector<std::vector<uint8_t>> requests() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : model.host_frames()) out.push_back(f.payload);
        return out;
    }
    CVIO_Failure failure() const {
        CVIO_Failure f;
        EXPECT_EQ(CVIO_GetLastFailure(&f), 0);
        return f;
    }
    // The next call answers rightly, with its one request.
    void expect_link_usable() {
        model.clear_frames();
        char version[kVersionRoom] = {};
        ASSERT_EQ(ZQ55xx_FirmwareVersion(link, version), 0);
        EXPECT_STREQ(version, "Corvid probe firmware 2.4.1 (sim)");
        EXPECT_EQ(requests().size(), 1u);
    }
};

struct FlashCase {
    const char* name;
    ImageOp op;
    uint32_t window;
    uint16_t command;  // the cancel comes with the nth request of this command
    int nth;
    uint32_t erased;    // what the record must say: bytes erased, written, verified
    uint32_t written;   // (kept in the flash from the operation's address)
    uint32_t verified;  // verified bytes, when `written` is the whole image
    const char* holds;  // the record's text after "cancelled on COM5: "
};

class CancelFlash : public CancelTest, public ::testing::WithParamInterface<FlashCase> {};

constexpr size_t kFirmwareFile = 5 * 4096;  // a 20,736-byte image: 6 sectors, 81 chunks
constexpr uint32_t kFirmwareSize = 20736;
constexpr size_t kStoreFile = 5 * 4096;  // 20,480 bytes: 5 sectors, 80 chunks, 5 stretches

// Each phase: what was sent up to the cancel is all that was sent, and the flash holds what the
// record says: the bytes written as the whole run writes them, erased flash up to the end of the
// erased sectors, and the old contents after.
TEST_P(CancelFlash, StopsAtTheNextRequestAndSaysWhatTheFlashHolds) {
    const FlashCase& c = GetParam();
    const bool firmware = c.op == ImageOp::Firmware;
    const uint32_t address = firmware ? kImageFlashAt : 0x00040000u;
    const std::vector<uint8_t> file = pattern(firmware ? kFirmwareFile : kStoreFile, 21);

    // The whole run on a probe of its own: what the flash holds when nothing stops it.
    corvid_sim::ProbeModel whole;
    whole.write_default_config_sector();
    test_support::SimDevice whole_device(whole);
    plat::testing::attach_device(kCom + 1, &whole_device);
    ZQ_Link whole_link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom + 1), &whole_link, nullptr, 0), 0);
    const uint32_t length = static_cast<uint32_t>(file.size());
    ASSERT_EQ(firmware ? CVIO_FirmwareUpdateImage(whole_link, file.data(), length, address, nullptr,
                                                  nullptr)
                       : CVIO_StoreApplicationImage(whole_link, file.data(), length, kImageStoreAt,
                                                    nullptr, nullptr),
              0);
    ZQ55xx_Close(whole_link);

    // Old contents where the image goes, so that what was erased shows.
    std::fill(model.flash().begin() + address, model.flash().begin() + address + 0x10000, 0x5A);
    ASSERT_EQ(CVIO_SetFlashWindow(link, c.window), CVIO_OK);
    device.cancel_at(c.command, c.nth);
    EXPECT_EQ(firmware
                  ? CVIO_FirmwareUpdateImage(link, file.data(), length, address, nullptr, nullptr)
                  : CVIO_StoreApplicationImage(link, file.data(), length, kImageStoreAt, nullptr,
                                               nullptr),
              -1);
    const CVIO_Failure f = failure();
    EXPECT_EQ(f.reason, CVIO_REASON_CANCELLED) << f.text;
    EXPECT_EQ(std::string(f.text), std::string("cancelled on COM5: ") + c.holds);

    // Nothing went out after the request that brought the cancel.
    ASSERT_NE(device.trigger_frame, 0u);
    EXPECT_EQ(requests().size(), device.trigger_frame);

    const std::vector<uint8_t>& flash = model.flash();
    for (uint32_t i = 0; i < c.written; ++i) {
        ASSERT_EQ(flash[address + i], whole.flash()[address + i]) << "written byte " << i;
    }
    for (uint32_t i = c.written; i < c.erased; ++i) {
        ASSERT_EQ(flash[address + i], 0xFF) << "erased byte " << i;
    }
    for (uint32_t i = c.erased; i < 0x10000; ++i) {
        ASSERT_EQ(flash[address + i], 0x5A) << "untouched byte " << i;
    }
    // The configuration sector was left alone: no application recorded.
    EXPECT_EQ(std::vector<uint8_t>(flash.begin() + kConfigSectorAddress + 256,
                                   flash.begin() + kConfigSectorAddress + 260),
              std::vector<uint8_t>(4, 0xFF));
    expect_link_usable();
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CancelFlash,
    ::testing::Values(
        FlashCase{"FirstEraseOneAtATime", ImageOp::Firmware, 1, CMD_ERASE_FLASH, 1, 4096, 0, 0,
                  "0x00100000 to 0x00100FFF erased, nothing written"},
        FlashCase{"EraseInAWindow", ImageOp::Firmware, 8, CMD_ERASE_FLASH, 3, 3 * 4096, 0, 0,
                  "0x00100000 to 0x00102FFF erased, nothing written"},
        FlashCase{"ProgramOneAtATime", ImageOp::Firmware, 1, CMD_WRITE_FLASH, 10, 6 * 4096, 2560, 0,
                  "0x00100000 to 0x00105FFF erased, 0x00100000 to 0x001009FF written (2560 of "
                  "20736 bytes): the image is not whole"},
        FlashCase{"ProgramInAWindow", ImageOp::Store, 16, CMD_WRITE_FLASH, 33, 5 * 4096, 33 * 256,
                  0,
                  "0x00040000 to 0x00044FFF erased, 0x00040000 to 0x000420FF written (8448 of "
                  "20480 bytes): the image is not whole"},
        FlashCase{"BeforeTheFirmwareVerify", ImageOp::Firmware, 4, CMD_WRITE_FLASH, 81, 6 * 4096,
                  kFirmwareSize, 0,
                  "0x00100000 to 0x00105FFF erased, 0x00100000 to 0x001050FF written whole "
                  "(20736 bytes), 0 bytes of it verified"},
        FlashCase{"StoreVerifyInAWindow", ImageOp::Store, 4, CMD_VERIFY_FLASH, 2, 5 * 4096,
                  5 * 4096, 2 * 4096,
                  "0x00040000 to 0x00044FFF erased, 0x00040000 to 0x00044FFF written whole "
                  "(20480 bytes), 8192 bytes of it verified"},
        FlashCase{"BeforeTheStoresRecord", ImageOp::Store, 1, CMD_VERIFY_FLASH, 5, 5 * 4096,
                  5 * 4096, 5 * 4096,
                  "0x00040000 to 0x00044FFF erased, 0x00040000 to 0x00044FFF written whole "
                  "(20480 bytes), 20480 bytes of it verified; the application is not recorded: "
                  "the configuration sector is as it was"}),
    [](const ::testing::TestParamInfo<FlashCase>& info) { return info.param.name; });

TEST_F(CancelTest, DownloadStopsBetweenChunksAndIsNotStarted) {
    const std::vector<uint8_t> image = pattern(5000, 3);
    device.cancel_at(CMD_WRITE_MEMORY, 2);
    EXPECT_EQ(CVIO_LoadApplicationImage(link, image.data(), 5000, kImageLoadAt, nullptr, nullptr),
              -1);
    const CVIO_Failure f = failure();
    EXPECT_EQ(f.reason, CVIO_REASON_CANCELLED);
    EXPECT_STREQ(f.text,
                 "cancelled on COM5: 0x20001000 to 0x20001457 of memory written (1112 of 5000 "
                 "bytes), the application not started");
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(model.starts(), 0);
    expect_link_usable();
}

// The configuration sector is never left erased by a cancel: taken before the erase, or once the
// sector is written back (a read-back then is skipped), never between.
TEST_F(CancelTest, SectorRewriteTakesACancelOnlyBeforeItsEraseOrOnceWrittenBack) {
    const std::vector<uint8_t> before(model.flash().begin() + kConfigSectorAddress,
                                      model.flash().begin() + kConfigSectorAddress + 4096);
    // During the reads: nothing erased, the sector as it was.
    device.cancel_at(CMD_READ_FLASH, 3);
    EXPECT_EQ(ZQ55xx_ConfigureIP(link, 0x6401A8C0u), ZQ_ERR);
    EXPECT_STREQ(failure().text,
                 "cancelled on COM5: before the configuration sector was erased: it holds what it "
                 "held");
    for (const auto& r : requests()) EXPECT_NE(code_of(r), CMD_ERASE_FLASH);
    EXPECT_EQ(std::vector<uint8_t>(model.flash().begin() + kConfigSectorAddress,
                                   model.flash().begin() + kConfigSectorAddress + 4096),
              before);

    // During the erase: the rewrite goes on to its end, and the setting holds.
    model.clear_frames();
    device.cancel_at(CMD_ERASE_FLASH, 1);
    EXPECT_EQ(ZQ55xx_ConfigureIP(link, 0x6401A8C0u), ZQ_OK);
    EXPECT_EQ(get_le32(model.flash().data() + kConfigSectorAddress + 52), 0x6401A8C0u);
    EXPECT_EQ(requests().size(), 16u + 1u + 16u);

    // While the sector is written: written whole, the read-back skipped.
    std::vector<uint8_t> wanted = before;
    wanted[100] = 0x42;
    model.clear_frames();
    device.cancel_at(CMD_WRITE_FLASH, 5);
    EXPECT_EQ(CVIO_WriteConfigSector(link, wanted.data(), 4096), -1);
    EXPECT_STREQ(failure().text,
                 "cancelled on COM5: after the configuration sector was written back whole: it "
                 "holds the new sector, not read back");
    EXPECT_EQ(requests().size(), 1u + 16u);
    EXPECT_EQ(std::vector<uint8_t>(model.flash().begin() + kConfigSectorAddress,
                                   model.flash().begin() + kConfigSectorAddress + 4096),
              wanted);
    expect_link_usable();
}

// A cancel asked while nothing runs is not kept for the next operation, and a cancel of a null
// or made-up link does nothing.
TEST_F(CancelTest, CancelWithNothingRunningChangesNothing) {
    CVIO_CancelOperation(link);
    CVIO_CancelOperation(nullptr);
    CVIO_CancelOperation(reinterpret_cast<ZQ_Link>(0x7777));
    const std::vector<uint8_t> image = pattern(3000, 1);
    EXPECT_EQ(CVIO_FirmwareUpdateImage(link, image.data(), 3000, kImageFlashAt, nullptr, nullptr),
              0);
    EXPECT_EQ(ZQ55xx_ConfigureIP(link, 0x6401A8C0u), ZQ_OK);
}

// Cancel from another thread while the operation runs: the update ends cancelled or whole,
// and the link answers afterwards (run under ThreadSanitizer too).
TEST(CancelThreads, CancelFromAnotherThreadEndsTheUpdate) {
    plat::testing::reset();
    corvid_sim::ProbeModel model;
    model.write_default_config_sector();
    test_support::SimDevice device(model);
    plat::testing::attach_device(kCom, &device);
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    const std::vector<uint8_t> image = pattern(256 * 1024, 5);
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!started.load()) std::this_thread::yield();
        while (!done.load()) {
            CVIO_CancelOperation(link);
            std::this_thread::yield();
        }
    });
    started.store(true);
    const int32_t result =
        CVIO_FirmwareUpdateImage(link, image.data(), 256 * 1024, kImageFlashAt, nullptr, nullptr);
    done.store(true);
    canceller.join();
    CVIO_Failure f;
    CVIO_GetLastFailure(&f);
    EXPECT_TRUE(result == 0 || f.reason == CVIO_REASON_CANCELLED) << f.text;
    char version[kVersionRoom] = {};
    EXPECT_EQ(ZQ55xx_FirmwareVersion(link, version), 0);
    ZQ55xx_Close(link);
    plat::testing::reset();
}

}  // namespace
