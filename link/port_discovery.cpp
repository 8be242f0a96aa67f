// Port discovery: the attached probes are the serial devices whose friendly name carries one
// of the probe texts; a device whose name gives no COM number is numbered by its position.
#include <cstring>

#include "link/probe_link.h"
#include "link/probe_list.h"
#include "wire/probe_wire.h"

namespace {

bool names_a_probe(const char* name) {
    for (const char* probe_name : kProbeNames) {
        if (std::strstr(name, probe_name) != nullptr) return true;
    }
    return false;
}

struct Walk {
    ProbeVisitor visitor;
    void* context;
    uint32_t probes_met;
};

bool visit_port(const plat::SerialPort& port, void* context) {
    Walk* walk = static_cast<Walk*>(context);
    if (!names_a_probe(port.friendly_name)) return true;
    // A probe that no COM port reaches has no position: it is shown to the listing alone.
    const bool reachable = port.reachable;
    const uint32_t position = reachable ? walk->probes_met : kNoPosition;
    const uint32_t com = !reachable ? 0 : port.has_com_number ? port.com_number : position;
    const ProbeSighting probe = {position, com, port.friendly_name, true, &port};
    if (!walk->visitor(probe, walk->context)) return false;
    if (reachable) ++walk->probes_met;
    return true;
}

struct FindRequest {
    uint32_t index;
    uint32_t* com_number;
};

bool stop_at_index(const ProbeSighting& probe, void* context) {
    FindRequest* request = static_cast<FindRequest*>(context);
    if (probe.position != request->index) return true;
    if (request->com_number != nullptr) *request->com_number = probe.com_number;
    return false;
}

}  // namespace

void visit_probes(ProbeVisitor visitor, void* context) {
    if (visitor == nullptr) return;
    Walk walk = {visitor, context, 0};
    plat::list_serial_ports(visit_port, &walk);
}

void com_find_port(uint32_t index, uint32_t* com_number) {
    if (index == kNoPosition) return;
    FindRequest request = {index, com_number};
    visit_probes(stop_at_index, &request);
}
