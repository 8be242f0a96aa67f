// The baseline operations, written from the wire's command layouts alone.
#include "bench/baseline.h"

#include <cstdio>
#include <cstring>

namespace bench {

namespace {

// Runs the flash and message exchanges over a RawWire with no layer between, as big-endian
// commands built by hand. Each of the three public functions owns one Exchange, whose buffers are
// reused for one command after another, so a reply has to be used or copied out before the next
// command goes. The two store functions build their whole image in memory first, then query,
// erase, program and verify in that order, and stop at the first step that fails. The application
// store goes on to rewrite a record inside the configuration sector by reading, changing, erasing
// and programming the full 4096 bytes.
constexpr uint32_t kChunk = 556;
constexpr uint32_t kFlashChunk = 256;
constexpr uint32_t kSector = 4096;
constexpr uint32_t kConfigSector = 0x007FF000u;
constexpr uint32_t kAppFlash = 0x00040000u;

constexpr uint16_t kWriteMsg = 0x00C8;
constexpr uint16_t kReadMsg = 0x00C9;
constexpr uint16_t kEraseFlash = 0x000A;
constexpr uint16_t kWriteFlash = 0x000B;
constexpr uint16_t kVerifyFlash = 0x000C;
constexpr uint16_t kReadFlash = 0x000D;
constexpr uint16_t kQueryFlash = 0x000E;

// Request and reply buffers for one command at a time; reply_length is set by the wire and tells
// how much of reply belongs to the last command.
struct Exchange {
    uint8_t request[kMaxPayload];
    uint8_t reply[kMaxPayload];
    size_t reply_length = 0;
};

// Lays out the ten bytes that the flash commands share: code at 0, first at 2, second at 6. The
// returned 10 is the offset at which a caller appends its data or checksum.
size_t put_command(uint8_t* p, uint16_t code, uint32_t first, uint32_t second) {
    put_be16(p, code);
    put_be32(p + 2, first);
    put_be32(p + 6, second);
    return 10;
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // An empty file gives an empty vector and still counts as read; the callers decide whether
    // that is acceptable.
    bytes->resize(n > 0 ? static_cast<size_t>(n) : 0);
    const bool ok =
        bytes->empty() || std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size();
    std::fclose(f);
    return ok;
}

// Adds the bytes modulo 2^32, the checksum form that verify sends along.
uint32_t byte_sum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return sum;
}

bool simple(RawWire& wire, Exchange& x, uint16_t code, uint32_t first, uint32_t second) {
    const size_t n = put_command(x.request, code, first, second);
    return wire.command_ok(x.request, n, x.reply, &x.reply_length);
}

// The reply's contents are not looked at; it only has to be an accepted one of at least 6 bytes.
bool query_flash(RawWire& wire, Exchange& x) {
    return simple(wire, x, kQueryFlash, 0, 0) && x.reply_length >= 6;
}

bool erase(RawWire& wire, Exchange& x, uint32_t address, uint32_t size) {
    // Steps in whole sectors, so a partly used last sector is erased too: size 4352 erases at
    // address and address + 4096. The 64-bit product keeps the comparison from wrapping for sizes
    // near 2^32.
    for (uint32_t k = 0; uint64_t(k) * kSector < size; ++k) {
        if (!simple(wire, x, kEraseFlash, address + k * kSector, 0)) return false;
    }
    return true;
}

// The size must be a multiple of 256, because each pass copies a full 256 bytes from the image;
// callers round up and pad beforehand. The range must already be erased.
bool program(RawWire& wire, Exchange& x, const uint8_t* image, uint32_t address, uint32_t size) {
    for (uint32_t offset = 0; offset < size; offset += kFlashChunk) {
        const size_t n = put_command(x.request, kWriteFlash, address + offset, kFlashChunk);
        std::memcpy(x.request + n, image + offset, kFlashChunk);
        if (!wire.command_ok(x.request, n + kFlashChunk, x.reply, &x.reply_length)) return false;
    }
    return true;
}

bool verify(RawWire& wire, Exchange& x, uint32_t address, uint32_t length, uint32_t sum) {
    const size_t n = put_command(x.request, kVerifyFlash, address, length);
    // The checksum follows the ten command bytes, which makes a 14-byte request.
    put_be32(x.request + n, sum);
    return wire.command_ok(x.request, n + 4, x.reply, &x.reply_length);
}

}  // namespace

