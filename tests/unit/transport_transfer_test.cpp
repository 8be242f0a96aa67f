// Transfer requests: the bytes of each request on the wire, and what a reply gives back,
// including replies too short to hold status and value.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/dtc_test_util.h"
#include "transport/transfer.h"

namespace {

using dtc_test::ScriptedClientFixture;
using dtc_test::transfer_reply_of;

using TransferTest = ScriptedClientFixture;

// The header is big-endian: command 00 C8, offset 0x0458 for 1112, length 0x022C for 556 and flags
// 0x0008. With the 556 data bytes that makes 568.
TEST_F(TransferTest, WriteChunkAtOffset1112IsOneFullLinkPacket) {
    const std::vector<uint8_t> data = dtc_test::pattern(556);
    feed(transfer_reply_of(0, 0));
    uint32_t value = 99;
    EXPECT_EQ(xfer_write(&client, data.data(), 556, 1112, XFER_LAST, &value), 0);
    EXPECT_EQ(value, 0u);

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 568u);
    const std::vector<uint8_t> header(sent[0].begin(), sent[0].begin() + 12);
    EXPECT_EQ(header, (std::vector<uint8_t>{0x00, 0xC8, 0x00, 0x00, 0x04, 0x58, 0x00, 0x00, 0x02,
                                            0x2C, 0x00, 0x08}));
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 12, sent[0].end()), data);
}

// One byte over the limit is refused before anything is written, so no reply needs to be queued.
TEST_F(TransferTest, ChunkLongerThanOneLinkPacketIsNotSent) {
    const std::vector<uint8_t> data = dtc_test::pattern(557);
    EXPECT_EQ(xfer_write(&client, data.data(), 557, 0, XFER_FIRST, nullptr), -1);
    EXPECT_TRUE(port.written.empty());
}

// Both requests are 12-byte headers that differ only in the command, C9 or CA. The null pointers
// for data, count and value show that these outputs are optional.
TEST_F(TransferTest, ReadinessPollAndEmptyMessageAreHeadersOnly) {
    feed(transfer_reply_of(0, 0));
    feed(transfer_reply_of(0, 0));
    uint32_t count = 7;
    EXPECT_EQ(xfer_read(&client, nullptr, 0, 0, 0, &count, nullptr), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(xfer_empty(&client, nullptr, 0, 0, nullptr, nullptr), 0);

    std::vector<uint8_t> poll(12, 0), empty(12, 0);
    poll[1] = 0xC9;
    empty[1] = 0xCA;
    EXPECT_EQ(requests(), (std::vector<std::vector<uint8_t>>{poll, empty}));
}

// The return value is the only sign of the failure: value, count and data are filled in as for a
// good reply, so callers must check the result first.
TEST_F(TransferTest, NonzeroStatusFailsButStillHandsOutValueAndData) {
    feed(transfer_reply_of(0x0005, 7, {1, 2, 3}));
    uint32_t value = 0, count = 0;
    uint8_t dest[8] = {};
    EXPECT_EQ(xfer_read(&client, dest, 8, 0, 0, &count, &value), -1);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(dest[2], 3);
}

// The reply brings 300 bytes for a request of 100; the surplus is dropped, and count reports what
// was stored, not what arrived.
TEST_F(TransferTest, ReadDeliversAtMostWhatWasWanted) {
    const std::vector<uint8_t> data = dtc_test::pattern(300);
    feed(transfer_reply_of(0, 1, data));
    std::vector<uint8_t> dest(120, 0xEE);
    uint32_t count = 0, value = 0;
    EXPECT_EQ(xfer_read(&client, dest.data(), 100, 40, 0, &count, &value), 0);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + 100, data.begin()));
    EXPECT_EQ(dest[100], 0xEE);  // nothing past the amount wanted
    // The request asked for 100 bytes at offset 40.
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(get_be32(sent[0].data() + 2), 40u);
    EXPECT_EQ(get_be32(sent[0].data() + 6), 100u);
}

// Two bytes of status and four of value leave no data: that is a success with count 0, and the
// destination stays as it was.
TEST_F(TransferTest, ReplyOfSixBytesDeliversNothing) {
    feed(transfer_reply_of(0, 0));
    uint8_t dest[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t count = 9;
    EXPECT_EQ(xfer_read(&client, dest, 4, 0, 0, &count, nullptr), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dest[0], 0xEE);
}

// A reply shorter than status and value fails; nothing comes from what an earlier reply left
// in the shared reply buffer.
TEST_F(TransferTest, ReplyShorterThanStatusAndValueFails) {
    // The lengths cover half a status, a status without value, and a value missing its last byte.
    // Their bytes are all zero, so the failure must come from the length and not from a nonzero
    // status.
    for (size_t length : {1u, 2u, 5u}) {
        SCOPED_TRACE(length);
        // An earlier reply leaves a value and data behind in the reply buffer.
        feed(transfer_reply_of(0, 0x11223344, {9, 9, 9}));
        uint32_t value = 0;
        ASSERT_EQ(xfer_read(&client, nullptr, 3, 0, 0, nullptr, &value), 0);
        ASSERT_EQ(value, 0x11223344u);

        feed(std::vector<uint8_t>(length, 0));
        // On a short reply value keeps this marker while count is set to 0.
        value = 0xABCDu;
        uint32_t count = 5;
        uint8_t dest[4] = {};
        EXPECT_EQ(xfer_read(&client, dest, 4, 0, 0, &count, &value), -1);
        EXPECT_EQ(value, 0xABCDu);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(dest[0], 0);
        // Each request consumes one reply, so the write needs its own short one.
        feed(std::vector<uint8_t>(length, 0));
        EXPECT_EQ(xfer_write(&client, dest, 1, 0, 0x0009, &value), -1);
        EXPECT_EQ(value, 0xABCDu);
    }
}

TEST_F(TransferTest, LinkFailureFailsTheRequest) {
    // No reply at all: the receive times out.
    uint32_t value = 0xABCDu;
    EXPECT_EQ(xfer_read(&client, nullptr, 0, 0, 0, nullptr, &value), -1);
    EXPECT_EQ(value, 0xABCDu);
    // A client without an instance has no link to send on; the request must fail and not follow
    // the null pointer.
    IoClient no_link{};
    EXPECT_EQ(xfer_write(&no_link, nullptr, 0, 0, 0, nullptr), -1);
}

}  // namespace
