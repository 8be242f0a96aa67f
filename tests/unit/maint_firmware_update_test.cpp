// Firmware update: the wrapped image as the probe's flash holds it, and the commands that
// wrote it.
#include <gtest/gtest.h>

#include <vector>

#include "corvidu_io.h"
#include "maint/maint.h"
#include "maint/progress.h"
#include "maint_test_util.h"
#include "tests/support/sim_device.h"

namespace {

using maint_test::code_of;
using maint_test::field1;
using maint_test::field2;
using maint_test::field3;
using maint_test::pattern;
using maint_test::sum_of;
using maint_test::temp_file;

// Wraps a file into a flash image, writes it and checks the bytes in flash as well as the
// commands. An update sends a flash query, one erase for each 4096-byte sector, the image in
// 256-byte chunks, and one verify with a sum over the whole image. The image is a 16-byte header,
// the file padded to a multiple of 4, an 8-byte trailer, and filler up to a multiple of 256. A
// refused step ends the update there with -1, and a file that cannot be used is turned down before
// the first frame. Progress reports follow the same phases and end in Done or, once something was
// reported, in one Failed.
constexpr uint32_t kFlashAt = 0x00100000u;

class MaintFirmwareUpdate : public maint_test::OpenLinkFixture {
protected:
    // Copies bytes straight from the model's flash, so the checks do not rely on the library's own
    // read commands.
    std::vector<uint8_t> flash_at(uint32_t address, uint32_t count) {
        return std::vector<uint8_t>(model.flash().begin() + address,
                                    model.flash().begin() + address + count);
    }
};

struct ImageCase {
    size_t file_length;
    // The file length rounded up to a multiple of 4, for example 233 to 236. This is the length
    // stored in the header.
    uint32_t padded;   // L
    // The padded length plus 24 bytes of header and trailer, rounded up to a multiple of 256: 236
    // + 24 = 260 gives 512.
    uint32_t size;     // S
    // The size divided by 4096, rounded up: 4352 bytes need two sectors.
    uint32_t sectors;  // erased
};

class MaintFirmwareImage : public MaintFirmwareUpdate,
                           public ::testing::WithParamInterface<ImageCase> {};

TEST_P(MaintFirmwareImage, WrapsEraseProgramsAndVerifiesTheWholeImage) {
    const ImageCase& c = GetParam();
    const std::vector<uint8_t> file = pattern(c.file_length, 5);
    const std::string path = temp_file("maint_firmware.bin", file);
    ASSERT_EQ(ZQ55xx_FirmwareUpdate(link, path.c_str(), kFlashAt), 0);

    // The image in flash, field by field.
    const std::vector<uint8_t> image = flash_at(kFlashAt, c.size);
    std::vector<uint8_t> word(4, 0);
    // The image word is a copy of file bytes 4 to 7. Places the file is too short to fill stay
    // zero, so files of 0 to 4 bytes give four zeros.
    for (size_t i = 4; i < 8 && i < file.size(); ++i) word[i - 4] = file[i];
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 4),
              (std::vector<uint8_t>{'V', 'E', 'K', 'O'}));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 4, image.begin() + 8),
              (std::vector<uint8_t>{0x01, 0x59, 0x53, 0x58}));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 8, image.begin() + 12), word);
    // The header stores the padded length, not the file's own. Adding 16 to it gives the position
    // of the trailer.
    EXPECT_EQ(get_le32(&image[12]), c.padded);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), image.begin() + 16));
    for (size_t i = 16 + file.size(); i < 16 + c.padded; ++i) EXPECT_EQ(image[i], 0xFF) << i;
    // The trailer follows the padding directly, at 16 + 232 = 248 for a 232-byte file, and repeats
    // the image word from the header.
    const size_t trailer = 16 + c.padded;
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + trailer, image.begin() + trailer + 4),
              (std::vector<uint8_t>{0x06, 0x59, 0x53, 0x58}));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + trailer + 4, image.begin() + trailer + 8), word);
    // The rest of the last 256-byte chunk is filled with 0xFF. ASSERT stops at the first wrong
    // byte and so avoids a long run of failures.
    for (size_t i = trailer + 8; i < c.size; ++i) ASSERT_EQ(image[i], 0xFF) << i;
    // Nothing beyond the image was written.
    EXPECT_EQ(flash_at(kFlashAt + c.size, 256), std::vector<uint8_t>(256, 0xFF));

    // The traffic: query, erases, 256-byte chunks, one verify over all S bytes.
    const auto payloads = host_payloads();
    // For the largest case this is 1 query + 2 erases + 4352 / 256 = 17 chunks + 1 verify, 21
    // payloads.
    ASSERT_EQ(payloads.size(), 1 + c.sectors + c.size / 256 + 1);
    EXPECT_EQ(payloads[0], (std::vector<uint8_t>{0x00, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (uint32_t k = 0; k < c.sectors; ++k) {
        const auto& p = payloads[1 + k];
        EXPECT_EQ(code_of(p), CMD_ERASE_FLASH);
        EXPECT_EQ(field1(p), kFlashAt + k * 4096);
        EXPECT_EQ(field2(p), 0u);
    }
    for (uint32_t i = 0; i < c.size / 256; ++i) {
        const auto& p = payloads[1 + c.sectors + i];
        EXPECT_EQ(code_of(p), CMD_WRITE_FLASH);
        EXPECT_EQ(field1(p), kFlashAt + i * 256);
        EXPECT_EQ(field2(p), 256u);
        // A 10-byte header and 256 data bytes. The last chunk is full as well, because the image
        // size is a multiple of 256.
        EXPECT_EQ(p.size(), 266u);
    }
    const auto& verify = payloads.back();
    EXPECT_EQ(code_of(verify), CMD_VERIFY_FLASH);
    // The verify carries three 4-byte fields after the 2-byte command: address, size and sum.
    EXPECT_EQ(verify.size(), 14u);
    EXPECT_EQ(field1(verify), kFlashAt);
    EXPECT_EQ(field2(verify), c.size);
    // The sum is taken over the bytes found in flash, so it covers the header, trailer and filler
    // and not just the file.
    EXPECT_EQ(field3(verify), sum_of(image.data(), image.size()));
}

// The lengths sit on both sides of each rounding step. 232 + 24 fills one chunk exactly and 233
// spills into a second; 4072 + 24 fills one sector exactly and 4073 needs another. The empty file
// is accepted and gives a 256-byte image of wrapper and filler.
INSTANTIATE_TEST_SUITE_P(Files, MaintFirmwareImage,
                         ::testing::Values(ImageCase{232, 232, 256, 1}, ImageCase{233, 236, 512, 1},
                                           ImageCase{6, 8, 256, 1}, ImageCase{0, 0, 256, 1},
                                           ImageCase{4096 - 24, 4072, 4096, 1},
                                           ImageCase{4096 - 23, 4076, 4096 + 256, 2}));

TEST_F(MaintFirmwareUpdate, ShortFileGivesAnImageWordPaddedWithZeros) {
    const std::string path = temp_file("maint_firmware.bin", {1, 2, 3, 4, 0xA5, 0x5A});
    ASSERT_EQ(ZQ55xx_FirmwareUpdate(link, path.c_str(), kFlashAt), 0);
    const std::vector<uint8_t> expected_word = {0xA5, 0x5A, 0x00, 0x00};
    EXPECT_EQ(flash_at(kFlashAt + 8, 4), expected_word);
    // Six bytes are padded to 8, so the trailer starts at 16 + 8 and its copy of the image word 4
    // bytes later.
    EXPECT_EQ(flash_at(kFlashAt + 16 + 8 + 4, 4), expected_word);
    // The same two missing bytes are filled in two ways: with zeros in the image word, with 0xFF
    // in the padded file data.
    EXPECT_EQ(flash_at(kFlashAt + 16 + 6, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST_F(MaintFirmwareUpdate, RefusedThirdChunkEndsTheUpdate) {
    corvid_sim::Fault fault;
    fault.command = CMD_WRITE_FLASH;
    fault.occurrence = 3;
    fault.status = 0x0001;
    model.add_fault(fault);
    const std::string path = temp_file("maint_firmware.bin", pattern(2000));
    EXPECT_EQ(ZQ55xx_FirmwareUpdate(link, path.c_str(), kFlashAt), -1);
    const auto payloads = host_payloads();
    // 2000 + 24 bytes round up to 2048, which is one sector and eight chunks. The third chunk, at
    // offset 512, is refused, and neither the other five nor the verify follow. No erase comes
    // after it either: the update does not put the old contents back.
    ASSERT_EQ(payloads.size(), 1u + 1u + 3u);
    EXPECT_EQ(code_of(payloads.back()), CMD_WRITE_FLASH);
    EXPECT_EQ(field1(payloads.back()), kFlashAt + 512);
}

TEST_F(MaintFirmwareUpdate, RefusedQueryOrEraseOrVerifyFails) {
    struct Case {
        uint16_t command;
        size_t frames;  // frames sent up to and including the refused one
    };
    const std::string path = temp_file("maint_firmware.bin", pattern(5000));
    for (const Case& c : {Case{CMD_QUERY_FLASH, 1}, Case{CMD_ERASE_FLASH, 2},
                          Case{CMD_VERIFY_FLASH, 1 + 2 + 20 + 1}}) {
        // All rounds share one link and one model. Without clearing, the earlier fault and frames
        // would still count in the next round.
        model.clear_faults();
        model.clear_frames();
        corvid_sim::Fault fault;
        fault.command = c.command;
        model.add_fault(fault);
        EXPECT_EQ(ZQ55xx_FirmwareUpdate(link, path.c_str(), kFlashAt), -1) << c.command;
        EXPECT_EQ(host_payloads().size(), c.frames) << c.command;
    }
}

TEST_F(MaintFirmwareUpdate, ReportsEachPhaseToTheCallersProgress) {
    maint_test::ProgressEvents progress;
    // 4073 bytes make an image of 4352 bytes in two sectors, so the erase phase has more than one
    // step to report.
    const std::vector<uint8_t> file = pattern(4096 - 23);
    const std::string path = temp_file("maint_firmware.bin", file);
    const int32_t result = CVIO_FirmwareUpdate(link, path.c_str(), kFlashAt,
                                               maint_test::ProgressEvents::record, &progress);
    ASSERT_EQ(result, 0);
    const std::vector<std::vector<uint32_t>>& events = progress.events;
    const uint32_t erase = static_cast<uint32_t>(ProgressPhase::Erase);
    const uint32_t program = static_cast<uint32_t>(ProgressPhase::Program);
    // Erase reports count sectors, while the later phases count image bytes including the wrapper.
    // The program phase reports after each of its 17 chunks, verify and done once each, and the
    // query has no report.
    std::vector<std::vector<uint32_t>> expected = {{erase, 1, 2}, {erase, 2, 2}};
    for (uint32_t done = 256; done <= 4352; done += 256) expected.push_back({program, done, 4352});
    expected.push_back({static_cast<uint32_t>(ProgressPhase::Verify), 4352, 4352});
    expected.push_back({static_cast<uint32_t>(ProgressPhase::Done), 4352, 4352});
    EXPECT_EQ(events, expected);
    EXPECT_EQ(host_payloads().size(), 1u + 2u + 17u + 1u);
    // What the progress told of reached the probe's flash: the file inside its wrapper.
    EXPECT_EQ(flash_at(kFlashAt + 16, static_cast<uint32_t>(file.size())), file);
}

// A refused write ends the reports with one FAILED carrying the last counts; a failure before
// the first report (the flash query refused) reports nothing at all.
TEST_F(MaintFirmwareUpdate, FailureAfterTheFirstReportEndsWithOneFailed) {
    const uint32_t program = static_cast<uint32_t>(ProgressPhase::Program);
    const uint32_t failed = static_cast<uint32_t>(CVIO_PHASE_FAILED);
    const std::string path = temp_file("maint_firmware.bin", pattern(2000));

    corvid_sim::Fault query;
    query.command = CMD_QUERY_FLASH;
    model.add_fault(query);
    maint_test::ProgressEvents none;
    EXPECT_EQ(CVIO_FirmwareUpdate(link, path.c_str(), kFlashAt, maint_test::ProgressEvents::record,
                                  &none),
              -1);
    // A refused query leaves the caller without any event, so the return value is what tells of
    // the failure here.
    EXPECT_TRUE(none.events.empty());
    EXPECT_EQ(host_payloads().size(), 1u);

    // The query fault has to go, or the second update would stop at the same place and never reach
    // a write.
    model.clear_faults();
    model.clear_frames();
    corvid_sim::Fault write;
    write.command = CMD_WRITE_FLASH;
    write.occurrence = 3;
    write.status = 0x0001;
    model.add_fault(write);
    maint_test::ProgressEvents progress;
    EXPECT_EQ(CVIO_FirmwareUpdate(link, path.c_str(), kFlashAt, maint_test::ProgressEvents::record,
                                  &progress),
              -1);
    const std::vector<std::vector<uint32_t>> expected = {
        {static_cast<uint32_t>(ProgressPhase::Erase), 1, 1},
        {program, 256, 2048},
        {program, 512, 2048},
        {failed, 512, 2048}};
    EXPECT_EQ(progress.events, expected);
    // The probe saw the refused third write and nothing after it.
    const auto payloads = host_payloads();
    ASSERT_EQ(payloads.size(), 1u + 1u + 3u);
    EXPECT_EQ(code_of(payloads.back()), CMD_WRITE_FLASH);
    EXPECT_EQ(field1(payloads.back()), kFlashAt + 512);
}

}  // namespace
