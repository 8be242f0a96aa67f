// Progress of the firmware update, the application store and the download, shown from the
// library's progress events (CVIO_PHASE_*): a bar with bytes done, rate and time left on a
// terminal, one plain line per finished phase otherwise, nothing with --no-progress. Everything
// goes to stderr. The events are handed over on the thread that draws.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "corvidu_io.h"

namespace corvidctl {

// The name of a phase: "erase", "program", "verify", "download", "done".
const char* phase_name(int32_t phase);

// One progress line without its line ending, at most `width` columns: "program  [####....]
// 45%  2.3 KiB / 5.0 KiB  12.0 KiB/s  0:01 left". The bar narrows first, then rate and time
// go, then the bar; a `final` line tells the time taken instead of the time left.
std::string progress_text(int32_t phase, uint32_t done, uint32_t total, double elapsed_s,
                          bool final, size_t width);

// The phase's amounts in a plain line: "erase: 2 sectors of 2 sectors in 0.05 s".
std::string phase_summary(int32_t phase, uint32_t done, uint32_t total, double elapsed_s);

class ProgressDisplay {
public:
    explicit ProgressDisplay(bool enabled);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    void on_event(int32_t phase, uint32_t done, uint32_t total);
    // A bar is drawn on the terminal and its line not yet ended.
    bool line_open() const { return enabled_ && active_ && terminal_; }
    // Draws the bar again after another line took its place.
    void redraw();

private:
    void draw_bar(uint32_t done, uint32_t total, bool final);
    void finish_phase();

    bool enabled_;
    bool terminal_;
    bool active_ = false;  // a phase has begun and not yet been finished
    int32_t phase_ = CVIO_PHASE_DONE;
    uint32_t done_ = 0;
    uint32_t total_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    std::chrono::steady_clock::time_point last_event_;
};

}  // namespace corvidctl
