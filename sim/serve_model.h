// The probe model as both corvid-sim programs serve it, whatever carries the bytes: its trace
// file, its set-up, its replies held back as a delay says, and how long a half frame waits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/model/wire_capture.h"
#include "sim/probe_model.h"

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

// The model's new output appended to `out` (and to the capture). A reply that comes with a
// delay, or any reply when `reply_delay_us` is set, holds back all of `out` from now (by
// `now_us`) until *hold_until: it waits behind what went before.
void take_replies(corvid_sim::ProbeModel& model, uint64_t reply_delay_us, uint64_t (*now_us)(),
                  corvid_sim::WireCapture& capture, std::vector<uint8_t>* out,
                  uint64_t* hold_until);

}  // namespace corvid_sim_serve
