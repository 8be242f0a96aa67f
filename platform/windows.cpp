// The library's own allocation and file helpers on Windows; every other platform call is the
// real API (see platform.h).

#include <cstdlib>

#include "platform/platform.h"

namespace plat {

void* mem_alloc(size_t size) {
    return std::calloc(1, size == 0 ? 1 : size);
}

void mem_free(void* block) {
    std::free(block);
}

FILE* file_open(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    return std::fopen(path, mode);
}

}  // namespace plat
