// Progress of the firmware update, the application store and the download, shown from the
// library's progress events: a bar with bytes done, rate and time left on a terminal, one plain
// line per finished phase otherwise, nothing with --no-progress. Everything goes to stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "corvidu_io.h"
#include "maint/progress.h"

namespace corvidctl {

class ProgressDisplay {
public:
    explicit ProgressDisplay(bool enabled);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // The callback to pass with this object as its context to CVIO_FirmwareUpdate and its
    // siblings; null when the display is off.
    CVIO_ProgressFn callback() const { return enabled_ ? &ProgressDisplay::hook : nullptr; }

private:
    static void CORVIDU_IO_CALL hook(void* context, int32_t phase, uint32_t done, uint32_t total);
    void on_event(ProgressPhase phase, uint32_t done, uint32_t total);
    void draw_bar(uint32_t done, uint32_t total, bool final);
    void finish_phase();

    bool enabled_;
    bool terminal_;
    bool active_ = false;  // a phase has begun and not yet been finished
    ProgressPhase phase_ = ProgressPhase::Done;
    uint32_t done_ = 0;
    uint32_t total_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    std::chrono::steady_clock::time_point last_event_;
};

}  // namespace corvidctl
