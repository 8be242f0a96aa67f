// Shared unit-tier helpers for a scripted port: hand-made probe reply frames, and the request
// payloads that the host wrote.
#pragma once

#include <cstdint>
#include <vector>

#include "base/byte_order.h"
#include "platform/double.h"

namespace test_support {

// A probe reply frame: 01 99 66, sequence number, whole length, status 0, payload.
inline std::vector<uint8_t> reply_frame(uint8_t seq, const std::vector<uint8_t>& payload) {
    // Byte by byte: inserting a range at the end of a short vector makes g++ (-O2 and -O3)
    // warn about the block copy (-Warray-bounds) on a path that never runs.
    std::vector<uint8_t> frame = {0x01, 0x99, 0x66, seq, 0, 0, 0, 0};
    put_be16(frame.data() + 4, static_cast<uint16_t>(8 + payload.size()));
    for (const uint8_t byte : payload) frame.push_back(byte);
    return frame;
}

// A scripted probe that answers the link's resynchronising flash reads (the 18-byte
// CMD_READ_FLASH frames a link sends to prove itself back in step after a failed receive) with
// as many zero bytes as they ask for, under sequence numbers from 100 up.
class ResyncAnswering : public plat::testing::ScriptedDevice {
public:
    uint8_t next_seq = 100;
    void host_wrote(const uint8_t* data, size_t count) override {
        ScriptedDevice::host_wrote(data, count);
        if (count == 18 && data[8] == 0x00 && data[9] == 0x0D) {
            feed(reply_frame(next_seq++, std::vector<uint8_t>(2 + data[17], 0x00)));
        }
    }
};

// The request payloads that the host wrote to a scripted port (zero break bytes skipped).
inline std::vector<std::vector<uint8_t>> written_payloads(
    const plat::testing::ScriptedDevice& device) {
    std::vector<std::vector<uint8_t>> out;
    const std::vector<uint8_t>& w = device.written;
    size_t pos = 0;
    while (pos < w.size()) {
        if (w[pos] == 0) {
            ++pos;
            continue;
        }
        if (pos + 8 > w.size()) break;
        const size_t length = get_be16(&w[pos + 4]);
        if (length < 8 || pos + length > w.size()) break;
        out.emplace_back(w.begin() + static_cast<long>(pos + 8),
                         w.begin() + static_cast<long>(pos + length));
        pos += length;
    }
    return out;
}

}  // namespace test_support
