// What is checked is what is written: the long operations take their image once (a file opened
// once, its length taken once, its bytes read once; the caller's bytes copied once), so that an
// image that changes while it is written changes nothing that reaches the probe. And the image
// forms of the calls, which take the bytes in place of a path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "command/probe_command.h"
#include "corvidu_io.h"
#include "maint_test_util.h"
#include "platform/double.h"
#include "tests/support/sim_device.h"

namespace {

using maint_test::code_of;
using maint_test::field2;
using maint_test::pattern;
using maint_test::temp_file;

using Op = maint_test::ImageOp;
constexpr uint32_t kFlashAt = maint_test::kImageFlashAt;
constexpr uint32_t kAppAt = 0x00040000u;  // the stored application
constexpr uint32_t kMem0Addr = maint_test::kImageStoreAt;
constexpr uint32_t kLoadAt = maint_test::kImageLoadAt;
constexpr uint32_t kConfigSector = 0x007FF000u;

struct Operation {
    const char* name;
    Op op;
    uint32_t length;  // of the image the tests write
};

// Each image is longer than a stdio buffer: the C library reads a small file into its buffer
// already when the library seeks to its end for its length, and not at the read.
const Operation kOperations[] = {
    {"firmware update", Op::Firmware, 5000},
    {"application store", Op::Store, 5000},
    {"download", Op::Load, 5000},
};

int32_t run_path(Op op, ZQ_Link link, const char* path, CVIO_ProgressFn fn, void* context) {
    switch (op) {
        case Op::Firmware:
            return CVIO_FirmwareUpdate(link, path, kFlashAt, fn, context);
        case Op::Store:
            return CVIO_StoreApplication(link, path, kMem0Addr, fn, context);
        case Op::Load:
            return CVIO_LoadApplication(link, path, kLoadAt, fn, context);
    }
    return -99;
}

int32_t run_image(Op op, ZQ_Link link, const void* image, uint32_t length, CVIO_ProgressFn fn,
                  void* context) {
    switch (op) {
        case Op::Firmware:
            return CVIO_FirmwareUpdateImage(link, image, length, kFlashAt, fn, context);
        case Op::Store:
            return CVIO_StoreApplicationImage(link, image, length, kMem0Addr, fn, context);
        case Op::Load:
            return CVIO_LoadApplicationImage(link, image, length, kLoadAt, fn, context);
    }
    return -99;
}

// Runs `action` at the first progress report of an operation.
struct AtFirstReport {
    std::function<void()> action;
    bool ran = false;

