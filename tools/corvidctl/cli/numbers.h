// Numbers and IPv4 addresses as a person types them on the command line.
#pragma once

#include <cstdint>
#include <string>

namespace corvidctl {

// Decimal ("4096") or hexadecimal with 0x/0X ("0x1000"); no sign, no blanks, at most 32 bits.
// A leading 0 does not make a number octal.
bool parse_u32(const std::string& text, uint32_t* value);

// "0x0000abcd": eight hexadecimal digits.
std::string hex32(uint32_t value);

// A.B.C.D, each part a decimal number 0 to 255. The 32-bit value holds A in its least
// significant byte and D in its most significant one: the probe stores the value with its
// least significant byte at the lowest offset, so the four bytes in flash read A, B, C, D.
bool parse_ipv4(const std::string& text, uint32_t* value);

// The inverse of parse_ipv4.
std::string format_ipv4(uint32_t value);

}  // namespace corvidctl