long baseline_message_roundtrip(RawWire& wire, const std::vector<uint8_t>& message,
                                std::vector<uint8_t>& echo) {
    Exchange x;
    const uint32_t length = static_cast<uint32_t>(message.size());
    // Bit 0x0001 marks the first chunk and 0x0008 the last. A 1024-byte message goes as 556 bytes
    // with 0x0001 and 468 bytes with 0x0008; one that fits a single chunk carries 0x0009.
    uint16_t flags = 0x0001;
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t n = length - offset < kChunk ? length - offset : kChunk;
        if (offset + n == length) flags = static_cast<uint16_t>(flags | 0x0008);
        put_be16(x.request, kWriteMsg);
        put_be32(x.request + 2, offset);
        put_be32(x.request + 6, n);
        put_be16(x.request + 10, flags);
        std::memcpy(x.request + 12, message.data() + offset, n);
        if (!wire.command_ok(x.request, 12 + n, x.reply, &x.reply_length)) return -1;
        // From the second chunk on the first-chunk bit has to be off.
        flags = static_cast<uint16_t>(flags & ~0x0001);
        offset += n;
    }

    // The readiness poll: the request 00 C9 and ten zero bytes, until a value says data waits.
    std::memset(x.request, 0, 12);
    put_be16(x.request, kReadMsg);
    for (;;) {
        if (!wire.command_ok(x.request, 12, x.reply, &x.reply_length)) return -1;
        if (x.reply_length >= 6 && get_be32(x.reply + 2) != 0) break;
    }

    // Counts the bytes stored so far and doubles as the offset asked for in the next read.
    uint32_t total = 0;
    for (;;) {
        put_be16(x.request, kReadMsg);
        put_be32(x.request + 2, total);
        put_be32(x.request + 6, kChunk);
        put_be16(x.request + 10, 0);
        if (!wire.command_ok(x.request, 12, x.reply, &x.reply_length)) return -1;
        if (x.reply_length < 6) return -1;
        // Two leading bytes and a 4-byte value come before the data. The count is cut to one chunk
        // and then to the room left in echo, which the caller must have sized beforehand, as it is
        // never grown here.
        size_t n = x.reply_length - 6;
        if (n > kChunk) n = kChunk;
        if (n > echo.size() - total) n = echo.size() - total;
        std::memcpy(echo.data() + total, x.reply + 6, n);
        total += static_cast<uint32_t>(n);
        // A zero value in the reply ends the message; a full echo ends the loop even if the value
        // is still nonzero.
        if (get_be32(x.reply + 2) == 0 || total >= echo.size()) break;
    }
    return static_cast<long>(total);
}