    static void CORVIDU_IO_CALL report(void* context, int32_t, uint32_t, uint32_t) {
        AtFirstReport* at = static_cast<AtFirstReport*>(context);
        if (at->ran) return;
        at->ran = true;
        at->action();
    }
};

class MaintImageSource : public maint_test::OpenLinkFixture {
protected:
    // The `length` image bytes as they reached the probe: from the flash for a firmware image
    // (inside its wrapper) and a stored application, from the memory for a download.
    std::vector<uint8_t> image_seen(Op op, uint32_t length) {
        switch (op) {
            case Op::Firmware:
                return flash_at(kFlashAt + 16, length);
            case Op::Store:
                return flash_at(kAppAt, length);
            case Op::Load:
                return model.read_memory(kLoadAt, length);
        }
        return {};
    }
    // How many bytes the probe was given to hold: the image length in the firmware header, the
    // bytes programmed below the configuration sector for a store, the bytes written to memory
    // for a download.
    uint32_t length_told(Op op) {
        if (op == Op::Firmware) return get_le32(&model.flash()[kFlashAt + 12]);
        const uint16_t command = op == Op::Store ? CMD_WRITE_FLASH : CMD_WRITE_MEMORY;
        uint32_t total = 0;
        for (const auto& p : host_payloads()) {
            if (code_of(p) != command) continue;
            // A store's writes of the configuration sector (its record) are not the image's.
            if (op == Op::Store && maint_test::field1(p) >= kConfigSector) continue;
            total += field2(p);
        }
        return total;
    }
    static uint32_t length_expected(Op op, uint32_t length) {
        if (op == Op::Firmware) return (length + 3u) & ~3u;
        if (op == Op::Store) return (length + 255u) & ~255u;
        return length;
    }
    // For a firmware image: the word in its header and in its trailer is the word at offset 4
    // of the image that the wrapper holds.
    void expect_wrapper_agrees(uint32_t length) {
        const uint32_t word = get_le32(&model.flash()[kFlashAt + 16 + 4]);
        const uint32_t padded = (length + 3u) & ~3u;
        EXPECT_EQ(get_le32(&model.flash()[kFlashAt + 8]), word);
        EXPECT_EQ(get_le32(&model.flash()[kFlashAt + 16 + padded + 4]), word);
    }
    std::vector<uint8_t> flash_at(uint32_t address, uint32_t count) {
        return std::vector<uint8_t>(model.flash().begin() + address,
                                    model.flash().begin() + address + count);
    }
};

// ---- A file that changes ------------------------------------------------------------------

enum class Change { Grow, Shrink, Rewrite, Replace };

struct ChangeCase {
    const char* name;
    Change change;
};

const ChangeCase kChanges[] = {
    {"grows", Change::Grow},
    {"shrinks", Change::Shrink},
    {"is rewritten in place", Change::Rewrite},
    {"is replaced by another file", Change::Replace},
};

// A different image for each case, so that nothing left by an earlier case passes for it.
std::vector<uint8_t> image_of_case(const Operation& o, const ChangeCase& c, unsigned salt) {
    return pattern(o.length, 20u + static_cast<unsigned>(c.change) + salt);
}

// The image file at `path`, `original` long, changed as `change` says: grown by 5000 bytes,
// cut to half, its bytes rewritten in place (the same file), or another file renamed over it.
// The bytes the file then holds for its first original.size() bytes.
std::vector<uint8_t> change_file(const std::string& path, const std::vector<uint8_t>& original,
                                 Change change) {
    std::vector<uint8_t> now = original;
    switch (change) {
        case Change::Grow: {
            FILE* f = std::fopen(path.c_str(), "ab");
            const std::vector<uint8_t> more = pattern(5000, 9);
            EXPECT_EQ(std::fwrite(more.data(), 1, more.size(), f), more.size());
            std::fclose(f);
            break;
        }
        case Change::Shrink:
            EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(original.size() / 2)), 0);
            now.resize(original.size() / 2);
            break;
        case Change::Rewrite: {
            FILE* f = std::fopen(path.c_str(), "r+b");
            now = pattern(original.size(), 7);
            EXPECT_EQ(std::fwrite(now.data(), 1, now.size(), f), now.size());
            std::fclose(f);
            break;
        }
        case Change::Replace: {
            const std::string other = path + ".new";
            test_support::write_file(other, pattern(original.size() + 3000, 8).data(),
                                     original.size() + 3000);
            EXPECT_EQ(std::rename(other.c_str(), path.c_str()), 0);
            break;
        }
    }
    return now;
}

// Once the file has been read (at the first report), nothing done to it reaches the probe:
// the operation writes the bytes it read, and only those.
TEST_F(MaintImageSource, AFileChangedAfterItWasReadIsWrittenAsItWasRead) {
    for (const Operation& o : kOperations) {
        for (const ChangeCase& c : kChanges) {
            SCOPED_TRACE(std::string(o.name) + ", the file " + c.name);
            model.clear_frames();
            const std::vector<uint8_t> original = image_of_case(o, c, 0);
            const std::string path = temp_file("maint_changing.bin", original);
            const size_t opened = plat::testing::opened_paths().size();
            AtFirstReport at{[&] { change_file(path, original, c.change); }};
            ASSERT_EQ(run_path(o.op, link, path.c_str(), AtFirstReport::report, &at), 0);
            EXPECT_TRUE(at.ran);
            EXPECT_EQ(image_seen(o.op, o.length), original);
            EXPECT_EQ(length_told(o.op), length_expected(o.op, o.length));
            if (o.op == Op::Firmware) expect_wrapper_agrees(o.length);
            EXPECT_EQ(plat::testing::opened_paths().size(), opened + 1) << "opened again";
        }
    }
}

