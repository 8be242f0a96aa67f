// CVIO_ListProbes: the attached probes, through the same walk that turns an index-based port
// value into a COM port, so that entry i is what port value i opens.
#include "base/export_lock.h"
#include "corvidu_io.h"
#include "link/probe_list.h"

extern "C" CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ListProbes(CVIO_ProbeInfo* probes,
                                                                  uint32_t capacity,
                                                                  uint32_t* count) {
    return outside_callback(-1, [&] { return list_probes(probes, capacity, count); });
}

// CVIO_ListProbeDetails: the same walk, each probe with its USB identity and device path.
extern "C" CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ListProbeDetails(CVIO_ProbeDetail* probes,
                                                                        uint32_t capacity,
                                                                        uint32_t* count) {
    return outside_callback(-1, [&] { return list_probe_details(probes, capacity, count); });
}
