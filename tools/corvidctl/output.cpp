/*
 * Serializes results to stdout and vets input files before a command uses them. A file that fails
 * one of the tests ends in a ToolError with kExitFile, so a caller gets either the size or an
 * exception.
 */
#include "output.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os_support.h"
#include "tool_error.h"

namespace corvidctl {

void print_json(const nlohmann::json& value) {
    std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

uint64_t check_input_file(const std::string& path, const char* what, bool allow_empty) {
    bool regular = false;
    uint64_t size = 0;
    if (!file_facts(path, &regular, &size)) {
        throw ToolError(kExitFile,
                        fmt::format("cannot read the {} {}: {}", what, path, std::strerror(errno)));
    }
    if (!regular) {
        throw ToolError(kExitFile, fmt::format("the {} {} is not a regular file", what, path));
    }
    // file_facts can succeed on a file that this user may not read, so opening it is tried as a
    // test of its own.
    if (!readable_utf8(path)) {
        throw ToolError(kExitFile,
                        fmt::format("cannot read the {} {}: {}", what, path, std::strerror(errno)));
    }
    if (!allow_empty && size == 0) {
        throw ToolError(kExitFile, fmt::format("the {} {} is empty", what, path));
    }
    return size;
}

}  // namespace corvidctl
