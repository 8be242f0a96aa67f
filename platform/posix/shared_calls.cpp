// The platform calls that read and write as plain Linux does, for the posix layer and the test
// double alike: the environment, and the link capture's file.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace plat {

bool environment_text(const char* name, char* out, size_t size) {
    if (name == nullptr || out == nullptr || size == 0) return false;
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return false;
    const size_t length = std::strlen(value);
    if (length >= size) return false;
    std::memcpy(out, value, length + 1);
    return true;
}

FILE* file_create(const char* path) {
    return path != nullptr ? std::fopen(path, "wb") : nullptr;
}

}  // namespace plat
