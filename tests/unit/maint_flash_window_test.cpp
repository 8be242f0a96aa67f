// Flash requests in flight: with a window of W the update and the store send the same requests
// as one at a time, keep at most W of them waiting for replies, and stop at the first failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "maint_test_util.h"
#include "tests/support/sim_device.h"
#include "wire/probe_wire.h"

namespace {

using maint_test::code_of;
using maint_test::field1;
using maint_test::ImageOp;
using maint_test::kImageFlashAt;
using maint_test::kImageStoreAt;
using maint_test::pattern;
using maint_test::ProgressEvents;

constexpr unsigned kCom = 5;
constexpr size_t kVersionRoom = 256;  // more than the version text takes
constexpr uint32_t kLateMs = 5;  // every reply reaches the port this late, on the virtual clock

// One simulated probe answering late, with a link open on it.
struct LateProbe {
    corvid_sim::ProbeModel model;
    test_support::LateSimDevice device{model, {kLateMs}};
    ZQ_Link link = nullptr;

    explicit LateProbe(unsigned com) {
        model.write_default_config_sector();
        plat::testing::attach_device(com, &device);
        EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(com), &link, nullptr, 0), 0);
        model.clear_frames();
    }
    ~LateProbe() { ZQ55xx_Close(link); }

    std::vector<std::vector<uint8_t>> requests() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : model.host_frames()) out.push_back(f.payload);
        return out;
    }
};

int32_t run_image(ImageOp op, ZQ_Link link, const std::vector<uint8_t>& image,
                  ProgressEvents* events) {
    const uint32_t length = static_cast<uint32_t>(image.size());
    if (op == ImageOp::Firmware) {
        return CVIO_FirmwareUpdateImage(link, image.data(), length, kImageFlashAt,
                                        &ProgressEvents::record, events);
    }
    return CVIO_StoreApplicationImage(link, image.data(), length, kImageStoreAt,
                                      &ProgressEvents::record, events);
}

class FlashWindowTest : public ::testing::Test {
protected:
    void SetUp() override { plat::testing::reset(); }
    void TearDown() override { plat::testing::reset(); }
};

struct WindowCase {
    const char* name;
    ImageOp op;
    size_t length;  // image bytes
    uint32_t window;
};

class FlashWindowImages : public FlashWindowTest,
                          public ::testing::WithParamInterface<WindowCase> {};

// The same requests, flash, progress and result as one at a time; at most W replies owed, and a
// full window reached whenever the run is long enough to fill it.
TEST_P(FlashWindowImages, WritesWhatOneAtATimeWritesWithAtMostWInFlight) {
    const WindowCase& c = GetParam();
    const std::vector<uint8_t> image = pattern(c.length, 11);

    LateProbe one(kCom);
    ProgressEvents one_events;
    ASSERT_EQ(run_image(c.op, one.link, image, &one_events), 0);
    EXPECT_EQ(one.device.most_in_flight(), 1u);

    LateProbe many(kCom + 1);
    ASSERT_EQ(CVIO_SetFlashWindow(many.link, c.window), CVIO_OK);
    ProgressEvents many_events;
    ASSERT_EQ(run_image(c.op, many.link, image, &many_events), 0);

    EXPECT_EQ(many.requests(), one.requests());
    EXPECT_EQ(many.model.flash(), one.model.flash());
    EXPECT_EQ(many_events.events, one_events.events);
    // The longest run of flash requests: the erases and programs together.
    size_t longest = 0;
    for (const auto& r : one.requests()) {
        if (code_of(r) == CMD_ERASE_FLASH || code_of(r) == CMD_WRITE_FLASH) ++longest;
    }
    EXPECT_EQ(many.device.most_in_flight(), std::min<size_t>(c.window, longest));
}

