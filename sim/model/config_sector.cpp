// The configuration sector a new probe comes with, at 0x007FF000: erased to 0xFF, then the
// feature block (13 little-endian words) at offset 0 and the IpAddress, Netmask and Gateway
// words at 52, 56 and 60. Offsets 64 to 4095 stay 0xFF, so whatever a host carries over on a
// rewrite is visible. A flash that came from an existing flash file keeps what it holds.
#include <algorithm>

#include "sim/model/model_internal.h"

namespace corvid_sim {

namespace {

void put_le32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void ProbeModel::write_default_config_sector() {
    if (flash_loaded_from_file()) return;
    uint8_t* sector = flash().data() + kConfigSectorAddress;
    std::fill(sector, sector + kSectorSize, 0xFF);
    for (size_t i = 0; i < 13; ++i) put_le32(sector + 4 * i, kDefaultFeatureBlock[i]);
    put_le32(sector + 52, kDefaultIpAddress);
    put_le32(sector + 56, kDefaultNetmask);
    put_le32(sector + 60, kDefaultGateway);
    state_->flash.write_through(kConfigSectorAddress, kSectorSize);
}

}  // namespace corvid_sim
