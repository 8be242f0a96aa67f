// A copy of the whole configuration sector, to save before a risky change and to put back
// afterwards: read in sixteen 256-byte reads; written with one erase and sixteen 256-byte
// writes, then read back and compared byte for byte.
#include <cstring>

#include "command/probe_command.h"
#include "corvidu_io.h"
#include "maint/cancelled.h"
#include "maint/maint.h"

static_assert(CVIO_CONFIG_SECTOR_ADDRESS == kConfigSectorAddress, "one configuration sector");
static_assert(CVIO_CONFIG_SECTOR_SIZE == kSectorSize, "the sector is one flash sector");

int32_t copy_config_sector_out(ProbeLink* link, void* sector, uint32_t size) {
    if (sector == nullptr || size < kSectorSize) return -1;
    return read_config_sector(link, static_cast<uint8_t*>(sector));
}

int32_t copy_config_sector_in(ProbeLink* link, const void* sector, uint32_t size) {
    if (sector == nullptr || size != kSectorSize) return -1;
    const uint8_t* wanted = static_cast<const uint8_t*>(sector);
    if (write_config_sector(link, wanted) != 0) return -1;
    if (cancel_asked(link)) return sector_cancelled(link, SectorPoint::WrittenBack);
    uint8_t held[kSectorSize];
    if (read_config_sector(link, held) != 0) return -1;
    return std::memcmp(held, wanted, kSectorSize) == 0 ? 0 : -1;
}
