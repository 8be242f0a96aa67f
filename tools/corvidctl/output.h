// Printing results: JSON on stdout, and the checks of the files named on the command line.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvidctl {

// Pretty-printed, one document per command; bytes that are not UTF-8 are replaced.
void print_json(const nlohmann::json& value);

// Throws ToolError (kExitFile) unless `path` names a regular file that can be read, and, when
// `allow_empty` is false, holds at least one byte. `what` names the file in the message
// ("application file"). Returns the file's size.
uint64_t check_input_file(const std::string& path, const char* what, bool allow_empty);

}  // namespace corvidctl
