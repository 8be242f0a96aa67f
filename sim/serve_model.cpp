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

void take_replies(corvid_sim::ProbeModel& model, uint64_t arrival_us,
                  corvid_sim::WireCapture& capture, ReplySchedule* schedule) {
    corvid_sim::OutgoingReply reply;
    while (model.take_reply(&reply)) {
        capture.probe_bytes(reply.bytes.data(), reply.bytes.size());
        schedule->add(std::move(reply), arrival_us);
    }
}

std::string stats_text(const corvid_sim::ProbeModel& model, const ReplySchedule& schedule) {
    return "requests=" + std::to_string(model.traffic().requests) +
           "\nreplies=" + std::to_string(schedule.replies_written()) +
           "\nmost_in_flight=" + std::to_string(schedule.most_in_flight()) + "\n";
}

}  // namespace corvid_sim_serve
