// The listings of the attached probes: the discovery walk run to its end.
#include "link/probe_list.h"

#include <cstdio>
#include <cstring>

namespace {

// Equal sizes let copy_text move a platform text of full length, terminator included, without
// cutting it; a size changed on one side only stops the build here.
static_assert(sizeof(CVIO_ProbeInfo::friendly_name) == plat::kPortNameSize, "name size");
static_assert(sizeof(CVIO_ProbeDetail::friendly_name) == plat::kPortNameSize, "name size");
static_assert(sizeof(CVIO_ProbeDetail::serial_number) == plat::kPortSerialSize, "serial size");
static_assert(sizeof(CVIO_ProbeDetail::device_path) == plat::kPortPathSize, "path size");

// A terminated text into a field of the same or a larger size.
template <size_t N>
void copy_text(char (&out)[N], const char* text) {
    // The limit of N - 1 keeps one byte for the terminator: with N = 4, "COM12" gives n = 3 and is
    // stored as "COM". Bytes after the terminator keep their old values.
    const size_t n = strnlen(text, N - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

struct Listing {
    CVIO_ProbeInfo* entries;
    uint32_t capacity;
    uint32_t count;
};

bool add_to_listing(const ProbeSighting& probe, void* context) {
    Listing* listing = static_cast<Listing*>(context);
    // A probe that no COM port reaches is neither stored nor counted here, though add_detail keeps
    // it, so the two listings can give different counts. Returning true lets the walk go on.
    if (probe.position == kNoPosition) return true;
    if (listing->count < listing->capacity) {
        CVIO_ProbeInfo& entry = listing->entries[listing->count];
        entry.index = probe.position;
        entry.com_number = probe.com_number;
        entry.present = probe.present ? 1u : 0u;
        copy_text(entry.friendly_name, probe.friendly_name);
    }
    // Counts past the capacity too: with room for 2 and 5 reachable probes, two entries are filled
    // and the count ends at 5, which tells the caller the size to ask for.
    ++listing->count;
    return true;
}

struct DetailListing {
    CVIO_ProbeDetail* entries;
    uint32_t capacity;
    uint32_t count;
};

bool add_detail(const ProbeSighting& probe, void* context) {
    DetailListing* listing = static_cast<DetailListing*>(context);
    if (listing->count < listing->capacity) {
        CVIO_ProbeDetail& entry = listing->entries[listing->count];
        // May be kNoPosition, with a COM number of 0, for a probe that cannot be reached.
        entry.index = probe.position;
        entry.com_number = probe.com_number;
        entry.present = probe.present ? 1u : 0u;
        entry.kind = CVIO_PORT_KIND_USB;
        entry.vid = probe.port->vid;
        entry.pid = probe.port->pid;
        copy_text(entry.friendly_name, probe.friendly_name);
        copy_text(entry.serial_number, probe.port->serial_number);
        copy_text(entry.device_path, probe.port->device_path);
    }
    ++listing->count;
    return true;
}

// The ports that the port map sends over the network, after the system's devices: reached by
// their COM number only (ZQ_PORT_COM), so without a position; the URL is their device path.
void add_mapped_ports(DetailListing* listing) {
    const uint32_t mapped = plat::list_mapped_ports(nullptr, 0);
    if (mapped == 0) return;
    plat::MappedPort* ports =
        static_cast<plat::MappedPort*>(plat::mem_alloc(sizeof(plat::MappedPort) * mapped));
    if (ports == nullptr) return;
    const uint32_t filled = plat::list_mapped_ports(ports, mapped);
    // The map is asked twice, for its size and then for its contents; both bounds keep the loop
    // within the filled and the allocated entries if the two answers differ.
    for (uint32_t i = 0; i < filled && i < mapped; ++i) {
        if (listing->count < listing->capacity) {
            CVIO_ProbeDetail& entry = listing->entries[listing->count];
            // Leaves vid, pid and the serial number zero, since nothing below sets them.
            std::memset(&entry, 0, sizeof(entry));
            entry.index = kNoPosition;
            entry.com_number = ports[i].com_number;
            entry.present = 1;
            entry.kind = CVIO_PORT_KIND_NETWORK;
            std::snprintf(entry.friendly_name, sizeof(entry.friendly_name), "Network port (COM%u)",
                          static_cast<unsigned>(ports[i].com_number));
            copy_text(entry.device_path, ports[i].url);
        }
        ++listing->count;
    }
    plat::mem_free(ports);
}

}  // namespace

int32_t list_probes(CVIO_ProbeInfo* entries, uint32_t capacity, uint32_t* count) {
    // Null entries with capacity 0 pass, as a query for the count alone.
    if (count == nullptr || (entries == nullptr && capacity != 0)) return -1;
    *count = 0;
    Listing listing = {entries, capacity, 0};
    visit_probes(add_to_listing, &listing);
    *count = listing.count;
    return 0;
}

int32_t list_probe_details(CVIO_ProbeDetail* entries, uint32_t capacity, uint32_t* count) {
    if (count == nullptr || (entries == nullptr && capacity != 0)) return -1;
    *count = 0;
    DetailListing listing = {entries, capacity, 0};
    visit_probes(add_detail, &listing);
    // Runs last and continues the same count, so mapped ports lose their place first: 2 probes, 3
    // mapped ports and capacity 3 store one mapped port and report 5.
    add_mapped_ports(&listing);
    *count = listing.count;
    return 0;
}
