// The attached probes, as the listing of the serial devices meets them.
//
// One walk serves both users: com_find_port stops it at the probe it was asked for, and the
// listings (CVIO_ListProbes, CVIO_ListProbeDetails) let it run to the end, so both count
// positions alike.
#pragma once

#include <cstdint>

#include "corvidu_io.h"
#include "platform/platform.h"

// The position of a probe that no port value reaches (see SerialPort::reachable).
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

// One probe met by the walk. `friendly_name` and `port` point into the listing's own record
// and are valid only during the visit; the name is always terminated.
struct ProbeSighting {
    uint32_t position;          // counted from 0 among the attached probes, or kNoPosition
    uint32_t com_number;        // after "COM" in the name, or the position without one
    const char* friendly_name;  // UTF-8, as the device list gives it
    bool present;               // its device status says it is attached
    const plat::SerialPort* port;
};

// Return false to stop the walk.
using ProbeVisitor = bool (*)(const ProbeSighting& probe, void* context);

// Walks the serial devices in the order the system lists them and calls `visitor` for each
// attached probe. Nothing is visited where the system lists nothing (on Windows: an
// unsupported version, or a failed version or device-set query).
void visit_probes(ProbeVisitor visitor, void* context);

// Fills up to `capacity` entries (position as `index`, COM number, presence, friendly name in
// UTF-8) (entries may be null when capacity is 0) and stores in *count the number of probes
// attached, which may exceed `capacity`. Returns 0, or -1 for a null count place or a null
// array with a nonzero capacity (then nothing is walked). A probe without a position is left
// out of this listing.
int32_t list_probes(CVIO_ProbeInfo* entries, uint32_t capacity, uint32_t* count);

// The same with each probe's kind, VID:PID, serial number and device path; a probe that no
// port value reaches is listed too (index kNoPosition, COM number 0) where the system lists
// it, which is after the others.
int32_t list_probe_details(CVIO_ProbeDetail* entries, uint32_t capacity, uint32_t* count);
