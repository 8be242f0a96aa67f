// A reply that comes after the link gave up on it is never taken as the answer to the next
// request: the link proves itself back in step first, with two short flash reads whose replies
// no other request gives. And the reply time limit of a link: a silent probe ends at the limit
// with its reason, a probe that answers is not affected.
//
// The probe is the in-process simulator behind a port of the test double, its delay fault kept
// in virtual time, so that waits of minutes cost nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/byte_order.h"
#include "corvidu_io.h"
#include "platform/double.h"
#include "sim/probe_model.h"
#include "tests/support/sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using corvid_sim::FaultKind;

constexpr unsigned kCom = 5;
constexpr const char* kPortString = "COM:49157";  // 0xC005: COM5
constexpr uint16_t kVersionCode = 0x0015;
constexpr uint16_t kFeatureCode = 0x0018;
constexpr uint16_t kWriteMsgCode = 0x00C8;
constexpr uint16_t kReadFlashCode = 0x000D;
constexpr uint32_t kConfigSector = 0x007FF000u;
// A silent probe's wait: 61 reads of 1000 ms and 8 ms for each of the 8 header bytes.
constexpr uint32_t kDefaultWaitMs = 61u * 1064u;
constexpr uint32_t kLongestReadMs = 1000u + 8u * 576u;

Bytes request(uint16_t code, uint32_t first = 0, uint32_t second = 0) {
    Bytes r(10, 0);
    put_be16(r.data(), code);
    put_be32(r.data() + 2, first);
    put_be32(r.data() + 6, second);
    return r;
}

// A host frame as the probe saw it: 01 66 99, sequence, length, status 0, payload.
Bytes host_frame(uint8_t seq, const Bytes& payload) {
    Bytes f(8 + payload.size(), 0);
    f[0] = 0x01;
    f[1] = 0x66;
    f[2] = 0x99;
    f[3] = seq;
    put_be16(f.data() + 4, static_cast<uint16_t>(f.size()));
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    return f;
}

std::string describe(const corvid_sim::ProbeModel& model) {
    std::string out;
    for (const corvid_sim::Frame& f : model.frames())
        out += "\n" + corvid_sim::ProbeModel::describe(f);
    return out;
}

Bytes resync_read(uint8_t seq, uint32_t count) {
    return host_frame(seq, request(kReadFlashCode, kConfigSector, count));
}

class LinkStepTest : public ::testing::Test {
public:
    corvid_sim::ProbeModel model;
    test_support::DelayingSimDevice device{model};
    ZQ_Link link = nullptr;
    DTC_Handle handle = nullptr;

    void SetUp() override {
        plat::testing::reset();
        model.write_default_config_sector();
        plat::testing::attach_device(kCom, &device);
    }
    void TearDown() override {
        if (link != nullptr) ZQ55xx_Close(link);
        if (handle != nullptr) DTC_IO_Close(handle);
        EXPECT_EQ(plat::testing::live_allocations(), 0);
        plat::testing::reset();
    }

    void open_link() {
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
        model.clear_frames();
    }
    void open_connection() {
        ASSERT_EQ(DTC_IO_Open(kPortString, "step", &handle), DTC_OK) << DTC_Get_Error();
        model.clear_frames();
    }

    // The whole frames the host sent since the last clear, as the probe saw them.
    std::vector<Bytes> host_frames() const {
        std::vector<Bytes> out;
        for (const corvid_sim::Frame& f : model.frames()) {
            if (f.from_host) out.push_back(f.bytes);
        }
        return out;
    }

    void delay(uint16_t command, uint32_t ms) {
        corvid_sim::Fault f;
        f.command = command;
        f.kind = FaultKind::Delay;
        f.delay_ms = ms;
        model.add_fault(f);
    }

    static CVIO_Failure failure() {
        CVIO_Failure f{};
        CVIO_GetLastFailure(&f);
        return f;
    }
};

// ---- out of step ------------------------------------------------------------------------------

// One kind of request that can time out: what sets the link up, the request whose reply is
// delayed, and the request that follows it, with what its own answer must be.
struct RequestKind {
    const char* name;
    bool connection;           // through a connection of the driver interface, or on a link
    uint16_t delayed_command;  // the command of the request that times out
    // Makes the request that times out; true when it failed as it must.
    std::function<bool(LinkStepTest&)> fails;
    // Makes the next request; true when it succeeded with its own answer.
    std::function<bool(LinkStepTest&)> answered;
    // The next request's payload on the wire.
    Bytes next_request;
};

