// The library's own allocation and file helpers on Windows, the reading of why an open failed,
// and the serial calls, which hand the handles of network ports (platform/net/) to them and
// every other handle to the real API unchanged; every other platform call is the real API
// (see platform.h), and the listing of serial devices is built on it in device_setup.cpp.

#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/net/mapped_ports.h"
#include "platform/net/net_port.h"
#include "platform/platform.h"

namespace plat {
namespace {

bool is_directory_attribute(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// `text` (UTF-8, terminated) as UTF-16 in `out`; false when it is not valid UTF-8 or does not
// fit (MAX_PATH is no limit here: a long path is the caller's to give, with "\\?\").
bool widen_utf8(const char* text, wchar_t* out, int out_size) {
    const int written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, out_size);
    return written > 0;
}

// The C runtime's open for a path in `code`; errno says why it failed, *directory whether the
// path names a directory.
FILE* open_coded(const char* path, const char* mode, PathCode code, bool* directory) {
    *directory = false;
    if (code == PathCode::Ansi) {
        FILE* file = std::fopen(path, mode);
        if (file == nullptr) *directory = is_directory_attribute(GetFileAttributesA(path));
        return file;
    }
    constexpr int kWideSize = 32768;  // the longest path the wide calls take
    wchar_t* wide_path = static_cast<wchar_t*>(std::calloc(kWideSize, sizeof(wchar_t)));
    wchar_t wide_mode[8] = {};
    FILE* file = nullptr;
    if (wide_path == nullptr) {
        errno = ENOMEM;
    } else if (!widen_utf8(path, wide_path, kWideSize) || !widen_utf8(mode, wide_mode, 8)) {
        errno = ENOENT;  // no file has a name that is not text
    } else {
        file = _wfopen(wide_path, wide_mode);
        if (file == nullptr) {
            const int error = errno;
            *directory = is_directory_attribute(GetFileAttributesW(wide_path));
            errno = error;
        }
    }
    std::free(wide_path);
    return file;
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
FILE* file_open(const char* path, const char* mode, PathCode code, OpenFault* fault) {
    OpenFault unasked = OpenFault::None;
    if (fault == nullptr) fault = &unasked;
    *fault = OpenFault::Other;
    if (path == nullptr || mode == nullptr) return nullptr;
    bool directory = false;
    FILE* file = open_coded(path, mode, code, &directory);
    if (file == nullptr) {
        const int error = errno;
        if (directory) {
            *fault = OpenFault::NotRegular;
        } else if (error == ENOENT) {
            *fault = OpenFault::NotFound;
        } else if (error == EACCES) {
            *fault = OpenFault::AccessDenied;
        }
        return nullptr;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        std::fclose(file);
        *fault = OpenFault::NotRegular;
        return nullptr;
    }
    *fault = OpenFault::None;
    return file;
}

bool environment_text(const char* name, char* out, size_t size) {
    wchar_t wide_name[64] = {};
    if (name == nullptr || out == nullptr || size == 0 || !widen_utf8(name, wide_name, 64)) {
        return false;
    }
    const wchar_t* value = _wgetenv(wide_name);
    if (value == nullptr || *value == L'\0') return false;
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, value, -1, out, static_cast<int>(size), nullptr, nullptr);
    if (n <= 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// ---- the link capture's file and its writer ----

struct CaptureFile {
    HANDLE handle;
};

struct Thread {
    HANDLE handle;
};

namespace {

// `path` (UTF-8) as UTF-16 on the heap, or null; free it with std::free.
wchar_t* wide_path_of(const char* path) {
    constexpr int kWideSize = 32768;  // the longest path the wide calls take
    wchar_t* wide = static_cast<wchar_t*>(std::calloc(kWideSize, sizeof(wchar_t)));
    if (wide != nullptr && (path == nullptr || !widen_utf8(path, wide, kWideSize))) {
        std::free(wide);
        wide = nullptr;
    }
    return wide;
}

OpenFault create_fault(DWORD error, const wchar_t* path) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return OpenFault::NotFound;
        case ERROR_ACCESS_DENIED:
            return is_directory_attribute(GetFileAttributesW(path)) ? OpenFault::NotRegular
                                                                    : OpenFault::AccessDenied;
        case ERROR_PIPE_BUSY:
            return OpenFault::NotRegular;
        default:
            return OpenFault::Other;
    }
}

// What a new thread is to run; the thread frees it.
struct ThreadStart {
    void (*run)(void* context);
    void* context;
};

DWORD WINAPI thread_entry(LPVOID argument) {
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    std::free(argument);
    start.run(start.context);
    return 0;
}

}  // namespace

// A new file, or one that is there when it is a file on disk (GetFileType): a pipe, a console
// or a device such as a COM port is refused once opened, before it is emptied. Opening a pipe's
// client end does not wait for its server.
CaptureFile* capture_file_create(const char* path, bool* created, OpenFault* fault) {
    *fault = OpenFault::Other;
    *created = false;
    wchar_t* wide = wide_path_of(path);
    if (wide == nullptr) {
        *fault = OpenFault::NotFound;  // no file has a name that is not text
        return nullptr;
    }
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = ::CreateFileW(wide, GENERIC_WRITE, kShare, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        *created = true;
    } else if (::GetLastError() == ERROR_FILE_EXISTS) {
        handle = ::CreateFileW(wide, GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        *fault = create_fault(::GetLastError(), wide);
        std::free(wide);
        return nullptr;
    }
    LARGE_INTEGER start = {};
    const bool on_disk = GetFileType(handle) == FILE_TYPE_DISK;
    if (!on_disk || (!*created && (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) ||
                                   !SetEndOfFile(handle)))) {
        ::CloseHandle(handle);
        if (*created) DeleteFileW(wide);
        *created = false;
        *fault = on_disk ? OpenFault::Other : OpenFault::NotRegular;
        std::free(wide);
        return nullptr;
    }
    std::free(wide);
    CaptureFile* file = static_cast<CaptureFile*>(std::calloc(1, sizeof(CaptureFile)));
    if (file == nullptr) {
        ::CloseHandle(handle);
        return nullptr;
    }
    file->handle = handle;
    *fault = OpenFault::None;
    return file;
}

bool capture_file_write(CaptureFile* file, uint64_t offset, const void* data, uint32_t count,
                        uint32_t* done) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t written = 0;
    while (written < count) {
        OVERLAPPED at = {};
        at.Offset = DWORD(offset + written);
        at.OffsetHigh = DWORD((offset + written) >> 32);
        DWORD n = 0;
        if (!::WriteFile(file->handle, bytes + written, count - written, &n, &at) || n == 0) break;
        written += n;
    }
    *done = written;
    return written == count;
}

bool capture_file_cut(CaptureFile* file, uint64_t length) {
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(length);
    return SetFilePointerEx(file->handle, at, nullptr, FILE_BEGIN) && SetEndOfFile(file->handle);
}

void capture_file_close(CaptureFile* file) {
    if (file == nullptr) return;
    ::CloseHandle(file->handle);
    std::free(file);
}

void capture_file_remove(const char* path) {
    wchar_t* wide = wide_path_of(path);
    if (wide != nullptr) DeleteFileW(wide);
    std::free(wide);
}

Thread* thread_start(void (*run)(void* context), void* context) {
    Thread* thread = static_cast<Thread*>(std::calloc(1, sizeof(Thread)));
    ThreadStart* start = static_cast<ThreadStart*>(std::calloc(1, sizeof(ThreadStart)));
    if (thread != nullptr && start != nullptr) {
        start->run = run;
        start->context = context;
        thread->handle = ::CreateThread(nullptr, 0, thread_entry, start, 0, nullptr);
        if (thread->handle != nullptr) return thread;
    }
    std::free(thread);
    std::free(start);
    return nullptr;
}

bool thread_join(Thread* thread, DWORD ms) {
    if (thread == nullptr) return true;
    if (WaitForSingleObject(thread->handle, ms) != WAIT_OBJECT_0) return false;
    ::CloseHandle(thread->handle);
    std::free(thread);
    return true;
}

void thread_detach(Thread* thread) {
    if (thread == nullptr) return;
    ::CloseHandle(thread->handle);
    std::free(thread);
}

namespace {

// Read from the last error that the failed CreateFileA left: a COM port in use refuses a second
// opener with access denied (or a sharing violation).
OpenFault port_fault_of(DWORD error) {
    switch (error) {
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

}  // namespace

// ---- the serial calls ----

HANDLE port_open(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                 DWORD disposition, DWORD attributes, HANDLE template_file, PortOpen* opened) {
    *opened = PortOpen();
    HANDLE mapped = INVALID_HANDLE_VALUE;
    if (net::open_mapped(name, &mapped, opened) || net::open_named(name, &mapped, opened)) {
        if (mapped == INVALID_HANDLE_VALUE) {
            // The last error as the COM port's open would leave it.
            ::SetLastError(opened->fault == OpenFault::NotFound ? ERROR_FILE_NOT_FOUND
                           : opened->fault == OpenFault::InUse  ? ERROR_ACCESS_DENIED
                                                                : ERROR_GEN_FAILURE);
        }
        return mapped;
    }
    const HANDLE handle =
        ::CreateFileA(name, access, share, security, disposition, attributes, template_file);
    if (handle == INVALID_HANDLE_VALUE) opened->fault = port_fault_of(::GetLastError());
    return handle;
}

BOOL CloseHandle(HANDLE handle) {
    if (net::close_port(handle)) return TRUE;
    return ::CloseHandle(handle);
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) {
    if (net::NetPort* port = net::port_of(handle)) {
        DWORD got = 0;
        if (buffer == nullptr && count > 0) return FALSE;
        const BOOL ok = port->read(buffer, count, &got);
        if (done != nullptr) *done = got;
        return ok;
    }
    return ::ReadFile(handle, buffer, count, done, overlapped);
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) {
    if (net::NetPort* port = net::port_of(handle)) {
        DWORD sent = 0;
        if (buffer == nullptr && count > 0) return FALSE;
        const BOOL ok = port->write(buffer, count, &sent);
        if (done != nullptr) *done = sent;
        return ok;
    }
    return ::WriteFile(handle, buffer, count, done, overlapped);
}

BOOL GetCommState(HANDLE handle, LPDCB dcb) {
    if (net::NetPort* port = net::port_of(handle)) {
        return dcb != nullptr ? port->get_state(dcb) : FALSE;
    }
    return ::GetCommState(handle, dcb);
}

BOOL SetCommState(HANDLE handle, LPDCB dcb) {
    if (net::NetPort* port = net::port_of(handle)) {
        return dcb != nullptr ? port->set_state(*dcb) : FALSE;
    }
    return ::SetCommState(handle, dcb);
}

BOOL GetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
    if (net::NetPort* port = net::port_of(handle)) {
        return timeouts != nullptr ? port->get_timeouts(timeouts) : FALSE;
    }
    return ::GetCommTimeouts(handle, timeouts);
}

BOOL SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
    if (net::NetPort* port = net::port_of(handle)) {
        return timeouts != nullptr ? port->set_timeouts(*timeouts) : FALSE;
    }
    return ::SetCommTimeouts(handle, timeouts);
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    if (net::NetPort* port = net::port_of(handle)) return port->purge(flags);
    return ::PurgeComm(handle, flags);
}

BOOL ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status) {
    if (net::NetPort* port = net::port_of(handle)) return port->status(errors, status);
    return ::ClearCommError(handle, errors, status);
}

namespace net {

// The file named by CORVIDU_IO_PORT_MAP, else %APPDATA%\corvidu_io\ports.map, in UTF-8.
std::string port_map_path() {
    char text[4096];
    if (environment_text("CORVIDU_IO_PORT_MAP", text, sizeof(text))) return text;
    if (!environment_text("APPDATA", text, sizeof(text))) return std::string();
    return std::string(text) + "\\corvidu_io\\ports.map";
}

// As file_open, a file on disk only.
FILE* open_port_map(const std::string& path, OpenFault* fault) {
    return file_open(path.c_str(), "rb", PathCode::Utf8, fault);
}

}  // namespace net

}  // namespace plat
