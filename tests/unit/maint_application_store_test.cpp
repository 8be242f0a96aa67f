// Application store: the image at 0x00040000, its verifies, the refusals before any erase, and
// the AppRecord written into the configuration sector with everything else carried over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvidu_io.h"
#include "maint/maint.h"
#include "maint_test_util.h"
#include "tests/support/process_reads.h"
#include "tests/support/sim_device.h"

namespace {

using maint_test::code_of;
using maint_test::field1;
using maint_test::field2;
using maint_test::field3;
using maint_test::pattern;
using maint_test::sum_of;
using maint_test::temp_file;

// The last 4096 bytes of an 8 MiB flash: 0x00800000 - 0x1000. The distance from kAppAt up to here,
// 0x007BF000 or 8122368 bytes, is the largest image the store accepts, and the flash space cases
// below rest on that figure.
constexpr uint32_t kSector = 0x007FF000u;
constexpr uint32_t kAppAt = 0x00040000u;
constexpr uint32_t kMem0Addr = 0x20000000u;
constexpr uint32_t kMem0Len = 0x00100000u;

// Each test starts with a known configuration sector in the model's flash and a copy of it in
// before, so any byte the store changes there shows up in one comparison with sector_now().
class MaintStore : public maint_test::OpenLinkFixture {
protected:
    // Must stay equal to what was planted in the model. A test that edits it has to copy it into
    // the flash again, or the comparison at its end measures the edit and not the store.
    std::vector<uint8_t> before;

    // The default words describe an 8 MiB flash and a 1 MiB window at kMem0Addr, roomy enough that
    // the tests which do not call set_memory again pass the bounds and fail or succeed for their
    // own reason.
    void before_open() override {
        before = pattern(4096, 3);
        set_memory(0x00800000u, kMem0Addr, kMem0Len);
    }
    // Three little-endian words at offsets 24, 28 and 32 hold the flash size and the start and
    // length of window 0. All lie in the first 256 bytes, which the store reads before it decides
    // on any erase. Both before and the model's flash are updated, so they stay equal.
    void set_memory(uint32_t flash_size, uint32_t mem0_addr, uint32_t mem0_len) {
        put_le32(&before[24], flash_size);
        put_le32(&before[28], mem0_addr);
        put_le32(&before[32], mem0_len);
        std::copy(before.begin(), before.end(), model.flash().begin() + kSector);
    }
    // Copies straight out of the model's memory and not over the link, so looking at the flash
    // adds no frames to the counts the tests check.
    std::vector<uint8_t> flash_at(uint32_t address, uint32_t count) {
        return std::vector<uint8_t>(model.flash().begin() + address,
                                    model.flash().begin() + address + count);
    }
    std::vector<uint8_t> sector_now() { return flash_at(kSector, 4096); }
};

// The expected numbers follow from file_length: size is rounded up to a multiple of 256 and
// sectors is size / 4096 rounded up. For 4097 bytes that gives 4352 bytes, 2 sectors and verifies
// of 4096 and 256.
struct StoreCase {
    size_t file_length;
    uint32_t size;                   // S
    uint32_t sectors;                // erased from 0x00040000
    std::vector<uint32_t> verifies;  // lengths, one per 4096-byte stretch
    bool recorded;                   // AppRecord written (sector read whole and rewritten)
};

class MaintStoreSizes : public MaintStore, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(MaintStoreSizes, WritesVerifiesAndRecordsTheImage) {
    const StoreCase& c = GetParam();
    const std::vector<uint8_t> file = pattern(c.file_length, 11);
    const std::string path = temp_file("maint_store.bin", file);
    // The load address is deliberately 0x100 above the start of the window. With equal values the
    // check of the record's address word further down could not tell which of the two was written.
    ASSERT_EQ(ZQ55xx_StoreApplication(link, path.c_str(), kMem0Addr + 0x100), 0);

