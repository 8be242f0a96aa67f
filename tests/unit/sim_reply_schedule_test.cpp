// The probe's own time: the work the model reports with each reply, the schedule that says when
// each reply leaves (on a virtual clock), and the --flash-timing values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/option_values.h"
#include "sim/reply_schedule.h"
#include "tests/unit/sim_test_wire.h"

namespace sim_test {
namespace {

using corvid_sim::Fault;
using corvid_sim::FaultKind;
using corvid_sim::OutgoingReply;
using corvid_sim_serve::ProbeTiming;
using corvid_sim_serve::ReplySchedule;

constexpr uint16_t kErase = 0x000A;
constexpr uint16_t kWrite = 0x000B;
constexpr uint16_t kVersion = 0x0015;

Bytes program_request(uint32_t address, uint32_t count) {
    return command(kWrite, address, count, Bytes(count, 0x5A));
}

std::vector<OutgoingReply> take_replies(Wire& w) {
    std::vector<OutgoingReply> out;
    OutgoingReply r;
    while (w.model.take_reply(&r)) out.push_back(r);
    return out;
}

TEST(SimReplyWork, EachReplyComesWholeWithTheFlashWorkItsRequestDid) {
    Wire w;
    Fault refuse;
    refuse.command = kWrite;
    refuse.occurrence = 3;
    refuse.kind = FaultKind::Refuse;
    w.model.add_fault(refuse);
    Fault delay;
    delay.command = kVersion;
    delay.kind = FaultKind::Delay;
    delay.delay_ms = 250;
    w.model.add_fault(delay);

    Bytes stream;
    for (const Bytes& p : {command(kErase, 0x1000), command(kErase, 0x1001),  // misaligned
                           program_request(0x1000, 300), program_request(0x2000, 16),
                           program_request(0x3000, 16), command(kVersion)}) {
        const Bytes f = host_frame(p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    w.send_raw(stream);

    const std::vector<OutgoingReply> replies = take_replies(w);
    ASSERT_EQ(replies.size(), 6u);
    struct Expected {
        uint16_t command;
        uint32_t erased, programmed, delay_ms;
    };
    const Expected expected[] = {{kErase, 1, 0, 0},    {kErase, 0, 0, 0}, {kWrite, 0, 300, 0},
                                 {kWrite, 0, 16, 0},   {kWrite, 0, 0, 0},  // refused: undone
                                 {kVersion, 0, 0, 250}};
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].command, expected[i].command) << i;
        EXPECT_EQ(replies[i].sectors_erased, expected[i].erased) << i;
        EXPECT_EQ(replies[i].bytes_programmed, expected[i].programmed) << i;
        EXPECT_EQ(replies[i].delay_ms, expected[i].delay_ms) << i;
        // Whole frames with the probe's numbers in order.
        ASSERT_GE(replies[i].bytes.size(), 10u) << i;
        EXPECT_EQ(replies[i].bytes[3], i) << i;
        EXPECT_EQ(rd16(replies[i].bytes, 4), replies[i].bytes.size()) << i;
    }
    EXPECT_EQ(rd16(replies[1].bytes, 8), corvid_sim::kStatusOutOfRange);
    EXPECT_EQ(w.model.pending_output(), 0u);
    EXPECT_EQ(w.model.traffic().replies, 6u);
    EXPECT_EQ(w.model.traffic().most_in_flight, 6u);
}

// Both ways out of the model see one stream: what take_output left of a reply comes next.
TEST(SimReplyWork, ByteStreamAndRepliesShareTheOutputAndItsCounts) {
    Wire w;
    Fault swallow;
    swallow.command = kVersion;
    swallow.occurrence = 2;
    swallow.kind = FaultKind::NoReply;
    w.model.add_fault(swallow);
    const Bytes first = host_frame(command(kVersion));
    Bytes stream = first;
    for (int i = 0; i < 2; ++i) stream.insert(stream.end(), first.begin(), first.end());
    w.send_raw(stream);  // three requests, the second swallowed

    const size_t whole = w.model.pending_output();
    uint8_t head[5];
    ASSERT_EQ(w.model.take_output(head, sizeof head), 5u);
    EXPECT_EQ(w.model.traffic().replies, 0u) << "a reply counts once out whole";
    OutgoingReply rest;
    ASSERT_TRUE(w.model.take_reply(&rest));
    EXPECT_EQ(head[3], 0);
    EXPECT_EQ(rest.bytes.size() + 5, whole / 2);
    EXPECT_EQ(w.model.pending_output(), whole / 2);
    const Bytes last = w.take_all();
    ASSERT_EQ(last.size(), whole / 2);
    EXPECT_EQ(last[3], 1) << "the swallowed request had no reply number";

    const corvid_sim::Traffic t = w.model.traffic();
    EXPECT_EQ(t.requests, 3u);
    EXPECT_EQ(t.replies, 2u);
    EXPECT_EQ(t.most_in_flight, 2u);
    EXPECT_FALSE(w.model.take_reply(&rest));
}

// A reply of `size` bytes, each byte its tag, with the work of `erased` sectors and
// `programmed` bytes and a Delay fault's `delay_ms`.
OutgoingReply reply(uint8_t tag, uint32_t erased = 0, uint32_t programmed = 0,
                    uint32_t delay_ms = 0, size_t size = 10) {
    OutgoingReply r;
    r.bytes.assign(size, tag);
    r.sectors_erased = erased;
    r.bytes_programmed = programmed;
    r.delay_ms = delay_ms;
    return r;
}

// When each reply leaves: the first waiting one's due time, then it (10 bytes) written out.
std::vector<uint64_t> leave_times(ReplySchedule& s) {
    std::vector<uint64_t> leave;
    uint64_t at = 0;
    while (s.next_due(&at)) {
        leave.push_back(at);
        s.written(10, at);
    }
    return leave;
}

TEST(SimReplySchedule, FlashWorkIsDoneOneRequestAtATimeInArrivalOrder) {
    ProbeTiming t;
    t.erase_us = 45000;
    t.program_us = 400;
    struct Case {
        const char* name;
        std::vector<std::pair<OutgoingReply, uint64_t>> requests;  // reply, arrival
        std::vector<uint64_t> leave;
    };
    const Case cases[] = {
        {"erases sent together queue",
         {{reply(1, 1), 0}, {reply(2, 1), 0}, {reply(3, 1), 0}},
         {45000, 90000, 135000}},
        {"a request after the probe is idle starts at its arrival",
         {{reply(1, 1), 0}, {reply(2, 1), 100000}},
         {45000, 145000}},
        {"programs cost per 256 bytes or part",
         {{reply(1, 0, 256), 0}, {reply(2, 0, 257), 0}, {reply(3, 0, 1), 0}, {reply(4), 0}},
         {400, 1200, 1600, 1600}},
        {"a request that costs nothing still waits for the work before it",
         {{reply(1, 1), 0}, {reply(2), 10}},
         {45000, 45000}},
    };
    for (const Case& c : cases) {
        ReplySchedule s(t);
        for (const auto& r : c.requests) s.add(r.first, r.second);
        EXPECT_EQ(leave_times(s), c.leave) << c.name;
    }
}

TEST(SimReplySchedule, TheTurnaroundOverlapsLaterWorkAndKeepsOrder) {
    ProbeTiming t;
    t.reply_delay_us = 1000;
    ReplySchedule together(t);
    for (int i = 0; i < 32; ++i) together.add(reply(static_cast<uint8_t>(i)), 0);
    std::vector<uint8_t> out;
    together.due_bytes(999, &out);
    EXPECT_TRUE(out.empty());
    together.due_bytes(1000, &out);
    ASSERT_EQ(out.size(), 320u) << "32 requests sent together leave after one hold, not 32";
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i / 10) << "in order, at " << i;
    together.written(out.size(), 1000);
    EXPECT_EQ(together.replies_written(), 32u);
    EXPECT_EQ(together.most_in_flight(), 32u);

