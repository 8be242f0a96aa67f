// The maintenance exchange, the firmware version and the feature array, against hand-made
// replies on a scripted port and against the probe model.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "corvidu_io.h"
#include "link/link_use.h"
#include "maint/maint.h"
#include "maint_test_util.h"
#include "tests/support/sim_device.h"

namespace {

using maint_test::code_of;
using maint_test::feed_replies;
using maint_test::reply;

class MaintScripted : public maint_test::ScriptedLinkFixture {};

// The command code 0x0015 goes out high byte first, followed by eight zero bytes.
const std::vector<uint8_t> kVersionRequest = {0x00, 0x15, 0, 0, 0, 0, 0, 0, 0, 0};

TEST_F(MaintScripted, RequireOkAcceptsOnlyStatusZeroOfTwoBytesOrMore) {
    struct Case {
        std::vector<uint8_t> payload;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {{0x00, 0x00}, 0}, {{0x00, 0x01}, -1}, {{0x00}, -1}, {{0x00, 0x00, 0x12}, 0}};
    ProbeLink* const held = link_of_handle(link);
    uint8_t seq = 0;
    for (const Case& c : cases) {
        port.feed(maint_test::reply_frame(seq++, c.payload));
        put_request(held->maint_request, CMD_QUERY_FLASH, 0, 0);
        EXPECT_EQ(cmd_require_ok(held, held->maint_request, kRequestHeader), c.result)
            << "reply of " << c.payload.size() << " bytes";
    }
    EXPECT_EQ(requests().size(), cases.size());
}

// The two status bytes are stripped and the ten bytes of text copied, with the zero the reply
// itself carries. Filling the buffer with 0x5A first shows that no further terminator or padding
// is written.
TEST_F(MaintScripted, FirmwareVersionCopiesTheTextAsSentAndNoMore) {
    const std::vector<uint8_t> text = {'C', 'o', 'r', 'v', 'i', 'd', ' ', '2', '.', 0};
    feed_replies(port, {reply(0, text)});
    char buffer[600];
    memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(ZQ55xx_FirmwareVersion(link, buffer), 0);
    EXPECT_EQ(memcmp(buffer, text.data(), text.size()), 0);
    EXPECT_EQ(buffer[10], 0x5A) << "the eleventh byte keeps its content";
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], kVersionRequest);
}

// A refusal counts as success with an empty text: the result is 0 and the 'xyz' sent along with
// status 1 is dropped. Just the first byte of the buffer is written, so the rest keeps its old
// content.
TEST_F(MaintScripted, FirmwareVersionGivesEmptyTextForRefusalOrStatusOnly) {
    const std::vector<std::vector<uint8_t>> replies = {reply(0x0001, {'x', 'y', 'z', 0}), reply(0)};
    feed_replies(port, replies);
    for (size_t i = 0; i < replies.size(); ++i) {
        char buffer[600];
        memset(buffer, 'Q', sizeof buffer);
        EXPECT_EQ(ZQ55xx_FirmwareVersion(link, buffer), 0);
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(buffer[1], 'Q');
    }
}

// This text has no zero at its end and none is added: byte 566 keeps its 0x11. A caller cannot
// count on a terminator and must clear the buffer beforehand or bound its own scan.
TEST_F(MaintScripted, FirmwareVersionTakesAWholePayloadOfText) {
    std::vector<uint8_t> text(566, 'v');
    feed_replies(port, {reply(0, text)});
    std::vector<char> buffer(700, 0x11);
    EXPECT_EQ(ZQ55xx_FirmwareVersion(link, buffer.data()), 0);
    EXPECT_EQ(memcmp(buffer.data(), text.data(), 566), 0);
    EXPECT_EQ(buffer[566], 0x11);
}

// Unlike a refusal, a lost reply gives -1. The text is still made empty, so a caller who ignores
// the result does not read old content.
TEST_F(MaintScripted, FirmwareVersionLinkFailureGivesMinusOneAndEmptyText) {
    char buffer[600];
    memset(buffer, 'Q', sizeof buffer);
    EXPECT_EQ(ZQ55xx_FirmwareVersion(link, buffer), -1);  // no reply ever comes
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(requests().size(), 1u);
}

