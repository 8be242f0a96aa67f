// The attached probes, as the walk of the Ports-class devices meets them.
//
// One walk serves both users: com_find_port stops it at the probe it was asked for, and the
// listing for the command-line tool lets it run to the end.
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
};

// Return false to stop the walk.
using ProbeVisitor = bool (*)(const ProbeSighting& probe, void* context);

// Walks the Ports-class devices in the order the system lists them and calls `visitor` for
// each attached probe. Nothing is visited on an unsupported Windows version or when the
// version or device-set query fails.
void visit_probes(ProbeVisitor visitor, void* context);

constexpr int kProbeNameBytes = 601;  // a 200-character friendly name in UTF-8, terminated

// One line of the listing: position, COM number and friendly name in UTF-8.
struct ProbeListEntry {
    uint32_t position;
    uint32_t com_number;
    char friendly_name[kProbeNameBytes];
};

// Fills up to `capacity` entries (entries may be null when capacity is 0) and stores in *count
// the number of probes attached, which may exceed `capacity`. Returns 0, or -1 for a null
// count place or a null array with a nonzero capacity (then nothing is walked).
int32_t list_probes(ProbeListEntry* entries, uint32_t capacity, uint32_t* count);
