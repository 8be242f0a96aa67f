// The platform calls that work as plain Linux does, for the posix layer and the test double
// alike: the environment, the link capture's writer thread, and the end of the capture's file
// (its cut, close and removal; its creation and writes each side makes its own).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/platform.h"
#include "platform/posix/regular_file.h"

namespace plat {

struct Thread {
    pthread_t id;
};

namespace {

// What a new thread is to run; the thread frees it.
struct ThreadStart {
    void (*run)(void* context);
    void* context;
};

void* thread_entry(void* argument) {
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    delete static_cast<ThreadStart*>(argument);
    start.run(start.context);
    return nullptr;
}

}  // namespace

bool environment_text(const char* name, char* out, size_t size) {
    if (name == nullptr || out == nullptr || size == 0) return false;
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return false;
    const size_t length = std::strlen(value);
    if (length >= size) return false;
    std::memcpy(out, value, length + 1);
    return true;
}

Thread* thread_start(void (*run)(void* context), void* context) {
    Thread* thread = new (std::nothrow) Thread{pthread_t()};
    ThreadStart* start = new (std::nothrow) ThreadStart{run, context};
    if (thread == nullptr || start == nullptr) {
        delete thread;
        delete start;
        return nullptr;
    }
    // The new thread takes the mask it is started with: every signal blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int started = pthread_create(&thread->id, nullptr, thread_entry, start);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started != 0) {
        delete thread;
        delete start;
        return nullptr;
    }
    return thread;
}

bool thread_join(Thread* thread, DWORD ms) {
    if (thread == nullptr) return true;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += time_t(ms / 1000);
    deadline.tv_nsec += long(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int joined;
    do {
        joined = pthread_timedjoin_np(thread->id, nullptr, &deadline);
    } while (joined == EINTR);
    if (joined != 0) return false;
    delete thread;
    return true;
}

void thread_detach(Thread* thread) {
    if (thread == nullptr) return;
    pthread_detach(thread->id);
    delete thread;
}

bool capture_file_cut(CaptureFile* file, uint64_t length) {
    return ftruncate(file->fd, off_t(length)) == 0;
}

void capture_file_close(CaptureFile* file) {
    if (file == nullptr) return;
    close(file->fd);
    delete file;
}

void capture_file_remove(const char* path) {
    if (path != nullptr) unlink(posix::local_path(path).c_str());
}

}  // namespace plat