    std::vector<uint8_t> image = file;
    // The file's last chunk is filled up with 0xFF, and the padding counts as image: it is
    // programmed, and it is part of the verified sums.
    image.resize(c.size, 0xFF);
    EXPECT_EQ(flash_at(kAppAt, c.size), image);

    const auto payloads = host_payloads();
    const uint32_t chunks = c.size / 256;
    // One flash query and one sector read come first, then the erases, the 256-byte writes and the
    // verifies. For 4097 bytes: 2 + 2 + 17 + 2 = 23 frames. A recorded image adds 33: 16 reads, 1
    // erase and 16 writes of the sector.
    const size_t image_frames = 2 + c.sectors + chunks + c.verifies.size();
    ASSERT_EQ(payloads.size(), image_frames + (c.recorded ? 33 : 0));
    EXPECT_EQ(code_of(payloads[0]), CMD_QUERY_FLASH);
    EXPECT_EQ(code_of(payloads[1]), CMD_READ_FLASH);
    EXPECT_EQ(field1(payloads[1]), kSector);
    EXPECT_EQ(field2(payloads[1]), 256u);
    // All sectors are erased before the first write, so the writes start at a fixed index, 2 +
    // sectors, whatever the image's length.
    for (uint32_t k = 0; k < c.sectors; ++k) {
        EXPECT_EQ(code_of(payloads[2 + k]), CMD_ERASE_FLASH);
        EXPECT_EQ(field1(payloads[2 + k]), kAppAt + 4096 * k);
    }
    for (uint32_t i = 0; i < chunks; ++i) {
        const auto& p = payloads[2 + c.sectors + i];
        EXPECT_EQ(code_of(p), CMD_WRITE_FLASH);
        EXPECT_EQ(field1(p), kAppAt + 256 * i);
        EXPECT_EQ(field2(p), 256u);
    }
    // Verifies follow the last write, one for each 4096-byte stretch, and the final one covers
    // what is left: 1024 bytes for an image of 9216. The expected sum is taken over the padded
    // image, not over the file.
    for (size_t v = 0; v < c.verifies.size(); ++v) {
        const auto& p = payloads[2 + c.sectors + chunks + v];
        const uint32_t offset = static_cast<uint32_t>(4096 * v);
        EXPECT_EQ(code_of(p), CMD_VERIFY_FLASH);
        EXPECT_EQ(field1(p), kAppAt + offset);
        EXPECT_EQ(field2(p), c.verifies[v]);
        EXPECT_EQ(field3(p), sum_of(image.data() + offset, c.verifies[v]));
    }