// A file that changes after its length was taken and before it was read (met at the
// allocation of the buffer it is read into), under the extensions and the probe-link calls
// alike: the length taken is the length written. A file grown meanwhile is written at that
// length, one replaced is read from the file that was opened, one rewritten in place is
// written as read, its wrapper made from the same bytes; one that has shrunk cannot be read
// whole and nothing is sent.
TEST_F(MaintImageSource, AFileChangedBetweenItsLengthAndItsReadIsWrittenAtTheLengthTaken) {
    for (const bool probe_link_call : {false, true}) {
        for (const Operation& o : kOperations) {
            for (const ChangeCase& c : kChanges) {
                SCOPED_TRACE(std::string(probe_link_call ? "ZQ55xx_ " : "CVIO_ ") + o.name +
                             ", the file " + c.name);
                model.clear_frames();
                const std::vector<uint8_t> original = image_of_case(o, c, probe_link_call ? 8 : 4);
                const std::string path = temp_file("maint_changing.bin", original);
                const size_t opened = plat::testing::opened_paths().size();
                std::vector<uint8_t> now;
                bool changed = false;
                plat::testing::set_allocation_hook([&](size_t) {
                    if (changed) return;
                    changed = true;
                    now = change_file(path, original, c.change);
                });
                const int32_t result = probe_link_call
                                           ? maint_test::run_path_export(o.op, link, path.c_str())
                                           : run_path(o.op, link, path.c_str(), nullptr, nullptr);
                plat::testing::set_allocation_hook(nullptr);
                ASSERT_TRUE(changed);
                EXPECT_EQ(plat::testing::opened_paths().size(), opened + 1) << "opened again";
                if (c.change == Change::Shrink) {
                    EXPECT_EQ(result, -1);
                    EXPECT_TRUE(model.host_frames().empty());
                    CVIO_Failure failure{};
                    CVIO_GetLastFailure(&failure);
                    EXPECT_NE(std::string(failure.text).find("could not be read whole"),
                              std::string::npos)
                        << failure.text;
                    continue;
                }
                ASSERT_EQ(result, 0);
                EXPECT_EQ(image_seen(o.op, o.length), c.change == Change::Rewrite ? now : original);
                EXPECT_EQ(length_told(o.op), length_expected(o.op, o.length));
                if (o.op == Op::Firmware) expect_wrapper_agrees(o.length);
            }
        }
    }
}

// ---- The image forms ----------------------------------------------------------------------

// The bytes of a file handed to an image form make the same traffic, frame for frame, as the
// file handed to the path form, and open no file.
TEST_F(MaintImageSource, ImageFormsSendWhatThePathFormsSendForTheSameBytes) {
    for (const Operation& o : kOperations) {
        SCOPED_TRACE(o.name);
        const std::vector<uint8_t> image = pattern(o.length, 5);
        const std::string path = temp_file("maint_image_form.bin", image);
        model.clear_frames();
        ASSERT_EQ(run_path(o.op, link, path.c_str(), nullptr, nullptr), 0);
        const auto by_path = host_payloads();
        model.clear_frames();
        const size_t opened = plat::testing::opened_paths().size();
        maint_test::ProgressEvents events;
        ASSERT_EQ(run_image(o.op, link, image.data(), o.length, maint_test::ProgressEvents::record,
                            &events),
                  0);
        EXPECT_EQ(host_payloads(), by_path);
        EXPECT_EQ(plat::testing::opened_paths().size(), opened);
        ASSERT_FALSE(events.events.empty());
        EXPECT_EQ(events.events.back()[0], static_cast<uint32_t>(CVIO_PHASE_DONE));
        EXPECT_EQ(image_seen(o.op, o.length), image);
    }
}

