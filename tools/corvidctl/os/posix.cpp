// The system services of os.h on Linux (POSIX calls).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "os/os.h"

namespace corvidctl {

struct Worker::State {
    std::function<void()> job;
    std::atomic<bool> done{false};
    pthread_t thread{};
    bool started = false;
};

namespace {

void* worker_entry(void* arg) {
    auto* s = static_cast<Worker::State*>(arg);
    s->job();
    s->done.store(true);
    return nullptr;
}

}  // namespace

Worker::Worker(std::function<void()> job) : state_(new State) {
    state_->job = std::move(job);
    state_->started = pthread_create(&state_->thread, nullptr, worker_entry, state_) == 0;
    if (!state_->started) {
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
    if (state_->started) pthread_join(state_->thread, nullptr);
    delete state_;
    state_ = nullptr;
}

void Worker::abandon() {
    state_ = nullptr;
}

namespace {

void (*g_interrupt_handler)() = nullptr;

extern "C" void on_interrupt_signal(int) {
    void (*handler)() = g_interrupt_handler;
    if (handler != nullptr) handler();
}

}  // namespace

struct InterruptCatch::State {
    void (*previous_handler)();
    struct sigaction previous_int, previous_term;
};

InterruptCatch::InterruptCatch(void (*handler)()) : state_(new State) {
    state_->previous_handler = g_interrupt_handler;
    g_interrupt_handler = handler;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &state_->previous_int);
    sigaction(SIGTERM, &sa, &state_->previous_term);
}

InterruptCatch::~InterruptCatch() {
    sigaction(SIGINT, &state_->previous_int, nullptr);
    sigaction(SIGTERM, &state_->previous_term, nullptr);
    g_interrupt_handler = state_->previous_handler;
    delete state_;
}

struct Mutex::State {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

Mutex::Mutex() : state_(new State) {}

Mutex::~Mutex() {
    pthread_mutex_destroy(&state_->mutex);
    delete state_;
}

void Mutex::lock() {
    pthread_mutex_lock(&state_->mutex);
}

void Mutex::unlock() {
    pthread_mutex_unlock(&state_->mutex);
}

void sleep_ms(unsigned ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

int terminal_columns() {
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return columns_from_environment();
}

int table_columns() {
    struct winsize ws;
    if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    const char* env = std::getenv("COLUMNS");
    return env != nullptr && *env != '\0' ? columns_from_environment() : 0;
}

bool console_takes_escapes() {
    return true;
}

bool console_shows_utf8() {
    return true;
}

void set_environment(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}

std::string user_state_directory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/corvidu_io";
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::string();
    return std::string(home) + "/.local/state/corvidu_io";
}

const char* state_directory_variables() {
    return "XDG_STATE_HOME or HOME";
}

char path_separator() {
    return '/';
}

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool folder_names(const std::string& dir, std::vector<std::string>* names) {
    names->clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return true;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name);
    }
    closedir(d);
    return true;
}

namespace {

bool make_one(const std::string& dir, bool last) {
    return mkdir(dir.c_str(), last ? 0700 : 0755) == 0 || errno == EEXIST;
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
    // A folder that was there already keeps no wider rights than its owner's.
    if (chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

namespace {

// Writes `size` bytes to a new file `path`; false with errno set on failure.
bool write_whole_file(const std::string& path, const void* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    bool ok = true;
    int error = 0;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            error = n < 0 ? errno : ENOSPC;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0) {
        error = errno;
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
    if (!ok) errno = error;
    return ok;
}

}  // namespace

bool write_new_private_file(const std::string& path, const void* data, size_t size) {
    // Written whole under a temporary name, then given its name: a full disk or a cut leaves
    // no short file under the real name.
    static std::atomic<unsigned> counter{0};
    const unsigned long pid = static_cast<unsigned long>(getpid());
    const std::string tmp =
        path + ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter.fetch_add(1));
    if (!write_whole_file(tmp, data, size)) {
        int error = errno;
        std::remove(tmp.c_str());
        errno = error;
        return false;
    }
    // link() refuses an existing name, where rename() would replace it.
    bool named = link(tmp.c_str(), path.c_str()) == 0;
    int error = named ? 0 : errno;
    std::remove(tmp.c_str());
    errno = error;
    return named;
}

std::string local_time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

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

FileRead read_regular_file(const std::string& path, size_t most, std::vector<uint8_t>* bytes) {
    bytes->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? FileRead::Missing : FileRead::Failed;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    FileRead result = regular ? FileRead::Read : FileRead::NotRegular;
    int error = 0;
    char buf[4096];
    while (regular && bytes->size() < most) {
        const size_t want = std::min(sizeof buf, most - bytes->size());
        const ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            result = FileRead::Failed;
        }
        if (n <= 0) break;
        bytes->insert(bytes->end(), buf, buf + n);
    }
    close(fd);
    if (result == FileRead::Failed) {
        bytes->clear();
        errno = error;
    }
    return result;
}

std::string ports_directory() {
    const char* env = std::getenv("CORVIDU_IO_PORTS");
    return env != nullptr && *env != '\0' ? env : "/dev/corvid";
}

const char* probe_places_help() {
    return "--sim runs corvid-sim on a pseudo-terminal for the length of the command. The ports\n"
           "directory is $CORVIDU_IO_PORTS, else /dev/corvid.\n";
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

PortEntry port_entry(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return PortEntry::Missing;
    if (stat(path.c_str(), &st) != 0) return PortEntry::LeadsNowhere;
    if (!S_ISCHR(st.st_mode)) return PortEntry::NotSerialDevice;
    if (access(path.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
        return PortEntry::NoAccess;
    }
    return PortEntry::SerialDevice;
}

bool device_group(const std::string& path, std::string* group) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    struct group* g = getgrgid(st.st_gid);
    *group = g != nullptr && g->gr_name != nullptr ? g->gr_name : std::to_string(st.st_gid);
    return true;
}

bool held_by_another_program(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) flock(fd, LOCK_UN);
    close(fd);
    return held;
}

}  // namespace corvidctl
