// Faults of the probe model: which request they hit, and what goes on the wire.
#include <gtest/gtest.h>

#include "tests/unit/sim_test_wire.h"

namespace sim_test {
namespace {

using corvid_sim::Fault;
using corvid_sim::FaultKind;

// The tests share these two requests because both are answered without changing the model's flash
// or its received messages, so a changed reply can only come from a fault.
const Bytes kVersion = command(0x0015);
const Bytes kFeatures = command(0x0018);

// Sets only the three fields that every fault here needs. The status, length, cut, delay and
// repeat fields keep their defaults unless a test changes them before add_fault().
Fault fault(uint16_t cmd, int nth, FaultKind kind) {
    Fault f;
    f.command = cmd;
    f.occurrence = nth;
    f.kind = kind;
    return f;
}

// Sends one frame and returns every byte that came back.
Bytes raw_exchange(Wire& w, const Bytes& payload, uint8_t seq = 0) {
    // The bytes are taken unparsed, so a reply that is missing, cut short or has a damaged header
    // can still be compared.
    w.send_raw(host_frame(payload, seq));
    return w.take_all();
}

// The second 0x0015 request is hit: the first passes, the features request in between is not
// counted, and the third passes because the fault does not repeat.
TEST(SimFaults, HitsTheNthOccurrenceOfItsCommandOnly) {
    Wire w;
    Fault f = fault(0x0015, 2, FaultKind::Refuse);
    f.status = 0x0042;
    w.model.add_fault(f);
    EXPECT_EQ(w.exchange(kVersion).status(), 0);
    EXPECT_EQ(w.exchange(kFeatures).status(), 0);  // other commands do not count
    ReplyFrame refused = w.exchange(kVersion);
    EXPECT_EQ(refused.status(), 0x0042);
    EXPECT_EQ(refused.payload.size(), 2u) << "a refusal carries no data";
    EXPECT_EQ(w.exchange(kVersion).status(), 0);
}

TEST(SimFaults, RepeatAndAnyCommand) {
    Wire w;
    // Command 0xFFFF matches any request, so one count runs across different commands: version is
    // 1, features is 2 and is refused. With repeat set, every later request is refused too, until
    // clear_faults().
    Fault f = fault(0xFFFF, 2, FaultKind::Refuse);
    f.repeat = true;
    w.model.add_fault(f);
    EXPECT_EQ(w.exchange(kVersion).status(), 0);
    EXPECT_NE(w.exchange(kFeatures).status(), 0);
    EXPECT_NE(w.exchange(kVersion).status(), 0);
    w.model.clear_faults();
    EXPECT_EQ(w.exchange(kVersion).status(), 0);
}

TEST(SimFaults, RefusedCommandIsNotCarriedOut) {
    Wire w;
    // No status is set here, so this also pins that a refusal with the default status is still
    // non-zero.
    w.model.add_fault(fault(0x00C8, 1, FaultKind::Refuse));
    ReplyFrame r = w.exchange(transfer(0x00C8, 0, 2, 0x0009, Bytes{1, 2}));
    EXPECT_NE(r.status(), 0);
    EXPECT_EQ(r.payload.size(), 6u) << "transfer replies keep their value field";
    EXPECT_TRUE(w.model.received_messages().empty());
    w.model.add_fault(fault(0x000A, 1, FaultKind::Refuse));
    // Erased flash reads 0xFF, so a zero that is still there afterwards shows that the erase did
    // not run.
    w.model.flash()[0] = 0;
    EXPECT_NE(w.exchange(command(0x000A, 0)).status(), 0);
    EXPECT_EQ(w.model.flash()[0], 0);
}

TEST(SimFaults, NoReplySwallowsTheRequest) {
    Wire w;
    w.model.add_fault(fault(0x00C8, 1, FaultKind::NoReply));
    EXPECT_TRUE(raw_exchange(w, transfer(0x00C8, 0, 1, 0x0009, Bytes{7})).empty());
    EXPECT_TRUE(w.model.received_messages().empty());
    // The swallowed request is still recorded, along with the fault that hit it, so a test can
    // tell a lost reply from a request that never arrived.
    EXPECT_EQ(w.model.host_frames().size(), 1u);
    EXPECT_EQ(w.model.host_frames()[0].fault, "no_reply");
    // The sequence goes on with the next reply as if the swallowed one never was.
    EXPECT_EQ(w.exchange(kVersion).bytes.at(3), 0);
}

TEST(SimFaults, HeaderFaultsChangeOnlyTheirBytes) {
    struct Case {
        FaultKind kind;
        uint16_t status, length;
        size_t cut;
        size_t at;       // first header byte that differs from a clean reply
        Bytes expected;  // the bytes found there
    };
    // Multi-byte header fields go high byte first: length 577 is 0x0241, so 02 41 is expected at
    // offset 4.
    const Case cases[] = {
        {FaultKind::GarbleSync, 0, 0, 0, 1, {0x66, 0x99}},
        {FaultKind::WrongLength, 0, 577, 0, 4, {0x02, 0x41}},
        {FaultKind::LinkStatus, 0x0001, 0, 0, 6, {0x00, 0x01}},
    };
    for (const Case& c : cases) {
        // Two wires are needed because a second reply on the same wire would carry sequence number
        // 1 in byte 3 and differ there as well.
        Wire clean, faulty;
        Fault f = fault(0x0015, 1, c.kind);
        f.status = c.status;
        f.length = c.length;
        faulty.model.add_fault(f);
        Bytes want = raw_exchange(clean, kVersion);
        Bytes got = raw_exchange(faulty, kVersion);
        // The sizes match even for WrongLength: only the announced length is false, and the same
        // number of bytes is sent.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < c.expected.size(); ++i) want[c.at + i] = c.expected[i];
        EXPECT_EQ(got, want) << static_cast<int>(c.kind);
    }
}

TEST(SimFaults, CutShortSendsOnlyTheFirstBytes) {
    Wire w;
    Fault f = fault(0x0015, 1, FaultKind::CutShort);
    // Eleven bytes are the 8-byte header, the 2-byte status and one byte of the version text.
    f.cut = 11;
    w.model.add_fault(f);
    Bytes got = raw_exchange(w, kVersion);
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(rd16(got, 4), 8 + 2 + corvid_sim::Options().firmware_version.size() + 1)
        << "the header still announces the whole frame";
}

// The replies are numbered 0, 0, 1: the repeated number does not use up a place in the sequence.
TEST(SimFaults, RepeatSeqReusesTheLastNumberThenGoesOn) {
    Wire w;
    w.model.add_fault(fault(0x0015, 2, FaultKind::RepeatSeq));
    EXPECT_EQ(w.exchange(kVersion).bytes.at(3), 0);
    EXPECT_EQ(w.exchange(kVersion).bytes.at(3), 0);
    EXPECT_EQ(w.exchange(kVersion).bytes.at(3), 1);
}

TEST(SimFaults, StatusWithDataAndShortPayload) {
    Wire w;
    Fault sd = fault(0x000D, 1, FaultKind::StatusWithData);
    sd.status = 0x0003;
    // Occurrence 2 also counts the request that the first fault hits, so the two faults take
    // consecutive reads.
    Fault sp = fault(0x000D, 2, FaultKind::ShortPayload);
    sp.length = 32;  // status and 30 bytes
    w.model.add_fault(sd);
    w.model.add_fault(sp);
    ReplyFrame a = w.exchange(command(0x000D, 0, 52));
    EXPECT_EQ(a.status(), 0x0003);
    // 54 is the 2-byte status plus all 52 bytes asked for, so the error status does not suppress
    // the data.
    EXPECT_EQ(a.payload.size(), 54u);
    ReplyFrame b = w.exchange(command(0x000D, 0, 256));
    EXPECT_EQ(b.status(), 0);
    // The fault's length counts the status as well: 32 bytes arrive where a full reply would have
    // 2 + 256.
    EXPECT_EQ(b.payload.size(), 32u);
}

TEST(SimFaults, DelayIsHandedToTheServerOnce) {
    Wire w;
    Fault f = fault(0x0015, 1, FaultKind::Delay);
    f.delay_ms = 1500;
    w.model.add_fault(f);
    EXPECT_EQ(w.exchange(kVersion).status(), 0);
    // Taking the delay clears it, so one fault cannot slow down later replies.
    EXPECT_EQ(w.model.take_delay(), 1500u);
    EXPECT_EQ(w.model.take_delay(), 0u);
}

TEST(SimFaults, TraceNamesTheFault) {
    Wire w;
    std::vector<std::string> lines;
    w.model.on_trace = [&](const std::string& l) { lines.push_back(l); };
    w.model.add_fault(fault(0x0015, 1, FaultKind::GarbleSync));
    raw_exchange(w, kVersion);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("fault=garble_sync | "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("fault=garble_sync | "), std::string::npos) << lines[1];
}

TEST(SimFaults, ParseFaultText) {
    Fault f;
    ASSERT_TRUE(corvid_sim::parse_fault("cmd=0x00C8,nth=2,kind=refuse,status=1", &f));
    EXPECT_EQ(f.command, 0x00C8);
    EXPECT_EQ(f.occurrence, 2);
    EXPECT_EQ(f.kind, FaultKind::Refuse);
    EXPECT_EQ(f.status, 1);
    EXPECT_FALSE(f.repeat);
    // The same Fault is reused on purpose: occurrence was 2 and must return to 1, which shows that
    // keys left out get defaults rather than values from the previous parse.
    ASSERT_TRUE(corvid_sim::parse_fault("cmd=any,kind=delay,delay=250,repeat", &f));
    EXPECT_EQ(f.command, 0xFFFF);
    EXPECT_EQ(f.occurrence, 1);
    EXPECT_EQ(f.delay_ms, 250u);
    EXPECT_TRUE(f.repeat);
    ASSERT_TRUE(corvid_sim::parse_fault("cmd=CMD_READ_FLASH,kind=short_payload,length=30", &f));
    EXPECT_EQ(f.command, 0x000D);
    EXPECT_EQ(f.length, 30);
    // One bad part rejects the whole text: a command above 16 bits, an unknown kind, an occurrence
    // below 1, a word that is no key, a negative number, or characters after a number. Empty text
    // is refused too.
    for (const char* bad :
         {"", "cmd=0x10000", "kind=explode", "nth=0", "cmd=0xC8,oops", "status=-1", "cut=12x"}) {
        EXPECT_FALSE(corvid_sim::parse_fault(bad, &f)) << bad;
    }
}

}  // namespace
}  // namespace sim_test