bool version_fails(LinkStepTest& t, ZQ_Link link) {
    (void)t;
    char text[CVIO_VERSION_TEXT_SIZE + 1] = {};
    return ZQ55xx_FirmwareVersion(link, text) == ZQ_ERR && text[0] == '\0';
}

bool features_answered(ZQ_Link link) {
    uint32_t words[8] = {};
    uint32_t filled = 0;  // bytes
    if (ZQ55xx_GetFeatureArray(link, words, sizeof words, &filled) != ZQ_OK) return false;
    const std::vector<uint32_t> expected = corvid_sim::Options().feature_array;
    return std::vector<uint32_t>(words, words + filled / 4) == expected;
}

bool raw_exchange(ZQ_Link link, const Bytes& payload, Bytes* reply) {
    int32_t sent = -1;
    if (ZQ55xx_PktSend(link, payload.data(), static_cast<int32_t>(payload.size()), &sent) !=
        ZQ_OK) {
        EXPECT_EQ(sent, 0);
        return false;
    }
    uint8_t buffer[CVIO_MAX_PAYLOAD];
    int32_t length = -1;
    const int32_t result = ZQ55xx_PktRecv(link, buffer, &length);
    reply->assign(buffer, buffer + (result == ZQ_OK ? length : 0));
    return result == ZQ_OK;
}

Bytes feature_reply() {
    const std::vector<uint32_t> words = corvid_sim::Options().feature_array;
    Bytes r(2 + 4 * words.size(), 0);
    for (size_t i = 0; i < words.size(); ++i) put_be32(r.data() + 2 + 4 * i, words[i]);
    return r;
}

const RequestKind kKinds[] = {
    {"maintenance command", false, kVersionCode,
     [](LinkStepTest& t) { return version_fails(t, t.link); },
     [](LinkStepTest& t) { return features_answered(t.link); }, request(kFeatureCode)},
    {"raw packets", false, kVersionCode,
     [](LinkStepTest& t) {
         Bytes reply;
         return !raw_exchange(t.link, request(kVersionCode), &reply);
     },
     [](LinkStepTest& t) {
         Bytes reply;
         return raw_exchange(t.link, request(kFeatureCode), &reply) && reply == feature_reply();
     },
     request(kFeatureCode)},
    {"transfer request", true, kWriteMsgCode,
     [](LinkStepTest& t) {
         const uint8_t message[4] = {1, 2, 3, 4};
         return DTC_IO_Send(t.handle, 0x10, 5, message, sizeof message) == DTC_ERR_FAILED;
     },
     [](LinkStepTest& t) {
         char text[CVIO_VERSION_TEXT_SIZE + 1] = {};
         return DTC_IO_Get_Firmware_Version(t.handle, text) == DTC_OK &&
                std::string(text) == corvid_sim::Options().firmware_version;
     },
     request(kVersionCode)},
};

// Each kind of request, with the default waits and with a 2 s time limit on the link.
class LateReply : public LinkStepTest,
                  public ::testing::WithParamInterface<std::tuple<size_t, uint32_t>> {
protected:
    const RequestKind& kind() const { return kKinds[std::get<0>(GetParam())]; }
    uint32_t limit_ms() const { return std::get<1>(GetParam()); }
    // How long one reply is waited for.
    uint32_t wait_ms() const { return limit_ms() != 0 ? limit_ms() : kDefaultWaitMs; }
    void open() {
        if (kind().connection) {
            open_connection();
            ASSERT_EQ(CVIO_SetConnectionTimeout(handle, limit_ms()), DTC_OK);
        } else {
            open_link();
            ASSERT_EQ(CVIO_SetLinkTimeout(link, limit_ms()), ZQ_OK);
        }
    }
    uint8_t next_seq() const { return static_cast<uint8_t>(model.host_frames().back().seq + 1); }
};

