// The operating-system services corvidctl needs beyond the standard library, and the few facts
// about the system that its texts depend on. One source per system implements them
// (os/posix.cpp for Linux, os/windows.cpp); no other source asks which system it runs on.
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
// What both systems fall back on when the console does not say: the COLUMNS variable when it
// holds a positive number, else 80.
int columns_from_environment();

// The width for a table on stdout: its terminal's when stdout is one, else $COLUMNS when it
// is set (80 when it holds no number), else 0 (no limit: a file or a pipe gets the lines whole).
int table_columns();

// Whether the terminal takes VT escape sequences (erase to the end of the line, cursor moves):
// a line redrawn in place is otherwise covered with blanks. Not on Windows, whose console may
// not take them.
bool console_takes_escapes();

// Whether corvidctl's own texts may hold characters beyond ASCII (sent as UTF-8). Not on
// Windows, whose console shows them in its code page.
bool console_shows_utf8();

// Sets the environment variable `name` of this process (and of the library in it) to `value`.
void set_environment(const char* name, const std::string& value);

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

// While one lives, Ctrl-C (SIGINT) and SIGTERM (Ctrl-C and Ctrl-Break on Windows) go to
// `handler` instead of ending the process; its end puts back what was there before. `handler`
// runs in a signal handler (on Windows on a thread of the system's): it may do only what is
// safe there. Blocking calls of other threads go on (SA_RESTART).
class InterruptCatch {
public:
    explicit InterruptCatch(void (*handler)());
    ~InterruptCatch();
    InterruptCatch(const InterruptCatch&) = delete;
    InterruptCatch& operator=(const InterruptCatch&) = delete;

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

// The variables user_state_directory() reads, for messages: "XDG_STATE_HOME or HOME".
const char* state_directory_variables();

// What separates a folder from the file in it: '/' ('\\' on Windows).
char path_separator();

// `text` quoted as one word for the user's shell: '...' for a POSIX shell, "..." on Windows.
std::string shell_quoted(const std::string& text);

// The names in the folder `dir`, "." and ".." left out; none when it cannot be read. False
// where corvidctl does not look through folders (Windows).
bool folder_names(const std::string& dir, std::vector<std::string>* names);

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

// The ports directory that the library reads: $CORVIDU_IO_PORTS, else /dev/corvid. "" where
// the library has none and takes the system's COM ports (Windows).
std::string ports_directory();

// The help's lines on where this system's probes and the simulator are found, each ending in
// a line break.
const char* probe_places_help();

bool is_directory(const std::string& path);

// What the entry `path` of a ports directory is: missing, a link that leads nowhere, no serial
// device, a serial device this user may not open for reading and writing, or one to open.
// Entries are never asked where there is no ports directory.
enum class PortEntry { Missing, LeadsNowhere, NotSerialDevice, NoAccess, SerialDevice };
PortEntry port_entry(const std::string& path);

// The group that the device at `path` belongs to, by name (by number when it has none); false
// when the device is not there.
bool device_group(const std::string& path, std::string* group);

// Whether another program holds the serial device at `path`: a port opened exclusively refuses
// a second open, a locked one refuses the lock.
bool held_by_another_program(const std::string& path);

}  // namespace corvidctl
