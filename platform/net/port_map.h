// The port map: which COM numbers are network ports, and where they lead.
//
// A text file of lines "COM7 rfc2217://lab-host:3007" or "COM8 socket://lab-host:3008"; blank
// lines and lines whose first non-blank character is '#' say nothing. A line that is not a
// mapping, or maps a COM number that an earlier line mapped already, is ignored and noted with
// its line number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {
namespace net {

enum class Scheme { Rfc2217, Socket };

struct PortUrl {
    Scheme scheme;
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    uint16_t port;
};

// "rfc2217://HOST:PORT" or "socket://HOST:PORT" (an IPv6 host in brackets), PORT 1 to 65535.
bool parse_port_url(const std::string& url, PortUrl* out);

struct MapEntry {
    unsigned com;
    std::string url;
};

struct PortMap {
    std::vector<MapEntry> entries;  // in the order of the file
    std::string first_problem;      // the first line ignored, as a sentence; empty when none
};

// The mappings of `text`, read from the file `name` (named in the problem sentence).
PortMap parse_port_map(const std::string& text, const std::string& name);

// Reads the map file at `path`. No file is an empty map.
PortMap read_port_map(const std::string& path);

// The URL that `map` gives COM `com`; null when it gives none.
const std::string* mapped_url(const PortMap& map, unsigned com);

}  // namespace net
}  // namespace plat
