#include "probe/call_watch.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "os/os.h"
#include "probe/interrupt.h"
#include "ui/failure_reason.h"
#include "ui/progress_display.h"
#include "ui/session.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kTickMs = 50;
constexpr unsigned kSliceMs = 2;
constexpr double kSayWaitingAfter = 2.0;  // seconds without an answer before the status line
constexpr double kLeastReplyWait = 0.5;   // seconds: the reply time limit of a call, at least
// Seconds past its limit after which a call that the library should have ended is ended here.
constexpr double kLimitGrace = 2.0;

// "…" (U+2026) where the console shows it.
const char* ellipsis() {
    return console_shows_utf8() ? "\xE2\x80\xA6" : "...";
}

struct Event {
    int32_t phase;
    uint32_t done, total;
};

// Shared between the worker (which calls the library) and the watching thread.
struct Shared {
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    std::vector<Event> events;
    std::atomic<int64_t> last_activity_ms{0};
    int32_t rc = 0;
    CVIO_Failure failure{};

    void push(const Event& e) {
        while (lock.test_and_set(std::memory_order_acquire)) {
        }
        events.push_back(e);
        lock.clear(std::memory_order_release);
    }
    std::vector<Event> take() {
        std::vector<Event> out;
        while (lock.test_and_set(std::memory_order_acquire)) {
        }
        out.swap(events);
        lock.clear(std::memory_order_release);
        return out;
    }
};

// The link or connection that keeps --timeout, and when the probe last answered on it.
struct ReplyLimit {
    ZQ_Link link = nullptr;
    DTC_Handle handle = nullptr;
    Clock::time_point answered{};
};
ReplyLimit g_limit;

// Gives the link the time left of --timeout since the probe last answered; false when there is
// no link to give it to (or it did not take it).
bool apply_reply_limit() {
    if (g_limit.link == nullptr && g_limit.handle == nullptr) return false;
    const double since = std::chrono::duration<double>(Clock::now() - g_limit.answered).count();
    double left = session().timeout_s - since;
    if (left < kLeastReplyWait) left = kLeastReplyWait;
    const double ms = left * 1000.0;
    const uint32_t limit = ms >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
    if (g_limit.link != nullptr) return CVIO_SetLinkTimeout(g_limit.link, limit) == ZQ_OK;
    return CVIO_SetConnectionTimeout(g_limit.handle, limit) == DTC_OK;
}