bool baseline_firmware_update(RawWire& wire, const std::string& path, uint32_t flash_address) {
    std::vector<uint8_t> file;
    if (!read_file(path, &file)) return false;
    const uint32_t n = static_cast<uint32_t>(file.size());
    // Room for a 16-byte header and an 8-byte trailer, rounded up to 256: n + 24 + 255 is n + 279.
    // A file of 1000 bytes gives 1024, one of 1001 bytes gives 1280.
    const uint32_t size = (n + 279u) & ~0xFFu;
    // The trailer starts on a 4-byte boundary after the file, and the header stores this rounded
    // length. It still fits, since size is a multiple of 4 that is at least n + 24.
    const uint32_t rounded = (n + 3u) & ~3u;
    std::vector<uint8_t> image(size, 0xFF);
    uint8_t word[4] = {0, 0, 0, 0};
    // Takes bytes 4 to 7 of the file; positions past the end of a shorter file stay zero. The same
    // four bytes go into both the header and the trailer.
    for (uint32_t i = 4; i < 8 && i < n; ++i) word[i - 4] = file[i];
    std::memcpy(image.data(), "VEKO", 4);
    const uint8_t start_tag[4] = {0x01, 0x59, 0x53, 0x58};
    const uint8_t end_tag[4] = {0x06, 0x59, 0x53, 0x58};
    std::memcpy(image.data() + 4, start_tag, 4);
    std::memcpy(image.data() + 8, word, 4);
    put_le32(image.data() + 12, rounded);
    if (n > 0) std::memcpy(image.data() + 16, file.data(), n);
    std::memcpy(image.data() + 16 + rounded, end_tag, 4);
    std::memcpy(image.data() + 20 + rounded, word, 4);

    Exchange x;
    // The checksum covers the wrapped image with its 0xFF padding, exactly the bytes programmed.
    return query_flash(wire, x) && erase(wire, x, flash_address, size) &&
           program(wire, x, image.data(), flash_address, size) &&
           verify(wire, x, flash_address, size, byte_sum(image.data(), size));
}

bool baseline_store_application(RawWire& wire, const std::string& path) {
    std::vector<uint8_t> file;
    if (!read_file(path, &file) || file.empty()) return false;
    // Rounds up to whole 256-byte flash chunks, with 0xFF filling the tail: 1000 bytes become
    // 1024.
    const uint32_t size = (static_cast<uint32_t>(file.size()) + 255u) & ~0xFFu;
    std::vector<uint8_t> image(size, 0xFF);
    std::memcpy(image.data(), file.data(), file.size());

    Exchange x;
    if (!query_flash(wire, x)) return false;
    // Just the length is checked here, 2 leading bytes plus at least 36 of data; the sector is
    // read again in full before it is changed.
    if (!simple(wire, x, kReadFlash, kConfigSector, 256) || x.reply_length < 38) return false;
    if (!erase(wire, x, kAppFlash, size) || !program(wire, x, image.data(), kAppFlash, size)) {
        return false;
    }
    for (uint32_t offset = 0; offset < size; offset += kSector) {
        // The last piece may be shorter: a size of 4352 is verified as 4096 bytes and then 256.
        const uint32_t length = size - offset < kSector ? size - offset : kSector;
        if (!verify(wire, x, kAppFlash + offset, length, byte_sum(image.data() + offset, length))) {
            return false;
        }
    }
    // An image below one sector ends here with success and leaves the configuration sector
    // untouched. The rounded size decides, so a file of 3841 bytes already counts as 4096 and goes
    // on.
    if (size < kSector) return true;

    uint8_t sector[kSector];
    // The whole sector is kept in memory because the erase below clears all of it. A piece must be
    // exactly 2 + 256 bytes, or the copy would have gaps.
    for (uint32_t k = 0; k < kSector / 256; ++k) {
        if (!simple(wire, x, kReadFlash, kConfigSector + k * 256, 256) || x.reply_length != 258) {
            return false;
        }
        std::memcpy(sector + k * 256, x.reply + 2, 256);
    }
    // Bytes 28 to 31 are the eighth little-endian word of the sector, the place of Mem0Addr in
    // FeatureBlock.
    const uint32_t mem0_addr = uint32_t(sector[28]) | uint32_t(sector[29]) << 8 |
                               uint32_t(sector[30]) << 16 | uint32_t(sector[31]) << 24;
    // The record fills the second 256-byte piece of the sector. It is zeroed first so that nothing
    // of an earlier record remains after the five words, the last of which is the complement of
    // the first.
    uint8_t* record = sector + 256;
    std::memset(record, 0, 256);
    put_le32(record, 0xB00A1802u);
    put_le32(record + 4, kAppFlash);
    put_le32(record + 8, mem0_addr);
    put_le32(record + 12, size);
    put_le32(record + 16, ~0xB00A1802u);
    return erase(wire, x, kConfigSector, kSector) &&
           program(wire, x, sector, kConfigSector, kSector);
}

}  // namespace bench
