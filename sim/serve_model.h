// The probe model as both corvid-sim programs serve it, whatever carries the bytes: its trace
// file, its set-up, its replies handed to the schedule that times them, how long a half frame
// waits, and what --stats reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/model/wire_capture.h"
#include "sim/probe_model.h"
#include "sim/reply_schedule.h"

namespace corvid_sim_serve {

// Host bytes that sit this long without completing their frame are thrown away, so that a
// host which gave up half-way does not shift every later frame.
constexpr uint64_t kPartialFrameMs = 2000;

// The trace file of --trace: none for an empty path, stderr for "-", else `path` opened to
// append. False, with the message on stderr, when it cannot be opened.
bool open_trace(const std::string& path, FILE** trace);

// The model made ready to serve: the default config sector, the faults, and each trace line
// written to `trace` (nullptr: none).
void set_up_model(corvid_sim::ProbeModel& model, const std::vector<corvid_sim::Fault>& faults,
                  FILE* trace);

// The model's new replies, taken as they come (and written to the capture), into `schedule`
// as the replies to requests that arrived at `arrival_us`.
void take_replies(corvid_sim::ProbeModel& model, uint64_t arrival_us,
                  corvid_sim::WireCapture& capture, ReplySchedule* schedule);

// The --stats file's text: "requests=N", "replies=N", "most_in_flight=N" lines.
std::string stats_text(const corvid_sim::ProbeModel& model, const ReplySchedule& schedule);

}  // namespace corvid_sim_serve
