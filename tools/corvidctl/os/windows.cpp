// The system services of os.h on Windows (Win32 and the C runtime's wide-character calls), and
// the stand-in for the simulator, which needs a pseudo-terminal that Windows does not have.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "os/os.h"
#include "probe/sim_session.h"
#include "ui/tool_error.h"

namespace corvidctl {

struct Worker::State {
    std::function<void()> job;
    std::atomic<bool> done{false};
    HANDLE thread = nullptr;
};

namespace {

DWORD WINAPI worker_entry(LPVOID arg) {
    auto* s = static_cast<Worker::State*>(arg);
    s->job();
    s->done.store(true);
    return 0;
}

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

Worker::Worker(std::function<void()> job) : state_(new State) {
    state_->job = std::move(job);
    state_->thread = CreateThread(nullptr, 0, worker_entry, state_, 0, nullptr);
    if (state_->thread == nullptr) {
        state_->job();  // no thread to be had: run it here, unwatched
        state_->done.store(true);
    }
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
    if (state_->thread != nullptr) {
        WaitForSingleObject(state_->thread, INFINITE);
        CloseHandle(state_->thread);
    }
    delete state_;
    state_ = nullptr;
}

void Worker::abandon() {
    state_ = nullptr;
}

namespace {

void (*g_interrupt_handler)() = nullptr;

// Runs on a thread the system starts for the event; TRUE keeps the process alive.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    void (*handler)() = g_interrupt_handler;
    if (handler == nullptr) return FALSE;
    handler();
    return TRUE;
}

}  // namespace

struct InterruptCatch::State {
    void (*previous_handler)();
};

InterruptCatch::InterruptCatch(void (*handler)()) : state_(new State) {
    state_->previous_handler = g_interrupt_handler;
    g_interrupt_handler = handler;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptCatch::~InterruptCatch() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    g_interrupt_handler = state_->previous_handler;
    delete state_;
}

struct Mutex::State {
    CRITICAL_SECTION section;
};

Mutex::Mutex() : state_(new State) {
    InitializeCriticalSection(&state_->section);
}

Mutex::~Mutex() {
    DeleteCriticalSection(&state_->section);
    delete state_;
}

void Mutex::lock() {
    EnterCriticalSection(&state_->section);
}

void Mutex::unlock() {
    LeaveCriticalSection(&state_->section);
}

void sleep_ms(unsigned ms) {
    Sleep(ms);
}

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

int terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0) {
        int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
    return columns_from_environment();
}

int table_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) != 0) {
        int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
    const char* env = std::getenv("COLUMNS");
    return env != nullptr && *env != '\0' ? columns_from_environment() : 0;
}

bool console_takes_escapes() {
    return false;
}

bool console_shows_utf8() {
    return false;
}

void set_environment(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}

std::string user_state_directory() {
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == L'\0') return std::string();
    return narrow(local) + "\\corvidu_io";
}

const char* state_directory_variables() {
    return "LOCALAPPDATA";
}

char path_separator() {
    return '\\';
}

std::string shell_quoted(const std::string& text) {
    return "\"" + text + "\"";
}

bool folder_names(const std::string& dir, std::vector<std::string>* names) {
    (void)dir;
    names->clear();
    return false;
}

namespace {

bool make_one(const std::string& dir) {
    const std::wstring wide = widen(dir);
    if (wide.empty()) {
        errno = ENOENT;
        return false;
    }
    return _wmkdir(wide.c_str()) == 0 || errno == EEXIST;
}

}  // namespace

bool make_private_directory(const std::string& dir) {
    for (size_t i = 1; i < dir.size(); ++i) {
        if (dir[i] == '/' || dir[i] == '\\') {
            if (dir[i - 1] == ':') continue;  // "C:\"
            if (!make_one(dir.substr(0, i))) return false;
        }
    }
    return make_one(dir);
}

namespace {

// Writes `size` bytes to a new file `path`; false with errno set on failure.
bool write_whole_file(const std::string& path, const void* data, size_t size) {
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        errno = ENOENT;
        return false;
    }
    int fd = _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    bool ok = true;
    int error = 0;
    while (left > 0) {
        int n = _write(fd, p, static_cast<unsigned>(left));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            error = n < 0 ? errno : ENOSPC;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (_close(fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
    if (!ok) errno = error;
    return ok;
}

void remove_file(const std::string& path) {
    _wremove(widen(path).c_str());
}

}  // namespace

bool write_new_private_file(const std::string& path, const void* data, size_t size) {
    // Written whole under a temporary name, then given its name: a full disk or a cut leaves
    // no short file under the real name.
    static std::atomic<unsigned> counter{0};
    const unsigned long pid = GetCurrentProcessId();
    const std::string tmp =
        path + ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter.fetch_add(1));
    if (!write_whole_file(tmp, data, size)) {
        int error = errno;
        remove_file(tmp);
        errno = error;
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING an existing file is kept.
    bool named = MoveFileExW(widen(tmp).c_str(), widen(path).c_str(), 0) != 0;
    DWORD why = named ? 0 : GetLastError();
    int error =
        named ? 0 : (why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS ? EEXIST : EIO);
    remove_file(tmp);
    errno = error;
    return named;
}

std::string local_time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_s(&tm, &now);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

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

FileRead read_regular_file(const std::string& path, size_t most, std::vector<uint8_t>* bytes) {
    bytes->clear();
    const std::wstring wide = widen(path);
    if (wide.empty()) return FileRead::Missing;
    const int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) return errno == ENOENT ? FileRead::Missing : FileRead::Failed;
    struct _stat64 st;
    const bool regular = _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
    FileRead result = regular ? FileRead::Read : FileRead::NotRegular;
    int error = 0;
    char buf[4096];
    while (regular && bytes->size() < most) {
        const size_t want = std::min(sizeof buf, most - bytes->size());
        const int n = _read(fd, buf, static_cast<unsigned>(want));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            result = FileRead::Failed;
        }
        if (n <= 0) break;
        bytes->insert(bytes->end(), buf, buf + n);
    }
    _close(fd);
    if (result == FileRead::Failed) {
        bytes->clear();
        errno = error;
    }
    return result;
}

// The library takes the system's COM ports: no ports directory, and so no entries in one.
std::string ports_directory() {
    return std::string();
}

const char* probe_places_help() {
    return "Probes are the system's COM ports, and the network ports of the port map\n"
           "%APPDATA%\\corvidu_io\\ports.map (lines \"COMn socket://HOST:PORT\"). --sim is\n"
           "not on Windows: start corvid-sim.exe --listen 127.0.0.1:5007 and point a COM number\n"
           "at it in the port map.\n";
}

bool is_directory(const std::string& path) {
    const std::wstring wide = widen(path);
    struct _stat64 st;
    return !wide.empty() && _wstat64(wide.c_str(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
}

PortEntry port_entry(const std::string& path) {
    (void)path;
    return PortEntry::SerialDevice;
}

bool device_group(const std::string& path, std::string* group) {
    (void)path;
    (void)group;
    return false;
}

bool held_by_another_program(const std::string& path) {
    (void)path;
    return false;
}

// --sim: refused before anything is started.
std::unique_ptr<SimSession> start_sim_session(const GlobalOptions& options, unsigned com) {
    (void)options;
    (void)com;
    throw ToolError(kExitUsage,
                    "--sim needs a pseudo-terminal, which Windows does not have: run corvid-sim "
                    "on Linux and reach it through a COM port, or use a probe");
}

void stop_simulator_now() {}

}  // namespace corvidctl
