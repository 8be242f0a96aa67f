// Message send and receive: the chunks and flags of outgoing messages, the polling of
// receive_ready_ex in both modes, and the reading of receive_ex.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tests/unit/dtc_test_util.h"
#include "transport/message.h"
#include "transport/transfer.h"

namespace {

using dtc_test::transfer_reply_of;

// A hand-made client on a link to the probe model.
class MessageSimTest : public test_support::SimFixture {
protected:
    IoInstance instance{};
    IoClient client{};
    ZQ_Link link = nullptr;  // the instance holds the record that it names
    void SetUp() override {
        test_support::SimFixture::SetUp();
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
        instance.link = link_of_handle(link);
        client.instance = &instance;
        client.local_id = kLocalId;
        client.EmuUsbTimeoutSeconds = 10;
    }
    void TearDown() override {
        ZQ55xx_Close(link);
        test_support::SimFixture::TearDown();
    }
    struct Chunk {
        uint32_t offset, length;
        uint16_t flags;
        bool operator==(const Chunk& o) const {
            return offset == o.offset && length == o.length && flags == o.flags;
        }
    };
    std::vector<Chunk> write_chunks() const {
        std::vector<Chunk> out;
        for (const auto& p : host_payloads()) {
            if (get_be16(p.data()) != CMD_WRITE_MSG) continue;
            out.push_back(
                {get_be32(p.data() + 2), get_be32(p.data() + 6), get_be16(p.data() + 10)});
            EXPECT_EQ(p.size(), 12u + get_be32(p.data() + 6));
        }
        return out;
    }
    size_t polls() const {
        size_t n = 0;
        for (const auto& p : host_payloads()) n += get_be16(p.data()) == CMD_READ_MSG;
        return n;
    }
};

// A chunk carries at most 556 bytes, so 1200 is cut into 556, 556 and 88. The first chunk has flag
// 0x0001 and the last 0x0008; a message that fits in one chunk has both, 0x0009. Lengths 556 and
// 557 sit on either side of the cut.
TEST_F(MessageSimTest, MessagesAreCutIntoChunksWithTheirFlags) {
    struct Case {
        uint32_t length;
        std::vector<Chunk> chunks;
    };
    const Case cases[] = {
        {1200, {{0, 556, 0x0001}, {556, 556, 0x0000}, {1112, 88, 0x0008}}},
        {557, {{0, 556, 0x0001}, {556, 1, 0x0008}}},
        {556, {{0, 556, 0x0009}}},
        {1, {{0, 1, 0x0009}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Drops the frames of the previous case, since write_chunks reads all that are recorded.
        model.clear_frames();
        const std::vector<uint8_t> data = dtc_test::pattern(c.length, c.length);
        EXPECT_EQ(send_ex(&client, 0x10, 42, data.data(), c.length), 0);
        EXPECT_EQ(write_chunks(), c.chunks);
        ASSERT_FALSE(model.received_messages().empty());
        EXPECT_EQ(model.received_messages().back(), data);
        EXPECT_EQ(client.last_msg_id, 42);
    }
}

// With length 0 the data pointer may be null, and no write chunk goes out: the only request is a
// 12-byte header with command 00 CA and zeros after it.
TEST_F(MessageSimTest, EmptyMessageIsOneEmptyMessageCommand) {
    EXPECT_EQ(send_ex(&client, 0, 3, nullptr, 0), 0);
    std::vector<uint8_t> empty(12, 0);
    empty[1] = 0xCA;
    EXPECT_EQ(host_payloads(), (std::vector<std::vector<uint8_t>>{empty}));
}

TEST_F(MessageSimTest, RefusedChunkStopsTheMessage) {
    corvid_sim::Fault fault;
    fault.command = CMD_WRITE_MSG;
    // The first write is accepted and the second refused, so the message breaks off in the middle.
    fault.occurrence = 2;
    fault.kind = corvid_sim::FaultKind::Refuse;
    model.add_fault(fault);
    const std::vector<uint8_t> data = dtc_test::pattern(1200);
    EXPECT_EQ(send_ex(&client, 0, 77, data.data(), 1200), -1);
    EXPECT_EQ(write_chunks().size(), 2u);  // the third chunk never went
    EXPECT_EQ(client.last_msg_id, 77);     // recorded before anything was sent
}

// A timeout other than DTC_WAIT_FOREVER is used as a count of polls and not as a time: 0 gives 2
// polls and 3 gives 5. Each poll is a read request for zero bytes at offset 0.
TEST_F(MessageSimTest, CountingModePollsTimeoutPlusTwoTimesWithoutPause) {
    for (uint32_t timeout : {0u, 3u}) {
        SCOPED_TRACE(timeout);
        model.clear_frames();
        // The list of sleeps may already hold entries from opening the link, so only its growth is
        // compared.
        const size_t sleeps_before = plat::testing::sleeps().size();
        EXPECT_EQ(receive_ready_ex(&client, timeout), DTC_ERR_TIMEOUT);
        EXPECT_EQ(polls(), timeout + 2);
        EXPECT_EQ(plat::testing::sleeps().size(), sleeps_before);
        for (const auto& p : host_payloads()) {
            EXPECT_EQ(p, (std::vector<uint8_t>{0x00, 0xC9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        }
    }
}

TEST_F(MessageSimTest, WaitingModePausesUpToTheUsbTimeout) {
    client.verbose = 3;
    const size_t sleeps_before = plat::testing::sleeps().size();
    EXPECT_EQ(receive_ready_ex(&client, DTC_WAIT_FOREVER), DTC_ERR_TIMEOUT);
    const auto all = plat::testing::sleeps();
    const std::vector<uint32_t> pauses(all.begin() + static_cast<long>(sleeps_before), all.end());

    // The pause grows by 5 ms up to 300, drops to 0 and grows again. The first run has 60 pauses
    // and 9150 ms, the second 18 pauses and 855 ms, together 10005 ms, the first total past 10
    // seconds. With the zero pause that makes 79 pauses between 80 polls.
    std::vector<uint32_t> expected;
    for (uint32_t p = 5; p <= 300; p += 5) expected.push_back(p);
    expected.push_back(0);
    for (uint32_t p = 5; p <= 90; p += 5) expected.push_back(p);
    EXPECT_EQ(pauses, expected);
    EXPECT_EQ(std::accumulate(pauses.begin(), pauses.end(), uint64_t{0}), 10005u);
    EXPECT_EQ(polls(), 80u);
    const auto& out = plat::testing::debug_output();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "CMD: receive_ready_ex()\n");
    // The logged status is that of the last poll, which succeeded, and not the DTC_ERR_TIMEOUT
    // returned to the caller. DTC_WAIT_FOREVER prints as -1.
    EXPECT_EQ(out[1], "MSG: receive_ready_ex Status 0, timeout -1\n");
}

// Data is already queued, so the first poll finds it and the second poll that timeout 0 would
// allow is not made.
TEST_F(MessageSimTest, ReadyAsSoonAsDataWaits) {
    client.verbose = 3;
    model.queue_message({1, 2, 3});
    EXPECT_EQ(receive_ready_ex(&client, 0), 0);
    EXPECT_EQ(polls(), 1u);
    EXPECT_EQ(plat::testing::debug_output().back(), "MSG: receive_ready_ex Status 0, timeout 0\n");
}

// A refused poll ends the wait at once with -1; the remaining polls that timeout 5 allows are not
// made.
TEST_F(MessageSimTest, FailedPollFails) {
    client.verbose = 3;
    corvid_sim::Fault fault;
    fault.command = CMD_READ_MSG;
    fault.kind = corvid_sim::FaultKind::Refuse;
    model.add_fault(fault);
    EXPECT_EQ(receive_ready_ex(&client, 5), -1);
    EXPECT_EQ(polls(), 1u);
    EXPECT_EQ(plat::testing::debug_output().back(), "MSG: receive_ready_ex Status -1, timeout 5\n");
}

// The 1500 bytes exceed one chunk in both directions, so this covers the split on sending and the
// joining on receiving. The buffer is larger than the message, so the read must end by itself at
// 1500 bytes.
TEST_F(MessageSimTest, EchoedMessageReadsBackWhole) {
    const std::vector<uint8_t> data = dtc_test::pattern(1500, 3);
    ASSERT_EQ(send_ex(&client, 0, 5, data.data(), 1500), 0);
    ASSERT_EQ(receive_ready_ex(&client, 10), 0);
    std::vector<uint8_t> buffer(4000, 0);
    uint32_t sender = 0, count = 0;
    int32_t msg_id = 0;
    ASSERT_EQ(receive_ex(&client, &sender, &msg_id, buffer.data(), 4000, &count, 0), 0);
    EXPECT_EQ(count, 1500u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 1500), data);
    EXPECT_EQ(sender, kLocalId);
    EXPECT_EQ(msg_id, 5);
}

using ReceiveTest = dtc_test::ScriptedClientFixture;

// The value after the status tells whether more follows; zero ends the read although 500 bytes of
// the buffer are still free. The request asks for 0x022C, or 556 bytes, the chunk limit and not
// the buffer size. Sender and message id come from the client's own state, as the reply carries
// neither.
TEST_F(ReceiveTest, OneReplyWithZeroValueEndsTheRead) {
    client.last_msg_id = 9;
    const std::vector<uint8_t> data = dtc_test::pattern(100);
    feed(transfer_reply_of(0, 0, data));
    std::vector<uint8_t> buffer(600, 0);
    uint32_t sender = 0, count = 0;
    int32_t msg_id = 0;
    EXPECT_EQ(receive_ex(&client, &sender, &msg_id, buffer.data(), 600, &count, 1000), 0);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(sender, kLocalId);
    EXPECT_EQ(msg_id, 9);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{0x00, 0xC9, 0, 0, 0, 0, 0, 0, 0x02, 0x2C, 0, 0}));
}

// A nonzero value keeps the read going. The next offset is the number of bytes stored so far, so
// the empty reply leaves it at 556 and the last 10 bytes land there, 566 in all.
TEST_F(ReceiveTest, ChunksFollowEachOtherAtTheirOffsets) {
    feed(transfer_reply_of(0, 1, dtc_test::pattern(556, 1)));
    feed(transfer_reply_of(0, 1, {}));  // nothing yet: asked again at the same offset
    feed(transfer_reply_of(0, 0, dtc_test::pattern(10, 2)));
    std::vector<uint8_t> buffer(2000, 0);
    uint32_t sender = 0, count = 0;
    int32_t msg_id = -1;
    EXPECT_EQ(receive_ex(&client, &sender, &msg_id, buffer.data(), 2000, &count, 0), 0);
    EXPECT_EQ(count, 566u);
    EXPECT_EQ(msg_id, 0);  // no send on this connection yet
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(get_be32(sent[1].data() + 2), 556u);
    EXPECT_EQ(get_be32(sent[2].data() + 2), 556u);
    EXPECT_EQ(buffer[556], dtc_test::pattern(10, 2)[0]);
}

// A chunk larger than the space left fills the buffer and nothing is written past it.
TEST_F(ReceiveTest, ChunkLargerThanTheSpaceLeftFillsTheBuffer) {
    const std::vector<uint8_t> data = dtc_test::pattern(300);
    feed(transfer_reply_of(0, 1, data));
    // The buffer is longer than the 100 bytes offered to the call, so a write past the limit would
    // change the 0xEE at index 100 and be noticed.
    std::vector<uint8_t> buffer(140, 0xEE);
    uint32_t sender = 0, count = 0;
    int32_t msg_id = 0;
    EXPECT_EQ(receive_ex(&client, &sender, &msg_id, buffer.data(), 100, &count, 0), 0);
    EXPECT_EQ(count, 100u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, data.begin()));
    EXPECT_EQ(buffer[100], 0xEE);
    EXPECT_EQ(requests().size(), 1u);  // full buffer: no further request
}

// The 61st empty reply in a row ends the read with -1. The output variables start with odd values
// so that any store on the failure path would show.
TEST_F(ReceiveTest, ProbeThatNeverDeliversIsGivenUpAfter61EmptyReplies) {
    for (int i = 0; i < 61; ++i) feed(transfer_reply_of(0, 1, {}));
    std::vector<uint8_t> buffer(64, 0);
    uint32_t sender = 0xAAu, count = 0xBBu;
    int32_t msg_id = 0xCC;
    EXPECT_EQ(receive_ex(&client, &sender, &msg_id, buffer.data(), 64, &count, 0), -1);
    EXPECT_EQ(requests().size(), 61u);
    EXPECT_EQ(sender, 0xAAu);  // nothing stored on failure
    EXPECT_EQ(count, 0xBBu);
    EXPECT_EQ(msg_id, 0xCC);
}

// The other side of the limit: 60 empty replies are still tolerated, and the 61st request brings
// the data.
TEST_F(ReceiveTest, SixtyEmptyRepliesThenDataStillSucceeds) {
    for (int i = 0; i < 60; ++i) feed(transfer_reply_of(0, 1, {}));
    feed(transfer_reply_of(0, 0, {7, 8}));
    std::vector<uint8_t> buffer(64, 0);
    uint32_t sender = 0, count = 0;
    int32_t msg_id = 0;
    EXPECT_EQ(receive_ex(&client, &sender, &msg_id, buffer.data(), 64, &count, 0), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(requests().size(), 61u);
}

// A read of size 0 succeeds without touching the port, yet it still stores its count, changing 5
// to 0.
TEST_F(ReceiveTest, SizeZeroMakesNoRequest) {
    uint8_t byte = 0;
    uint32_t sender = 0, count = 5;
    int32_t msg_id = 1;
    EXPECT_EQ(receive_ex(&client, &sender, &msg_id, &byte, 0, &count, 0), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(port.written.empty());
}

// Ten bytes have already arrived when the second request is refused; the outputs are still left
// alone, so the caller is not told of a partial count.
TEST_F(ReceiveTest, RefusedReadStoresNothing) {
    feed(transfer_reply_of(0, 1, dtc_test::pattern(10)));
    feed(transfer_reply_of(0x0002, 1, {}));
    std::vector<uint8_t> buffer(64, 0);
    uint32_t sender = 0xAAu, count = 0xBBu;
    int32_t msg_id = 0xCC;
    EXPECT_EQ(receive_ex(&client, &sender, &msg_id, buffer.data(), 64, &count, 0), -1);
    EXPECT_EQ(sender, 0xAAu);
    EXPECT_EQ(count, 0xBBu);
    EXPECT_EQ(msg_id, 0xCC);
}

}  // namespace
