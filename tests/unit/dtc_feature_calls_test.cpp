// The feature and firmware calls: every index and buffer size of DTC_IO_Get_Feature_Detail,
// and the three calls that forward to the maintenance exports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/dtc_test_util.h"

namespace {

using corvid_sim::kDefaultFeatureBlock;
using dtc_test::DtcFixture;

using DtcFeatureTest = DtcFixture;

// Picked by their position in the block, which is not the order the detail call uses: indexes 0 to
// 3 give words 0, 5, 1 and 6 of the block.
constexpr uint32_t kId = kDefaultFeatureBlock[0], kFlags = kDefaultFeatureBlock[1],
                   kVersion = kDefaultFeatureBlock[5], kFlashSize = kDefaultFeatureBlock[6];

TEST_F(DtcFeatureTest, FeatureDetailForEveryIndexAndSize) {
    DTC_Handle h = open("abc");
    ASSERT_NE(h, nullptr);
    // The position in this table is the index passed to the call. A one-word item needs 4 bytes, a
    // pair (indexes 4 to 6) needs 8, and index 7 has no words, so it needs none.
    const std::vector<uint32_t> items[] = {
        {kId},
        {kVersion},
        {kFlags},
        {kFlashSize},
        {kDefaultFeatureBlock[7], kDefaultFeatureBlock[8]},
        {kDefaultFeatureBlock[9], kDefaultFeatureBlock[10]},
        {kDefaultFeatureBlock[11], kDefaultFeatureBlock[12]},
        {},  // the feature text, always empty
    };
    // Index 8 is one past the table, to reach the refusal of an unknown index.
    for (uint32_t index = 0; index <= 8; ++index) {
        // The sizes sit on both sides of the two limits: 3 and 4 for one word, 7 and 8 for a pair.
        // The last one would be negative if it were taken as a signed 32-bit number.
        for (uint32_t size : {0u, 1u, 3u, 4u, 7u, 8u, 16u, 0x80000000u}) {
            SCOPED_TRACE(testing::Message() << "index " << index << " size " << size);
            // The buffer has 16 real bytes even when the size claims 0x80000000, so the call must
            // write the item alone and not clear or fill up to the size. The filler shows which
            // words were left untouched.
            uint32_t buffer[4] = {0xEEEEEEEEu, 0xEEEEEEEEu, 0xEEEEEEEEu, 0xEEEEEEEEu};
            uint32_t written = 0xDDu;
            const int32_t result = DTC_IO_Get_Feature_Detail(h, index, buffer, size, &written);
            // The check on the index keeps the test from reading items[8], which does not exist.
            const uint32_t need = index < 8 ? static_cast<uint32_t>(items[index].size() * 4) : 0;
            // An item comes whole or not at all: index 4 needs 8 bytes, so size 7 gives 0 and
            // sizes 8 and 16 both give 8. The 0xDD is replaced by 0 even when the index is
            // refused.
            EXPECT_EQ(written, need > 0 && size >= need ? need : 0u);
            if (index == 8) {
                EXPECT_EQ(result, DTC_ERR_REFUSED);
                // The handle was accepted before the index was refused, so the connection's name
                // stands ahead of the reason.
                EXPECT_STREQ(DTC_Get_Error(),
                             "DTC_IO_Get_Feature_Detail::abc:invalid function arguments");
                continue;
            }
            // The result is DTC_ERR_FAILED even when the item was delivered, so a caller has to
            // judge by the written count.
            EXPECT_EQ(result, DTC_ERR_FAILED);
            EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_Feature_Detail::abc");
            const size_t n = written / 4;
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(buffer[i], items[index][i]);
            for (size_t i = n; i < 4; ++i) EXPECT_EQ(buffer[i], 0xEEEEEEEEu);
        }
    }
}

TEST_F(DtcFeatureTest, FeatureDetailRefusals) {
    DTC_Handle h = open("abc");
    uint32_t buffer[2];
    uint32_t written = 0xDDu;
    // A null buffer or a null count is refused before the trail gets the connection's name, unlike
    // index 8 above, which leaves "::abc" in it.
    EXPECT_EQ(DTC_IO_Get_Feature_Detail(h, 0, nullptr, 8, &written), DTC_ERR_REFUSED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_Feature_Detail:invalid function arguments");
    EXPECT_EQ(written, 0xDDu);  // not written
    EXPECT_EQ(DTC_IO_Get_Feature_Detail(h, 0, buffer, 8, nullptr), DTC_ERR_REFUSED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_Feature_Detail:invalid function arguments");
    // A null handle gives the same result code as a null buffer; the trail's reason is what tells
    // them apart.
    EXPECT_EQ(DTC_IO_Get_Feature_Detail(nullptr, 0, buffer, 8, &written), DTC_ERR_REFUSED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_Feature_Detail:invalid connection parameter");
    EXPECT_EQ(written, 0xDDu);
}

TEST_F(DtcFeatureTest, TwoConnectionsReportTheItemsOfTheFirstOpen) {
    DTC_Handle a = open("a");
    // The flash changes after the first open; the second connection still reports the block
    // read at the first.
    model.flash()[corvid_sim::kConfigSectorAddress] = 0x11;
    DTC_Handle b = open("b");
    uint32_t wa = 0, wb = 0, ida = 0, idb = 0;
    // The results are not checked here, because this call reports failure even when it delivers.
    // The counts of 4 below show that the words arrived.
    DTC_IO_Get_Feature_Detail(a, 0, &ida, 4, &wa);
    DTC_IO_Get_Feature_Detail(b, 0, &idb, 4, &wb);
    EXPECT_EQ(wa, 4u);
    EXPECT_EQ(wb, 4u);
    EXPECT_EQ(ida, kId);
    EXPECT_EQ(idb, kId);
}

TEST_F(DtcFeatureTest, NullHandleIsRefusedByAllFour) {
    uint32_t array[4], filled = 0, written = 0;
    char text[566];
    EXPECT_EQ(DTC_IO_Get_Feature_Array(nullptr, array, 16, &filled), DTC_ERR_REFUSED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_Feature_Array:invalid connection parameter");
    EXPECT_EQ(DTC_IO_Get_Feature_Detail(nullptr, 0, array, 16, &written), DTC_ERR_REFUSED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_Feature_Detail:invalid connection parameter");
    EXPECT_EQ(DTC_IO_Load_Application(nullptr, "app.bin", 0x20000000u), DTC_ERR_REFUSED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Load_Application:invalid connection parameter");
    EXPECT_EQ(DTC_IO_Get_Firmware_Version(nullptr, text), DTC_ERR_REFUSED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_Firmware_Version:invalid connection parameter");
    // No connection is opened in this test, so any frame would have come from one of the refused
    // calls.
    EXPECT_TRUE(model.frames().empty());
}

TEST_F(DtcFeatureTest, FeatureArrayComesFromTheProbe) {
    DTC_Handle h = open("abc");
    uint32_t array[8];
    std::memset(array, 0xEE, sizeof(array));
    uint32_t filled = 0;
    EXPECT_EQ(DTC_IO_Get_Feature_Array(h, array, sizeof(array), &filled), DTC_OK);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_Feature_Array::abc");
    // 12 bytes are three words, array[0] to array[2]. array[3] lies behind them but within the 32
    // bytes passed, so its 0 must replace the 0xEE filler.
    EXPECT_EQ(filled, 12u);
    EXPECT_EQ(array[0], 0x00010002u);
    EXPECT_EQ(array[2], 0x0000C000u);
    EXPECT_EQ(array[3], 0u);  // cleared over the whole size
    EXPECT_EQ(host_frames_of(0x0018).size(), 1u);

    // A null array is the maintenance export's to refuse: -1, not -2.
    EXPECT_EQ(DTC_IO_Get_Feature_Array(h, nullptr, 16, &filled), DTC_ERR_FAILED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_Feature_Array::abc");
}

TEST_F(DtcFeatureTest, FirmwareVersion) {
    DTC_Handle h = open("abc");
    char text[566] = {};
    EXPECT_EQ(DTC_IO_Get_Firmware_Version(h, text), DTC_OK);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_Firmware_Version::abc");
    // Just the length of the version string is compared; what follows it in the buffer is left
    // open.
    EXPECT_EQ(std::string(text, std::strlen("Corvid probe firmware 2.4.1 (sim)")),
              "Corvid probe firmware 2.4.1 (sim)");

    corvid_sim::Fault refuse;
    refuse.command = 0x0015;
    // The call above made the first 0x0015 request, so the second occurrence is the next call.
    refuse.occurrence = 2;
    refuse.kind = corvid_sim::FaultKind::Refuse;
    model.add_fault(refuse);
    std::memset(text, 'x', sizeof(text));
    // A refusal by the probe still returns DTC_OK, and the empty text is the sign of it. The 'x'
    // filler proves that the zero byte was written by this call.
    EXPECT_EQ(DTC_IO_Get_Firmware_Version(h, text), DTC_OK);
    EXPECT_EQ(text[0], '\0');

    corvid_sim::Fault silent;
    silent.command = 0x0015;
    silent.occurrence = 3;
    silent.kind = corvid_sim::FaultKind::NoReply;
    model.add_fault(silent);
    // No reply at all is a failure, unlike the refusal before it.
    EXPECT_EQ(DTC_IO_Get_Firmware_Version(h, text), DTC_ERR_FAILED);
}

TEST_F(DtcFeatureTest, LoadApplication) {
    DTC_Handle h = open("abc");
    // Drops the frames of the open, so that the check below covers the call with the null path
    // alone.
    model.clear_frames();
    // A null path gives -1 and not -2: the handle is good, so the trail already carries the
    // connection's name, and no reason follows it.
    EXPECT_EQ(DTC_IO_Load_Application(h, nullptr, 0x20000000u), DTC_ERR_FAILED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Load_Application::abc");
    EXPECT_TRUE(model.frames().empty());

    const std::vector<uint8_t> app = dtc_test::pattern(1000);
    const std::string path = test_support::temp_file("dtc_app.bin", app);
    EXPECT_EQ(DTC_IO_Load_Application(h, path.c_str(), 0x20000000u), DTC_OK);
    // The whole file must be in the probe's memory at the load address, and the application
    // started exactly once.
    EXPECT_EQ(model.read_memory(0x20000000u, 1000), app);
    EXPECT_EQ(model.starts(), 1);
    std::remove(path.c_str());
}

}  // namespace
