// The table of COM numbers on disk.
//
// A text file of one line per probe, "<number> <key>" (the number in 1..255, the key as
// com_key makes it: "serial S0004 interface 1.0"), in ascending number after a comment line.
// Lines that cannot be read so, and a second line for a number or a key, are passed over. A
// udev rule or an administrator may write it by hand as well.
//
// A line is an entry only when it is whole: ended by its newline, its key of the form com_key
// makes ("serial S interface 1.0", "port 1-2 interface 1.0"). A line cut short (a full disk, a
// writer stopped mid-line: "218 serial S00") holds no number.
//
// Readers read it without a lock: it is only ever replaced whole, by a rename. A writer holds
// an exclusive lock on "<table>.lock" while it reads the table again, adds its keys and puts
// the new table in place (written to "<table>.tmp.<pid>", synced, renamed), so that two
// processes finding two new probes at once never give them one number. The lock is for the
// table's writers only, who are those that may write in its folder (the new table is renamed
// in there): the lock file is its owner's alone (mode 0600), shared with the folder's group
// where the group may write in the folder (0660, a system-wide table kept by a group); one
// that anyone else could open, and so hold, is not used. A writer waits for the lock a bounded
// time; after a wait in vain, the writers of this process try once without waiting for a
// while, and the notes they would repeat (a listing walks the devices twice) are said once.

#include "platform/posix/com_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <set>

#include "platform/platform.h"

