// The attached probes, as the walk of the Ports-class devices meets them.
//
// One walk serves both users: com_find_port stops it at the probe it was asked for, and the
// listing (CVIO_ListProbes) lets it run to the end, so both count positions alike.
#pragma once

#include <cstdint>

#include "corvidu_io.h"
#include "platform/platform.h"

// One probe met by the walk. `friendly_name` points into the walk's own buffer and is valid
// only during the visit; it is always terminated.
struct ProbeSighting {
    uint32_t position;                 // counted from 0 among the attached probes
    uint32_t com_number;               // after "COM" in the name, or the position without one
    const plat::WCHAR* friendly_name;  // as the device list gives it
    bool present;                      // its device status says it is attached
};

// Return false to stop the walk.
using ProbeVisitor = bool (*)(const ProbeSighting& probe, void* context);

// Walks the Ports-class devices in the order the system lists them and calls `visitor` for
// each attached probe. Nothing is visited on an unsupported Windows version or when the
// version or device-set query fails.
void visit_probes(ProbeVisitor visitor, void* context);

// Fills up to `capacity` entries (position as `index`, COM number, presence, friendly name in
// UTF-8) (entries may be null when capacity is 0) and stores in *count
// the number of probes attached, which may exceed `capacity`. Returns 0, or -1 for a null
// count place or a null array with a nonzero capacity (then nothing is walked).
int32_t list_probes(CVIO_ProbeInfo* entries, uint32_t capacity, uint32_t* count);