INSTANTIATE_TEST_SUITE_P(
    Images, FlashWindowImages,
    ::testing::Values(
        // A firmware image of one chunk: one erase and one program.
        WindowCase{"FirmwareOneChunk", ImageOp::Firmware, 1, 8},
        // One sector exactly (4096 - 24 bytes of wrapper), two in flight.
        WindowCase{"FirmwareOneSector", ImageOp::Firmware, 4096 - 24, 2},
        // 5 sectors and 3 chunks: neither count a multiple of the window.
        WindowCase{"FirmwareNotAMultiple", ImageOp::Firmware, 5 * 4096 + 3 * 256 - 280, 7},
        WindowCase{"FirmwareFullWindow", ImageOp::Firmware, 40000, 32},
        WindowCase{"StoreOneChunk", ImageOp::Store, 10, 4},
        WindowCase{"StoreOneSector", ImageOp::Store, 4096, 8},
        WindowCase{"StoreNotAMultiple", ImageOp::Store, 3 * 4096 + 5 * 256 + 1, 3},
        WindowCase{"StoreFullWindow", ImageOp::Store, 70000, 32}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// The store's verifies go in flight too, after every program reply came.
// The late probe, noting at each verify how many replies the host had still to read.
class VerifyWatch : public test_support::LateSimDevice {
public:
    using LateSimDevice::LateSimDevice;
    std::vector<size_t> owed_at_verify;
    void host_wrote(const uint8_t* data, size_t count) override {
        if (count >= kFrameHeader + 2 && data[0] == kFrameStart &&
            get_be16(data + kFrameHeader) == CMD_VERIFY_FLASH) {
            owed_at_verify.push_back(in_flight());
        }
        LateSimDevice::host_wrote(data, count);
    }
};

// The store's verifies go in flight too, but only after every program's reply was read.
TEST_F(FlashWindowTest, StoreVerifiesGoInFlightAfterTheLastProgramReply) {
    corvid_sim::ProbeModel model;
    model.write_default_config_sector();
    VerifyWatch device(model, {kLateMs});
    plat::testing::attach_device(kCom, &device);
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    ASSERT_EQ(CVIO_SetFlashWindow(link, 4), CVIO_OK);
    const std::vector<uint8_t> image = pattern(8 * 4096, 3);
    ASSERT_EQ(
        CVIO_StoreApplicationImage(link, image.data(), 8 * 4096, kImageStoreAt, nullptr, nullptr),
        0);
    ZQ55xx_Close(link);
    ASSERT_EQ(device.owed_at_verify.size(), 8u);
    EXPECT_EQ(device.owed_at_verify[0], 0u);  // no program's reply still to come
    const size_t most =
        *std::max_element(device.owed_at_verify.begin(), device.owed_at_verify.end());
    EXPECT_EQ(most, 3u);  // the verifies themselves four at a time
    EXPECT_EQ(device.most_in_flight(), 4u);
}

struct FailureCase {
    const char* name;
    ImageOp op;
    uint16_t command;  // the request that fails
    int occurrence;
    corvid_sim::FaultKind kind;
    int32_t reason;  // CVIO_REASON_* of the record
    // A request the probe never answers is found only when the replies run out: the replies
    // carry no request's name, so the next one's reply settles it. The run's last request then
    // waits in vain, and the run ends there, before any verify.
    bool found_at_end = false;
};

class FlashWindowFailures : public FlashWindowTest,
                            public ::testing::WithParamInterface<FailureCase> {};

// The first failure ends the run: at most W - 1 requests after the failed one, no verify (none
// after it for a store's verifies), -1, the record naming the request, and the link answering
// rightly afterwards.
TEST_P(FlashWindowFailures, FirstFailureStopsTheRunAndLeavesTheLinkUsable) {
    const FailureCase& c = GetParam();
    constexpr uint32_t kWindow = 8;
    LateProbe probe(kCom);
    ASSERT_EQ(CVIO_SetFlashWindow(probe.link, kWindow), CVIO_OK);
    corvid_sim::Fault fault;
    fault.command = c.command;
    fault.occurrence = c.occurrence;
    fault.kind = c.kind;
    fault.status = 4;
    probe.model.add_fault(fault);

    const std::vector<uint8_t> image = pattern(12 * 4096, 9);
    ProgressEvents events;
    EXPECT_EQ(run_image(c.op, probe.link, image, &events), -1);

    CVIO_Failure failure;
    ASSERT_EQ(CVIO_GetLastFailure(&failure), 0);
    EXPECT_EQ(failure.reason, c.reason) << failure.text;
    EXPECT_EQ(failure.command, c.command) << failure.text;
    if (c.reason == CVIO_REASON_COMMAND_REFUSED) {
        EXPECT_EQ(failure.status, 4u);
    }

    // The failed request and what went out after it.
    const auto requests = probe.requests();
    size_t failed_at = requests.size();
    int seen = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (code_of(requests[i]) == c.command && ++seen == c.occurrence) {
            failed_at = i;
            break;
        }
    }
    ASSERT_LT(failed_at, requests.size());
    if (c.found_at_end) {
        failed_at = requests.size() - 1;
        EXPECT_EQ(code_of(requests[failed_at]), c.command);
    }
    const size_t after = requests.size() - failed_at - 1;
    EXPECT_LE(after, kWindow - 1);
    for (size_t i = failed_at + 1; i < requests.size(); ++i) {
        const uint16_t code = code_of(requests[i]);
        if (c.command == CMD_VERIFY_FLASH) {
            EXPECT_EQ(code, CMD_VERIFY_FLASH) << i;  // no record written
        } else {
            EXPECT_NE(code, CMD_VERIFY_FLASH) << i;
        }
    }
    char address[16];
    std::snprintf(address, sizeof(address), "0x%08X",
                  static_cast<unsigned>(field1(requests[failed_at])));
    EXPECT_NE(std::string(failure.text).find(std::string("the request for ") + address),
              std::string::npos)
        << failure.text;
    // The progress display learns that the operation ended.
    ASSERT_FALSE(events.events.empty());
    EXPECT_EQ(events.events.back()[0], static_cast<uint32_t>(CVIO_PHASE_FAILED));

    // Afterwards the link answers rightly: the version call gets the version text.
    probe.model.clear_frames();
    char version[kVersionRoom] = {};
    ASSERT_EQ(ZQ55xx_FirmwareVersion(probe.link, version), 0);
    EXPECT_STREQ(version, "Corvid probe firmware 2.4.1 (sim)");
    const auto later = probe.requests();
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(code_of(later.back()), CMD_GET_FIRMWARE_VERSION);
    // A refusal leaves the link in step (its window's replies were read): nothing but the call.
    if (c.kind == corvid_sim::FaultKind::Refuse) {
        EXPECT_EQ(later.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FlashWindowFailures,
    ::testing::Values(FailureCase{"RefusedErase", ImageOp::Firmware, CMD_ERASE_FLASH, 2,
                                  corvid_sim::FaultKind::Refuse, CVIO_REASON_COMMAND_REFUSED},
                      FailureCase{"RefusedChunk", ImageOp::Firmware, CMD_WRITE_FLASH, 5,
                                  corvid_sim::FaultKind::Refuse, CVIO_REASON_COMMAND_REFUSED},
                      FailureCase{"RefusedStoreChunk", ImageOp::Store, CMD_WRITE_FLASH, 40,
                                  corvid_sim::FaultKind::Refuse, CVIO_REASON_COMMAND_REFUSED},
                      FailureCase{"RefusedStoreVerify", ImageOp::Store, CMD_VERIFY_FLASH, 3,
                                  corvid_sim::FaultKind::Refuse, CVIO_REASON_COMMAND_REFUSED},
                      FailureCase{"ChunkNeverAnswered", ImageOp::Firmware, CMD_WRITE_FLASH, 7,
                                  corvid_sim::FaultKind::NoReply, CVIO_REASON_NO_REPLY, true},
                      FailureCase{"GarbledChunkReply", ImageOp::Store, CMD_WRITE_FLASH, 9,
                                  corvid_sim::FaultKind::GarbleSync, CVIO_REASON_REPLY_REFUSED}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A write that fails mid-window ends the run with the replies on their way read, and the record
// of the write.
TEST_F(FlashWindowTest, FailedWriteMidWindowEndsTheRun) {
    LateProbe probe(kCom);
    ASSERT_EQ(CVIO_SetFlashWindow(probe.link, 8), CVIO_OK);
    plat::testing::fail_call("WriteFile", 12);
    const std::vector<uint8_t> image = pattern(6 * 4096, 2);
    EXPECT_EQ(CVIO_FirmwareUpdateImage(probe.link, image.data(), 6 * 4096, kImageFlashAt, nullptr,
                                       nullptr),
              -1);
    CVIO_Failure failure;
    ASSERT_EQ(CVIO_GetLastFailure(&failure), 0);
    EXPECT_EQ(failure.reason, CVIO_REASON_OTHER);
    EXPECT_NE(std::string(failure.text).find("did not complete; the request for 0x"),
              std::string::npos)
        << failure.text;
    // Eleven requests reached the probe (the query and ten of the run), none after the failure.
    EXPECT_EQ(probe.requests().size(), 11u);
    char version[kVersionRoom] = {};
    probe.model.clear_frames();
    ASSERT_EQ(ZQ55xx_FirmwareVersion(probe.link, version), 0);
    EXPECT_EQ(probe.requests().size(), 1u);
}

// With a window of 1, set or left at its default, the platform sees the very calls it always saw.
TEST_F(FlashWindowTest, WindowOfOneMakesTheSameCallsAsBefore) {
    const std::vector<uint8_t> image = pattern(3 * 4096 + 100, 4);
    std::vector<std::vector<std::string>> records;
    for (int set_back = 0; set_back < 2; ++set_back) {
        plat::testing::reset();
        LateProbe probe(kCom);
        if (set_back) {
            ASSERT_EQ(CVIO_SetFlashWindow(probe.link, 16), CVIO_OK);
            ASSERT_EQ(CVIO_SetFlashWindow(probe.link, 1), CVIO_OK);
        }
        plat::testing::clear_calls();
        ASSERT_EQ(CVIO_StoreApplicationImage(probe.link, image.data(),
                                             static_cast<uint32_t>(image.size()), kImageStoreAt,
                                             nullptr, nullptr),
                  0);
        records.push_back(plat::testing::call_names());
    }
    EXPECT_EQ(records[0], records[1]);
    // One request at a time, as always: each write, then the reads of its reply (the first one
    // finds nothing yet, as the probe answers late, and the wait takes the time), and nothing
    // else.
    const std::vector<std::string> exchange = {"WriteFile", "ReadFile", "GetTickCount", "ReadFile",
                                               "ReadFile"};
    ASSERT_EQ(records[0].size() % exchange.size(), 0u);
    EXPECT_EQ(records[0].size() / exchange.size(), 92u);  // the store, its record included
    for (size_t i = 0; i < records[0].size(); ++i) {
        ASSERT_EQ(records[0][i], exchange[i % exchange.size()]) << "call " << i;
    }
}

TEST_F(FlashWindowTest, WindowOutsideOneToThirtyTwoIsRefusedAndKeepsTheWindow) {
    LateProbe probe(kCom);
    ASSERT_EQ(CVIO_SetFlashWindow(probe.link, 3), CVIO_OK);
    for (const uint32_t bad : {0u, 33u, 0xFFFFFFFFu}) {
        EXPECT_EQ(CVIO_SetFlashWindow(probe.link, bad), CVIO_ERR_FAILED) << bad;
    }
    EXPECT_EQ(CVIO_SetFlashWindow(nullptr, 4), CVIO_ERR_FAILED);
    EXPECT_EQ(CVIO_SetFlashWindow(reinterpret_cast<ZQ_Link>(0x1234), 4), CVIO_ERR_FAILED);
    const std::vector<uint8_t> image = pattern(8 * 4096, 6);
    ASSERT_EQ(CVIO_FirmwareUpdateImage(probe.link, image.data(), 8 * 4096, kImageFlashAt, nullptr,
                                       nullptr),
              0);
    EXPECT_EQ(probe.device.most_in_flight(), 3u);
}

}  // namespace
