#include "probe/flash_read.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/numbers.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr int kMaxPayload = 568;

void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Sends `request` (`size` bytes, the command `name` for `address`) and receives its reply into
// `reply` (kMaxPayload bytes); its status, 0xFFFF for a reply shorter than one.
uint16_t exchange(ZQ_Link link, const uint8_t* request, int32_t size, const char* name,
                  uint32_t address, uint8_t* reply, int32_t* length) {
    int32_t sent = 0;
    int32_t rc = ZQ55xx_PktSend(link, request, size, &sent);
    if (rc != ZQ_OK) {
        throw ToolError(kExitFailed, fmt::format("sending {} at {} failed: ZQ55xx_PktSend "
                                                 "returned {}",
                                                 name, hex32(address), rc));
    }
    rc = ZQ55xx_PktRecv(link, reply, length);
    if (rc != ZQ_OK) {
        throw ToolError(kExitFailed, fmt::format("no reply to {} at {}: ZQ55xx_PktRecv returned {}",
                                                 name, hex32(address), rc));
    }
    return *length >= 2 ? static_cast<uint16_t>(reply[0] << 8 | reply[1]) : 0xFFFF;
}

void read_chunk(ZQ_Link link, uint32_t address, uint8_t* out) {
    uint8_t request[10];
    put_be16(request, kCmdReadFlash);
    put_be32(request + 2, address);
    put_be32(request + 6, kReadChunk);
    uint8_t reply[kMaxPayload] = {};
    int32_t length = 0;
    const uint16_t status =
        exchange(link, request, sizeof request, "CMD_READ_FLASH", address, reply, &length);
    if (status != 0) {
        throw ToolError(kExitFailed, fmt::format("the probe refused CMD_READ_FLASH at {}: "
                                                 "status 0x{:04x}",
                                                 hex32(address), status));
    }
    if (length != static_cast<int32_t>(2 + kReadChunk)) {
        throw ToolError(kExitFailed, fmt::format("CMD_READ_FLASH at {} gave {} bytes, not {}",
                                                 hex32(address), length - 2, kReadChunk));
    }
    std::copy(reply + 2, reply + 2 + kReadChunk, out);
}

}  // namespace

bool verify_flash(ZQ_Link link, uint32_t address, uint32_t length, uint32_t sum, uint16_t* status) {
    uint8_t request[14];
    put_be16(request, kCmdVerifyFlash);
    put_be32(request + 2, address);
    put_be32(request + 6, length);
    put_be32(request + 10, sum);
    uint8_t reply[kMaxPayload] = {};
    int32_t got = 0;
    *status = exchange(link, request, sizeof request, "CMD_VERIFY_FLASH", address, reply, &got);
    return *status == 0;
}

std::vector<uint8_t> read_flash(ZQ_Link link, uint32_t address, uint32_t count) {
    std::vector<uint8_t> bytes((count + kReadChunk - 1) / kReadChunk * kReadChunk);
    for (uint32_t offset = 0; offset < count; offset += kReadChunk) {
        read_chunk(link, address + offset, bytes.data() + offset);
    }
    bytes.resize(count);
    return bytes;
}

uint32_t flash_word(const std::vector<uint8_t>& bytes, size_t offset) {
    if (offset + 4 > bytes.size()) return 0;
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace corvidctl
