// Where the port map lives on Linux: the file named by CORVIDU_IO_PORT_MAP, else "ports.map" in
// the ports directory (CORVIDU_IO_PORTS, default /dev/corvid); its name is UTF-8 as every path is.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/net/mapped_ports.h"
#include "platform/posix/regular_file.h"

namespace plat {
namespace net {

std::string port_map_path() {
    const char* file = std::getenv("CORVIDU_IO_PORT_MAP");
    if (file != nullptr && *file != '\0') return file;
    const char* dir = std::getenv("CORVIDU_IO_PORTS");
    const std::string ports = dir != nullptr && *dir != '\0' ? dir : "/dev/corvid";
    return ports + "/ports.map";
}

FILE* open_port_map(const std::string& path, OpenFault* fault) {
    return posix::open_regular_file(path.c_str(), "rb", fault);
}

}  // namespace net
}  // namespace plat
