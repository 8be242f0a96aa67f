#include "ui/rack_display.h"

#include <fmt/format.h>

#include <cstdio>

#include "os/os.h"
#include "ui/progress_display.h"

namespace corvidctl {

using Clock = std::chrono::steady_clock;

struct RackDisplay::Probe : ProbeProgress {
    RackDisplay* owner = nullptr;
    std::string label;
    std::string activity = "waiting to start";
    bool in_phase = false;
    int32_t phase = CVIO_PHASE_DONE;
    uint32_t done = 0, total = 0;
    Clock::time_point phase_start = Clock::now();
    Clock::time_point last_sign = Clock::now();
    bool finished = false;
    bool ok = false;
    std::string words;

    void begin_call(const std::string& what) override {
        MutexGuard hold(owner->lock_);
        activity = what;
        in_phase = false;
        last_sign = Clock::now();
        owner->changed_ = true;
    }

    void on_event(int32_t p, uint32_t d, uint32_t t) override {
        MutexGuard hold(owner->lock_);
        auto now = Clock::now();
        if (p == CVIO_PHASE_DONE || p == CVIO_PHASE_FAILED) {
            in_phase = false;  // a failed phase gets no summary: the probe's error says why
        } else {
            if (!in_phase || p != phase) {
                if (in_phase) end_phase_locked(now);
                in_phase = true;
                phase = p;
                phase_start = last_sign;
            }
            done = d;
            total = t;
            if (t != 0 && d >= t) end_phase_locked(now);
        }
        last_sign = now;
        owner->changed_ = true;
    }

    void end_phase_locked(Clock::time_point now) {
        if (!in_phase) return;
        in_phase = false;
        if (!owner->terminal_) {
            double s = std::chrono::duration<double>(now - phase_start).count();
            owner->plain_line_locked(
                fmt::format("{}: {}", label, phase_summary(phase, done, total, s)));
        }
    }
};

RackDisplay::RackDisplay(const std::vector<std::string>& labels, bool enabled)
    : enabled_(enabled), terminal_(enabled && stderr_is_terminal()) {
    // Lines redrawn in place need the cursor movements of a VT terminal.
    if (!console_takes_escapes()) terminal_ = false;
    for (const auto& label : labels) {
        auto p = std::make_unique<Probe>();
        p->owner = this;
        p->label = label;
        if (label.size() > label_width_) label_width_ = label.size();
        probes_.push_back(std::move(p));
    }
}

RackDisplay::~RackDisplay() {
    close();
}

ProbeProgress* RackDisplay::probe(size_t i) {
    return probes_[i].get();
}

void RackDisplay::finish(size_t i, bool ok, const std::string& words) {
    MutexGuard hold(lock_);
    Probe& p = *probes_[i];
    p.end_phase_locked(Clock::now());
    p.finished = true;
    p.ok = ok;
    p.words = words;
    changed_ = true;
    if (!terminal_)
        plain_line_locked(fmt::format("{}: {}: {}", p.label, ok ? "done" : "FAILED", words));
}

void RackDisplay::tick() {
    MutexGuard hold(lock_);
    // The "no answer for N s" counters move on without any event.
    if (terminal_ && (changed_ || Clock::now() - last_draw_ >= std::chrono::seconds(1))) {
        draw_locked();
    }
}

void RackDisplay::close() {
    MutexGuard hold(lock_);
    if (!terminal_) return;
    if (changed_ || !drawn_) draw_locked();
    terminal_ = false;  // the lines stay as they are; nothing more is drawn
}

void RackDisplay::plain_line_locked(const std::string& line) {
    if (!enabled_) return;
    fmt::print(stderr, "{}\n", line);
    std::fflush(stderr);
}

void RackDisplay::draw_locked() {
    // One column short of the width: a line that fills it would wrap on some terminals.
    size_t width = static_cast<size_t>(terminal_columns());
    width = width > 1 ? width - 1 : 1;
    std::string out;
    if (drawn_) out += fmt::format("\x1b[{}A", probes_.size());  // back to the first line
    auto now = Clock::now();
    for (const auto& p : probes_) {
        std::string head = fmt::format("{:<{}}  ", p->label, label_width_);
        std::string rest;
        size_t room = width > head.size() ? width - head.size() : 0;
        if (p->finished) {
            rest = fmt::format("{}: {}", p->ok ? "done" : "FAILED", p->words);
        } else if (p->in_phase) {
            double s = std::chrono::duration<double>(now - p->phase_start).count();
            rest = progress_text(p->phase, p->done, p->total, s, false, room);
        } else {
            double idle = std::chrono::duration<double>(now - p->last_sign).count();
            rest =
                idle >= 2.0 ? fmt::format("{} (waiting {:.0f} s)", p->activity, idle) : p->activity;
        }
        std::string line = head + rest;
        if (line.size() > width) {
            size_t n = width;
            // Not inside a UTF-8 sequence.
            while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
            line.resize(n);
        }
        out += "\r" + line + "\x1b[K\n";
    }
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
    changed_ = false;
    last_draw_ = Clock::now();
}

}  // namespace corvidctl
