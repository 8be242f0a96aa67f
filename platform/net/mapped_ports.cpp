// The mapped COM ports: the open through the port map, what it found, the listing; and the open
// of a network port named by its URL directly.
#include "platform/net/mapped_ports.h"

#include <cstdio>
#include <cstring>

#include "platform/net/net_port.h"
#include "platform/net/port_map.h"

namespace plat {
namespace net {
namespace {

// Cuts text that does not fit and still ends it with a null; going through "%s" keeps a percent
// sign in a URL from being read as a format.
void keep(char* field, size_t size, const std::string& text) {
    std::snprintf(field, size, "%s", text.c_str());
}

// n of "\\.\COMn", as the platform layers take it.
bool com_of(const char* name, unsigned* com) {
    static const char kPrefix[] = "\\\\.\\COM";
    if (name == nullptr || std::strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0) return false;
    const char* digits = name + sizeof(kPrefix) - 1;
    // No leading zero and at least one digit: "COM0", "COM07" and a bare "COM" are refused.
    if (*digits < '1' || *digits > '9') return false;
    unsigned n = 0;
    for (; *digits != '\0'; ++digits) {
        // Bounded before the multiplication, so n can't wrap and ends at 1000009 at most; "12"
        // gives 1, then 1 * 10 + 2 = 12.
        if (*digits < '0' || *digits > '9' || n > 100000u) return false;
        n = n * 10 + static_cast<unsigned>(*digits - '0');
    }
    *com = n;
    return true;
}

// Opens the network port `url` into *handle (INVALID_HANDLE_VALUE when it fails), noting the
// URL and what the network said in *opened.
void open_url(const std::string& url, HANDLE* handle, PortOpen* opened) {
    keep(opened->url, sizeof(opened->url), url);
    std::string detail;
    NetPort* port = NetPort::open(url, &opened->fault, &detail);
    keep(opened->detail, sizeof(opened->detail), detail);
    *handle = port != nullptr ? static_cast<HANDLE>(port) : INVALID_HANDLE_VALUE;
}

}  // namespace

bool open_mapped(const char* name, HANDLE* handle, PortOpen* opened) {
    unsigned com = 0;
    if (!com_of(name, &com)) return false;
    const PortMap map = read_port_map(port_map_path());
    keep(opened->map_problem, sizeof(opened->map_problem), map.first_problem);
    const std::string* url = mapped_url(map, com);
    if (url == nullptr) return false;
    open_url(*url, handle, opened);
    return true;
}

bool open_named(const char* name, HANDLE* handle, PortOpen* opened) {
    PortUrl parsed;
    if (name == nullptr || !parse_port_url(name, &parsed)) return false;
    open_url(name, handle, opened);
    return true;
}

}  // namespace net

const char* port_url(HANDLE handle) {
    const net::NetPort* port = net::port_of(handle);
    return port != nullptr ? port->url().c_str() : nullptr;
}

// The text belongs to the port, so the pointer is good only until the port is closed.
const char* port_lost(HANDLE handle) {
    const net::NetPort* port = net::port_of(handle);
    return port != nullptr && !port->lost().empty() ? port->lost().c_str() : nullptr;
}

uint32_t list_mapped_ports(MappedPort* ports, uint32_t capacity) {
    const net::PortMap map = net::read_port_map(net::port_map_path());
    uint32_t n = 0;
    for (const net::MapEntry& e : map.entries) {
        if (ports != nullptr && n < capacity) {
            ports[n].com_number = e.com;
            std::snprintf(ports[n].url, sizeof(ports[n].url), "%s", e.url.c_str());
        }
        // Entries past the capacity count too: 3 entries with room for 2 fill 2 and return 3.
        ++n;
    }
    return n;
}

}  // namespace plat
