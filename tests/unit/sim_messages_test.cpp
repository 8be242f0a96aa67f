// The probe model's message channel: assembly by first/last flags, the echo, the read protocol.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/support/test_data.h"
#include "tests/unit/sim_test_wire.h"

namespace sim_test {
namespace {

// Plays a host's side of the message channel and checks what the model stores and echoes.
// send_message cuts a message into write requests, and receive_message collects the echo by asking
// again at the offset reached so far. A read reply's value is the number of bytes still left in
// the current message, so 0 ends it; a read of length 0 is a poll. Received messages are kept on
// record apart from those waiting to be read.
constexpr uint16_t kWrite = 0x00C8, kRead = 0x00C9, kEmpty = 0x00CA;

using test_support::pattern;

// Sends a message the way a host does: chunks of 556 bytes, first and last flags.
void send_message(Wire& w, const Bytes& m) {
    // An empty message sends nothing here; it needs the kEmpty request.
    for (size_t off = 0; off < m.size(); off += 556) {
        const size_t n = std::min<size_t>(556, m.size() - off);
        // 1200 bytes go out as 556, 556 and 88 with flags 0x0001, 0 and 0x0008; a message of one
        // chunk gets both bits, 0x0009.
        uint16_t flags = (off == 0 ? 0x0001 : 0) | (off + n == m.size() ? 0x0008 : 0);
        Bytes chunk(m.begin() + off, m.begin() + off + n);
        ReplyFrame r = w.exchange(transfer(kWrite, off, n, flags, chunk));
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(r.payload.size(), 6u);
        ASSERT_EQ(r.status(), 0);
        ASSERT_EQ(r.value(), 0u);
    }
}

// Reads a message the way a host does: offsets 0, 556 ... until the value is 0.
Bytes receive_message(Wire& w, int* requests = nullptr) {
    Bytes got;
    int n = 0;
    for (;;) {
        ReplyFrame r = w.exchange(transfer(kRead, got.size(), 556, 0));
        ++n;
        EXPECT_EQ(r.status(), 0);
        Bytes d = r.data(6);
        got.insert(got.end(), d.begin(), d.end());
        // The cap ends the loop after 101 requests if the value never reaches 0.
        if (r.value() == 0 || n > 100) break;
    }
    if (requests) *requests = n;
    return got;
}

TEST(SimMessages, EchoReturnsEachWholeMessageAtItsOwnOffsets) {
    // Sizes lie around the chunk limit. 1668 is exactly three chunks and must take three requests,
    // (1668 + 555) / 556 = 3, not a fourth that finds nothing.
    for (size_t size : {1u, 555u, 556u, 557u, 1200u, 1668u}) {
        Wire w;
        Bytes m = pattern(size, static_cast<unsigned>(size));
        send_message(w, m);
        ASSERT_EQ(w.model.received_messages().size(), 1u) << size;
        EXPECT_EQ(w.model.received_messages()[0], m) << size;
        int requests = 0;
        EXPECT_EQ(receive_message(w, &requests), m) << size;
        EXPECT_EQ(requests, static_cast<int>((size + 555) / 556)) << size;
        EXPECT_EQ(w.model.messages_waiting(), 0u) << size;
    }
}

TEST(SimMessages, PollReportsWaitingDataWithoutConsumingIt) {
    Wire w;
    ReplyFrame idle = w.exchange(transfer(kRead, 0, 0, 0));
    EXPECT_EQ(idle.status(), 0);
    EXPECT_EQ(idle.value(), 0u);
    EXPECT_EQ(idle.payload.size(), 6u);

    send_message(w, pattern(10));
    for (int i = 0; i < 3; ++i) {
        ReplyFrame poll = w.exchange(transfer(kRead, 0, 0, 0));
        EXPECT_NE(poll.value(), 0u);
        EXPECT_EQ(poll.payload.size(), 6u) << "a poll carries no data";
    }
    EXPECT_EQ(receive_message(w), pattern(10));
    EXPECT_EQ(w.exchange(transfer(kRead, 0, 0, 0)).value(), 0u);
}

TEST(SimMessages, TwoWaitingMessagesAreServedOneByOneNotConcatenated) {
    Wire w;
    send_message(w, pattern(700, 1));
    send_message(w, pattern(20, 9));
    EXPECT_EQ(w.model.messages_waiting(), 2u);
    // The value reaches 0 at the end of the first message, after 556 and 144 bytes, although the
    // second is still waiting.
    EXPECT_EQ(receive_message(w), pattern(700, 1));
    EXPECT_NE(w.exchange(transfer(kRead, 0, 0, 0)).value(), 0u);
    EXPECT_EQ(receive_message(w), pattern(20, 9));
}

TEST(SimMessages, PartlyReadMessageIsServedAgainFromOffsetZero) {
    Wire w;
    // Queued straight for the host, with no write request or echo involved.
    w.model.queue_message(pattern(1000));
    ReplyFrame first = w.exchange(transfer(kRead, 0, 100, 0));
    EXPECT_EQ(first.data(6), pattern(100));
    EXPECT_EQ(first.value(), 900u);
    // The first request here asks for offset 0 again and gets the bytes already served; a message
    // stays queued until it is read to its end.
    EXPECT_EQ(receive_message(w), pattern(1000));
}

TEST(SimMessages, ChunksOutOfOrderAreRefused) {
    Wire w;
    // A middle chunk with no first chunk before it.
    EXPECT_NE(w.exchange(transfer(kWrite, 0, 3, 0x0000, pattern(3))).status(), 0);
    // A chunk at the wrong offset.
    EXPECT_EQ(w.exchange(transfer(kWrite, 0, 3, 0x0001, pattern(3))).status(), 0);
    // Three bytes have arrived, so the next chunk must start at offset 3, not 5.
    EXPECT_NE(w.exchange(transfer(kWrite, 5, 3, 0x0008, pattern(3))).status(), 0);
    // Length field that disagrees with the data carried.
    EXPECT_NE(w.exchange(transfer(kWrite, 0, 4, 0x0009, pattern(3))).status(), 0);
    EXPECT_TRUE(w.model.received_messages().empty());
    // A new first chunk starts over cleanly.
    send_message(w, pattern(4));
    ASSERT_EQ(w.model.received_messages().size(), 1u);
    EXPECT_EQ(w.model.received_messages()[0], pattern(4));
}

TEST(SimMessages, EmptyMessageIsReceivedButEchoesNothing) {
    Wire w;
    ReplyFrame r = w.exchange(transfer(kEmpty, 0, 0, 0));
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.value(), 0u);
    ASSERT_EQ(w.model.received_messages().size(), 1u);
    EXPECT_TRUE(w.model.received_messages()[0].empty());
    EXPECT_EQ(w.exchange(transfer(kRead, 0, 0, 0)).value(), 0u);
}

TEST(SimMessages, WithoutEchoNothingComesBack) {
    corvid_sim::Options o;
    o.echo = false;
    Wire w(o);
    send_message(w, pattern(30));
    EXPECT_EQ(w.model.received_messages().size(), 1u);
    EXPECT_EQ(w.exchange(transfer(kRead, 0, 0, 0)).value(), 0u);
}

}  // namespace
}  // namespace sim_test
