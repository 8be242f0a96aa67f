#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "os/os.h"

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace corvidctl {

struct Worker::State {
    std::function<void()> job;
    std::atomic<bool> done{false};
#ifdef _WIN32
    HANDLE thread = nullptr;
#else
    pthread_t thread{};
    bool started = false;
#endif
};

namespace {

#ifdef _WIN32
DWORD WINAPI worker_entry(LPVOID arg) {
    auto* s = static_cast<Worker::State*>(arg);
    s->job();
    s->done.store(true);
    return 0;
}
#else
void* worker_entry(void* arg) {
    auto* s = static_cast<Worker::State*>(arg);
    s->job();
    s->done.store(true);
    return nullptr;
}
#endif

}  // namespace

Worker::Worker(std::function<void()> job) : state_(new State) {
    state_->job = std::move(job);
#ifdef _WIN32
    state_->thread = CreateThread(nullptr, 0, worker_entry, state_, 0, nullptr);
    if (state_->thread == nullptr) {
        state_->job();  // no thread to be had: run it here, unwatched
        state_->done.store(true);
    }
#else
    state_->started = pthread_create(&state_->thread, nullptr, worker_entry, state_) == 0;
    if (!state_->started) {
        state_->job();
        state_->done.store(true);
    }
#endif
}

Worker::~Worker() {
    if (state_ == nullptr) return;
    join();
}

bool Worker::finished() const {
    return state_ == nullptr || state_->done.load();
}

void Worker::join() {
    if (state_ == nullptr) return;
#ifdef _WIN32
    if (state_->thread != nullptr) {
        WaitForSingleObject(state_->thread, INFINITE);
        CloseHandle(state_->thread);
    }
#else
    if (state_->started) pthread_join(state_->thread, nullptr);
#endif
    delete state_;
    state_ = nullptr;
}

void Worker::abandon() {
    state_ = nullptr;
}

struct Mutex::State {
#ifdef _WIN32
    CRITICAL_SECTION section;
#else
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
#endif
};

Mutex::Mutex() : state_(new State) {
#ifdef _WIN32
    InitializeCriticalSection(&state_->section);
#endif
}

Mutex::~Mutex() {
#ifdef _WIN32
    DeleteCriticalSection(&state_->section);
#else
    pthread_mutex_destroy(&state_->mutex);
#endif
    delete state_;
}

void Mutex::lock() {
#ifdef _WIN32
    EnterCriticalSection(&state_->section);
#else
    pthread_mutex_lock(&state_->mutex);
#endif
}

void Mutex::unlock() {
#ifdef _WIN32
    LeaveCriticalSection(&state_->section);
#else
    pthread_mutex_unlock(&state_->mutex);
#endif
}

void sleep_ms(unsigned ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
#endif
}

bool stderr_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

int terminal_columns() {
    constexpr int kDefault = 80;
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0) {
        int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
#else
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
    if (const char* env = std::getenv("COLUMNS")) {
        std::string_view text(env);
        int columns = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), columns);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size() && columns > 0) {
            return columns;
        }
    }
    return kDefault;
}

#ifdef _WIN32
namespace {

// Paths are UTF-8 inside corvidctl; Windows gets them as UTF-16, never through the ANSI code
// page, which cannot hold every name (a user folder outside it, say).
std::wstring widen(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, &wide[0], n);
    wide.resize(static_cast<size_t>(n - 1));
    return wide;
}

std::string narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

}  // namespace
#endif

std::string user_state_directory() {
#ifdef _WIN32
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == L'\0') return std::string();
    return narrow(local) + "\\corvidu_io";
#else
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/corvidu_io";
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::string();
    return std::string(home) + "/.local/state/corvidu_io";
#endif
}

namespace {

bool make_one(const std::string& dir, bool last) {
#ifdef _WIN32
    (void)last;
    const std::wstring wide = widen(dir);
    if (wide.empty()) {
        errno = ENOENT;
        return false;
    }
    if (_wmkdir(wide.c_str()) == 0 || errno == EEXIST) return true;
#else
    if (mkdir(dir.c_str(), last ? 0700 : 0755) == 0 || errno == EEXIST) return true;
#endif
    return false;
}

}  // namespace

