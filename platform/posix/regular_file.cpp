// Regular files only: a FIFO given as an image path would block its open forever, and a device
// such as /dev/zero would read as an endless file.

#include "platform/posix/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace plat {
namespace posix {
namespace {

OpenFault fault_of_errno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return OpenFault::NotFound;
        case EACCES:
        case EPERM:
            return OpenFault::AccessDenied;
        default:
            return OpenFault::Other;
    }
}

// "r" or "rb": the library reads the files it names and never writes them.
bool read_mode(const char* mode) {
    return std::strcmp(mode, "r") == 0 || std::strcmp(mode, "rb") == 0;
}

}  // namespace

FILE* open_regular_file(const char* path, const char* mode, OpenFault* fault) {
    *fault = OpenFault::Other;
    if (path == nullptr || mode == nullptr || !read_mode(mode)) return nullptr;
    std::string local(path);
    std::replace(local.begin(), local.end(), '\\', '/');

    struct stat st;
    if (stat(local.c_str(), &st) != 0) {
        *fault = fault_of_errno(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *fault = OpenFault::NotRegular;
        return nullptr;
    }
    const int fd = open(local.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *fault = fault_of_errno(errno);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *fault = OpenFault::NotRegular;
        return nullptr;
    }
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    *fault = OpenFault::None;
    return file;
}

}  // namespace posix
}  // namespace plat
