// The firmware update (ZQ55xx_FirmwareUpdate): the image file wrapped into a FirmwareImage (header,
// file, fill, trailer, 0xFF to a multiple of 256 bytes), written to flash and confirmed by its byte
// sum.
#include <cstring>

#include "base/byte_order.h"
#include "base/failure.h"
#include "command/probe_command.h"
#include "corvidu_io.h"
#include "maint/flash_window.h"
#include "maint/image_source.h"
#include "maint/maint.h"
#include "maint/progress.h"

namespace {

constexpr uint32_t kHeaderSize = 16;
// The largest file whose image size (n + 279, low 8 bits cleared) is still a 32-bit number.
constexpr uint32_t kMaxFileLength = 0xFFFFFFFFu - 279u;
// A firmware image may be empty (it is wrapped as any other), and no longer than its wrapper
// leaves room for in a 32-bit image size.
constexpr ImageBounds kFirmwareBounds{0, kMaxFileLength};

const uint8_t kSignature[4] = {'V', 'E', 'K', 'O'};
const uint8_t kStartTag[4] = {0x01, 0x59, 0x53, 0x58};
const uint8_t kEndTag[4] = {0x06, 0x59, 0x53, 0x58};

uint32_t image_size(uint32_t file_length) {
    return (file_length + 279u) & ~0xFFu;
}

// The file's word at offsets 4 to 7 goes into the header and the trailer.
constexpr uint32_t kImageWordOffset = 4;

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
    const uint64_t sector_end = uint64_t(kConfigSectorAddress) + kSectorSize;
    const uint64_t erased_end =
        begin + (uint64_t(size) + kSectorSize - 1) / kSectorSize * kSectorSize;
    return erased_end <= kConfigSectorAddress || begin >= sector_end;
}

int32_t write_image(ProbeLink* link, uint8_t* image, uint32_t file_length, uint32_t flash_address,
                    Progress progress) {
    const uint32_t size = image_size(file_length);
    // The word comes from the bytes that are written, so that header, trailer and image agree.
    const uint32_t image_word = image_le32_at(image + kHeaderSize, file_length, kImageWordOffset);
    if (flash_query(link) != 0) return -1;
    write_wrapper(image, file_length, image_word);
    FlashState state{flash_address, size, 0, 0, 0};
    if (flash_erase_and_program(link, image, &state, progress) != 0) return -1;
    if (cancel_asked(link)) return flash_cancelled(link, state);
    if (flash_verify(link, flash_address, size, byte_sum(image, size)) != 0) return -1;
    progress.report(ProgressPhase::Verify, size, size);
    progress.report(ProgressPhase::Done, size, size);
    return 0;
}

// The update of the image that `source` holds, its length known and nothing of it read yet.
int32_t update_from(ProbeLink* link, ImageSource& source, uint32_t flash_address,
                    Progress progress) {
    const uint32_t length = source.length();
    const uint32_t size = image_size(length);
    if (!range_allowed(flash_address, size)) {
        failure_other("the firmware image would reach the configuration sector or past the top");
        return -1;
    }
    uint8_t* image = source.load(size, kHeaderSize);
    if (image == nullptr) return -1;
    return write_image(link, image, length, flash_address, progress);
}

}  // namespace

int32_t firmware_update(ProbeLink* link, const char* path, uint32_t flash_address,
                        Progress progress, plat::PathCode code) {
    return on_image_file(link, path, kFirmwareBounds, code, [&](ImageSource& source) {
        return update_from(link, source, flash_address, progress);
    });
}

int32_t firmware_update_image(ProbeLink* link, const uint8_t* image, uint32_t length,
                              uint32_t flash_address, Progress progress) {
    return on_image_bytes(link, image, length, kFirmwareBounds, [&](ImageSource& source) {
        return update_from(link, source, flash_address, progress);
    });
}
