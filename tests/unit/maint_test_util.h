// Helpers of the maintenance tests: image files on disk, hand-made reply frames for a scripted
// port, and the requests a scripted port saw.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "corvidu_io.h"
#include "platform/double.h"
#include "tests/support/scripted_frames.h"
#include "tests/support/scripted_link.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_data.h"

namespace maint_test {

using test_support::pattern;
using test_support::temp_file;  // image files, named per process (ctest runs tests side by side)

using test_support::reply_frame;

// A reply payload: big-endian status followed by data.
inline std::vector<uint8_t> reply(uint16_t status, const std::vector<uint8_t>& data = {}) {
    // Byte by byte (see reply_frame: g++ warns about a block copy here).
    std::vector<uint8_t> out(2, 0);
    put_be16(out.data(), status);
    for (const uint8_t byte : data) out.push_back(byte);
    return out;
}

// Feeds reply payloads to a scripted port, numbering the frames 0, 1, 2...
inline void feed_replies(plat::testing::ScriptedDevice& device,
                         const std::vector<std::vector<uint8_t>>& payloads) {
    uint8_t seq = 0;
    for (const auto& p : payloads) device.feed(reply_frame(seq++, p));
}

// The request payloads that the host wrote to a scripted port, break bytes skipped.
inline std::vector<std::vector<uint8_t>> written_requests(
    const plat::testing::ScriptedDevice& device) {
    return test_support::written_payloads(device);
}

inline uint16_t code_of(const std::vector<uint8_t>& request) {
    return get_be16(request.data());
}
inline uint32_t field1(const std::vector<uint8_t>& request) {
    return get_be32(request.data() + 2);
}
inline uint32_t field2(const std::vector<uint8_t>& request) {
    return get_be32(request.data() + 6);
}
inline uint32_t field3(const std::vector<uint8_t>& request) {
    return get_be32(request.data() + 10);
}

inline std::vector<uint16_t> codes(const std::vector<std::vector<uint8_t>>& requests) {
    std::vector<uint16_t> out;
    for (const auto& r : requests) out.push_back(code_of(r));
    return out;
}

inline uint32_t sum_of(const uint8_t* data, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += data[i];
    return s;
}

// The progress events of one long operation, each {phase, done, total}.
struct ProgressEvents {
    std::vector<std::vector<uint32_t>> events;

    static void CORVIDU_IO_CALL record(void* context, int32_t phase, uint32_t done,
                                       uint32_t total) {
        static_cast<ProgressEvents*>(context)->events.push_back(
            {static_cast<uint32_t>(phase), done, total});
    }
};

using test_support::ScriptedLinkFixture;

// The probe model on COM5 with a link open on it; at the end every buffer that an operation
// took from the platform heap must have been given back.
class OpenLinkFixture : public test_support::SimFixture {
protected:
    ZQ_Link link = nullptr;
    long allocations_before = 0;

    // What a test wants in place before the link opens (the model's flash, say).
    virtual void before_open() {}

    void SetUp() override {
        SimFixture::SetUp();
        before_open();
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
        allocations_before = plat::testing::live_allocations();
    }
    void TearDown() override {
        EXPECT_EQ(plat::testing::live_allocations(), allocations_before) << "buffer not freed";
        ZQ55xx_Close(link);
        SimFixture::TearDown();
    }
};

// The three operations on an image, as the tests of each behaviour take them in turn, at the
// addresses those tests use: a firmware update, an application store, a download.
enum class ImageOp { Firmware, Store, Load };
constexpr uint32_t kImageFlashAt = 0x00100000u;  // the firmware image
constexpr uint32_t kImageStoreAt = 0x20000000u;  // window 0 of the model's configuration sector
constexpr uint32_t kImageLoadAt = 0x20001000u;   // the download

// The operation's ZQ55xx_ export on the file `path`.
inline int32_t run_path_export(ImageOp op, ZQ_Link link, const char* path) {
    switch (op) {
        case ImageOp::Firmware:
            return ZQ55xx_FirmwareUpdate(link, path, kImageFlashAt);
        case ImageOp::Store:
            return ZQ55xx_StoreApplication(link, path, kImageStoreAt);
        case ImageOp::Load:
            return ZQ55xx_LoadApplication(link, path, kImageLoadAt);
    }
    return -99;
}

}  // namespace maint_test
