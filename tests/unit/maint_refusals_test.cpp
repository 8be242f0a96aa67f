// The image files that the long operations refuse, one table per kind of refusal with a row per
// operation: each row gives the result and what reached the probe (nothing, or the frames the
// operation sends before it can tell). And the replies too short to use, one table across the
// operations that read them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "command/probe_command.h"
#include "corvidu_io.h"
#include "maint_test_util.h"
#include "platform/double.h"
#include "tests/support/test_data.h"

namespace {

using maint_test::codes;
using maint_test::pattern;
using maint_test::reply;
using maint_test::temp_file;

using Op = maint_test::ImageOp;
constexpr uint32_t kFlashAt = maint_test::kImageFlashAt;
constexpr uint32_t kMem0Addr = maint_test::kImageStoreAt;

const char* name_of(Op op) {
    switch (op) {
        case Op::Firmware:
            return "firmware update";
        case Op::Store:
            return "application store";
        case Op::Load:
            return "download";
    }
    return "?";
}

class MaintRefusals : public maint_test::OpenLinkFixture {
protected:
    std::vector<uint16_t> commands_sent() const {
        std::vector<uint16_t> out;
        for (const auto& f : model.host_frames()) out.push_back(f.command);
        return out;
    }
};

// A file that is not there, or a directory, is refused before anything is sent; each is the
// only path opened. An empty application is refused too; an empty firmware image is wrapped
// and written as a small one (query, one erase, one chunk, the verify).
TEST_F(MaintRefusals, MissingEmptyOrDirectoryFiles) {
    const std::string missing = ::testing::TempDir() + "maint_no_such_file.bin";
    const std::string empty = temp_file("maint_empty.bin", {});
    const std::string directory = ::testing::TempDir();
    struct Row {
        const char* file;
        const std::string* path;
        Op op;
        int32_t result;
        std::vector<uint16_t> sent;
    };
    const std::vector<uint16_t> small_update = {CMD_QUERY_FLASH, CMD_ERASE_FLASH, CMD_WRITE_FLASH,
                                                CMD_VERIFY_FLASH};
    const Row rows[] = {
        {"missing", &missing, Op::Firmware, -1, {}},
        {"missing", &missing, Op::Store, -1, {}},
        {"missing", &missing, Op::Load, -1, {}},
        {"directory", &directory, Op::Firmware, -1, {}},
        {"directory", &directory, Op::Store, -1, {}},
        {"directory", &directory, Op::Load, -1, {}},
        {"empty", &empty, Op::Store, -1, {}},
        {"empty", &empty, Op::Load, -1, {}},
        {"empty", &empty, Op::Firmware, 0, small_update},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(name_of(r.op)) + ", " + r.file + " file");
        model.clear_frames();
        const std::vector<uint8_t> flash_before = model.flash();
        const size_t opened = plat::testing::opened_paths().size();
        const long allocations = plat::testing::live_allocations();
        EXPECT_EQ(maint_test::run_path_export(r.op, link, r.path->c_str()), r.result);
        EXPECT_EQ(commands_sent(), r.sent);
        const std::vector<std::string>& paths = plat::testing::opened_paths();
        EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(opened), paths.end()),
                  std::vector<std::string>{*r.path});
        EXPECT_EQ(plat::testing::live_allocations(), allocations);
        if (r.sent.empty()) {
            EXPECT_TRUE(model.flash() == flash_before);
        } else {
            EXPECT_EQ(std::memcmp(model.flash().data() + kFlashAt, "VEKO", 4), 0);
        }
    }
}

// The buffer that the image is read into cannot be had: nothing is sent.
TEST_F(MaintRefusals, AllocationFailureSendsNothing) {
    const std::string path = temp_file("maint_refusal.bin", pattern(100));
    for (const Op op : {Op::Firmware, Op::Store, Op::Load}) {
        SCOPED_TRACE(name_of(op));
        model.clear_frames();
        plat::testing::fail_allocation(1);
        EXPECT_EQ(maint_test::run_path_export(op, link, path.c_str()), -1);
        EXPECT_TRUE(model.host_frames().empty()) << model.host_frames().size() << " frames";
    }
}

