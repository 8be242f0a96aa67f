// The configuration sector a new probe comes with, at 0x007FF000: erased to 0xFF, then the
// feature block (13 little-endian words) at offset 0 and the IpAddress, Netmask and Gateway
// words at 52, 56 and 60. Offsets 64 to 4095 stay 0xFF, so whatever a host carries over on a
// rewrite is visible. A flash that came from an existing flash file keeps what it holds.
// The layout itself is lay_default_config_sector() (sim/probe_model.h).
#include "sim/model/model_internal.h"

namespace corvid_sim {

void ProbeModel::write_default_config_sector() {
    if (flash_loaded_from_file()) return;
    lay_default_config_sector(flash().data() + kConfigSectorAddress);
    state_->flash.write_through(kConfigSectorAddress, kSectorSize);
}

}  // namespace corvid_sim
