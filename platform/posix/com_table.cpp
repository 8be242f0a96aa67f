// The table of COM numbers on disk.
//
// A text file of one line per probe, "<number> <key>" (the number in 1..255, the key as
// com_key makes it: "serial S0004 interface 1.0"), in ascending number after a comment line.
// Lines that cannot be read so, and a second line for a number or a key, are passed over. A
// udev rule or an administrator may write it by hand as well.
//
// Readers read it without a lock: it is only ever replaced whole, by a rename. A writer holds
// an exclusive lock on "<table>.lock" while it reads the table again, adds its keys and puts
// the new table in place (written to "<table>.tmp.<pid>", synced, renamed), so that two
// processes finding two new probes at once never give them one number.

#include "platform/posix/com_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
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
    *number = n;
    *key = line.substr(i + 1);
    return true;
}

Numbers parse_table(const std::string& text) {
    Numbers numbers;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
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

// The writers' lock, waited for a bounded time; -1 without it.
int take_lock(const std::string& path) {
    make_folders(path);
    const std::string lock_path = path + ".lock";
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        usleep(kLockPause);
    }
    close(fd);
    return -1;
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
    for (const std::string& note : notes) report(note);
    return given;
}

}  // namespace posix
}  // namespace plat