    std::vector<uint8_t> expected = before;
    if (c.recorded) {
        // The erase takes the whole sector, so all 16 pieces of 256 bytes have to be read first;
        // whatever was not read could not be written back.
        for (uint32_t k = 0; k < 16; ++k) {
            EXPECT_EQ(code_of(payloads[image_frames + k]), CMD_READ_FLASH);
            EXPECT_EQ(field1(payloads[image_frames + k]), kSector + 256 * k);
        }
        EXPECT_EQ(code_of(payloads[image_frames + 16]), CMD_ERASE_FLASH);
        EXPECT_EQ(field1(payloads[image_frames + 16]), kSector);
        // The 256 bytes from offset 256 are cleared before the record goes in at their start, so
        // nothing of the old content remains behind its 20 bytes. The first two words, stored low
        // byte first, are 0xB00A1802 and the image address 0x00040000.
        std::fill(expected.begin() + 256, expected.begin() + 512, 0);
        const std::vector<uint8_t> record = {0x02, 0x18, 0x0A, 0xB0, 0x00, 0x00, 0x04, 0x00};
        std::copy(record.begin(), record.end(), expected.begin() + 256);
        put_le32(&expected[264], kMem0Addr);  // window 0, not the caller's load address
        put_le32(&expected[268], c.size);
        // The closing word is the bitwise inverse of the first: 0x02 gives 0xFD, 0x18 gives 0xE7,
        // 0x0A gives 0xF5 and 0xB0 gives 0x4F.
        const std::vector<uint8_t> inverse = {0xFD, 0xE7, 0xF5, 0x4F};
        std::copy(inverse.begin(), inverse.end(), expected.begin() + 272);
    }
    // The feature block, the network words and everything beyond the record as they were.
    EXPECT_EQ(sector_now(), expected);
}

// 300 bytes make an image of 512, which gets no record. 4096 fills one sector exactly, 4097 spills
// one byte into a second sector and costs a whole further chunk, and 9192 rounds up to 9216 with a
// partial third stretch.
INSTANTIATE_TEST_SUITE_P(
    Files, MaintStoreSizes,
    ::testing::Values(StoreCase{300, 512, 1, {512}, false}, StoreCase{4096, 4096, 1, {4096}, true},
                      StoreCase{4097, 4352, 2, {4096, 256}, true},
                      StoreCase{8192 + 1000, 9216, 3, {4096, 4096, 1024}, true}));

struct BoundCase {
    const char* name;
    uint32_t flash_size;
    uint32_t mem0_addr;
    uint32_t mem0_len;
    uint32_t load;
    size_t file_length;
    bool stored;
};

class MaintStoreBounds : public MaintStore, public ::testing::WithParamInterface<BoundCase> {};

// The limits come from the sector read over the link, so a refusal still shows the query and that
// read, but nothing after them. An accepted case is checked just as far as its first erase,
// because MaintStoreSizes covers the rest.
TEST_P(MaintStoreBounds, RefusesBeforeAnyEraseWhatDoesNotFit) {
    const BoundCase& c = GetParam();
    set_memory(c.flash_size, c.mem0_addr, c.mem0_len);
    const std::string path = temp_file("maint_store.bin", pattern(c.file_length));
    EXPECT_EQ(ZQ55xx_StoreApplication(link, path.c_str(), c.load), c.stored ? 0 : -1);
    const auto payloads = host_payloads();
    if (c.stored) {
        ASSERT_GT(payloads.size(), 2u);
        EXPECT_EQ(code_of(payloads[2]), CMD_ERASE_FLASH);
    } else {
        EXPECT_EQ(maint_test::codes(payloads),
                  (std::vector<uint16_t>{CMD_QUERY_FLASH, CMD_READ_FLASH}));
        // The image area still reads as erased flash, which confirms from the memory itself what
        // the list of commands says.
        EXPECT_EQ(flash_at(kAppAt, 512), std::vector<uint8_t>(512, 0xFF));
    }
}

// Each limit is tried on both sides, and equality is refused. The flash size must exceed 0x20000
// and also the rounded image: 0x20100 against 0x20100 fails, 0x20101 passes. The window's end must
// lie above load + size: 300 bytes round to 512, so a window of 512 fails and one of 513 passes.
// In window_at_top the end is 0x100000000, which 32-bit arithmetic would turn into 0.
INSTANTIATE_TEST_SUITE_P(
    Step, MaintStoreBounds,
    ::testing::Values(
        BoundCase{"flash_0x20000", 0x00020000u, kMem0Addr, kMem0Len, kMem0Addr, 300, false},
        BoundCase{"flash_0x20001", 0x00020001u, kMem0Addr, kMem0Len, kMem0Addr, 300, true},
        BoundCase{"flash_equal_to_image", 0x00020100u, kMem0Addr, kMem0Len, kMem0Addr, 0x20100,
                  false},
        BoundCase{"flash_one_above_image", 0x00020101u, kMem0Addr, kMem0Len, kMem0Addr, 0x20100,
                  true},
        BoundCase{"window_ends_at_image", 0x00800000u, kMem0Addr, 512, kMem0Addr, 300, false},
        BoundCase{"window_one_beyond", 0x00800000u, kMem0Addr, 513, kMem0Addr, 300, true},
        BoundCase{"load_below_window", 0x00800000u, kMem0Addr, kMem0Len, kMem0Addr - 1, 300, false},
        // 0xFFFFFF00 + 512 would wrap to 0x100 in 32 bits and pass the window test.
        BoundCase{"load_wraps_past_top", 0x00800000u, kMem0Addr, kMem0Len, 0xFFFFFF00u, 300, false},
        // A window that ends exactly at the top of the address space.
        BoundCase{"window_at_top", 0x00800000u, 0xFFFF0000u, 0x10000u, 0xFFFF0000u, 300, true}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

// Once the sector is erased, a failed write would lose the configuration, so the store erases it
// again and writes back the bytes it read earlier. The call still returns -1.
TEST_F(MaintStore, FailedRecordRewritePutsTheSectorBack) {
    corvid_sim::Fault fault;
    fault.command = CMD_WRITE_FLASH;
    fault.occurrence = 16 + 3;  // the third write of the sector, after 16 image chunks
    model.add_fault(fault);
    const std::string path = temp_file("maint_store.bin", pattern(4096));
    EXPECT_EQ(ZQ55xx_StoreApplication(link, path.c_str(), kMem0Addr), -1);
    EXPECT_EQ(sector_now(), before);
    const auto payloads = host_payloads();
    // The groups are the image (query, read, erase, 16 writes, verify), the record (16 reads,
    // erase, 3 writes with the refused one counted) and the restoration (erase, 16 writes): 20 +
    // 20 + 17 = 57.
    EXPECT_EQ(payloads.size(), (2u + 1 + 16 + 1) + (16u + 1 + 3) + (1u + 16));
}

// 1000 bytes round to 1024, too short to be recorded. The sector then holds a record of some other
// image, recognisable by its first word and an unrelated length, and the store neither updates nor
// clears it.
TEST_F(MaintStore, ShortImageLeavesAnOlderRecordInPlace) {
    put_le32(&before[256], 0xB00A1802u);
    put_le32(&before[268], 0x12345678u);
    std::copy(before.begin(), before.end(), model.flash().begin() + kSector);
    const std::string path = temp_file("maint_store.bin", pattern(1000));
    ASSERT_EQ(ZQ55xx_StoreApplication(link, path.c_str(), kMem0Addr), 0);
    EXPECT_EQ(sector_now(), before);
}

// 5000 bytes round to 5120: 2 sectors, 20 chunks and verifies of 4096 and 1024 bytes. The second
// verify is refused and is the last frame sent, so the sector is rewritten only after every
// stretch has passed.
TEST_F(MaintStore, RefusedVerifyFailsAndLeavesTheSectorAlone) {
    corvid_sim::Fault fault;
    fault.command = CMD_VERIFY_FLASH;
    fault.occurrence = 2;
    model.add_fault(fault);
    const std::string path = temp_file("maint_store.bin", pattern(5000));
    EXPECT_EQ(ZQ55xx_StoreApplication(link, path.c_str(), kMem0Addr), -1);
    const auto payloads = host_payloads();
    EXPECT_EQ(code_of(payloads.back()), CMD_VERIFY_FLASH);
    EXPECT_EQ(payloads.size(), 2u + 2 + 20 + 2);
    EXPECT_EQ(sector_now(), before);
}

// The image must fit the flash from 0x00040000 to the configuration sector: a longer file
// is refused before it is read and before any frame. Sparse files; reading the 4 GiB one
// would take seconds and as much memory.
struct FlashSpaceCase {
    const char* name;
    // 64 bits wide, so that a length near 4 GiB keeps its value up to the conversion to off_t.
    uint64_t length;
    bool sent;  // the store began (its flash query, refused here, went out)
};

class MaintStoreFlashSpace : public MaintStore,
                             public ::testing::WithParamInterface<FlashSpaceCase> {};

TEST_P(MaintStoreFlashSpace, FileLongerThanTheFlashIsRefusedBeforeAnyFrame) {
    const FlashSpaceCase& c = GetParam();
    corvid_sim::Fault fault;  // ends an accepted store at its first command
    fault.command = CMD_QUERY_FLASH;
    model.add_fault(fault);
    const std::string path = temp_file("maint_store_space.bin", {});
    ASSERT_EQ(truncate(path.c_str(), off_t(c.length)), 0);
    ASSERT_GE(test_support::bytes_read_by_process(), 0) << "no read count in /proc/self/io";
    const int64_t read_before = test_support::bytes_read_by_process();
    EXPECT_EQ(ZQ55xx_StoreApplication(link, path.c_str(), kMem0Addr), -1);
    const int64_t read = test_support::bytes_read_by_process() - read_before;
    ASSERT_EQ(truncate(path.c_str(), 0), 0);

    CVIO_Failure failure;
    ASSERT_EQ(CVIO_GetLastFailure(&failure), 0);
    if (c.sent) {
        EXPECT_EQ(maint_test::codes(host_payloads()), (std::vector<uint16_t>{CMD_QUERY_FLASH}));
        EXPECT_EQ(failure.reason, CVIO_REASON_COMMAND_REFUSED);
        return;
    }
    EXPECT_TRUE(model.host_frames().empty());
    // Not a byte of the image was read (at most what the C library buffers while it seeks).
    EXPECT_LT(read, test_support::kNotRead);
    EXPECT_EQ(failure.reason, CVIO_REASON_OTHER);
    // Where a long has 32 bits, a seek position past 2 GiB cannot be told: such a file is
    // "too large" for any image before its length is compared with anything.
    const char* why = c.length > 0x7FFFFFFFu && sizeof(long) < 8
                          ? "is too large"
                          : "is larger than the 8122368 bytes of flash";
    EXPECT_NE(std::string(failure.text).find(why), std::string::npos) << failure.text;
}

// 0x007BF000 is 0x007FF000 - 0x00040000, the exact space, and one byte more is refused. 4294967000
// rounds up to 0xFFFFFF00, which still fits 32 bits, so a guard against wrapping alone would let
// it through.
INSTANTIATE_TEST_SUITE_P(Files, MaintStoreFlashSpace,
                         ::testing::Values(FlashSpaceCase{"up_to_the_sector", 0x007BF000u, true},
                                           FlashSpaceCase{"one_byte_more", 0x007BF001u, false},
                                           FlashSpaceCase{"four_gib", 4294967000u, false}),
                         [](const ::testing::TestParamInfo<FlashSpaceCase>& info) {
                             return info.param.name;
                         });

// Erase counts sectors while the other phases count bytes of the padded image, with running
// totals: 4097 bytes give 2 erase events, 17 program events up to 4352, 2 verify events and one
// Done. An image of this length is also recorded, yet the sector's rewrite adds no event of its
// own.
TEST_F(MaintStore, ReportsEachPhaseToTheCallersProgress) {
    maint_test::ProgressEvents progress;
    const std::vector<uint8_t> file = pattern(4097);
    const std::string path = temp_file("maint_store.bin", file);
    const int32_t result = CVIO_StoreApplication(link, path.c_str(), kMem0Addr,
                                                 maint_test::ProgressEvents::record, &progress);
    ASSERT_EQ(result, 0);
    const std::vector<std::vector<uint32_t>>& events = progress.events;
    const uint32_t erase = static_cast<uint32_t>(ProgressPhase::Erase);
    const uint32_t program = static_cast<uint32_t>(ProgressPhase::Program);
    const uint32_t verify = static_cast<uint32_t>(ProgressPhase::Verify);
    std::vector<std::vector<uint32_t>> expected = {{erase, 1, 2}, {erase, 2, 2}};
    for (uint32_t done = 256; done <= 4352; done += 256) expected.push_back({program, done, 4352});
    expected.push_back({verify, 4096, 4352});
    expected.push_back({verify, 4352, 4352});
    expected.push_back({static_cast<uint32_t>(ProgressPhase::Done), 4352, 4352});
    EXPECT_EQ(events, expected);
    // What the progress told of reached the probe's flash.
    EXPECT_TRUE(std::equal(file.begin(), file.end(), model.flash().begin() + kAppFlashAddress));
}

}  // namespace