// The reply comes a second after the link gave up: the next request's call drops it, and its
// own answer is the one delivered. What the probe saw: the request that timed out, the two
// resynchronising reads (1 and 2 bytes), the next request; then a clean exchange costs nothing.
TEST_P(LateReply, JustPastTheLimitIsDroppedBeforeTheNextRequest) {
    open();
    delay(kind().delayed_command, wait_ms() + 1000);
    const uint32_t start = plat::testing::now();
    ASSERT_TRUE(kind().fails(*this));
    EXPECT_EQ(failure().reason, CVIO_REASON_NO_REPLY);
    EXPECT_GE(plat::testing::now() - start, wait_ms());
    EXPECT_LE(plat::testing::now() - start, wait_ms() + kLongestReadMs);
    const uint8_t seq = next_seq();
    model.clear_frames();

    EXPECT_TRUE(kind().answered(*this)) << failure().text;
    const std::vector<Bytes> expected = {resync_read(seq, 1), resync_read(uint8_t(seq + 1), 2),
                                         host_frame(uint8_t(seq + 2), kind().next_request)};
    EXPECT_EQ(host_frames(), expected);

    // In step again: the next call sends its request alone, with no purge and no clock reading.
    model.clear_frames();
    plat::testing::clear_calls();
    EXPECT_TRUE(kind().answered(*this));
    EXPECT_EQ(host_frames(), std::vector<Bytes>{host_frame(uint8_t(seq + 3), kind().next_request)});
    EXPECT_TRUE(plat::testing::calls_named("PurgeComm").empty());
    EXPECT_TRUE(plat::testing::calls_named("GetTickCount").empty());
}

// The reply comes minutes late: the next call's resynchronising read waits as long as a reply
// may and fails with "out of step", its own request never sent; once the late replies came,
// the call after it drops the failed request's, takes its read's and gets its own answer.
TEST_P(LateReply, FarPastTheLimitFailsOutOfStepUntilTheRepliesCame) {
    open();
    const uint32_t late_ms = 4 * wait_ms();
    const uint32_t start = plat::testing::now();
    delay(kind().delayed_command, late_ms);
    ASSERT_TRUE(kind().fails(*this));
    const uint8_t seq = next_seq();
    model.clear_frames();

    const uint32_t before = plat::testing::now();
    EXPECT_FALSE(kind().answered(*this));
    const CVIO_Failure f = failure();
    EXPECT_EQ(f.reason, CVIO_REASON_OUT_OF_STEP);
    EXPECT_EQ(f.com_number, kCom);
    EXPECT_NE(std::string(f.text).find("out of step"), std::string::npos) << f.text;
    EXPECT_GE(f.waited_ms, wait_ms());
    EXPECT_LE(plat::testing::now() - before, wait_ms() + kLongestReadMs);
    EXPECT_EQ(host_frames(), std::vector<Bytes>{resync_read(seq, 1)});

    // Past the delay, every late reply is in the port: the failed request's and the 1-byte
    // read's. The next round sends no new first read: it drops the failed request's reply, takes
    // the 1-byte read's, and proves the step with a 2-byte read.
    plat::testing::set_now(start + late_ms + 10);
    model.clear_frames();
    EXPECT_TRUE(kind().answered(*this)) << failure().text;
    const std::vector<Bytes> expected = {resync_read(uint8_t(seq + 1), 2),
                                         host_frame(uint8_t(seq + 2), kind().next_request)};
    EXPECT_EQ(host_frames(), expected);
    EXPECT_TRUE(kind().answered(*this));
}

INSTANTIATE_TEST_SUITE_P(EveryRequestKind, LateReply,
                         ::testing::Combine(::testing::Range<size_t>(0, 3),
                                            ::testing::Values(0u, 2000u)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, uint32_t>>& info) {
                             std::string name = kKinds[std::get<0>(info.param)].name;
                             for (char& c : name) {
                                 if (c == ' ') c = '_';
                             }
                             const uint32_t limit = std::get<1>(info.param);
                             return name + (limit == 0 ? "_default_wait"
                                                       : "_limit_" + std::to_string(limit) + "ms");
                         });

// A late reply of exactly the length of the first resynchronising read, status 0 (an empty
// version text and its terminating zero: 3 payload bytes), passes for that read's reply: the
// true one then comes while the second read waits, and is dropped there. The answers after it
// are still each request's own.
TEST_F(LinkStepTest, LateReplyOfTheFirstReadsLengthIsCaughtByTheSecond) {
    corvid_sim::Options options;
    options.firmware_version = "";
    corvid_sim::ProbeModel empty_version(options);
    empty_version.write_default_config_sector();
    test_support::DelayingSimDevice empty_device(empty_version);
    plat::testing::attach_device(kCom, &empty_device);
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);

    corvid_sim::Fault f;
    f.command = kVersionCode;
    f.kind = FaultKind::Delay;
    f.delay_ms = kDefaultWaitMs + 1000;
    empty_version.add_fault(f);
    char text[CVIO_VERSION_TEXT_SIZE + 1] = {};
    ASSERT_EQ(ZQ55xx_FirmwareVersion(link, text), ZQ_ERR);
    EXPECT_TRUE(features_answered(link)) << failure().text << describe(empty_version);
    EXPECT_EQ(ZQ55xx_FirmwareVersion(link, text), ZQ_OK);
    EXPECT_TRUE(features_answered(link)) << describe(empty_version);
    ZQ55xx_Close(link);  // before its probe goes
    link = nullptr;
}