namespace plat {
namespace posix {
namespace {

constexpr const char* kTableVariable = "CORVIDU_IO_COM_TABLE";
constexpr const char* kSystemDir = "/var/lib/corvidu_io";
constexpr const char* kTableName = "com-numbers";
constexpr unsigned kHighestCom = 255;
constexpr size_t kTableLimit = 512 * 1024;  // 255 lines of the longest keys fit well within
constexpr int kLockTries = 200;             // 10 ms apart: 2 s at most behind another writer
constexpr useconds_t kLockPause = 10000;
constexpr auto kMissMemory = std::chrono::seconds(10);  // how long a wait in vain is kept in mind

struct Numbers {
    std::map<std::string, unsigned> by_key;
    std::map<unsigned, std::string> by_number;
};

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t fnv1a(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

void report(const std::string& text) {
    const std::string line = "corvidu_io: " + text + "\n";
    OutputDebugStringA(line.c_str());
}

// "serial S interface C.I" or "port P interface C.I", S or P not empty, C and I digits.
bool well_formed_key(const std::string& key) {
    const std::string kind = key.rfind("serial ", 0) == 0 ? "serial " : "port ";
    if (key.rfind(kind, 0) != 0) return false;
    const std::string marker = " interface ";
    const size_t at = key.rfind(marker);
    if (at == std::string::npos || at <= kind.size()) return false;
    const std::string interface = key.substr(at + marker.size());
    const size_t dot = interface.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == interface.size()) return false;
    for (size_t i = 0; i < interface.size(); ++i) {
        if (i != dot && (interface[i] < '0' || interface[i] > '9')) return false;
    }
    return true;
}

// "<number> <key>": the number in 1..255 without a leading zero, one space, a key.
bool parse_line(const std::string& line, unsigned* number, std::string* key) {
    size_t i = 0;
    unsigned n = 0;
    while (i < line.size() && i < 3 && line[i] >= '0' && line[i] <= '9') {
        n = n * 10 + static_cast<unsigned>(line[i] - '0');
        ++i;
    }
    if (i == 0 || line[0] == '0' || n > kHighestCom) return false;
    if (i + 1 >= line.size() || line[i] != ' ') return false;
    if (!well_formed_key(line.substr(i + 1))) return false;
    *number = n;
    *key = line.substr(i + 1);
    return true;
}

Numbers parse_table(const std::string& text) {
    Numbers numbers;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // cut short: no entry
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        unsigned number = 0;
        std::string key;
        if (line.empty() || line[0] == '#' || !parse_line(line, &number, &key)) continue;
        if (numbers.by_number.count(number) != 0 || numbers.by_key.count(key) != 0) continue;
        numbers.by_number[number] = key;
        numbers.by_key[key] = number;
    }
    return numbers;
}

// The table as it is now; empty when there is none or it is not a regular file.
Numbers read_table(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Numbers();
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[4096];
        while (text.size() < kTableLimit) {
            const ssize_t n = read(fd, buf, std::min(sizeof(buf), kTableLimit - text.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return parse_table(text);
}

// The base table's numbers, then those of the table itself that neither repeat a number nor a
// key of the base.
Numbers read_tables(const ComTable& table) {
    Numbers numbers = table.base.empty() ? Numbers() : read_table(table.base);
    if (table.path.empty()) return numbers;
    for (const auto& entry : read_table(table.path).by_number) {
        if (numbers.by_number.count(entry.first) != 0 || numbers.by_key.count(entry.second) != 0) {
            continue;
        }
        numbers.by_number[entry.first] = entry.second;
        numbers.by_key[entry.second] = entry.first;
    }
    return numbers;
}

bool write_all(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// The folders down to the table's, as far as they are missing.
void make_folders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
}

// The new table, in place at once by a rename.
bool write_table(const std::string& path, const Numbers& numbers) {
    std::string text = "# corvidu_io COM numbers: <number> <key>\n";
    for (const auto& entry : numbers.by_number) {
        text += std::to_string(entry.first) + " " + entry.second + "\n";
    }
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    // A new file of our own: whatever a crashed writer of this pid left there goes first.
    unlink(temporary.c_str());
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool written = write_all(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Who may open the table's lock file: its owner, and the folder's group where that group may
// write in the folder (the file then belongs to that group, as in a set-group-ID folder).
struct LockAccess {
    mode_t mode = 0600;
    gid_t group = static_cast<gid_t>(-1);  // -1: the file's group stays as made
};

LockAccess lock_access(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(slash, 1));
    LockAccess access;
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWGRP) != 0) {
        access.mode = 0660;
        access.group = st.st_gid;
    }
    return access;
}

// The lock file opened, no one else able to open it beside the table's writers; -1 without.
int open_lock_file(const std::string& path) {
    const LockAccess access = lock_access(path);
    const std::string lock_path = path + ".lock";
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        access.mode);
    if (fd < 0) return -1;
    struct stat st;
    bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (usable && st.st_uid == geteuid()) {
        // Set as meant, past the umask; narrowed when an older version left it open to others.
        // A group it cannot be given leaves it to its owner alone.
        const bool grouped = access.group == static_cast<gid_t>(-1) || st.st_gid == access.group ||
                             fchown(fd, static_cast<uid_t>(-1), access.group) == 0;
        const mode_t mode = grouped ? access.mode : 0600;
        usable = (st.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
    } else if (usable) {
        // Another writer's: not used when others may open it, as anyone who may open it may
        // hold it.
        usable = (st.st_mode & 07777 & ~access.mode) == 0;
    }
    if (!usable) {
        close(fd);
        return -1;
    }
    return fd;
}

// The table whose lock this process last waited for in vain, and when.
struct LockMiss {
    std::string path;
    std::chrono::steady_clock::time_point when;
};

// The notes last said of a table, and when.
struct SaidNotes {
    std::string path;
    std::vector<std::string> notes;
    std::chrono::steady_clock::time_point when;
};

std::mutex g_memory_lock;
LockMiss g_lock_miss;
SaidNotes g_said_notes;

bool recent(const std::string& path, const std::string& remembered,
            std::chrono::steady_clock::time_point when) {
    return !path.empty() && path == remembered &&
           std::chrono::steady_clock::now() - when < kMissMemory;
}

// The writers' lock, waited for a bounded time (one try after a recent wait in vain); -1
// without it.
int take_lock(const std::string& path) {
    make_folders(path);
    const int fd = open_lock_file(path);
    if (fd < 0) return -1;
    int tries = kLockTries;
    {
        std::lock_guard<std::mutex> hold(g_memory_lock);
        if (recent(path, g_lock_miss.path, g_lock_miss.when)) tries = 1;
    }
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (attempt + 1 < tries) usleep(kLockPause);
    }
    close(fd);
    std::lock_guard<std::mutex> hold(g_memory_lock);
    g_lock_miss = LockMiss{path, std::chrono::steady_clock::now()};
    return -1;
}

// Says the notes, unless they are the very ones said of this table a moment ago.
void report_notes(const std::string& path, const std::vector<std::string>& notes) {
    if (notes.empty()) return;
    {
        std::lock_guard<std::mutex> hold(g_memory_lock);
        if (notes == g_said_notes.notes && recent(path, g_said_notes.path, g_said_notes.when)) {
            return;
        }
        g_said_notes = SaidNotes{path, notes, std::chrono::steady_clock::now()};
    }
    for (const std::string& note : notes) report(note);
}

void release_lock(int fd) {
    flock(fd, LOCK_UN);
    close(fd);
}

// A number for each key that has none yet, recorded in `numbers`; true when any was given.
// What went wrong goes to `notes`.
bool number_new_keys(const std::vector<std::string>& keys, std::vector<unsigned>* given,
                     Numbers* numbers, std::vector<std::string>* notes) {
    const std::set<std::string> attached(keys.begin(), keys.end());
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::set<std::string> seen;
    bool changed = false;
    for (const size_t i : order) {
        const std::string& key = keys[i];
        if (!seen.insert(key).second) {
            notes->push_back("two probes share the COM number key \"" + key +
                             "\": the second gets none");
            (*given)[i] = 0;
            continue;
        }
        auto known = numbers->by_key.find(key);
        if (known != numbers->by_key.end()) {
            (*given)[i] = known->second;
            continue;
        }
        const unsigned preferred = fnv1a(key) % kHighestCom + 1;
        unsigned chosen = 0;
        for (unsigned step = 0; step < kHighestCom && chosen == 0; ++step) {
            const unsigned com = (preferred - 1 + step) % kHighestCom + 1;
            if (numbers->by_number.count(com) == 0) chosen = com;
        }
        // Every number is held: take one whose probe is not attached now.
        for (unsigned step = 0; step < kHighestCom && chosen == 0; ++step) {
            const unsigned com = (preferred - 1 + step) % kHighestCom + 1;
            if (attached.count(numbers->by_number[com]) == 0) {
                numbers->by_key.erase(numbers->by_number[com]);
                chosen = com;
            }
        }
        if (chosen == 0) {
            notes->push_back("no COM number is left for the probe \"" + key + "\": all " +
                             std::to_string(kHighestCom) + " are held by attached probes");
            (*given)[i] = 0;
            continue;
        }
        numbers->by_number[chosen] = key;
        numbers->by_key[key] = chosen;
        (*given)[i] = chosen;
        changed = true;
    }
    return changed;
}

std::string unwritten(const ComTable& table) {
    return "the COM number table \"" + table.path +
           "\" cannot be written: new numbers hold for this listing only";
}

}  // namespace

ComTable com_table() {
    const std::string chosen = env(kTableVariable);
    if (!chosen.empty()) return ComTable{chosen, true, std::string()};
    const std::string system_table = std::string(kSystemDir) + "/" + kTableName;
    const bool system_folder = is_directory(kSystemDir);
    if (system_folder && access(kSystemDir, W_OK) == 0) {
        return ComTable{system_table, true, std::string()};
    }
    const std::string base = system_folder ? system_table : std::string();
    const std::string state = env("XDG_STATE_HOME");
    if (!state.empty() && state[0] == '/') {
        return ComTable{state + "/corvidu_io/" + kTableName, true, base};
    }
    const std::string home = env("HOME");
    if (!home.empty() && home[0] == '/') {
        return ComTable{home + "/.local/state/corvidu_io/" + kTableName, true, base};
    }
    return ComTable{base, false, std::string()};
}

std::vector<unsigned> com_numbers(const std::vector<std::string>& keys) {
    if (keys.empty()) return std::vector<unsigned>();
    return com_numbers_in(com_table(), keys);
}

std::vector<unsigned> com_numbers_in(const ComTable& table, const std::vector<std::string>& keys) {
    std::vector<unsigned> given(keys.size(), 0);
    std::vector<std::string> notes;
    Numbers numbers = read_tables(table);
    if (number_new_keys(keys, &given, &numbers, &notes)) {
        const int lock = table.writable ? take_lock(table.path) : -1;
        if (lock < 0) {
            notes.push_back(unwritten(table));
        } else {
            // Under the lock, from the table as another writer may just have left it.
            notes.clear();
            numbers = read_tables(table);
            if (number_new_keys(keys, &given, &numbers, &notes) &&
                !write_table(table.path, numbers)) {
                notes.push_back(unwritten(table));
            }
            release_lock(lock);
        }
    }
    report_notes(table.path, notes);
    return given;
}

}  // namespace posix
}  // namespace plat
