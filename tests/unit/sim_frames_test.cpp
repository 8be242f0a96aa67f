// The probe model's frame layer: what it accepts from the host, what it sends back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/sim_test_wire.h"

namespace sim_test {
namespace {

// Feeds hand-built frames into a fresh model and checks its replies, records and trace lines.
// Well-formed requests mostly go through Wire::exchange, which numbers the frame and checks the
// reply header; damaged or split input goes through send_raw. Broken framing gets no reply, while
// a well-framed request that cannot be served gets a non-zero status. Header lengths include the
// header's own 8 bytes, so this 10-byte request travels as 18.
const Bytes kVersionRequest = command(0x0015);

TEST(SimFrames, ReplyHeaderCarriesOwnSequenceAndWholeLength) {
    Wire w;
    // 300 rounds take the one-byte sequence past its wrap: round 255 expects 255, round 256
    // expects 0 and the last, 299, expects 43.
    for (int i = 0; i < 300; ++i) {
        ReplyFrame r = w.exchange(kVersionRequest);
        ASSERT_GE(r.bytes.size(), 8u);
        EXPECT_EQ(r.bytes[3], static_cast<uint8_t>(i)) << "reply " << i;
    }
}

TEST(SimFrames, BreakBytesAreCountedAndSkipped) {
    Wire w;
    std::vector<std::string> trace;
    w.model.on_trace = [&](const std::string& line) { trace.push_back(line); };
    Bytes stream(56, 0x00);
    Bytes frame = host_frame(kVersionRequest);
    stream.insert(stream.end(), frame.begin(), frame.end());
    // 56 + 8 gives the 64 expected below. The zeros inside the frame, in its header and its
    // payload, must not add to that count.
    stream.insert(stream.end(), 8, 0x00);
    w.send_raw(stream);
    EXPECT_EQ(w.model.break_bytes(), 64u);
    ASSERT_EQ(w.model.host_frames().size(), 1u);
    EXPECT_EQ(w.model.host_frames()[0].payload, kVersionRequest);
    EXPECT_GT(w.model.pending_output(), 0u);
    // Each run of break bytes is a trace line of its own, in stream order.
    std::string all;
    for (const std::string& line : trace) all += line + "\n";
    // Break, request, reply, break: the request is answered before the model reaches the zeros
    // behind it, though all arrived in one write.
    ASSERT_EQ(trace.size(), 4u) << all;
    EXPECT_EQ(trace[0], "break: 56 zero bytes");
    EXPECT_EQ(trace[1].rfind("host>", 0), 0u) << all;
    EXPECT_EQ(trace[2].rfind("<probe", 0), 0u) << all;
    EXPECT_EQ(trace[3], "break: 8 zero bytes");
}

TEST(SimFrames, FrameSplitAcrossWritesIsAnsweredWhenComplete) {
    Wire w;
    Bytes frame = host_frame(kVersionRequest);
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        // Braces make a vector holding this one byte; parentheses would make one of frame[i]
        // zeros.
        w.send_raw(Bytes{frame[i]});
        EXPECT_EQ(w.model.pending_output(), 0u) << "answered after " << i + 1 << " bytes";
    }
    w.send_raw(Bytes{frame.back()});
    EXPECT_GT(w.model.pending_output(), 0u);
    EXPECT_EQ(w.model.partial_input(), 0u);
}

TEST(SimFrames, BadFramesGetNoReplyAndDoNotDerailTheNext) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* problem;
    };
    Bytes bad_sync = host_frame(kVersionRequest);
    // Swapped sync bytes are the order replies use, which is not accepted from the host.
    bad_sync[1] = 0x99;
    bad_sync[2] = 0x66;
    Bytes bad_status = host_frame(kVersionRequest);
    bad_status[7] = 0x01;
    Bytes short_len = host_frame(kVersionRequest);
    // Length 8 would be a header with no payload. Both length cases send only the header, so
    // nothing follows that could add another record behind the one checked.
    short_len[4] = 0;
    short_len[5] = 8;
    Bytes long_len = host_frame(kVersionRequest);
    long_len[4] = 0x02;
    long_len[5] = 0x41;  // 577
    const Case cases[] = {
        {"bad sync", bad_sync, "bad sync"},
        {"bad status", bad_status, "bad status"},
        {"length 8", Bytes(short_len.begin(), short_len.begin() + 8), "bad length"},
        {"length 577", Bytes(long_len.begin(), long_len.begin() + 8), "bad length"},
        {"garbage", Bytes{0x55, 0x66, 0x77}, "bad start"},
    };
    for (const Case& c : cases) {
        Wire w;
        w.send_raw(c.bytes);
        EXPECT_EQ(w.model.pending_output(), 0u) << c.name;
        ASSERT_FALSE(w.model.frames().empty()) << c.name;
        EXPECT_FALSE(w.model.frames().back().valid) << c.name;
        EXPECT_EQ(w.model.frames().back().problem, c.problem) << c.name;
        EXPECT_TRUE(w.model.host_frames().empty()) << c.name;
        // The next good frame is served as if nothing had happened.
        ReplyFrame r = w.exchange(kVersionRequest);
        EXPECT_EQ(r.status(), 0) << c.name;
        EXPECT_EQ(w.model.host_frames().size(), 1u) << c.name;
    }
}

