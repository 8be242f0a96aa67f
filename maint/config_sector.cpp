// The configuration sector at 0x007FF000: read whole in sixteen 256-byte reads, written back
// whole with one erase and sixteen 256-byte writes.
#include <cstring>

#include "base/byte_order.h"
#include "base/failure.h"
#include "maint/cancelled.h"
#include "maint/maint.h"

namespace {

constexpr uint32_t kPiece = 256;
constexpr uint32_t kPieces = kSectorSize / kPiece;

int32_t program_sector(ProbeLink* link, const uint8_t* sector) {
    for (uint32_t k = 0; k < kPieces; ++k) {
        if (flash_program(link, sector + k * kPiece, kConfigSectorAddress + k * kPiece, kPiece) !=
            0) {
            return -1;
        }
    }
    return 0;
}

enum class Erase { Done, Refused, Unknown };

// The erase of the sector. A reply with a nonzero status is a refusal: the sector stands as it
// was. When no usable reply came, the probe may well have erased it.
Erase erase_sector(ProbeLink* link) {
    put_request(link->maint_request, CMD_ERASE_FLASH, kConfigSectorAddress, 0);
    int32_t reply_length = 0;
    if (cmd_exchange(link, link->maint_request, kRequestHeader, link->maint_reply, &reply_length) !=
        0) {
        return Erase::Unknown;
    }
    if (reply_length < 2) return Erase::Unknown;
    return get_be16(link->maint_reply) == 0 ? Erase::Done : Erase::Refused;
}

}  // namespace

int32_t read_config_sector(ProbeLink* link, uint8_t* sector) {
    for (uint32_t k = 0; k < kPieces; ++k) {
        int32_t reply_length = 0;
        if (flash_read(link, kConfigSectorAddress + k * kPiece, kPiece, &reply_length) != 0)
            return -1;
        if (reply_status(link->maint_reply, reply_length) != 0)
            return -1;  // recorded by the exchange
        if (reply_length != static_cast<int32_t>(2 + kPiece)) {
            if (reply_length < static_cast<int32_t>(2 + kPiece)) {
                reply_too_short(link, link->maint_request);
            } else {
                failure_other("the probe sent more flash bytes than were asked for");
            }
            return -1;
        }
        memcpy(sector + k * kPiece, link->maint_reply + 2, kPiece);
    }
    return 0;
}

int32_t write_config_sector_over(ProbeLink* link, const uint8_t* sector, const uint8_t* previous) {
    // A cancel is taken before the erase, never between it and the last write: the sector is
    // never left erased by a cancel.
    if (cancel_asked(link)) return sector_cancelled(link, SectorPoint::BeforeErase);
    const Erase erased = erase_sector(link);
    if (erased == Erase::Refused) return -1;
    if (erased == Erase::Done && program_sector(link, sector) == 0) return 0;
    // The sector is wiped beyond what was written, or may have been wiped by an erase whose
    // reply was lost: the feature block, the identity and the network settings would be gone.
    // One attempt to put back what was read; the reason stays that of the failed write.
    FailureKept reason;
    if (previous != nullptr && flash_erase_sector(link, kConfigSectorAddress) == 0) {
        program_sector(link, previous);
    }
    return -1;
}

int32_t write_config_sector(ProbeLink* link, const uint8_t* sector) {
    return write_config_sector_over(link, sector, nullptr);
}
