// The library's own allocation and file helpers on Windows, and the reading of why an open
// failed; every other platform call is the real API (see platform.h).

#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace plat {
namespace {

thread_local OpenFault t_file_fault = OpenFault::None;

bool is_directory(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

void* mem_alloc(size_t size) {
    return std::calloc(1, size == 0 ? 1 : size);
}

void mem_free(void* block) {
    std::free(block);
}

// Only a file on disk opens: a pipe, a console or a device such as a COM port is refused once
// opened (GetFileType), a directory when the open has failed.
FILE* file_open(const char* path, const char* mode) {
    t_file_fault = OpenFault::Other;
    if (path == nullptr || mode == nullptr) return nullptr;
    FILE* file = std::fopen(path, mode);
    if (file == nullptr) {
        const int error = errno;
        if (is_directory(path)) {
            t_file_fault = OpenFault::NotRegular;
        } else if (error == ENOENT) {
            t_file_fault = OpenFault::NotFound;
        } else if (error == EACCES) {
            t_file_fault = OpenFault::AccessDenied;
        }
        return nullptr;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        std::fclose(file);
        t_file_fault = OpenFault::NotRegular;
        return nullptr;
    }
    t_file_fault = OpenFault::None;
    return file;
}

OpenFault file_open_fault() {
    return t_file_fault;
}

const char* port_open_denial() {
    return "";
}

// Read from the last error that the failed CreateFileA left: a COM port in use refuses a second
// opener with access denied (or a sharing violation).
OpenFault port_open_fault() {
    switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return OpenFault::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return OpenFault::InUse;
        default:
            return OpenFault::Other;
    }
}

}  // namespace plat
