// The posix layer's plain system calls: time and sleep, the debug output, the current
// directory, the thread's last error, memory, and the files that the library names.

#include "platform/posix/system_calls.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/platform.h"
#include "platform/posix/regular_file.h"

namespace plat {
namespace {

constexpr const char* kDebugLogVariable = "CORVIDU_IO_DEBUG_LOG";

thread_local DWORD t_last_error = 0;

}  // namespace

namespace posix {

uint64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void set_last_error(DWORD error) {
    t_last_error = error;
}

}  // namespace posix

// ---- time ----

DWORD GetTickCount() {
    return static_cast<DWORD>(posix::monotonic_ms());
}

void Sleep(DWORD ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ---- debug output, current directory, last error ----

// Appends the text as it stands to the file named by CORVIDU_IO_DEBUG_LOG; nowhere when it is
// unset, as on Windows with no debugger listening.
void OutputDebugStringA(const char* text) {
    const char* path = std::getenv(kDebugLogVariable);
    if (text == nullptr || path == nullptr || *path == '\0') return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return;
    const size_t length = std::strlen(text);
    size_t written = 0;
    while (written < length) {
        const ssize_t n = write(fd, text + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(fd);
}

DWORD GetCurrentDirectoryA(DWORD length, char* buffer) {
    char dir[PATH_MAX];
    if (getcwd(dir, sizeof(dir)) == nullptr) return 0;
    const size_t n = std::strlen(dir);
    if (buffer == nullptr || length < n + 1) return static_cast<DWORD>(n + 1);
    std::memcpy(buffer, dir, n + 1);
    return static_cast<DWORD>(n);
}

DWORD GetLastError() {
    return t_last_error;
}

// ---- memory and files ----

void* mem_alloc(size_t size) {
    return std::calloc(1, size == 0 ? 1 : size);
}

void mem_free(void* block) {
    std::free(block);
}

FILE* file_open(const char* path, const char* mode, PathCode /*code: bytes either way*/,
                OpenFault* fault) {
    OpenFault unasked = OpenFault::None;
    return posix::open_regular_file(path, mode, fault != nullptr ? fault : &unasked);
}

CaptureFile* capture_file_create(const char* path, bool* created, OpenFault* fault) {
    const int fd = posix::create_regular_file(path, created, fault);
    if (fd < 0) return nullptr;
    CaptureFile* file = new (std::nothrow) CaptureFile{fd};
    if (file == nullptr) {
        close(fd);
        if (*created) unlink(posix::local_path(path).c_str());
        *fault = OpenFault::Other;
    }
    return file;
}

bool capture_file_write(CaptureFile* file, uint64_t offset, const void* data, uint32_t count,
                        uint32_t* done) {
    return posix::write_at(file->fd, offset, data, count, done);
}

}  // namespace plat
