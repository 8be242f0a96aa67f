// The few operating-system services corvidctl needs beyond the standard library, for Linux
// and Windows alike: sleeping, telling a terminal from a file, and one worker thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace corvidctl {

void sleep_ms(unsigned ms);

// True when stderr is a terminal (a console on Windows) that takes carriage returns.
bool stderr_is_terminal();

// The width of the terminal on stderr in columns: asked of the terminal, else $COLUMNS, else 80.
int terminal_columns();

// Runs one job on a thread of its own. The owner polls finished() and then join()s; a worker
// still running when the process must end is abandoned (the process ends with it).
class Worker {
public:
    explicit Worker(std::function<void()> job);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    bool finished() const;
    void join();
    // Leaves the thread running; its state is never freed.
    void abandon();

    struct State;

private:
    State* state_;
};

// A lock between threads (the threads of Worker), on every system's own primitive: the
// Windows toolchain's standard library has no std::mutex.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    void unlock();

    struct State;

private:
    State* state_;
};

class MutexGuard {
public:
    explicit MutexGuard(Mutex& m) : m_(m) { m_.lock(); }
    ~MutexGuard() { m_.unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& m_;
};

// The folder for this user's state files of the library's tools: $XDG_STATE_HOME/corvidu_io
// or ~/.local/state/corvidu_io on Linux, %LOCALAPPDATA%\corvidu_io on Windows. Empty when
// neither the variable nor a home folder is known.
std::string user_state_directory();

// Makes `dir` and its missing parents; `dir` itself gets mode 0700 (only its owner may enter
// it). False with errno set when it cannot be made.
bool make_private_directory(const std::string& dir);

// Writes `size` bytes to a new file `path` (mode 0600; an existing file is not replaced):
// under a temporary name first, so that a failure leaves no file at `path`. False with errno
// set on failure (EEXIST when `path` exists).
bool write_new_private_file(const std::string& path, const void* data, size_t size);

// Local time as "20240131-142501".
std::string local_time_stamp();

// The program's arguments in UTF-8: on Windows read from the wide command line (so that a file
// name outside the ANSI code page arrives whole), elsewhere argv as it is.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Files named by UTF-8 paths (the library's CVIO_ calls take them so too): opened with the
// wide-character calls on Windows. open_utf8 as fopen; file_facts as stat: false with errno set
// when the path names nothing, otherwise whether it is a regular file and its size;
// readable_utf8: whether the file opens for reading.
std::FILE* open_utf8(const std::string& path, const char* mode);
bool file_facts(const std::string& path, bool* regular, uint64_t* size);
bool readable_utf8(const std::string& path);

// Reads the first `most` bytes of the file at the UTF-8 `path` (all of it when it is shorter)
// into *bytes. Anything but a regular file (a FIFO, a device, a directory) is refused at once,
// without waiting for a writer or reading a byte: the file is opened non-blocking and looked at
// on its descriptor, so that one swapped in after a look at the path is refused as well.
enum class FileRead { Read, Missing, NotRegular, Failed };  // Failed: errno says why
FileRead read_regular_file(const std::string& path, size_t most, std::vector<uint8_t>* bytes);

}  // namespace corvidctl