// A probe that answers every request the same time late, from half a link limit to a hundred
// and past ten thousand rounds, or late by turns (busy now and then, answering in order): every
// call either fails or returns its own reply's data (the firmware version and the feature array
// alternate, so a reply taken for another request's shows), however many rounds late the
// replies come. The reads that prove the step stay few and short: their lengths grow with the
// logarithm of the rounds. Once the probe answers at once again, the link is back in step
// within two calls and every answer is its own.
TEST_F(LinkStepTest, LateRepliesNeverPassForAnotherRequests) {
    constexpr uint32_t kLimitMs = 100;
    struct Case {
        std::vector<uint32_t> late_ms;  // taken by the writes in turn
        int calls;
    };
    const Case cases[] = {
        {{50}, 60},
        {{80}, 60},
        {{100}, 60},
        {{150}, 60},
        {{250}, 60},
        {{1550}, 120},
        {{1620}, 120},
        {{1650}, 120},
        {{3300}, 200},
        {{10000}, 400},
        {{1000000}, 10100},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1650}, 300},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 250}, 300},
        {{30, 2500, 0, 0, 0, 0, 0, 90, 0, 0, 0, 1700}, 300},
    };
    const std::string version = corvid_sim::Options().firmware_version;
    for (const Case& c : cases) {
        std::string late_text;
        for (uint32_t ms : c.late_ms) late_text += " " + std::to_string(ms);
        SCOPED_TRACE("late" + late_text + " ms");
        corvid_sim::ProbeModel late_model;
        late_model.write_default_config_sector();
        test_support::LateSimDevice late(late_model, c.late_ms);
        plat::testing::attach_device(kCom, &late);
        ZQ_Link late_link = nullptr;
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &late_link, nullptr, 0), 0);
        ASSERT_EQ(CVIO_SetLinkTimeout(late_link, kLimitMs), ZQ_OK);

        // One call: a version query or a feature array read by turns; true when it succeeded,
        // and then its answer must be its own.
        int call = 0;
        const auto one_call = [&]() {
            if (call++ % 2 == 0) {
                char text[CVIO_VERSION_TEXT_SIZE + 1] = {};
                if (ZQ55xx_FirmwareVersion(late_link, text) != ZQ_OK) return false;
                EXPECT_EQ(std::string(text), version) << "call " << call;
                return true;
            }
            uint32_t words[8] = {};
            uint32_t filled = 0;
            if (ZQ55xx_GetFeatureArray(late_link, words, sizeof words, &filled) != ZQ_OK) {
                return false;
            }
            EXPECT_EQ(std::vector<uint32_t>(words, words + filled / 4),
                      corvid_sim::Options().feature_array)
                << "call " << call;
            return true;
        };
        int answered = 0;
        for (int i = 0; i < c.calls; ++i) answered += one_call() ? 1 : 0;
        if (c.late_ms.size() == 1 && c.late_ms[0] < kLimitMs) {
            EXPECT_EQ(answered, c.calls);
        }

        // The probe saw the requests and short reads of the configuration sector, nothing else.
        uint32_t longest_read = 0;
        for (const corvid_sim::Frame& f : late_model.host_frames()) {
            if (f.command == kVersionCode || f.command == kFeatureCode) continue;
            ASSERT_EQ(f.command, kReadFlashCode);
            ASSERT_EQ(get_be32(f.payload.data() + 2), kConfigSector);
            longest_read = std::max(longest_read, get_be32(f.payload.data() + 6));
        }
        EXPECT_LE(longest_read, 24u);

        // On time again: what is still on its way arrives, and the link finds its step.
        late.set_lateness(0);
        plat::testing::set_now(plat::testing::now() +
                               *std::max_element(c.late_ms.begin(), c.late_ms.end()) + 1000);
        EXPECT_TRUE(one_call() || one_call()) << failure().text;
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(one_call()) << failure().text;
        ZQ55xx_Close(late_link);
    }
}

