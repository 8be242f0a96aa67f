// Regular files only: a FIFO given as an image path would block its open forever, and a device
// such as /dev/zero would read as an endless file.

#include "platform/posix/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

std::string local_path(const char* path) {
    std::string local(path != nullptr ? path : "");
    std::replace(local.begin(), local.end(), '\\', '/');
    return local;
}

FILE* open_regular_file(const char* path, const char* mode, OpenFault* fault) {
    *fault = OpenFault::Other;
    if (path == nullptr || mode == nullptr || !read_mode(mode)) return nullptr;
    const std::string local = local_path(path);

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

int create_regular_file(const char* path, bool* created, OpenFault* fault) {
    *fault = OpenFault::Other;
    *created = false;
    if (path == nullptr) return -1;
    const std::string local = local_path(path);
    constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(local.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        *created = true;
    } else if (errno == EEXIST) {
        // There already: a FIFO with no reader fails here with ENXIO rather than waiting.
        fd = open(local.c_str(), kFlags);
    }
    if (fd < 0) {
        *fault = errno == EISDIR || errno == ENXIO ? OpenFault::NotRegular : fault_of_errno(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *fault = OpenFault::NotRegular;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if ((!*created && ftruncate(fd, 0) != 0) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *fault = fault_of_errno(errno);
        close(fd);
        if (*created) unlink(local.c_str());
        *created = false;
        return -1;
    }
    *fault = OpenFault::None;
    return fd;
}

bool write_at(int fd, uint64_t offset, const void* data, uint32_t count, uint32_t* done) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t written = 0;
    while (written < count) {
        const ssize_t n = pwrite(fd, bytes + written, count - written, off_t(offset + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += uint32_t(n);
    }
    *done = written;
    return written == count;
}

}  // namespace posix
}  // namespace plat
