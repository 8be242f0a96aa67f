// The probe model as both corvid-sim programs serve it.
#include "sim/serve_model.h"

namespace corvid_sim_serve {

// Opens the trace, connects it to the model and moves the model's replies into the caller's
// buffer. The callback set here keeps the raw FILE pointer, so the stream must stay open for as
// long as the model can trace. Output and hold time belong to the caller and carry over from call
// to call.
bool open_trace(const std::string& path, FILE** trace) {
    *trace = nullptr;
    if (path == "-") {
        *trace = stderr;
    } else if (!path.empty()) {
        *trace = std::fopen(path.c_str(), "a");
        if (!*trace) {
            std::fprintf(stderr, "corvid-sim: cannot open trace %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

void set_up_model(corvid_sim::ProbeModel& model, const std::vector<corvid_sim::Fault>& faults,
                  FILE* trace) {
    model.write_default_config_sector();
    for (const corvid_sim::Fault& f : faults) model.add_fault(f);
    if (trace) {
        model.on_trace = [trace](const std::string& line) {
            std::fprintf(trace, "%s\n", line.c_str());
            std::fflush(trace);
        };
    }
}

void take_replies(corvid_sim::ProbeModel& model, uint64_t reply_delay_us, uint64_t (*now_us)(),
                  corvid_sim::WireCapture& capture, std::vector<uint8_t>* out,
                  uint64_t* hold_until) {
    if (model.pending_output() == 0) return;
    const uint64_t delay_us = uint64_t{model.take_delay()} * 1000u + reply_delay_us;
    // A delay of 5 ms with 200 us extra holds for 5200 us; zero leaves an earlier hold standing.
    if (delay_us != 0) *hold_until = now_us() + delay_us;
    const size_t have = out->size();
    out->resize(have + model.pending_output());
    // Cut back to what was really taken, so that no padding stays in `out`.
    out->resize(have + model.take_output(out->data() + have, out->size() - have));
    capture.probe_bytes(out->data() + have, out->size() - have);
}

}  // namespace corvid_sim_serve