// A caller of raw packets that sent two requests before it read a reply owes two: when both
// replies come late with the lengths of the first two resynchronising reads (the caller's own
// reads of 1 and 2 bytes), they cannot prove the step; a third read does, and the next answer
// is its own.
TEST_F(LinkStepTest, EveryOwedReplyIsOutlastedByTheResynchronisingReads) {
    open_link();
    delay(kReadFlashCode, kDefaultWaitMs + 1000);
    int32_t sent = 0;
    const Bytes first = request(kReadFlashCode, kConfigSector, 1);
    const Bytes second = request(kReadFlashCode, kConfigSector, 2);
    ASSERT_EQ(ZQ55xx_PktSend(link, first.data(), 10, &sent), ZQ_OK);
    ASSERT_EQ(ZQ55xx_PktSend(link, second.data(), 10, &sent), ZQ_OK);
    uint8_t buffer[CVIO_MAX_PAYLOAD];
    int32_t length = 0;
    ASSERT_EQ(ZQ55xx_PktRecv(link, buffer, &length), ZQ_ERR);
    model.clear_frames();

    Bytes reply;
    EXPECT_TRUE(raw_exchange(link, request(kFeatureCode), &reply)) << failure().text;
    EXPECT_EQ(reply, feature_reply());
    const std::vector<Bytes> expected = {resync_read(2, 1), resync_read(3, 2), resync_read(4, 3),
                                         host_frame(5, request(kFeatureCode))};
    EXPECT_EQ(host_frames(), expected);
}

// A reply refused by its header (sync bytes in the host's order) leaves the link out of step
// too: the rest of that frame is dropped and the next answer is its own.
TEST_F(LinkStepTest, RefusedReplyIsFollowedByTheResynchronisingReads) {
    open_link();
    corvid_sim::Fault f;
    f.command = kVersionCode;
    f.kind = FaultKind::GarbleSync;
    model.add_fault(f);
    char text[CVIO_VERSION_TEXT_SIZE + 1] = {};
    ASSERT_EQ(ZQ55xx_FirmwareVersion(link, text), ZQ_ERR);
    EXPECT_EQ(failure().reason, CVIO_REASON_REPLY_REFUSED);
    model.clear_frames();
    EXPECT_TRUE(features_answered(link));
    const std::vector<Bytes> expected = {resync_read(1, 1), resync_read(2, 2),
                                         host_frame(3, request(kFeatureCode))};
    EXPECT_EQ(host_frames(), expected);
}

// ---- the reply time limit -----------------------------------------------------------------------

// A silent probe ends at the limit, give or take one read step, with the no-reply reason and
// the time it waited; the port's reads wait a twentieth of the limit each, whatever they ask.
TEST_F(LinkStepTest, SilentProbeEndsAtTheLimit) {
    struct Case {
        uint32_t limit_ms;
        uint32_t step_ms;  // each read's time-out
    };
    const Case cases[] = {{100, 10}, {3000, 150}, {120000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit_ms);
        open_link();
        ASSERT_EQ(CVIO_SetLinkTimeout(link, c.limit_ms), ZQ_OK);
        const plat::COMMTIMEOUTS t = plat::testing::port_timeouts(kCom);
        EXPECT_EQ(t.ReadTotalTimeoutConstant, c.step_ms);
        EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(t.ReadIntervalTimeout, 0u);

        corvid_sim::Fault f;
        f.command = kVersionCode;
        f.kind = FaultKind::NoReply;
        f.repeat = true;
        model.add_fault(f);
        const uint32_t start = plat::testing::now();
        char text[CVIO_VERSION_TEXT_SIZE + 1] = {};
        EXPECT_EQ(ZQ55xx_FirmwareVersion(link, text), ZQ_ERR);
        const uint32_t took = plat::testing::now() - start;
        EXPECT_GE(took, c.limit_ms);
        EXPECT_LE(took, c.limit_ms + c.step_ms);
        const CVIO_Failure failed = failure();
        EXPECT_EQ(failed.reason, CVIO_REASON_NO_REPLY);
        EXPECT_GE(failed.waited_ms, c.limit_ms);
        EXPECT_LE(failed.waited_ms, c.limit_ms + c.step_ms);
        ZQ55xx_Close(link);
        link = nullptr;
        model.clear_faults();
    }
}

