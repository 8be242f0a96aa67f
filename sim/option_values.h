// Option values as both corvid-sim programs read them: numbers, feature lists, flash timing,
// HOST:PORT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvid_sim_options {

// A number: decimal, 0x hexadecimal or 0 octal, at most `max`; no sign, nothing behind it.
bool parse_unsigned(const std::string& text, unsigned long max, unsigned long* out);

// Feature array words, comma separated: an empty text is an empty list, an empty word is wrong.
bool parse_features(const std::string& text, std::vector<uint32_t>* out);

// Milliseconds as a decimal number ("45", "0.4", at most three decimals) from 0 to `max_ms`,
// in microseconds.
bool parse_milliseconds(const std::string& text, uint64_t max_ms, uint64_t* out_us);

// --flash-timing "erase=MS,program=MS" (either key may be left out: 0), each from 0 to
// kMostFlashTimingMs, in microseconds; false with *error on anything else.
constexpr uint64_t kMostFlashTimingMs = 10000;
bool parse_flash_timing(const std::string& text, uint64_t* erase_us, uint64_t* program_us,
                        std::string* error);

// "HOST:PORT" into HOST (a bracketed "[v6]" without its brackets) and PORT, or false with
// *error, when either side is missing.
bool split_host_port(const std::string& host_port, std::string* host, std::string* port,
                     std::string* error);

}  // namespace corvid_sim_options
