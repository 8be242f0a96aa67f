// The probe model's maintenance commands: flash, download memory, entry point and start,
// version text, feature array, and the default configuration sector.
#include <gtest/gtest.h>

#include "tests/unit/sim_test_wire.h"

namespace sim_test {
namespace {

// Sends maintenance commands through Wire::exchange and checks both the reply and what they did to
// the model's flash and memory. Each test has its own model, whose flash starts as 8 MiB of 0xFF.
// Requests carry a code, an address, a count and sometimes data, big-endian; replies start with a
// 2-byte status, which is why data is read from payload offset 2. The configuration sector in the
// last 4096 bytes of flash differs: its words are little-endian.
constexpr uint16_t kWriteMemory = 0x0002, kErase = 0x000A, kProgram = 0x000B, kVerify = 0x000C,
                   kRead = 0x000D, kQuery = 0x000E, kStart = 0x0014, kVersion = 0x0015,
                   kEntry = 0x0016, kFeatures = 0x0018;

uint32_t sum(const Bytes& b) {
    uint32_t s = 0;
    for (uint8_t x : b) s += x;
    return s;
}

class SimMaintenance : public ::testing::Test {
protected:
    Wire w;
    // Reads the model's flash directly, not through the read command. Nothing is range-checked, so
    // address + n must stay within 0x800000.
    Bytes flash_at(uint32_t address, size_t n) {
        return Bytes(w.model.flash().begin() + address, w.model.flash().begin() + address + n);
    }
    // Takes the count field from the data, so the two agree; a test that needs them to differ
    // builds the command itself.
    uint16_t program(uint32_t address, const Bytes& data) {
        Bytes p = command(kProgram, address, static_cast<uint32_t>(data.size()), data);
        return w.exchange(p).status();
    }
};

TEST_F(SimMaintenance, FlashStartsErasedAndReadsBack) {
    // 566 bytes and the 2-byte status fill a 568-byte payload, the most one reply carries; 567 is
    // refused further down.
    ReplyFrame r = w.exchange(command(kRead, 0x1000, 566));
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.data(2), Bytes(566, 0xFF));
    EXPECT_EQ(w.model.flash().size(), 8u * 1024 * 1024);
}

TEST_F(SimMaintenance, ProgramOnlyWhereErased) {
    const Bytes data = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(program(0x2000, data), 0);
    EXPECT_EQ(flash_at(0x2000, 4), data);
    // The same bytes again are no change and pass; different bytes are refused whole.
    EXPECT_EQ(program(0x2000, data), 0);
    // Runs over the programmed bytes from two before them: 0xAA and 0xBB meet erased flash, 0x00
    // meets 0x11 and 0x22 meets 0x22. The one mismatch refuses the whole write, so the first two
    // bytes stay 0xFF.
    EXPECT_NE(program(0x1FFE, Bytes{0xAA, 0xBB, 0x00, 0x22}), 0);
    EXPECT_EQ(flash_at(0x1FFE, 6), (Bytes{0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44}));
    // After an erase of its sector the range takes new data.
    EXPECT_EQ(w.exchange(command(kErase, 0x2000, 0)).status(), 0);
    EXPECT_EQ(flash_at(0x2000, 4), Bytes(4, 0xFF));
    EXPECT_EQ(program(0x2000, Bytes{0x00, 0x00}), 0);
    EXPECT_EQ(flash_at(0x2000, 3), (Bytes{0x00, 0x00, 0xFF}));
}

TEST_F(SimMaintenance, EraseTouchesExactlyOneSector) {
    // Marks lie on both sides of both edges of the sector 0x4000 to 0x4FFF, set directly so that
    // no program command is involved.
    w.model.flash()[0x3FFF] = 0x01;
    w.model.flash()[0x4000] = 0x02;
    w.model.flash()[0x4FFF] = 0x03;
    w.model.flash()[0x5000] = 0x04;
    EXPECT_EQ(w.exchange(command(kErase, 0x4000, 0)).status(), 0);
    EXPECT_EQ(flash_at(0x3FFF, 1), Bytes{0x01});
    EXPECT_EQ(flash_at(0x4000, 1), Bytes{0xFF});
    EXPECT_EQ(flash_at(0x4FFF, 1), Bytes{0xFF});
    EXPECT_EQ(flash_at(0x5000, 1), Bytes{0x04});
}

TEST_F(SimMaintenance, OutOfRangeAndMalformedFlashRequestsAreRefused) {
    struct Case {
        const char* name;
        Bytes request;
    };
    // "read wrapping" ends at 0x10 when address and count are added in 32 bits, so a plain end
    // check would let it through. "read past the end" begins on the last valid byte and asks for
    // one more.
    const Case cases[] = {
        {"erase unaligned", command(kErase, 0x1001, 0)},
        {"erase past the end", command(kErase, 0x00800000, 0)},
        {"read past the end", command(kRead, 0x007FFFFF, 2)},
        {"read too many", command(kRead, 0, 567)},
        {"read wrapping", command(kRead, 0xFFFFFFF0u, 0x20)},
        {"program past the end", command(kProgram, 0x007FFFFF, 2, Bytes{1, 2})},
        {"program count disagrees", command(kProgram, 0, 3, Bytes{1, 2})},
        {"verify past the end", command(kVerify, 0x007FF000, 0x2000, Bytes{0, 0, 0, 0})},
        {"verify without sum", command(kVerify, 0, 4)},
    };
    for (const Case& c : cases) {
        ReplyFrame r = w.exchange(c.request);
        EXPECT_NE(r.status(), 0) << c.name;
        EXPECT_EQ(r.payload.size(), 2u) << c.name;
    }
    // The two refused program requests aimed at these bytes; neither may have written a part.
    EXPECT_EQ(flash_at(0x007FFFFF, 1), Bytes{0xFF});
    EXPECT_EQ(flash_at(0, 2), Bytes(2, 0xFF));
}

TEST_F(SimMaintenance, VerifyComparesTheByteSumOfTheRange) {
    Bytes data(256);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(program(0x10000, data), 0);
    // The data holds each byte value once, since 7 is odd, and sums to 32640. The 256 erased bytes
    // add 65280, so the total 97920 needs more than 16 bits.
    Bytes range = flash_at(0x10000, 512);  // data then 0xFF
    Bytes good, bad;
    be32(good, sum(range));
    be32(bad, sum(range) + 1);
    EXPECT_EQ(w.exchange(command(kVerify, 0x10000, 512, good)).status(), 0);
    EXPECT_NE(w.exchange(command(kVerify, 0x10000, 512, bad)).status(), 0);
}

TEST_F(SimMaintenance, QueryFlashAnswersSizes) {
    ReplyFrame r = w.exchange(command(kQuery));
    EXPECT_EQ(r.status(), 0);
    ASSERT_GE(r.payload.size(), 6u);
    EXPECT_EQ(rd32(r.payload, 2), 0x00800000u);
}

TEST_F(SimMaintenance, DownloadEntryAndStart) {
    const uint32_t load = 0x20000000;
    EXPECT_EQ(w.exchange(command(kWriteMemory, load, 3, Bytes{1, 2, 3})).status(), 0);
    EXPECT_EQ(w.exchange(command(kWriteMemory, load + 3, 2, Bytes{4, 5})).status(), 0);
    // Starts one byte before the load address and ends one byte after the data: the two blocks
    // join without a gap, and memory not written reads as 0.
    EXPECT_EQ(w.model.read_memory(load - 1, 7), (Bytes{0, 1, 2, 3, 4, 5, 0}));

    ReplyFrame e = w.exchange(command(kEntry, load));
    EXPECT_EQ(e.status(), 0);
    ASSERT_EQ(e.payload.size(), 6u);
    EXPECT_EQ(rd32(e.payload, 2), load);
    // Nothing downloaded there: entry 0, nothing to start.
    EXPECT_EQ(rd32(w.exchange(command(kEntry, 0x30000000)).payload, 2), 0u);

    EXPECT_NE(w.exchange(command(kStart, 0)).status(), 0);
    EXPECT_EQ(w.model.starts(), 0);
    EXPECT_EQ(w.exchange(command(kStart, load)).status(), 0);
    EXPECT_EQ(w.model.started_entry(), load);
    EXPECT_EQ(w.model.starts(), 1);
    EXPECT_NE(w.exchange(command(kWriteMemory, load, 3, Bytes{1})).status(), 0);
}

TEST(SimMaintenanceOptions, EntryOffsetIsAddedToTheLoadAddress) {
    corvid_sim::Options o;
    // Options go into the model when Wire is constructed, so they are set first.
    o.entry_offset = 0x100;
    Wire w(o);
    w.exchange(command(kWriteMemory, 0x1000, 1, Bytes{9}));
    EXPECT_EQ(rd32(w.exchange(command(kEntry, 0x1000)).payload, 2), 0x1100u);
}

TEST_F(SimMaintenance, VersionTextEndsWithZeroByte) {
    ReplyFrame r = w.exchange(command(kVersion));
    EXPECT_EQ(r.status(), 0);
    std::string text = corvid_sim::Options().firmware_version;
    Bytes want(text.begin(), text.end());
    want.push_back(0);
    EXPECT_EQ(r.data(2), want);
}

TEST(SimMaintenanceOptions, LongVersionTextIsCutToFitOneReply) {
    corvid_sim::Options o;
    o.firmware_version = std::string(1000, 'v');
    Wire w(o);
    ReplyFrame r = w.exchange(command(kVersion));
    // 2 status bytes, 565 characters and the closing zero.
    ASSERT_EQ(r.payload.size(), 568u);
    EXPECT_EQ(r.payload.back(), 0);
}

TEST_F(SimMaintenance, FeatureArrayWordsAreBigEndian) {
    ReplyFrame r = w.exchange(command(kFeatures));
    EXPECT_EQ(r.status(), 0);
    // The reference to a member keeps the temporary Options alive until the test ends.
    const auto& words = corvid_sim::Options().feature_array;
    ASSERT_EQ(r.payload.size(), 2 + 4 * words.size());
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(rd32(r.payload, 2 + 4 * i), words[i]);
}

TEST_F(SimMaintenance, DefaultConfigSectorLayout) {
    w.model.flash()[0x007FF000 - 1] = 0x5A;  // the sector before is not touched
    w.model.write_default_config_sector();
    Bytes sector = flash_at(0x007FF000, 4096);
    auto le32 = [&](size_t at) {
        return uint32_t(sector[at]) | uint32_t(sector[at + 1]) << 8 |
               uint32_t(sector[at + 2]) << 16 | uint32_t(sector[at + 3]) << 24;
    };
    EXPECT_EQ(le32(24), 0x00800000u);  // FlashSize
    EXPECT_EQ(le32(28), 0x20000000u);  // Mem0Addr
    EXPECT_EQ(le32(32), 0x00040000u);  // Mem0Len
    // Offset 8 is the third 4-byte word, index 2 of the feature block.
    EXPECT_EQ(le32(8), corvid_sim::kDefaultFeatureBlock[2]);
    EXPECT_EQ((Bytes(sector.begin() + 52, sector.begin() + 56)), (Bytes{192, 168, 0, 10}));
    EXPECT_EQ(le32(56), corvid_sim::kDefaultNetmask);
    EXPECT_EQ(le32(60), corvid_sim::kDefaultGateway);
    // Settings end at offset 64; the rest of the sector stays erased.
    EXPECT_EQ(Bytes(sector.begin() + 64, sector.end()), Bytes(4096 - 64, 0xFF));
    EXPECT_EQ(flash_at(0x007FF000 - 1, 1), Bytes{0x5A});
    // The feature query of a host: 52 bytes at the sector start.
    ReplyFrame r = w.exchange(command(kRead, 0x007FF000, 52));
    EXPECT_EQ(r.data(2), Bytes(sector.begin(), sector.begin() + 52));
}

// A simulated probe must never pass for a real maker's device: its VID:PID is a test PID
// under the pid.codes vendor id, its MAC a locally administered unicast address.
TEST_F(SimMaintenance, DefaultSectorCarriesIdentitiesReservedForTesting) {
    w.model.write_default_config_sector();
    const Bytes block = w.exchange(command(kRead, 0x007FF000, 52)).data(2);
    ASSERT_EQ(block.size(), 52u);
    // Both halves of the little-endian word at offset 8: vid is the upper one, pid the lower, so
    // the word reads 0x12090001.
    const unsigned vid = block[10] | block[11] << 8, pid = block[8] | block[9] << 8;
    EXPECT_EQ(vid, 0x1209u);
    EXPECT_EQ(pid, 0x0001u);
    // MacHigh (offset 16) holds the first two bytes in its low half, MacLow (12) the last four.
    const Bytes mac = {block[17], block[16], block[15], block[14], block[13], block[12]};
    EXPECT_EQ(mac, (Bytes{0x02, 0x00, 0x5A, 0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(mac[0] & 0x03, 0x02) << "locally administered, unicast";
}

}  // namespace
}  // namespace sim_test
