// Printing results: JSON on stdout, and the checks and reads of the files named on the command
// line.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvidctl {

// Pretty-printed, one document per command; bytes that are not UTF-8 are replaced.
void print_json(const nlohmann::json& value);

// Throws ToolError (kExitFile) unless `path` names a regular file that can be read, and, when
// `allow_empty` is false, holds at least one byte. `what` names the file in the message
// ("application file"). Returns the file's size.
uint64_t check_input_file(const std::string& path, const char* what, bool allow_empty);

// The image that a command writes (firmware, an application), read whole, once: the checks of
// check_input_file, then one open and one read to the file's end. The checks a command makes
// on the image and the bytes it hands the library are this one read: a file that grows, shrinks
// or is replaced afterwards changes nothing that is written. Throws ToolError (kExitFile) as
// check_input_file does, also when the file cannot be read or holds more than `max_bytes`
// (before a byte is read when its listed size says so); `limit` says what sets that bound
// ("it would reach the configuration sector").
std::vector<uint8_t> read_image_file(const std::string& path, const char* what, bool allow_empty,
                                     uint64_t max_bytes, const char* limit);

}  // namespace corvidctl
