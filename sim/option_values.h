// Option values as both corvid-sim programs read them: numbers, feature lists, HOST:PORT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvid_sim_options {

// A number: decimal, 0x hexadecimal or 0 octal, at most `max`; no sign, nothing behind it.
bool parse_unsigned(const std::string& text, unsigned long max, unsigned long* out);

// Feature array words, comma separated: an empty text is an empty list, an empty word is wrong.
bool parse_features(const std::string& text, std::vector<uint32_t>* out);

// "HOST:PORT" into HOST (a bracketed "[v6]" without its brackets) and PORT, or false with
// *error, when either side is missing.
bool split_host_port(const std::string& host_port, std::string* host, std::string* port,
                     std::string* error);

}  // namespace corvid_sim_options