// A probe that answers is not affected by a limit: the same frames go out and the same answers
// come back, with one read per part of each reply, as without it. 0 puts the default time-outs
// back.
TEST_F(LinkStepTest, AnsweringProbeIsNotAffectedAndZeroRestoresTheDefault) {
    open_link();
    const plat::COMMTIMEOUTS before = plat::testing::port_timeouts(kCom);
    ASSERT_EQ(CVIO_SetLinkTimeout(link, 500), ZQ_OK);
    plat::testing::clear_calls();
    char text[CVIO_VERSION_TEXT_SIZE + 1] = {};
    ASSERT_EQ(ZQ55xx_FirmwareVersion(link, text), ZQ_OK);
    EXPECT_EQ(std::string(text), corvid_sim::Options().firmware_version);
    EXPECT_TRUE(features_answered(link));
    EXPECT_EQ(plat::testing::call_names(),
              (std::vector<std::string>{"WriteFile", "ReadFile", "ReadFile", "WriteFile",
                                        "ReadFile", "ReadFile"}));
    EXPECT_EQ(host_frames(), (std::vector<Bytes>{host_frame(0, request(kVersionCode)),
                                                 host_frame(1, request(kFeatureCode))}));

    ASSERT_EQ(CVIO_SetLinkTimeout(link, 0), ZQ_OK);
    const plat::COMMTIMEOUTS after = plat::testing::port_timeouts(kCom);
    EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
    corvid_sim::Fault f;
    f.command = kVersionCode;
    f.kind = FaultKind::NoReply;
    f.occurrence = 2;
    model.add_fault(f);
    ASSERT_EQ(ZQ55xx_FirmwareVersion(link, text), ZQ_ERR);
    EXPECT_EQ(failure().waited_ms, kDefaultWaitMs);

    EXPECT_EQ(CVIO_SetLinkTimeout(nullptr, 100), ZQ_ERR);
}

// A frame cut short after its header, or inside it, is waited for no longer than a silent
// probe (once 63 to 78 s), and with a limit no longer than the limit.
TEST_F(LinkStepTest, CutFrameEndsLikeASilentProbe) {
    struct Case {
        size_t cut;
        uint32_t limit_ms;
    };
    const Case cases[] = {{4, 0}, {9, 0}, {4, 2000}, {9, 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("cut after " + std::to_string(c.cut) + ", limit " +
                     std::to_string(c.limit_ms));
        open_link();
        ASSERT_EQ(CVIO_SetLinkTimeout(link, c.limit_ms), ZQ_OK);
        corvid_sim::Fault f;
        f.command = kVersionCode;
        f.kind = FaultKind::CutShort;
        f.cut = c.cut;
        f.repeat = true;
        model.add_fault(f);
        const uint32_t start = plat::testing::now();
        char text[CVIO_VERSION_TEXT_SIZE + 1] = {};
        EXPECT_EQ(ZQ55xx_FirmwareVersion(link, text), ZQ_ERR);
        const uint32_t took = plat::testing::now() - start;
        const uint32_t bound = c.limit_ms != 0 ? c.limit_ms + 100 : kDefaultWaitMs + kLongestReadMs;
        EXPECT_LE(took, bound);
        EXPECT_EQ(failure().reason, CVIO_REASON_REPLY_REFUSED);
        EXPECT_EQ(failure().check, uint32_t{CVIO_CHECK_CUT_SHORT});
        ZQ55xx_Close(link);
        link = nullptr;
        model.clear_faults();
    }
}

// Through a connection: the limit is set on the link of the connection's probe, so a second
// connection to the same probe keeps to it too. A null handle is refused.
TEST_F(LinkStepTest, ConnectionTimeoutHoldsForEveryConnectionToTheProbe) {
    open_connection();
    DTC_Handle second = nullptr;
    ASSERT_EQ(DTC_IO_Open(kPortString, "second", &second), DTC_OK);
    ASSERT_EQ(CVIO_SetConnectionTimeout(handle, 2000), DTC_OK);
    EXPECT_EQ(plat::testing::port_timeouts(kCom).ReadTotalTimeoutConstant, 100u);

    corvid_sim::Fault f;
    f.command = kVersionCode;
    f.kind = FaultKind::NoReply;
    model.add_fault(f);
    const uint32_t start = plat::testing::now();
    char text[CVIO_VERSION_TEXT_SIZE + 1] = {};
    EXPECT_EQ(DTC_IO_Get_Firmware_Version(second, text), DTC_ERR_FAILED);
    const uint32_t took = plat::testing::now() - start;
    EXPECT_GE(took, 2000u);
    EXPECT_LE(took, 2100u);
    EXPECT_EQ(failure().reason, CVIO_REASON_NO_REPLY);
    DTC_IO_Close(second);

    EXPECT_EQ(CVIO_SetConnectionTimeout(nullptr, 2000), DTC_ERR_REFUSED);
}

}  // namespace
