#include "ui/progress_display.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "os/os.h"

namespace corvidctl {

namespace {

constexpr size_t kBarWidth = 30;
constexpr size_t kMinBarWidth = 10;
constexpr auto kRedrawEvery = std::chrono::milliseconds(50);
constexpr double kMinRateTime = 0.02;  // seconds; a rate over less says nothing

}  // namespace

const char* phase_name(int32_t phase) {
    switch (phase) {
        case CVIO_PHASE_ERASE:
            return "erase";
        case CVIO_PHASE_PROGRAM:
            return "program";
        case CVIO_PHASE_VERIFY:
            return "verify";
        case CVIO_PHASE_DOWNLOAD:
            return "download";
        case CVIO_PHASE_DONE:
            return "done";
        case CVIO_PHASE_FAILED:
            return "failed";
    }
    return "?";
}

namespace {

// Erase counts sectors; every other phase counts bytes.
std::string amount(int32_t phase, uint32_t n) {
    if (phase == CVIO_PHASE_ERASE) return fmt::format("{} sector{}", n, n == 1 ? "" : "s");
    if (n < 10 * 1024) return fmt::format("{} B", n);
    return fmt::format("{:.1f} KiB", n / 1024.0);
}

std::string rate(int32_t phase, double per_second) {
    if (per_second <= 0.0) return std::string();
    if (phase == CVIO_PHASE_ERASE) return fmt::format("{:.1f} sectors/s", per_second);
    return fmt::format("{:.1f} KiB/s", per_second / 1024.0);
}

std::string clock_text(double seconds) {
    auto s = static_cast<unsigned long>(seconds + 0.5);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

ProgressDisplay::ProgressDisplay(bool enabled)
    : enabled_(enabled),
      terminal_(stderr_is_terminal()),
      last_event_(std::chrono::steady_clock::now()) {}

ProgressDisplay::~ProgressDisplay() {
    if (!enabled_) return;
    // A phase cut short by a failure: end its line so the error message stands on its own.
    if (active_ && terminal_) std::fputs("\n", stderr);
}

void ProgressDisplay::redraw() {
    if (line_open()) draw_bar(done_, total_, false);
}

void ProgressDisplay::on_event(int32_t phase, uint32_t done, uint32_t total) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (phase == CVIO_PHASE_DONE) {
        if (active_) finish_phase();
        last_event_ = now;
        return;
    }
    // The phase that was running was cut short: end its line without a summary, so that the
    // error message stands on its own.
    if (phase == CVIO_PHASE_FAILED) {
        if (active_ && terminal_) std::fputs("\n", stderr);
        active_ = false;
        last_event_ = now;
        return;
    }
    // A repeated last event of a phase already finished.
    if (!active_ && phase == phase_ && total != 0 && done >= total) return;
    if (!active_ || phase != phase_) {
        if (active_) finish_phase();
        active_ = true;
        phase_ = phase;
        // The first event of a phase comes after its first piece of work, which began when
        // the step before it ended.
        start_ = last_event_;
        last_draw_ = now - kRedrawEvery;
    }
    last_event_ = now;
    done_ = done;
    total_ = total;
    if (terminal_ && now - last_draw_ >= kRedrawEvery) {
        draw_bar(done, total, false);
        last_draw_ = now;
    }
    if (total != 0 && done >= total) finish_phase();
}

void ProgressDisplay::draw_bar(uint32_t done, uint32_t total, bool final) {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // One column short of the width: a line that fills it would wrap on some terminals.
    size_t width = static_cast<size_t>(terminal_columns());
    std::string line =
        progress_text(phase_, done, total, elapsed, final, width > 1 ? width - 1 : 1);
    if (console_takes_escapes()) {
        // Carriage return, the line, and "erase to the end of the line".
        fmt::print(stderr, "\r{}\x1b[K", line);
    } else {
        // Blanks cover what a longer line left.
        if (line.size() + 1 < width) line.append(width - 1 - line.size(), ' ');
        fmt::print(stderr, "\r{}", line);
    }
    std::fflush(stderr);
}

void ProgressDisplay::finish_phase() {
    if (!active_) return;
    active_ = false;
    if (terminal_) {
        draw_bar(done_, total_, true);
        std::fputs("\n", stderr);
        return;
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    fmt::print(stderr, "{}\n", phase_summary(phase_, done_, total_, elapsed));
}

std::string phase_summary(int32_t phase, uint32_t done, uint32_t total, double elapsed_s) {
    return fmt::format("{}: {} of {} in {:.2f} s", phase_name(phase), amount(phase, done),
                       amount(phase, total), elapsed_s);
}

std::string progress_text(int32_t phase, uint32_t done, uint32_t total, double elapsed_s,
                          bool final, size_t width) {
    double fraction = total == 0 ? 1.0 : static_cast<double>(done) / total;
    if (fraction > 1.0) fraction = 1.0;
    double per_second = elapsed_s >= kMinRateTime ? done / elapsed_s : 0.0;
    std::string tail;
    if (final) {
        tail = fmt::format("in {}", clock_text(elapsed_s));
    } else if (per_second > 0.0 && done <= total) {
        tail = fmt::format("{} left", clock_text((total - done) / per_second));
    }
    std::string head = fmt::format("{:<8} ", phase_name(phase));
    std::string counts = fmt::format(" {:>3.0f}%  {} / {}", fraction * 100.0, amount(phase, done),
                                     amount(phase, total));
    std::string extras;
    std::string speed = rate(phase, per_second);
    if (!speed.empty()) extras += "  " + speed;
    if (!tail.empty()) extras += "  " + tail;
    auto bar = [fraction](size_t n) {
        auto filled = static_cast<size_t>(fraction * static_cast<double>(n));
        if (filled > n) filled = n;
        return "[" + std::string(filled, '#') + std::string(n - filled, '.') + "]";
    };
    size_t fixed = head.size() + counts.size() + 2;  // the brackets
    std::string line;
    if (fixed + extras.size() + kMinBarWidth <= width) {
        size_t n = std::min(kBarWidth, width - fixed - extras.size());
        line = head + bar(n) + counts + extras;
    } else if (fixed + kMinBarWidth <= width) {
        line = head + bar(std::min(kBarWidth, width - fixed)) + counts;
    } else {
        line = head + counts.substr(1);
    }
    if (line.size() > width) line.resize(width);
    return line;
}

}  // namespace corvidctl
