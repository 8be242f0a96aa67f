/*
 * Runs the simulator as a child process, learns from it when it is ready, and ends it again. start
 * forks and executes the program with the write end of a pipe, collects what arrives there, and
 * lets parse_ready_line pick out the COM number and the device path. stop and reap share pid_ and
 * exit_status_ with it: a positive pid_ means a child that has not been collected yet, and it
 * becomes -1 once it has. start ends an earlier child first, so one Sim holds at most one.
 */
#include "sim/launch/sim_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim_launch {

namespace {

// The monotonic clock keeps deadlines right when the system time is changed.
long long now_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// In the child: `fd` becomes `target`, opened on `path` for appending (empty: left as it is).
void redirect(const std::string& path, int flags, int target) {
    if (path.empty()) return;
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent.
    if (fd < 0) _exit(126);
    if (::dup2(fd, target) < 0) _exit(126);
    ::close(fd);
}

}  // namespace

// "corvid-sim: COM7 ready on /dev/pts/3" gives 7 and "/dev/pts/3". The outputs are written only
// when the whole line fits.
bool parse_ready_line(const std::string& line, unsigned* com, std::string* pty) {
    static const char kHead[] = "corvid-sim: COM";
    static const char kMiddle[] = " ready on ";
    if (line.compare(0, sizeof kHead - 1, kHead) != 0) return false;
    size_t at = sizeof kHead - 1;
    unsigned n = 0;
    size_t digits = 0;
    // Three digits at most, so n cannot overflow; in "COM1234" the 4 is left over and the match of
    // the middle part fails.
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 3) {
        n = n * 10 + static_cast<unsigned>(line[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || n == 0 || n > 255) return false;
    if (line.compare(at, sizeof kMiddle - 1, kMiddle) != 0) return false;
    at += sizeof kMiddle - 1;
    std::string rest = line.substr(at);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
    // Only an absolute path is accepted, so a ready line naming a TCP address is refused.
    if (rest.empty() || rest[0] != '/') return false;
    *com = n;
    *pty = rest;
    return true;
}

// Keeps a Sim that goes out of scope from leaving its child running or uncollected.
Sim::~Sim() {
    stop();
}

bool Sim::fail(Failure failure, const std::string& why) {
    failure_ = failure;
    error_ = why;
    return false;
}

bool Sim::start(const Request& request) {
    // Comes before the fields are reset, because stopping an earlier child writes its
    // exit_status_.
    stop();
    error_.clear();
    failure_ = Failure::None;
    ready_line_.clear();
    pty_.clear();
    com_ = 0;
    exit_status_ = -1;

    int ready[2];
    // Both ends close on exec, so other programs started by this process do not inherit them; the
    // child lifts this for its write end.
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return fail(Failure::Spawn, std::string("pipe: ") + std::strerror(errno));
    std::vector<std::string> args = {request.program, "--ready-fd", std::to_string(ready[1])};
    args.insert(args.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    // argv points into the strings of args, which must not change from here on. Both are built
    // before the fork, as allocating in the child of a threaded process could deadlock.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return fail(Failure::Spawn, std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        if (request.end_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) _exit(125);  // the parent went before the line above
        }
        redirect("/dev/null", O_RDONLY, STDIN_FILENO);
        redirect(request.stdout_path, O_WRONLY | O_CREAT | O_APPEND, STDOUT_FILENO);
        redirect(request.stderr_path, O_WRONLY | O_CREAT | O_APPEND, STDERR_FILENO);
        // The write end stays open across exec, the read end does not.
        if (::fcntl(ready[1], F_SETFD, 0) != 0) _exit(126);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent's copy of the write end is closed next; while it was open, read would never
    // report the end of the pipe.
    pid_ = pid;
    ::close(ready[1]);

    // Everything the simulator writes to the pipe until it closes it (or the time is up).
    std::string got;
    bool closed = false;
    const long long deadline = now_ms() + request.ready_timeout_ms;
    while (!closed) {
        // Worked out anew each round, so interrupted or partial reads do not extend the total
        // time.
        const long long left = deadline - now_ms();
        if (left <= 0) break;
        struct pollfd p {};
        p.fd = ready[0];
        p.events = POLLIN;
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[256];
        ssize_t n = ::read(ready[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed = true;
        } else if (got.size() < 4096) {
            got.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(ready[0]);

    const size_t nl = got.find('\n');
    // A complete line counts even if the time ran out before the pipe was closed.
    if (nl != std::string::npos && parse_ready_line(got.substr(0, nl), &com_, &pty_)) {
        ready_line_ = got.substr(0, nl);
        return true;
    }
    if (closed) {
        // It closed the pipe without a ready line: it is ending, or has ended.
        reap(2000);
        const std::string status =
            exit_status_ < 0            ? "still running"
            : WIFEXITED(exit_status_)   ? "exit " + std::to_string(WEXITSTATUS(exit_status_))
            : WIFSIGNALED(exit_status_) ? "signal " + std::to_string(WTERMSIG(exit_status_))
                                        : "ended";
        // reap gave up after two seconds, so the child is still there and has to be ended.
        if (pid_ > 0) stop(1000);
        return fail(Failure::Ended,
                    request.program + " ended before it was ready (" + status + ")");
    }
    stop(1000);
    return fail(Failure::NotReady, request.program + " was not ready within " +
                                       std::to_string(request.ready_timeout_ms / 1000) +
                                       " seconds");
}

bool Sim::reap(int wait_ms) {
    const long long deadline = now_ms() + wait_ms;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // ECHILD means there is no such child to wait for, for instance because it was collected
        // elsewhere; its status is then unknown and kept as -1.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            exit_status_ = r == pid_ ? status : -1;
            pid_ = -1;
            return true;
        }
        // Tested after waitpid, so even a wait of 0 looks once.
        if (now_ms() >= deadline) return false;
        ::usleep(5000);
    }
}

// Returns the raw wait status, to be read with WIFEXITED and its kin, or -1 when none is known.
// Calling it again without a child just repeats the last value.
int Sim::stop(int wait_ms) {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    if (!reap(wait_ms)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exit_status_ = status;
        pid_ = -1;
    }
    return exit_status_;
}

}  // namespace sim_launch