    // With flash work, the hold comes behind each request's own work, overlapping the next's.
    t.program_us = 3000;
    ReplySchedule busy(t);
    for (int i = 0; i < 3; ++i) busy.add(reply(static_cast<uint8_t>(i), 0, 256), 0);
    EXPECT_EQ(leave_times(busy), (std::vector<uint64_t>{4000, 7000, 10000}));
}

TEST(SimReplySchedule, ADelayedReplyHoldsBackTheRepliesBehindIt) {
    ProbeTiming t;
    t.reply_delay_us = 100;
    ReplySchedule s(t);
    s.add(reply(1), 0);
    s.add(reply(2, 0, 0, 5), 0);  // held 5 ms from when it is ready
    s.add(reply(3), 0);
    s.add(reply(4), 8000);  // comes after the hold is over: only its own turnaround
    EXPECT_EQ(leave_times(s), (std::vector<uint64_t>{100, 5100, 5100, 8100}));
}

TEST(SimReplySchedule, PartlyWrittenRepliesStayInFlightAndADroppedHostTakesItsReplies) {
    ReplySchedule s;
    s.add(reply(1), 0);
    s.add(reply(2, 0, 0, 0, 0), 0);  // a reply cut to nothing
    s.add(reply(3), 0);
    std::vector<uint8_t> out;
    s.due_bytes(0, &out);
    ASSERT_EQ(out.size(), 20u);
    s.written(7, 0);
    EXPECT_EQ(s.replies_written(), 0u);
    out.clear();
    s.due_bytes(0, &out);
    EXPECT_EQ(out.size(), 13u) << "the rest of the first reply, then the third";
    s.written(3, 0);
    EXPECT_EQ(s.replies_written(), 2u) << "the first out whole, the empty one behind it too";
    s.drop_waiting();
    uint64_t at = 0;
    EXPECT_FALSE(s.next_due(&at));
    EXPECT_EQ(s.replies_written(), 2u);
    EXPECT_EQ(s.most_in_flight(), 3u);
}

TEST(SimFlashTiming, ValuesAndRefusals) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t erase_us, program_us;
    };
    const Case cases[] = {
        {"erase=45,program=0.4", true, 45000, 400},
        {"program=3,erase=0.125", true, 125, 3000},
        {"program=1", true, 0, 1000},
        {"erase=10000", true, 10000000, 0},
        {"erase=0,program=0", true, 0, 0},
        {"erase=10000.001", false, 0, 0},
        {"erase=1.2345", false, 0, 0},
        {"erase=1.", false, 0, 0},
        {"erase=.5", false, 0, 0},
        {"erase=-1", false, 0, 0},
        {"erase=", false, 0, 0},
        {"erase=0x10", false, 0, 0},
        {"erase=4e1", false, 0, 0},
        {"erase=45,erase=3", false, 0, 0},
        {"erase=45,", false, 0, 0},
        {"sector=45", false, 0, 0},
        {"erase", false, 0, 0},
        {"", false, 0, 0},
        {"erase=99999999999999999999", false, 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t erase = 7, program = 7;
        std::string error;
        EXPECT_EQ(corvid_sim_options::parse_flash_timing(c.text, &erase, &program, &error), c.ok)
            << c.text;
        if (c.ok) {
            EXPECT_EQ(erase, c.erase_us) << c.text;
            EXPECT_EQ(program, c.program_us) << c.text;
        } else {
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
            EXPECT_EQ(erase, 7u) << c.text;
        }
    }
}

}  // namespace
}  // namespace sim_test
