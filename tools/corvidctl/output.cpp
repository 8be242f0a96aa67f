#include "output.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool_error.h"

namespace corvidctl {

void print_json(const nlohmann::json& value) {
    std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

uint64_t check_input_file(const std::string& path, const char* what, bool allow_empty) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        throw ToolError(kExitFile,
                        fmt::format("cannot read the {} {}: {}", what, path, std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        throw ToolError(kExitFile, fmt::format("the {} {} is not a regular file", what, path));
    }
    if (access(path.c_str(), R_OK) != 0) {
        throw ToolError(kExitFile,
                        fmt::format("cannot read the {} {}: {}", what, path, std::strerror(errno)));
    }
    if (!allow_empty && st.st_size == 0) {
        throw ToolError(kExitFile, fmt::format("the {} {} is empty", what, path));
    }
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace corvidctl
