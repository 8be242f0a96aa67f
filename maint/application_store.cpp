// The application store (ZQ55xx_StoreApplication): the application file written bare to flash at
// 0x00040000, each 4096-byte stretch confirmed by its byte sum, then recorded in the AppRecord of
// the configuration sector.
#include <cstdio>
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

// A stored application is 1 byte long at least; its end is checked against the flash later.
constexpr ImageBounds kStoreBounds{1, 0xFFFFFFFFu};

// The flash that an application may take: from where it is stored up to the configuration
// sector. A longer file fits no probe; it is refused before it is read.
constexpr uint32_t kAppFlashSpace = kConfigSectorAddress - kAppFlashAddress;
constexpr uint32_t kMinFlashSize = 0x00020000u;  // a probe must have more flash than this

constexpr uint32_t kAppRecordOffset = 256;
constexpr uint32_t kAppRecordSize = 256;
constexpr uint32_t kAppMagic = 0xB00A1802u;

// Sector offsets of the FeatureBlock words that decide whether an image fits.
constexpr uint32_t kFlashSizeOffset = 24;
constexpr uint32_t kMem0AddrOffset = 28;
constexpr uint32_t kMem0LenOffset = 32;

struct ProbeMemory {
    uint32_t flash_size;
    uint32_t mem0_addr;
    uint32_t mem0_len;
};

uint32_t stored_size(uint32_t file_length) {
    return (file_length + 255u) & ~0xFFu;
}

// FlashSize, Mem0Addr and Mem0Len from the first 256 bytes of the configuration sector.
int32_t read_probe_memory(ProbeLink* link, ProbeMemory* memory) {
    int32_t reply_length = 0;
    if (flash_read(link, kConfigSectorAddress, 256, &reply_length) != 0) return -1;
    if (reply_status(link->maint_reply, reply_length) != 0) return -1;  // recorded by the exchange
    if (reply_length < static_cast<int32_t>(2 + kMem0LenOffset + 4)) {
        reply_too_short(link, link->maint_request);
        return -1;
    }
    const uint8_t* sector = link->maint_reply + 2;
    memory->flash_size = get_le32(sector + kFlashSizeOffset);
    memory->mem0_addr = get_le32(sector + kMem0AddrOffset);
    memory->mem0_len = get_le32(sector + kMem0LenOffset);
    return 0;
}

// The image must fit the flash, stay off the configuration sector and, from the load address,
// fit memory window 0 with room to spare: an image ending exactly at the window's end is
// refused. The window test is made without 32-bit wrap-around, so an address near the top
// cannot wrap into a pass.
bool image_fits(const ProbeMemory& memory, uint32_t load_address, uint32_t size) {
    if (memory.flash_size <= kMinFlashSize) return false;
    if (memory.flash_size <= size) return false;
    // Stored from 0x00040000 the image must end below the configuration sector, which it would
    // otherwise erase together with the feature block and the network settings.
    if (uint64_t(kAppFlashAddress) + size > kConfigSectorAddress) return false;
    if (load_address < memory.mem0_addr) return false;
    const uint64_t image_end = uint64_t(load_address) + size;
    const uint64_t window_end = uint64_t(memory.mem0_addr) + memory.mem0_len;
    return image_end < window_end;
}

void write_app_record(uint8_t* sector, uint32_t load_address, uint32_t size) {
    uint8_t* record = sector + kAppRecordOffset;
    memset(record, 0, kAppRecordSize);
    put_le32(record, kAppMagic);
    put_le32(record + 4, kAppFlashAddress);
    put_le32(record + 8, load_address);
    put_le32(record + 12, size);
    put_le32(record + 16, ~kAppMagic);
}

// Records the stored image in the configuration sector. `buffer` (at least 4096 bytes) takes
// the new sector; the sector as read is kept apart so that a failed rewrite can put it back.
int32_t record_application(ProbeLink* link, uint8_t* buffer, uint32_t load_address, uint32_t size) {
    if (read_config_sector(link, buffer) != 0) return -1;
    uint8_t previous[kSectorSize];
    memcpy(previous, buffer, kSectorSize);
    write_app_record(buffer, load_address, size);
    return write_config_sector_over(link, buffer, previous);
}

int32_t store_image(ProbeLink* link, uint8_t* image, uint32_t size, uint32_t load_address,
                    Progress progress) {
    if (flash_query(link) != 0) return -1;
    ProbeMemory memory = {0, 0, 0};
    if (read_probe_memory(link, &memory) != 0) return -1;
    if (!image_fits(memory, load_address, size)) {
        failure_other("the application does not fit the probe's flash or memory window 0");
        return -1;
    }
    FlashState state{kAppFlashAddress, size, 0, 0, 0};
    if (flash_erase_and_program(link, image, &state, progress) != 0) return -1;
    if (flash_verify_stretches(link, image, &state, progress) != 0) return -1;
    // A short image is stored and confirmed, but not recorded.
    if (size >= kSectorSize) {
        if (cancel_asked(link)) {
            flash_cancelled(link, state);
            failure_add_note(
                "the application is not recorded: the configuration sector is as it was");
            return -1;
        }
        // The record names the start of window 0, not the caller's load address.
        if (record_application(link, image, memory.mem0_addr, size) != 0) return -1;
    }
    progress.report(ProgressPhase::Done, size, size);
    return 0;
}

// The store of the image that `source` holds, its length known and nothing of it read yet.
int32_t store_from(ProbeLink* link, ImageSource& source, uint32_t load_address, Progress progress) {
    if (source.length() > kAppFlashSpace) {
        char text[128];
        std::snprintf(text, sizeof(text),
                      "the application of %u bytes is larger than the %u bytes of flash from "
                      "0x%08X to the configuration sector",
                      static_cast<unsigned>(source.length()), static_cast<unsigned>(kAppFlashSpace),
                      static_cast<unsigned>(kAppFlashAddress));
        failure_other(text);
        return -1;
    }
    const uint32_t size = stored_size(source.length());
    uint8_t* image = source.load(size, 0);
    if (image == nullptr) return -1;
    return store_image(link, image, size, load_address, progress);
}

}  // namespace

int32_t store_application(ProbeLink* link, const char* path, uint32_t load_address,
                          Progress progress, plat::PathCode code) {
    return on_image_file(link, path, kStoreBounds, code, [&](ImageSource& source) {
        return store_from(link, source, load_address, progress);
    });
}

int32_t store_application_image(ProbeLink* link, const uint8_t* image, uint32_t length,
                                uint32_t load_address, Progress progress) {
    return on_image_bytes(link, image, length, kStoreBounds, [&](ImageSource& source) {
        return store_from(link, source, load_address, progress);
    });
}