// With a null link the buffer is left alone, not emptied as it is after a failed exchange, because
// the arguments are checked before anything is written.
TEST_F(MaintScripted, FirmwareVersionNullArgumentsSendNothing) {
    char buffer[600];
    memset(buffer, 'Q', sizeof buffer);
    EXPECT_EQ(ZQ55xx_FirmwareVersion(nullptr, buffer), -1);
    EXPECT_EQ(buffer[0], 'Q');
    EXPECT_EQ(ZQ55xx_FirmwareVersion(link, nullptr), -1);
    EXPECT_TRUE(port.written.empty());
}

// ---- feature array ----

struct FeatureCase {
    const char* name;
    std::vector<uint8_t> data;  // reply data after status 0
    uint32_t size;              // array size in bytes
    uint32_t filled;
};

class MaintFeatureArray : public maint_test::ScriptedLinkFixture,
                          public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(MaintFeatureArray, FillsWholeWordsInHostOrderWithinTheSize) {
    const FeatureCase& c = GetParam();
    feed_replies(port, {reply(0, c.data)});
    // Larger than the biggest size in the cases, 64, so bytes remain behind the array to reveal a
    // write past its end.
    uint8_t raw[80];
    memset(raw, 0xAA, sizeof raw);
    uint32_t* array = reinterpret_cast<uint32_t*>(raw);
    uint32_t filled = 99;
    EXPECT_EQ(ZQ55xx_GetFeatureArray(link, array, c.size, &filled), 0);
    EXPECT_EQ(filled, c.filled);
    for (uint32_t i = 0; i < c.filled / 4; ++i) {
        EXPECT_EQ(array[i], get_be32(&c.data[4 * i])) << "word " << i;
    }
    // The remainder of the array is cleared to the exact byte, even where size is no multiple of
    // 4: with a size of 6, bytes 4 and 5 become 0 and byte 6 keeps its 0xAA.
    for (uint32_t b = c.filled; b < c.size; ++b) EXPECT_EQ(raw[b], 0) << "byte " << b;
    for (uint32_t b = c.size; b < sizeof raw; ++b) EXPECT_EQ(raw[b], 0xAA) << "byte " << b;
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], (std::vector<uint8_t>{0x00, 0x18, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Three words sent high byte first: 0x0A0B0C0D, 0x11223344 and 0x80000001. No two bytes within the
// first two words are equal, so a swapped order cannot pass.
const std::vector<uint8_t> kTwelve = {0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22,
                                      0x33, 0x44, 0x80, 0x00, 0x00, 0x01};

// The cases cover room to spare, an array too small for the reply, a reply ending inside a word, a
// size ending inside a word, no room at all and no data. All six succeed, and even a size of 0
// sends the request.
INSTANTIATE_TEST_SUITE_P(
    Replies, MaintFeatureArray,
    ::testing::Values(FeatureCase{"twelve_in_64", kTwelve, 64, 12},
                      FeatureCase{"twelve_in_8", kTwelve, 8, 8},
                      FeatureCase{"ten_in_64", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 64, 8},
                      FeatureCase{"twelve_in_6", kTwelve, 6, 4},
                      FeatureCase{"twelve_in_0", kTwelve, 0, 0},
                      FeatureCase{"none_in_64", {}, 64, 0}),
    [](const ::testing::TestParamInfo<FeatureCase>& info) { return info.param.name; });

// Checks the order with shifts on the value and without get_be32, so a mistake in that helper
// could not hide one in the array.
TEST_F(MaintScripted, FeatureArrayByteOrder) {
    feed_replies(port, {reply(0, {0x0A, 0x0B, 0x0C, 0x0D})});
    uint32_t array[4] = {};
    uint32_t filled = 0;
    ASSERT_EQ(ZQ55xx_GetFeatureArray(link, array, sizeof array, &filled), 0);
    EXPECT_EQ(array[0] >> 24, 0x0Au);
    EXPECT_EQ(array[0] & 0xFF, 0x0Du);
}

// Here a refusal is a failure, unlike for the firmware version, and the data sent with it is
// discarded. Both the refused and the lost exchange leave zeros, so neither old features nor an
// old count survive.
TEST_F(MaintScripted, FeatureArrayRefusedOrLostLeavesItClearedAndCountZero) {
    feed_replies(port, {reply(0x0005, {1, 2, 3, 4})});
    uint32_t array[4] = {7, 7, 7, 7};
    uint32_t filled = 9;
    EXPECT_EQ(ZQ55xx_GetFeatureArray(link, array, sizeof array, &filled), -1);
    EXPECT_EQ(filled, 0u);
    for (uint32_t w : array) EXPECT_EQ(w, 0u);

    array[0] = 7;
    filled = 9;
    EXPECT_EQ(ZQ55xx_GetFeatureArray(link, array, sizeof array, &filled), -1);  // no reply
    EXPECT_EQ(filled, 0u);
    EXPECT_EQ(array[0], 0u);
}

// The payload is given raw, without reply(), because it is one byte long and so shorter than the
// status itself.
TEST_F(MaintScripted, FeatureArrayReplyWithoutStatusIsAFailure) {
    feed_replies(port, {{0x00}});
    uint32_t array[2] = {7, 7};
    uint32_t filled = 9;
    EXPECT_EQ(ZQ55xx_GetFeatureArray(link, array, sizeof array, &filled), -1);
    EXPECT_EQ(filled, 0u);
}

// The checks come before the clearing: 7 and 9 survive, where a failed exchange would have left
// zeros.
TEST_F(MaintScripted, FeatureArrayNullArgumentsTouchNothing) {
    uint32_t array[2] = {7, 7};
    uint32_t filled = 9;
    EXPECT_EQ(ZQ55xx_GetFeatureArray(nullptr, array, sizeof array, &filled), -1);
    EXPECT_EQ(ZQ55xx_GetFeatureArray(link, nullptr, 8, &filled), -1);
    EXPECT_EQ(ZQ55xx_GetFeatureArray(link, array, sizeof array, nullptr), -1);
    EXPECT_EQ(array[0], 7u);
    EXPECT_EQ(filled, 9u);
    EXPECT_TRUE(port.written.empty());
}

// ---- against the probe model ----

class MaintOnModel : public test_support::SimFixture {
protected:
    ZQ_Link link = nullptr;
    void SetUp() override {
        SimFixture::SetUp();
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    }
    // Undoes SetUp in reverse order: the link is closed while the simulated device it was opened
    // on is still there.
    void TearDown() override {
        ZQ55xx_Close(link);
        SimFixture::TearDown();
    }
};

// The expected values come from default Options, so the test follows the model's defaults. The
// text is measured with strnlen because the call adds no terminator, and filled is compared with 4
// * size() because it counts bytes, not words.
TEST_F(MaintOnModel, VersionAndFeaturesAsTheProbeKeepsThem) {
    char text[600] = {};
    ASSERT_EQ(ZQ55xx_FirmwareVersion(link, text), 0);
    EXPECT_EQ(std::string(text, strnlen(text, sizeof text)),
              corvid_sim::Options().firmware_version);

    uint32_t array[8] = {};
    uint32_t filled = 0;
    ASSERT_EQ(ZQ55xx_GetFeatureArray(link, array, sizeof array, &filled), 0);
    const std::vector<uint32_t> expected = corvid_sim::Options().feature_array;
    ASSERT_EQ(filled, 4 * expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(array[i], expected[i]);

    const auto payloads = host_payloads();
    // Opening the link adds nothing to this list, so the two calls account for one command each.
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(code_of(payloads[0]), CMD_GET_FIRMWARE_VERSION);
    EXPECT_EQ(code_of(payloads[1]), CMD_GET_FEATURE_ARRAY);
}

}  // namespace