// The caller's bytes are copied before anything is sent: changed from the progress callback,
// they change nothing that is written.
TEST_F(MaintImageSource, ImageFormsWriteTheBytesAsTheCallFoundThem) {
    for (const Operation& o : kOperations) {
        SCOPED_TRACE(o.name);
        model.clear_frames();
        const std::vector<uint8_t> original = pattern(o.length, 6);
        std::vector<uint8_t> image = original;
        AtFirstReport at{[&] { std::fill(image.begin(), image.end(), 0x5A); }};
        ASSERT_EQ(run_image(o.op, link, image.data(), o.length, AtFirstReport::report, &at), 0);
        EXPECT_TRUE(at.ran);
        EXPECT_EQ(image_seen(o.op, o.length), original);
        if (o.op == Op::Firmware) expect_wrapper_agrees(o.length);
    }
}

// Refusals: a null link and a null image with a length are refused arguments (-2); an empty
// application and a firmware image too large for a 32-bit image size fail (-1); none sends
// anything. An empty firmware image (a null pointer of length 0) is wrapped as an empty file is.
TEST_F(MaintImageSource, ImageFormsRefuseBeforeAnythingIsSent) {
    const uint8_t byte = 0x42;
    for (const Operation& o : kOperations) {
        SCOPED_TRACE(o.name);
        EXPECT_EQ(run_image(o.op, nullptr, &byte, 1, nullptr, nullptr), CVIO_ERR_REFUSED);
        EXPECT_EQ(run_image(o.op, link, nullptr, 1, nullptr, nullptr), CVIO_ERR_REFUSED);
        CVIO_Failure failure{};
        CVIO_GetLastFailure(&failure);
        EXPECT_EQ(failure.reason, CVIO_REASON_OTHER);
        EXPECT_NE(std::string(failure.text).find("null"), std::string::npos) << failure.text;
        if (o.op != Op::Firmware) {
            EXPECT_EQ(run_image(o.op, link, &byte, 0, nullptr, nullptr), -1);
            CVIO_GetLastFailure(&failure);
            EXPECT_NE(std::string(failure.text).find("is empty"), std::string::npos)
                << failure.text;
        }
    }
    EXPECT_EQ(CVIO_FirmwareUpdateImage(link, &byte, 0xFFFFFFFFu - 278u, kFlashAt, nullptr, nullptr),
              -1);
    EXPECT_TRUE(model.host_frames().empty());

    ASSERT_EQ(CVIO_FirmwareUpdateImage(link, nullptr, 0, kFlashAt, nullptr, nullptr), 0);
    const std::vector<uint8_t> header = flash_at(kFlashAt, 16);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "VEKO");
    EXPECT_EQ(get_le32(&header[8]), 0u);   // the image word
    EXPECT_EQ(get_le32(&header[12]), 0u);  // L
    EXPECT_EQ(flash_at(kFlashAt + 16, 4), (std::vector<uint8_t>{0x06, 0x59, 0x53, 0x58}));
    EXPECT_EQ(length_told(Op::Firmware), 0u);
}

// The image forms are refused from inside a progress callback, as the path forms are.
struct CallsImageForms {
    ZQ_Link link;
    std::vector<int32_t> results;

    static void CORVIDU_IO_CALL report(void* context, int32_t, uint32_t, uint32_t) {
        CallsImageForms* c = static_cast<CallsImageForms*>(context);
        if (!c->results.empty()) return;
        const uint8_t byte = 1;
        for (Op op : {Op::Firmware, Op::Store, Op::Load}) {
            c->results.push_back(run_image(op, c->link, &byte, 1, nullptr, nullptr));
        }
    }
};

TEST_F(MaintImageSource, ImageFormsAreRefusedFromInsideAProgressCallback) {
    const std::vector<uint8_t> image = pattern(300, 2);
    CallsImageForms calls{link, {}};
    ASSERT_EQ(CVIO_FirmwareUpdateImage(link, image.data(), 300, kFlashAt, CallsImageForms::report,
                                       &calls),
              0);
    EXPECT_EQ(calls.results, (std::vector<int32_t>{-1, -1, -1}));
    // The update alone reached the probe: query, one erase, two chunks, verify.
    EXPECT_EQ(host_payloads().size(), 1u + 1u + 2u + 1u);
}

}  // namespace