TEST(SimFrames, LargestFrameIsAcceptedAndPartialInputCanBeDropped) {
    Wire w;
    Bytes big = transfer(0x00C8, 0, 556, 0x0009, Bytes(556, 0xAB));
    // 12 bytes of transfer fields plus 556 of data; with the header that is 576, one below the
    // refused 577.
    ASSERT_EQ(big.size(), 568u);
    EXPECT_EQ(w.exchange(big).status(), 0);

    Bytes frame = host_frame(kVersionRequest);
    // Five bytes end in the middle of the length field. Without the drop below, the next frame's
    // bytes would be taken as the rest of this one.
    w.send_raw(Bytes(frame.begin(), frame.begin() + 5));
    EXPECT_EQ(w.model.partial_input(), 5u);
    EXPECT_EQ(w.model.drop_partial_input(), 5u);
    EXPECT_EQ(w.model.frames().back().problem, "incomplete");
    EXPECT_EQ(w.exchange(kVersionRequest).status(), 0);
}

TEST(SimFrames, UnknownCommandAndTooShortRequestAreRefused) {
    Wire w;
    EXPECT_NE(w.exchange(command(0x0777)).status(), 0);
    EXPECT_NE(w.exchange(Bytes{0x00}).status(), 0);
    EXPECT_NE(w.exchange(Bytes{0x00, 0x0D, 0x00}).status(), 0);  // CMD_READ_FLASH, no fields
}

TEST(SimFrames, TraceLinesDecodeBothDirections) {
    Wire w;
    std::vector<std::string> lines;
    w.model.on_trace = [&](const std::string& l) { lines.push_back(l); };
    w.exchange(transfer(0x00C8, 0, 2, 0x0009, Bytes{0xCA, 0xFE}));
    w.exchange(command(0x000D, 0x007FF000, 4));
    Bytes bad = host_frame(kVersionRequest);
    bad[1] = 0x00;
    w.send_raw(bad);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0],
              "host> seq=0 len=22 CMD_WRITE_MSG offset=0 length=2 flags=0x0009 | "
              "00 C8 00 00 00 00 00 00 00 02 00 09 CA FE");
    EXPECT_EQ(lines[1],
              "<probe seq=0 len=14 CMD_WRITE_MSG status=0x0000 value=0x00000000 data=0 | "
              "00 00 00 00 00 00");
    EXPECT_EQ(lines[2],
              "host> seq=1 len=18 CMD_READ_FLASH address=0x007ff000 count=4 | "
              "00 0D 00 7F F0 00 00 00 00 04");
    EXPECT_EQ(lines[3],
              "<probe seq=1 len=14 CMD_READ_FLASH status=0x0000 data=4 | 00 00 FF FF FF FF");
    // For a rejected frame the dump starts at the frame's first byte, not at the payload as in the
    // lines above.
    EXPECT_EQ(lines[4].rfind("host> invalid (bad sync) len=18 | 01 00 99", 0), 0u) << lines[4];
}

}  // namespace
}  // namespace sim_test
