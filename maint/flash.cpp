// The flash commands: query the flash, erase a sector, program up to 256 bytes, verify a range
// against its byte sum, read flash; and the byte sum itself.
#include <cstring>

#include "base/byte_order.h"
#include "command/probe_command.h"
#include "maint/maint.h"
#include "maint/progress.h"

// Eight bytes at a time: each 64-bit word is split into its even and odd bytes, which add up
// in four 16-bit lanes; a lane takes at most 2 * 255 per word, so the lanes are emptied into
// the sum every 128 words, before one can overflow.
uint32_t byte_sum(const uint8_t* data, uint32_t count) {
    constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
    constexpr uint32_t kWordsPerRound = 128;
    uint32_t sum = 0;
    uint32_t i = 0;
    while (count - i >= 8) {
        uint32_t words = (count - i) / 8;
        if (words > kWordsPerRound) words = kWordsPerRound;
        uint64_t lanes = 0;
        for (uint32_t w = 0; w < words; ++w, i += 8) {
            uint64_t word;
            memcpy(&word, data + i, sizeof(word));
            lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
        }
        sum += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                     ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
    }
    for (; i < count; ++i) sum += data[i];
    return sum;
}

int32_t flash_query(ProbeLink* link) {
    put_request(link->maint_request, CMD_QUERY_FLASH, 0, 0);
    int32_t reply_length = 0;
    if (cmd_exchange(link, link->maint_request, kRequestHeader, link->maint_reply, &reply_length) !=
        0) {
        return -1;
    }
    if (reply_status(link->maint_reply, reply_length) != 0) return -1;  // recorded by the exchange
    if (reply_length < 6) {
        reply_too_short(link, link->maint_request);
        return -1;
    }
    return 0;
}

int32_t flash_erase_sector(ProbeLink* link, uint32_t sector_address) {
    put_request(link->maint_request, CMD_ERASE_FLASH, sector_address, 0);
    return cmd_require_ok(link, link->maint_request, kRequestHeader);
}

int32_t flash_program(ProbeLink* link, const uint8_t* data, uint32_t address, uint32_t count) {
    if (data == nullptr || count == 0 || count > kProgramChunk) return -1;
    return cmd_require_ok(link, link->maint_request,
                          put_program_request(link, data, address, count));
}

int32_t flash_verify(ProbeLink* link, uint32_t address, uint32_t length, uint32_t sum) {
    put_request(link->maint_request, CMD_VERIFY_FLASH, address, length);
    put_be32(link->maint_request + kRequestHeader, sum);
    return cmd_require_ok(link, link->maint_request, kRequestHeader + 4);
}

int32_t flash_read(ProbeLink* link, uint32_t address, uint32_t count, int32_t* reply_length) {
    put_request(link->maint_request, CMD_READ_FLASH, address, count);
    return cmd_exchange(link, link->maint_request, kRequestHeader, link->maint_reply, reply_length);
}