bool probe_did_not_answer(const CVIO_Failure& f) {
    return f.reason == CVIO_REASON_NO_REPLY || f.reason == CVIO_REASON_OUT_OF_STEP;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

void CORVIDU_IO_CALL on_progress(void* context, int32_t phase, uint32_t done, uint32_t total) {
    auto* shared = static_cast<Shared*>(context);
    shared->push({phase, done, total});
    shared->last_activity_ms.store(now_ms());
}

std::string port_words() {
    const std::string& port = session().port;
    return port.empty() ? "the probe" : "the probe on " + port;
}

std::string state_words(const WatchedCall& what, const ProgressState& p) {
    return what.state_after ? what.state_after(p) : "nothing was changed";
}

std::string interrupted_text(const WatchedCall& what, const ProgressState& p) {
    std::string op = what.operation.empty() ? session().command : what.operation;
    if (p.any && p.phase != CVIO_PHASE_DONE) {
        return fmt::format("{} interrupted after {}: {}", op, progress_amount(p),
                           state_words(what, p));
    }
    return fmt::format("{} interrupted while {}: {}", op, what.activity, state_words(what, p));
}

std::string timeout_text(const WatchedCall& what, const ProgressState& p, double waited) {
    const std::string& port = session().port;
    std::string name = port.empty() ? "the port" : port;
    return fmt::format(
        "no answer from {} for {:.0f} s while {}: check that the probe is connected and powered, "
        "that {} is a Corvid probe (corvidctl list) and that no other program talks to it; "
        "--timeout SECONDS waits longer; {}",
        port_words(), waited, what.activity, name, state_words(what, p));
}

class Watcher {
public:
    explicit Watcher(const WatchedCall& what)
        : what_(what), display_(what.show_progress), terminal_(stderr_is_terminal()) {}
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    CallOutcome run(const std::function<void(Shared*)>& job) {
        if (interrupts() > 0) throw not_begun_error(what_);
        const bool limited = apply_reply_limit();
        // The library ends a limited call itself; this thread only if it did not.
        const double give_up_after = session().timeout_s + (limited ? kLimitGrace : 0.0);
        shared_.last_activity_ms.store(now_ms());
        Shared* shared = &shared_;
        Worker worker([job, shared] { job(shared); });
        while (!worker.finished()) {
            // The call's end is noticed within a slice; the rest waits for the whole tick.
            for (unsigned slept = 0; slept < kTickMs && !worker.finished(); slept += kSliceMs) {
                sleep_ms(kSliceMs);
            }
            if (worker.finished()) break;
            forward_events();
            if (interrupts() > 1) cut_short(worker, interrupted_error());
            if (interrupts() == 1) cancel_call();
            double idle = (now_ms() - shared_.last_activity_ms.load()) / 1000.0;
            if (idle >= give_up_after) {
                cut_short(worker, ToolError(kExitTimeout, timeout_text(what_, progress_, idle)));
            }
            if (idle >= kSayWaitingAfter) say_waiting(idle);
        }
        worker.join();
        forward_events();
        clear_waiting();
        if (interrupts() > 1) end_now(interrupted_error());
        CallOutcome out;
        out.rc = shared_.rc;
        out.failure = shared_.failure;
        out.progress = progress_;
        if (cancelled(out)) {
            if (terminal_ && display_.line_open()) std::fputs("\n", stderr);
            throw cancelled_error(what_, out);
        }
        if (limited && shared_.rc != 0 && probe_did_not_answer(shared_.failure)) {
            if (terminal_ && display_.line_open()) std::fputs("\n", stderr);
            out.unanswered = true;
            if (!what_.unanswered_returns) throw unanswered_error(what_, out);
        }
        if (shared_.rc == 0) g_limit.answered = Clock::now();
        return out;
    }

private:
    ToolError interrupted_error() const {
        return ToolError(kExitInterrupted, interrupted_text(what_, progress_));
    }

    void forward_events() {
        std::vector<Event> events = shared_.take();
        if (events.empty()) return;
        clear_waiting();
        for (const Event& e : events) {
            display_.on_event(e.phase, e.done, e.total);
            // FAILED closes the display's line; what was left is told by the phase it cut short.
            if (e.phase == CVIO_PHASE_FAILED) continue;
            progress_.any = true;
            progress_.phase = e.phase;
            progress_.done = e.done;
            progress_.total = e.total;
        }
    }

    // "waiting for the probe on COM9 to answer... 5 s": redrawn each second on a terminal,
    // one line otherwise.
    void say_waiting(double idle) {
        int seconds = static_cast<int>(idle);
        if (seconds == shown_seconds_) return;
        std::string text =
            fmt::format("waiting for {} to answer{} {} s", port_words(), ellipsis(), seconds);
        if (terminal_ && console_takes_escapes()) {
            fmt::print(stderr, "\r{}\x1b[K", text);
        } else if (terminal_) {
            if (text.size() < 79) text.append(79 - text.size(), ' ');
            fmt::print(stderr, "\r{}", text);
        } else if (shown_seconds_ < 0) {
            fmt::print(stderr, "{}\n", text);
        }
        std::fflush(stderr);
        shown_seconds_ = seconds;
    }

    void clear_waiting() {
        if (shown_seconds_ < 0) return;
        shown_seconds_ = -1;
        if (!terminal_) return;
        if (console_takes_escapes()) {
            fmt::print(stderr, "\r\x1b[K");
        } else {
            fmt::print(stderr, "\r{}\r", std::string(79, ' '));
        }
        display_.redraw();
        std::fflush(stderr);
    }

    // Asks again at each tick: the call may not have begun its operation at the first ask.
    // Said once, on a line of its own.
    void cancel_call() {
        cancel_running_operations();
        if (said_stopping_) return;
        said_stopping_ = true;
        if (terminal_ && (shown_seconds_ >= 0 || display_.line_open())) std::fputs("\n", stderr);
        shown_seconds_ = -1;
        fmt::print(stderr,
                   "corvidctl {}: Ctrl-C: stopping {} at its next request; Ctrl-C again ends at "
                   "once\n",
                   session().command, port_words());
        std::fflush(stderr);
        display_.redraw();
    }

    // Ends the process while the worker still runs in the library.
    [[noreturn]] void cut_short(Worker& worker, const ToolError& e) {
        if (terminal_ && (shown_seconds_ >= 0 || display_.line_open())) std::fputs("\n", stderr);
        worker.abandon();
        end_now(e);
    }

    const WatchedCall& what_;
    ProgressDisplay display_;
    bool terminal_;
    InterruptWatch catching_;
    bool said_stopping_ = false;
    Shared shared_;
    ProgressState progress_;
    int shown_seconds_ = -1;
};

}  // namespace

