// ZQ55xx_FirmwareUpdate: the image file wrapped into a FirmwareImage (header, file, fill,
// trailer, 0xFF to a multiple of 256 bytes), written to flash and confirmed by its byte sum.
#include <cstring>

#include "corvidu_io.h"
#include "link/byte_order.h"
#include "maint/maint.h"
#include "maint/progress.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kHeaderSize = 16;
// The largest file whose image size (n + 279, low 8 bits cleared) is still a 32-bit number.
constexpr uint32_t kMaxFileLength = 0xFFFFFFFFu - 279u;

const uint8_t kSignature[4] = {'V', 'E', 'K', 'O'};
const uint8_t kStartTag[4] = {0x01, 0x59, 0x53, 0x58};
const uint8_t kEndTag[4] = {0x06, 0x59, 0x53, 0x58};

uint32_t image_size(uint32_t file_length) {
    return (file_length + 279u) & ~0xFFu;
}

// The little-endian word at offsets 4 to 7 of the file; bytes past its end count as 0.
uint32_t read_image_word(FILE* file) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (fseek(file, 4, SEEK_SET) == 0) {
        const size_t got = fread(bytes, 1, sizeof bytes, file);
        (void)got;  // a short file leaves the missing bytes 0
    }
    return get_le32(bytes);
}

void write_wrapper(uint8_t* image, uint32_t file_length, uint32_t image_word) {
    const uint32_t padded = (file_length + 3u) & ~3u;
    memcpy(image, kSignature, 4);
    memcpy(image + 4, kStartTag, 4);
    put_le32(image + 8, image_word);
    put_le32(image + 12, padded);
    uint8_t* trailer = image + kHeaderSize + padded;
    memcpy(trailer, kEndTag, 4);
    put_le32(trailer + 4, image_word);
}

// The wrapped image must stay inside the 32-bit address space and off the configuration
// sector: erasing that sector for a firmware image would lose the probe's feature block,
// identity and network settings, and a range that wrapped past the top would erase the
// start of the flash instead.
bool range_allowed(uint32_t flash_address, uint32_t size) {
    const uint64_t begin = flash_address;
    const uint64_t end = begin + size;
    if (end > 0x100000000ull) return false;
    const uint64_t sector_end = uint64_t(kConfigSector) + kSectorSize;
    const uint64_t erased_end =
        begin + (uint64_t(size) + kSectorSize - 1) / kSectorSize * kSectorSize;
    return erased_end <= kConfigSector || begin >= sector_end;
}

int32_t write_image(ProbeLink* link, uint8_t* image, uint32_t file_length, uint32_t image_word,
                    uint32_t flash_address) {
    const uint32_t size = image_size(file_length);
    if (flash_query(link) != 0) return -1;
    if (flash_erase_range(link, flash_address, size) != 0) return -1;
    write_wrapper(image, file_length, image_word);
    if (flash_program_range(link, image, flash_address, size) != 0) return -1;
    if (flash_verify(link, flash_address, size, byte_sum(image, size)) != 0) return -1;
    report_progress(ProgressPhase::Verify, size, size);
    report_progress(ProgressPhase::Done, size, size);
    return 0;
}

}  // namespace

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_FirmwareUpdate(ZQ_Link link, const char* path,
                                                             uint32_t flash_address) {
    if (link == nullptr || path == nullptr) return -1;
    FILE* file = nullptr;
    uint32_t length = 0;
    if (image_file_open(path, &file, &length) != 0) return -1;
    if (length > kMaxFileLength) {
        fclose(file);
        return -1;
    }
    const uint32_t size = image_size(length);
    if (!range_allowed(flash_address, size)) {
        fclose(file);
        return -1;
    }
    const uint32_t image_word = read_image_word(file);
    uint8_t* image = static_cast<uint8_t*>(plat::mem_alloc(size));
    if (image == nullptr) {
        fclose(file);
        return -1;
    }
    memset(image, 0xFF, size);
    int32_t result = -1;
    if (image_file_read(file, image + kHeaderSize, length) == 0) {
        result = write_image(link, image, length, image_word, flash_address);
    }
    fclose(file);
    plat::mem_free(image);
    return result;
}
