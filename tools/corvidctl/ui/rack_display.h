// Progress of a command that works on several probes at once: on a terminal one line per
// probe, naming it (port and serial number), redrawn in place and fitted to the terminal's
// width; otherwise a plain line per finished phase and per probe done. Everything goes to
// stderr. The probes' threads report; the command's thread draws.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/os.h"
#include "probe/probe_calls.h"

namespace corvidctl {

class RackDisplay {
public:
    // `labels`: one per probe, "COM3 (serial S0004)". Nothing is shown unless `enabled`.
    RackDisplay(const std::vector<std::string>& labels, bool enabled);
    ~RackDisplay();
    RackDisplay(const RackDisplay&) = delete;
    RackDisplay& operator=(const RackDisplay&) = delete;

    // What probe `i`'s thread reports to.
    ProbeProgress* probe(size_t i);
    // Probe `i` is done: `ok`, and what it did or why it failed, in a few words.
    void finish(size_t i, bool ok, const std::string& words);
    // Draws the lines again (terminal) where anything changed; call it now and then.
    void tick();
    // Ends the lines, before the summary is printed.
    void close();

    struct Probe;

private:
    void draw_locked();
    void plain_line_locked(const std::string& line);

    bool enabled_;
    bool terminal_;
    bool drawn_ = false;
    bool changed_ = true;
    size_t label_width_ = 0;
    std::chrono::steady_clock::time_point last_draw_;
    Mutex lock_;
    std::vector<std::unique_ptr<Probe>> probes_;
};

}  // namespace corvidctl
