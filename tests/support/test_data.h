// Test data for every tier (unit, pty, tools, benchmarks, fuzz targets): byte patterns and
// files. No test framework here, so that the fuzz targets can use it too.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

// Bytes that differ from their neighbours and from 0xFF fill (values 0 to 250). A shorter run
// is the start of a longer one with the same seed.
inline std::vector<uint8_t> pattern(size_t n, unsigned seed = 1) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 7u + seed * 13u + 3u) % 251u);
    return out;
}

// Writes `size` bytes from `data` to `path` (replacing it). False when it cannot.
inline bool write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}
inline bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    return write_file(path, bytes.data(), bytes.size());
}
inline bool write_file(const std::string& path, const std::string& text) {
    return write_file(path, text.data(), text.size());
}

// Writes `bytes` to a file of the temporary directory ($TMPDIR, else /tmp) named per process
// (test processes that run side by side never share one) and returns its path. A file that
// cannot be written ends the process with a message: no test goes on with a missing file.
inline std::string temp_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    const std::string path = dir + "/" + std::to_string(::getpid()) + "_" + name;
    if (!write_file(path, bytes)) {
        std::fprintf(stderr, "cannot write the test file %s\n", path.c_str());
        std::abort();
    }
    return path;
}

// A file of the temporary directory, named as temp_file names it, that is `length` bytes long
// and holds none of them: a sparse file of zeros, which costs no disk however long it is.
inline std::string sparse_file(const std::string& name, uint64_t length) {
    const std::string path = temp_file(name, {});
    if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0) {
        std::fprintf(stderr, "cannot make the sparse test file %s\n", path.c_str());
        std::abort();
    }
    return path;
}

}  // namespace test_support
