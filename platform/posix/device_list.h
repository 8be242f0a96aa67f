// The COM ports that the posix layer offers, shared by the device list and the serial port.
#pragma once

#include <string>

namespace plat {
namespace posix {

// The path that opens COM port `com`: the entry COMn of the ports directory when that directory
// exists, else the device node of the probe found on USB with that number. False when there is
// none (no such probe on USB).
bool com_port_path(unsigned com, std::string* path);

// The number of a COM port's name after its prefix: decimal digits only, no sign and no leading
// zero, within 32 bits. False for anything else.
bool parse_com_number(const char* digits, unsigned* com);

}  // namespace posix
}  // namespace plat
