#include "ui/output.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "os/os.h"
#include "ui/tool_error.h"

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
    if (!readable_utf8(path)) {
        throw ToolError(kExitFile,
                        fmt::format("cannot read the {} {}: {}", what, path, std::strerror(errno)));
    }
    if (!allow_empty && size == 0) {
        throw ToolError(kExitFile, fmt::format("the {} {} is empty", what, path));
    }
    return size;
}

namespace {

ToolError too_large(const std::string& path, const char* what, uint64_t max_bytes,
                    const char* limit) {
    return ToolError(kExitFile, fmt::format("the {} {} holds more than {} bytes: {}; nothing was "
                                            "sent",
                                            what, path, max_bytes, limit));
}

}  // namespace

std::vector<uint8_t> read_image_file(const std::string& path, const char* what, bool allow_empty,
                                     uint64_t max_bytes, const char* limit) {
    const uint64_t listed = check_input_file(path, what, true);
    if (listed > max_bytes) throw too_large(path, what, max_bytes, limit);
    std::FILE* f = open_utf8(path, "rb");
    if (f == nullptr) {
        throw ToolError(kExitFile,
                        fmt::format("cannot read the {} {}: {}", what, path, std::strerror(errno)));
    }
    // The size that the directory listed is only a first guess at the room needed: the bytes
    // are what the read gives, up to the end of the file as it is then.
    std::vector<uint8_t> bytes;
    bool failed = false;
    try {
        bytes.reserve(static_cast<size_t>(listed));
        uint8_t chunk[65536];
        for (;;) {
            const size_t got = std::fread(chunk, 1, sizeof chunk, f);
            if (got > max_bytes - bytes.size()) {
                std::fclose(f);
                throw too_large(path, what, max_bytes, limit);
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
            if (got < sizeof chunk) {
                failed = std::ferror(f) != 0;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        throw ToolError(kExitFile, fmt::format("the {} {} does not fit in memory ({} bytes)", what,
                                               path, listed));
    } catch (const std::length_error&) {
        std::fclose(f);
        throw ToolError(kExitFile, fmt::format("the {} {} does not fit in memory ({} bytes)", what,
                                               path, listed));
    }
    const int error = errno;
    std::fclose(f);
    if (failed) {
        throw ToolError(kExitFile,
                        fmt::format("cannot read the {} {}: {}", what, path, std::strerror(error)));
    }
    if (!allow_empty && bytes.empty()) {
        throw ToolError(kExitFile, fmt::format("the {} {} is empty", what, path));
    }
    return bytes;
}

}  // namespace corvidctl
