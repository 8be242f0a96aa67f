// Application download and start: the file is written into the probe's memory in chunks, the
// probe is asked for the entry point and told to start there: the body of ZQ55xx_LoadApplication,
// and of ZQ55xx_Open when its caller names an application.
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "base/failure.h"
#include "command/probe_command.h"
#include "corvidu_io.h"
#include "link/link_use.h"
#include "maint/cancelled.h"
#include "maint/image_source.h"
#include "maint/maint.h"
#include "maint/progress.h"

namespace {

// A download takes 1 byte to the whole 32-bit range.
constexpr ImageBounds kDownloadBounds{1, 0xFFFFFFFFu};

constexpr uint32_t kMaxChunk = 556;  // data bytes of one CMD_WRITE_MEMORY

int32_t write_memory(ProbeLink* link, uint32_t address, const uint8_t* data, uint32_t count) {
    put_request(link->maint_request, CMD_WRITE_MEMORY, address, count);
    memcpy(link->maint_request + kRequestHeader, data, count);
    return cmd_require_ok(link, link->maint_request, kRequestHeader + static_cast<int32_t>(count));
}

// The entry address that the probe reports for an application loaded at `load_address`;
// 0 when the query fails, is refused or answers too short.
uint32_t query_entry_point(ProbeLink* link, uint32_t load_address) {
    put_request(link->maint_request, CMD_GET_ENTRY_POINT, load_address, 0);
    int32_t reply_length = 0;
    if (cmd_exchange(link, link->maint_request, kRequestHeader, link->maint_reply, &reply_length) !=
        0) {
        return 0;
    }
    if (reply_status(link->maint_reply, reply_length) != 0) return 0;  // recorded by the exchange
    if (reply_length < 6) {
        reply_too_short(link, link->maint_request);
        return 0;
    }
    return get_be32(link->maint_reply + 2);
}

int32_t start_application(ProbeLink* link, uint32_t entry) {
    put_request(link->maint_request, CMD_START_APPLICATION, entry, 0);
    return cmd_require_ok(link, link->maint_request, kRequestHeader);
}

// The probe's memory is addressed with 32 bits, and each of its three memory windows lies
// inside that space: an application whose last byte would lie past 0xFFFFFFFF fits no probe
// (its chunks would wrap round to address 0). Nothing else about the windows is known before
// the download without asking the probe, so this is the test made before the file is read and
// before any frame is sent. False, with the failure said, when the image does not fit.
bool within_address_space(uint32_t load_address, uint32_t length) {
    if (uint64_t(load_address) + length <= 0x100000000ull) return true;
    char text[128];
    std::snprintf(text, sizeof(text),
                  "the application of %u bytes loaded at 0x%08X would end past 0xFFFFFFFF",
                  static_cast<unsigned>(length), static_cast<unsigned>(load_address));
    failure_other(text);
    return false;
}

// Writes, queries and starts the application held in `image`.
int32_t download_image(ProbeLink* link, const uint8_t* image, uint32_t length,
                       uint32_t load_address, Progress progress) {
    uint32_t address = load_address;
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t rest = length - offset;
        const uint32_t chunk = rest < kMaxChunk ? rest : kMaxChunk;
        if (cancel_asked(link)) return download_cancelled(link, load_address, offset, length);
        if (write_memory(link, address, image + offset, chunk) != 0) return -1;
        offset += chunk;
        address += chunk;
        progress.report(ProgressPhase::Download, offset, length);
    }
    if (cancel_asked(link)) return download_cancelled(link, load_address, length, length);
    const uint32_t entry = query_entry_point(link, load_address);
    if (entry == 0) {
        // Nothing to start. A failed query has told why; an entry point of 0 says it here.
        if (failure_reason() == CVIO_REASON_NONE) {
            failure_other("the probe gave 0 as the application's entry point");
        }
        return -1;
    }
    if (start_application(link, entry) != 0) return -1;
    progress.report(ProgressPhase::Done, length, length);
    return 0;
}

// The download of the image that `source` holds, its length known and nothing of it read yet.
int32_t download_from(ProbeLink* link, ImageSource& source, uint32_t load_address,
                      Progress progress) {
    if (!within_address_space(load_address, source.length())) return -1;
    const uint8_t* image = source.load(source.length(), 0);
    if (image == nullptr) return -1;
    return download_image(link, image, source.length(), load_address, progress);
}

}  // namespace

int32_t download_application(ProbeLink* link, const char* path, uint32_t load_address,
                             Progress progress, plat::PathCode code) {
    return on_image_file(link, path, kDownloadBounds, code, [&](ImageSource& source) {
        return download_from(link, source, load_address, progress);
    });
}

int32_t download_application_image(ProbeLink* link, const uint8_t* image, uint32_t length,
                                   uint32_t load_address, Progress progress) {
    return on_image_bytes(link, image, length, kDownloadBounds, [&](ImageSource& source) {
        return download_from(link, source, load_address, progress);
    });
}

int32_t download_before_hand_out(ProbeLink* link, const char* path, uint32_t load_address) {
    const LinkLock hold(link);
    return download_application(link, path, load_address, {});
}
