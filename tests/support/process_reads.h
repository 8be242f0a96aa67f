// How many bytes this process has read from files, pipes and sockets so far (the kernel's
// count of the bytes its read calls returned): a test compares it before and after a call to
// tell whether the call read a file, or how much of it, without timing the call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace test_support {

// Fewer bytes than this are read by a call that reads no file whole: at most the buffers that
// the C library fills while a file is opened and sought to its end.
constexpr int64_t kNotRead = 64 * 1024;

// The count, or -1 where the kernel does not keep one.
inline int64_t bytes_read_by_process() {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (f == nullptr) return -1;
    char line[128];
    int64_t count = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        long long value = 0;
        if (std::sscanf(line, "rchar: %lld", &value) == 1) {
            count = value;
            break;
        }
    }
    std::fclose(f);
    return count;
}

}  // namespace test_support
