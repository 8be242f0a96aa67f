// The flash commands: read, erase a sector, program where erased, verify a byte sum, query.
//
// Requests: code, address, count or length (big-endian 32-bit), then data (program) or a byte
// sum (verify). Every range must lie inside the 8 MiB. Programming only turns erased bytes
// (0xFF) into data: when any target byte is neither 0xFF nor already the byte asked for, the
// whole command is refused and nothing changes.
#include "sim/model/model_internal.h"

namespace corvid_sim {
namespace detail {

namespace {

constexpr uint16_t kEraseFlash = 0x000A;
constexpr uint16_t kWriteFlash = 0x000B;
constexpr uint16_t kVerifyFlash = 0x000C;
constexpr uint16_t kReadFlash = 0x000D;
constexpr uint16_t kQueryFlash = 0x000E;

// The largest read fits a reply payload behind its status; the largest program a request
// behind its 10 bytes of code and fields.
constexpr uint32_t kMaxRead = kMaxPayload - 2;    // 566
constexpr uint32_t kMaxWrite = kMaxPayload - 10;  // 558

bool inside_flash(uint32_t address, uint32_t count) {
    return address <= kFlashSize && count <= kFlashSize - address;
}

Reply status_only(uint16_t status) {
    Reply r;
    r.status = status;
    return r;
}

Reply read_flash(const FlashStore& flash, uint32_t address, uint32_t count) {
    if (count > kMaxRead || !inside_flash(address, count)) return status_only(kStatusOutOfRange);
    Reply r;
    r.data.assign(flash.bytes().begin() + address, flash.bytes().begin() + address + count);
    return r;
}

Reply erase_sector(FlashStore& flash, uint32_t address) {
    if (address % kSectorSize != 0 || !inside_flash(address, kSectorSize)) {
        return status_only(kStatusOutOfRange);
    }
    std::fill(flash.bytes().begin() + address, flash.bytes().begin() + address + kSectorSize, 0xFF);
    flash.write_through(address, kSectorSize);
    Reply r;
    r.sectors_erased = 1;
    return r;
}

Reply program(FlashStore& flash, uint32_t address, uint32_t count, const uint8_t* data) {
    if (count > kMaxWrite || !inside_flash(address, count)) return status_only(kStatusOutOfRange);
    uint8_t* target = flash.bytes().data() + address;
    for (uint32_t i = 0; i < count; ++i) {
        if (target[i] != 0xFF && target[i] != data[i]) return status_only(kStatusNotErased);
    }
    std::copy(data, data + count, target);
    flash.write_through(address, count);
    Reply r;
    r.bytes_programmed = count;
    return r;
}

Reply verify(const FlashStore& flash, uint32_t address, uint32_t length, uint32_t sum) {
    if (!inside_flash(address, length)) return status_only(kStatusOutOfRange);
    uint32_t have = 0;
    for (uint32_t i = 0; i < length; ++i) have += flash.bytes()[address + i];
    return status_only(have == sum ? kStatusOk : kStatusVerifyMismatch);
}

Reply query() {
    Reply r;
    put_be32(r.data, kFlashSize);
    put_be32(r.data, kSectorSize);
    return r;
}

}  // namespace

bool is_flash_command(uint16_t code) {
    return code == kEraseFlash || code == kWriteFlash || code == kVerifyFlash ||
           code == kReadFlash || code == kQueryFlash;
}

Reply handle_flash_command(FlashStore& flash, const std::vector<uint8_t>& request) {
    if (request.size() < 10) return status_only(kStatusBadRequest);
    const uint16_t code = get_be16(request.data());
    const uint32_t address = get_be32(request.data() + 2);
    const uint32_t count = get_be32(request.data() + 6);
    switch (code) {
        case kReadFlash:
            return read_flash(flash, address, count);
        case kEraseFlash:
            return erase_sector(flash, address);
        case kWriteFlash:
            if (request.size() - 10 != count) return status_only(kStatusBadRequest);
            return program(flash, address, count, request.data() + 10);
        case kVerifyFlash:
            if (request.size() < 14) return status_only(kStatusBadRequest);
            return verify(flash, address, count, get_be32(request.data() + 10));
        default:
            return query();
    }
}

}  // namespace detail
}  // namespace corvid_sim