bool make_private_directory(const std::string& dir) {
    for (size_t i = 1; i < dir.size(); ++i) {
        if (dir[i] == '/' || dir[i] == '\\') {
            if (dir[i - 1] == ':') continue;  // "C:\"
            if (!make_one(dir.substr(0, i), false)) return false;
        }
    }
    if (!make_one(dir, true)) return false;
#ifndef _WIN32
    // A folder that was there already keeps no wider rights than its owner's.
    if (chmod(dir.c_str(), 0700) != 0) return false;
#endif
    return true;
}

namespace {

// Writes `size` bytes to a new file `path`; false with errno set on failure.
bool write_whole_file(const std::string& path, const void* data, size_t size) {
#ifdef _WIN32
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        errno = ENOENT;
        return false;
    }
    int fd = _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    bool ok = true;
    int error = 0;
    while (left > 0) {
#ifdef _WIN32
        int n = _write(fd, p, static_cast<unsigned>(left));
#else
        ssize_t n = write(fd, p, left);
#endif
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            error = n < 0 ? errno : ENOSPC;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
#ifdef _WIN32
    if (_close(fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
#else
    if (ok && fsync(fd) != 0) {
        error = errno;
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
#endif
    if (!ok) errno = error;
    return ok;
}

void remove_file(const std::string& path) {
#ifdef _WIN32
    _wremove(widen(path).c_str());
#else
    std::remove(path.c_str());
#endif
}

}  // namespace

bool write_new_private_file(const std::string& path, const void* data, size_t size) {
    // Written whole under a temporary name, then given its name: a full disk or a cut leaves
    // no short file under the real name.
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    const std::string tmp =
        path + ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter.fetch_add(1));
    if (!write_whole_file(tmp, data, size)) {
        int error = errno;
        remove_file(tmp);
        errno = error;
        return false;
    }
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING an existing file is kept.
    bool named = MoveFileExW(widen(tmp).c_str(), widen(path).c_str(), 0) != 0;
    DWORD why = named ? 0 : GetLastError();
    int error =
        named ? 0 : (why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS ? EEXIST : EIO);
#else
    // link() refuses an existing name, where rename() would replace it.
    bool named = link(tmp.c_str(), path.c_str()) == 0;
    int error = named ? 0 : errno;
#endif
    remove_file(tmp);
    errno = error;
    return named;
}

std::string local_time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

#ifdef _WIN32

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    if (wide == nullptr || count != argc) {
        // Not the command line that argv came from: take argv as it is.
        if (wide != nullptr) LocalFree(wide);
        for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
        return out;
    }
    for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
    LocalFree(wide);
    return out;
}

std::FILE* open_utf8(const std::string& path, const char* mode) {
    const std::wstring wide_path = widen(path);
    const std::wstring wide_mode = widen(mode);
    if (wide_path.empty() || wide_mode.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return _wfopen(wide_path.c_str(), wide_mode.c_str());
}

bool file_facts(const std::string& path, bool* regular, uint64_t* size) {
    const std::wstring wide_path = widen(path);
    struct _stat64 st;
    if (wide_path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (_wstat64(wide_path.c_str(), &st) != 0) return false;
    *regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool readable_utf8(const std::string& path) {
    std::FILE* f = open_utf8(path, "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}
#else
std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::FILE* open_utf8(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

bool file_facts(const std::string& path, bool* regular, uint64_t* size) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *regular = S_ISREG(st.st_mode);
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool readable_utf8(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}
#endif

FileRead read_regular_file(const std::string& path, size_t most, std::vector<uint8_t>* bytes) {
    bytes->clear();
#ifdef _WIN32
    const std::wstring wide = widen(path);
    if (wide.empty()) return FileRead::Missing;
    const int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY);
#else
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
    if (fd < 0) return errno == ENOENT ? FileRead::Missing : FileRead::Failed;
#ifdef _WIN32
    struct _stat64 st;
    const bool regular = _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
#endif
    FileRead result = regular ? FileRead::Read : FileRead::NotRegular;
    int error = 0;
    char buf[4096];
    while (regular && bytes->size() < most) {
        const size_t want = std::min(sizeof buf, most - bytes->size());
#ifdef _WIN32
        const int n = _read(fd, buf, static_cast<unsigned>(want));
#else
        const ssize_t n = read(fd, buf, want);
#endif
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            result = FileRead::Failed;
        }
        if (n <= 0) break;
        bytes->insert(bytes->end(), buf, buf + n);
    }
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
    if (result == FileRead::Failed) {
        bytes->clear();
        errno = error;
    }
    return result;
}

}  // namespace corvidctl