void limit_replies(ZQ_Link link, Clock::time_point waiting_since) {
    g_limit = ReplyLimit{link, nullptr, waiting_since};
}

void limit_replies(DTC_Handle handle, Clock::time_point waiting_since) {
    g_limit = ReplyLimit{nullptr, handle, waiting_since};
}

void stop_limiting_replies() {
    g_limit = ReplyLimit{};
}

void restart_reply_limit() {
    g_limit.answered = Clock::now();
}

bool cancelled(const CallOutcome& out) {
    return out.rc != 0 && out.failure.reason == CVIO_REASON_CANCELLED;
}

// Whether the probe holds what it held before a call that a cancel stopped: the library's record
// says so in so many words.
bool cancel_changed_nothing(const CVIO_Failure& f) {
    const std::string text(f.text, strnlen(f.text, sizeof(f.text)));
    for (const char* unchanged :
         {"the flash is as it was", "it holds what it held", "nothing written to memory"}) {
        if (text.find(unchanged) != std::string::npos) return true;
    }
    return false;
}

ToolError cancelled_error(const WatchedCall& what, const CallOutcome& out) {
    const std::string op = what.operation.empty() ? session().command : what.operation;
    return ToolError(kExitInterrupted,
                     fmt::format("{} interrupted (Ctrl-C): {}; {}", op, reason_text(out.failure),
                                 what.next_step.empty() ? "run it again" : what.next_step),
                     reason_json(out.failure),
                     {{"left_as_it_was", cancel_changed_nothing(out.failure)}});
}

ToolError not_begun_error(const WatchedCall& what) {
    const std::string op = what.operation.empty() ? session().command : what.operation;
    return ToolError(
        kExitInterrupted,
        fmt::format("{} interrupted (Ctrl-C) before {}, which was not begun", op, what.activity),
        nullptr, {{"left_as_it_was", true}});
}

ToolError unanswered_error(const WatchedCall& what, const CallOutcome& out) {
    return ToolError(kExitTimeout, timeout_text(what, out.progress, session().timeout_s),
                     reason_json(out.failure));
}

std::string progress_amount(const ProgressState& p) {
    auto kib = [](uint32_t n) {
        return n % 1024 == 0 ? fmt::format("{} KiB", n / 1024)
                             : fmt::format("{:.1f} KiB", n / 1024.0);
    };
    switch (p.phase) {
        case CVIO_PHASE_ERASE:
            return fmt::format("erasing {} of {} sectors", p.done, p.total);
        case CVIO_PHASE_VERIFY:
            return fmt::format("verifying {} of {}", kib(p.done), kib(p.total));
        default:
            return fmt::format("{} of {}", kib(p.done), kib(p.total));
    }
}

CallOutcome watch_call(const WatchedCall& what, const std::function<int32_t()>& call) {
    Watcher watcher(what);
    return watcher.run([&call](Shared* shared) {
        shared->rc = call();
        if (shared->rc != 0) shared->failure = last_failure();
    });
}

void watch_work(const WatchedCall& what, const std::function<void()>& work) {
    std::exception_ptr error;
    {
        Watcher watcher(what);
        watcher.run([&work, &error](Shared*) {
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
        });
    }
    if (error) std::rethrow_exception(error);
}

CallOutcome watch_progress_call(const WatchedCall& what,
                                const std::function<int32_t(CVIO_ProgressFn, void*)>& call) {
    Watcher watcher(what);
    return watcher.run([&call](Shared* shared) {
        shared->rc = call(&on_progress, shared);
        if (shared->rc != 0) shared->failure = last_failure();
    });
}

}  // namespace corvidctl
