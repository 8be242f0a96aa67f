// The extension exports that copy the whole configuration sector out of the probe and back
// (maint/config_sector_copy.cpp), each in the frame of a call on a link.
#include "corvidu_io.h"
#include "link/link_use.h"
#include "maint/maint.h"

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ReadConfigSector(ZQ_Link handle, void* sector,
                                                             uint32_t size) {
    return on_link(handle, -1,
                   [&](ProbeLink* link) { return copy_config_sector_out(link, sector, size); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_WriteConfigSector(ZQ_Link handle, const void* sector,
                                                              uint32_t size) {
    return on_cancellable_link(
        handle, -1, [&](ProbeLink* link) { return copy_config_sector_in(link, sector, size); });
}

}  // extern "C"
