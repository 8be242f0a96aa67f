// The probe feature query: its request on the wire, how much of the reply it takes in, and its
// log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/unit/dtc_test_util.h"
#include "transport/feature_query.h"
#include "transport/transfer.h"

namespace {

// The block is copied as raw bytes into 13 words of 4 bytes, so it may hold at most 52 bytes; a
// larger FeatureBlock would make this copy run past the vector.
std::vector<uint32_t> words_of(const FeatureBlock& block) {
    std::vector<uint32_t> w(13);
    std::memcpy(w.data(), &block, sizeof(block));
    return w;
}

class FeatureQuerySimTest : public test_support::SimFixture {
protected:
    IoInstance instance{};
    IoClient client{};
    ZQ_Link link = nullptr;  // the instance holds the record that it names
    void SetUp() override {
        test_support::SimFixture::SetUp();
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
        instance.link = link_of_handle(link);
        client.instance = &instance;
    }
    void TearDown() override {
        ZQ55xx_Close(link);
        test_support::SimFixture::TearDown();
    }
};

TEST_F(FeatureQuerySimTest, ReadsTheBlockFromTheConfigSector) {
    // One level below the logging test that follows, so the debug output must still be empty at
    // the end.
    client.verbose = 2;
    ASSERT_EQ(read_feature_block(&client), 0);
    const auto payloads = host_payloads();
    ASSERT_EQ(payloads.size(), 1u);
    // After the command 00 0D come two big-endian words: the address 0x007FF000 and the length
    // 0x34, which is 52 bytes or 13 words.
    EXPECT_EQ(payloads[0],
              (std::vector<uint8_t>{0x00, 0x0D, 0x00, 0x7F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x34}));
    EXPECT_EQ(words_of(instance.features),
              std::vector<uint32_t>(std::begin(corvid_sim::kDefaultFeatureBlock),
                                    std::end(corvid_sim::kDefaultFeatureBlock)));
    EXPECT_TRUE(plat::testing::debug_output().empty());
}

TEST_F(FeatureQuerySimTest, LogsThirteenLinesAtLevelThree) {
    client.verbose = 3;
    ASSERT_EQ(read_feature_block(&client), 0);
    const auto& out = plat::testing::debug_output();
    ASSERT_EQ(out.size(), 13u);
    EXPECT_EQ(out[0], "IO : Feature-Id        = 0x00c0ffee\n");
    EXPECT_EQ(out[2], "IO : Feature-VidPid    = 0x12090001\n");
    EXPECT_EQ(out[6], "IO : Feature-FlashSize = 0x00800000\n");
    EXPECT_EQ(out[12], "IO : Feature-Mem2Len   = 0x00008000\n");
}

using FeatureQueryTest = dtc_test::ScriptedClientFixture;

// Builds a big-endian status followed by data bytes counting 1, 2, 3 and so on, so that a word's
// expected value follows from its position alone.
std::vector<uint8_t> status_reply(uint16_t status, size_t data_bytes) {
    std::vector<uint8_t> reply(2 + data_bytes);
    put_be16(reply.data(), status);
    for (size_t i = 0; i < data_bytes; ++i) reply[2 + i] = static_cast<uint8_t>(i + 1);
    return reply;
}

// The data decides the result here, not the status: status 3 with 52 bytes still succeeds. With 20
// bytes, words 0 to 4 are filled and the other 8 become zero; with 60, the last 8 bytes are
// dropped.
TEST_F(FeatureQueryTest, TakesInWhatTheReplyCarries) {
    struct Case {
        uint16_t status;
        size_t data_bytes;
        int32_t result;
        size_t words_filled;  // words taken from the reply; the rest are zero
    };
    const Case cases[] = {
        {0, 52, 0, 13}, {0, 20, 0, 5}, {0, 0, 0, 0}, {0x0003, 52, 0, 13}, {0, 60, 0, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << "/" << c.data_bytes);
        // A nonzero fill shows that missing words are really set to zero and not merely left
        // alone.
        std::memset(&instance.features, 0xAB, sizeof(instance.features));
        feed(status_reply(c.status, c.data_bytes));
        EXPECT_EQ(read_feature_block(&client), c.result);
        const auto w = words_of(instance.features);
        for (size_t i = 0; i < 13; ++i) {
            // Word i starts at data byte 4 * i + 1: word 1 holds 5, 6, 7, 8 and reads 0x08070605
            // in little-endian order.
            const uint8_t b = static_cast<uint8_t>(4 * i + 1);
            const uint32_t expected = i < c.words_filled
                                          ? get_le32(std::vector<uint8_t>{
                                                b, uint8_t(b + 1), uint8_t(b + 2), uint8_t(b + 3)}
                                                         .data())
                                          : 0u;
            EXPECT_EQ(w[i], expected) << "word " << i;
        }
    }
}

// The first reply has a nonzero status and no data, the second is one byte short of a status. A
// zero status without data is different: it succeeds and clears the block.
TEST_F(FeatureQueryTest, BareRefusalOrShortReplyFailsAndKeepsTheBlock) {
    for (const std::vector<uint8_t>& reply :
         {status_reply(0x0003, 0), std::vector<uint8_t>{0x00}}) {
        std::memset(&instance.features, 0xAB, sizeof(instance.features));
        feed(reply);
        EXPECT_EQ(read_feature_block(&client), -1);
        EXPECT_EQ(words_of(instance.features)[0], 0xABABABABu);
    }
}

}  // namespace
