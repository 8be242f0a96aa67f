// The COM ports that the port map sends over the network, as the platform layers of Linux and
// Windows open them: CreateFileA of "\\.\COMn" asks here first.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace plat {
namespace net {

// The port map's file on this platform, in UTF-8 (platform/posix/, platform/windows.cpp), and
// its opening for reading by that name: a regular file only, anything else (a FIFO, a device,
// a directory) refused without waiting, with *fault NotRegular.
std::string port_map_path();
std::FILE* open_port_map(const std::string& path, OpenFault* fault);

// Reads the port map; when it maps the COM port that `name` ("\\.\COMn") names, opens the
// network port and gives true, with *handle the port or INVALID_HANDLE_VALUE and
// opened->fault why, opened->url and opened->detail filled. False for a name that the map does
// not send over the network. Either way the map's first ignored line goes into
// opened->map_problem.
bool open_mapped(const char* name, HANDLE* handle, PortOpen* opened);

// When `name` is itself a network port's URL ("rfc2217://HOST:PORT", "socket://HOST:PORT"),
// opens that port and gives true, filling *handle and opened as open_mapped does. False for
// any other name.
bool open_named(const char* name, HANDLE* handle, PortOpen* opened);

}  // namespace net
}  // namespace plat
