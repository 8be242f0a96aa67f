// When each reply leaves the probe.
#include "sim/reply_schedule.h"

#include <algorithm>

namespace corvid_sim_serve {

namespace {

constexpr uint64_t kProgramUnit = 256;

}  // namespace

uint64_t ReplySchedule::work_us(const corvid_sim::OutgoingReply& reply) const {
    const uint64_t units = (uint64_t{reply.bytes_programmed} + kProgramUnit - 1) / kProgramUnit;
    return uint64_t{reply.sectors_erased} * timing_.erase_us + units * timing_.program_us;
}

void ReplySchedule::add(corvid_sim::OutgoingReply reply, uint64_t arrival_us) {
    work_end_us_ = std::max(arrival_us, work_end_us_) + work_us(reply);
    const uint64_t hold_us = timing_.reply_delay_us + uint64_t{reply.delay_ms} * 1000u;
    last_leave_us_ = std::max(work_end_us_ + hold_us, last_leave_us_);
    Waiting w;
    w.bytes = std::move(reply.bytes);
    w.leave_us = last_leave_us_;
    waiting_.push_back(std::move(w));
    most_in_flight_ = std::max<uint64_t>(most_in_flight_, waiting_.size());
}

bool ReplySchedule::next_due(uint64_t* at_us) const {
    if (waiting_.empty()) return false;
    *at_us = waiting_.front().leave_us;
    return true;
}

void ReplySchedule::due_bytes(uint64_t now_us, std::vector<uint8_t>* out) const {
    for (const Waiting& w : waiting_) {
        if (w.leave_us > now_us) break;
        out->insert(out->end(), w.bytes.begin() + static_cast<std::ptrdiff_t>(w.sent),
                    w.bytes.end());
    }
}

void ReplySchedule::written(size_t count, uint64_t now_us) {
    while (!waiting_.empty() && waiting_.front().leave_us <= now_us) {
        Waiting& w = waiting_.front();
        const size_t part = std::min(count, w.bytes.size() - w.sent);
        w.sent += part;
        count -= part;
        if (w.sent < w.bytes.size()) break;
        waiting_.pop_front();
        ++replies_written_;
    }
}

void ReplySchedule::drop_waiting() {
    waiting_.clear();
    last_leave_us_ = 0;
}

}  // namespace corvid_sim_serve
