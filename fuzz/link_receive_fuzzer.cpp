// Fuzz target: the link receive on an arbitrary incoming byte stream.
//
// Input: the bytes that arrive on the probe's port after the link is open. ZQ55xx_PktRecv is
// called again and again until the stream is used up (each call takes at least one byte while
// bytes wait). The caller's buffer is a heap block of exactly 568 bytes, so that a write past
// it is caught. Checked: a success delivers 1 to 568 bytes, a failure stores length 0, nothing
// is written to the port by a receive, and close leaves nothing allocated or open.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvidu_io.h"
#include "fuzz/fuzz_support.h"
#include "link/probe_link.h"

namespace {

constexpr unsigned kCom = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plat::testing::reset();
    plat::testing::ScriptedDevice device;
    plat::testing::attach_device(kCom, &device);
    ZQ_Link link = nullptr;
    FUZZ_CHECK(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0) == 0);
    const size_t written_at_open = device.written.size();
    device.feed(std::vector<uint8_t>(data, data + size));

    std::vector<uint8_t> buffer(kMaxPayload);
    size_t calls = 0;
    do {
        const size_t before = device.incoming.size();
        int32_t length = -12345;
        const int32_t result = ZQ55xx_PktRecv(link, buffer.data(), &length);
        FUZZ_CHECK(result == 0 || result == -1);
        if (result == 0) {
            FUZZ_CHECK(length >= 1 && length <= kMaxPayload);
        } else {
            FUZZ_CHECK(length == 0);
        }
        FUZZ_CHECK(before == 0 || device.incoming.size() < before);
        ++calls;
    } while (!device.incoming.empty() && calls <= size);
    FUZZ_CHECK(device.written.size() == written_at_open);

    FUZZ_CHECK(ZQ55xx_Close(link) == 0);
    fuzz_support::check_nothing_left();
    return 0;
}
