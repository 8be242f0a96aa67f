// The COM ports that the posix layer offers, shared by the device list and the serial port.
#pragma once

#include <string>

namespace plat {
namespace posix {

// The path that opens COM port `com`: the entry COMn of the ports directory when that directory
// exists, else the device node of the probe found on USB with that number. False when there is
// none (no such probe on USB).
bool com_port_path(unsigned com, std::string* path);

}  // namespace posix
}  // namespace plat