// A file whose image size would not fit 32 bits must not wrap into a small buffer: refused by
// its length, not a byte of it read, nothing sent. Sparse files: they cost no disk.
TEST_F(MaintRefusals, FileTooLargeForA32BitImageIsRefusedUntouched) {
    struct Row {
        Op op;
        uint64_t length;
    };
    const Row rows[] = {
        {Op::Firmware, 0xFFFFFFFFu - 278u},  // its wrapper would pass 32 bits
        {Op::Firmware, 0x100000010ull},
        {Op::Store, 0xFFFFFF01u},  // rounded up to whole chunks, it would pass 32 bits
        {Op::Load, 0x100000010ull},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(name_of(r.op)) + ", " + std::to_string(r.length) + " bytes");
        model.clear_frames();
        plat::testing::clear_calls();
        const std::string path = test_support::sparse_file("maint_huge.bin", r.length);
        EXPECT_EQ(maint_test::run_path_export(r.op, link, path.c_str()), -1);
        EXPECT_TRUE(model.host_frames().empty()) << model.host_frames().size() << " frames";
        EXPECT_TRUE(plat::testing::calls_named("ReadFile").empty());
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
}

// ---- replies too short to use -------------------------------------------------------------

struct ShortReply {
    const char* name;
    std::function<int32_t(ZQ_Link, const char* image)> run;
    std::vector<std::vector<uint8_t>> replies;  // payloads, fed in order
    int32_t result;
    std::vector<uint16_t> sent;  // the requests the probe saw
    size_t image_length = 300;   // of the image file given (one chunk of firmware: 100)
};

std::vector<uint8_t> sector_head(size_t data_bytes) {
    std::vector<uint8_t> head(data_bytes, 0);
    if (data_bytes >= 36) {
        put_le32(&head[24], 0x00800000u);  // flash size
        put_le32(&head[28], kMem0Addr);
        put_le32(&head[32], 0x00100000u);
    }
    return head;
}

std::vector<ShortReply> short_replies() {
    const auto firmware = [](ZQ_Link l, const char* image) {
        return ZQ55xx_FirmwareUpdate(l, image, kFlashAt);
    };
    const auto store = [](ZQ_Link l, const char* image) {
        return ZQ55xx_StoreApplication(l, image, kMem0Addr);
    };
    return {
        {"firmware: a query reply of its status only",
         firmware,
         {reply(0)},
         -1,
         {CMD_QUERY_FLASH},
         100},
        {"firmware: a query reply of four data bytes",
         firmware,
         {reply(0, {1, 2, 3, 4}), reply(0), reply(0), reply(0)},
         0,
         {CMD_QUERY_FLASH, CMD_ERASE_FLASH, CMD_WRITE_FLASH, CMD_VERIFY_FLASH},
         100},
        {"store: a query reply of its status only", store, {reply(0)}, -1, {CMD_QUERY_FLASH}},
        {"store: a sector reply of 30 data bytes",
         store,
         {reply(0, {1, 2, 3, 4}), reply(0, sector_head(30))},
         -1,
         {CMD_QUERY_FLASH, CMD_READ_FLASH}},
        {"store: a sector reply of 36 data bytes",
         store,
         {reply(0, {1, 2, 3, 4}), reply(0, sector_head(36)), reply(0), reply(0), reply(0),
          reply(0)},
         0,
         {CMD_QUERY_FLASH, CMD_READ_FLASH, CMD_ERASE_FLASH, CMD_WRITE_FLASH, CMD_WRITE_FLASH,
          CMD_VERIFY_FLASH}},
        {"configuration: a read reply of 255 data bytes",
         [](ZQ_Link l, const char*) { return ZQ55xx_ConfigureUSBSerial(l, 1); },
         {reply(0, std::vector<uint8_t>(255, 0x33))},
         -1,
         {CMD_READ_FLASH}},
        {"configuration: a read reply of 257 data bytes",
         [](ZQ_Link l, const char*) { return ZQ55xx_ConfigureIP(l, 1); },
         {reply(0, std::vector<uint8_t>(257, 0x33))},
         -1,
         {CMD_READ_FLASH}},
    };
}

void PrintTo(const ShortReply& r, std::ostream* os) {
    *os << r.name;
}

class MaintShortReplies : public maint_test::ScriptedLinkFixture,
                          public ::testing::WithParamInterface<ShortReply> {};

TEST_P(MaintShortReplies, AreUsedOrRefusedAtTheirLength) {
    const ShortReply& r = GetParam();
    const std::string image = temp_file("maint_short_reply.bin", pattern(r.image_length));
    for (const auto& payload : r.replies) feed(payload);
    EXPECT_EQ(r.run(link, image.c_str()), r.result);
    EXPECT_EQ(codes(requests()), r.sent);
}

INSTANTIATE_TEST_SUITE_P(Replies, MaintShortReplies, ::testing::ValuesIn(short_replies()));

}  // namespace
