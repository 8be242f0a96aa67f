// When each reply leaves the probe. The probe does its requests one at a time, in the order
// they came: request i starts at its arrival or at the end of request i-1's work, whichever is
// later, and its reply is ready when its work ends. A flash sector erase costs `erase_us`, a
// program `program_us` per 256 bytes or part of them; every other request costs nothing.
// A ready reply then takes the turnaround `reply_delay_us` to leave, as over USB, plus its own
// Delay fault's hold; that wait overlaps the work on later requests, but replies leave in the
// order of their requests, so one held back holds back every reply behind it.
//
// It keeps no clock of its own: every time comes in as microseconds on the caller's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/probe_model.h"

namespace corvid_sim_serve {

struct ProbeTiming {
    uint64_t erase_us = 0;        // one 4096-byte sector
    uint64_t program_us = 0;      // per 256 bytes programmed, or part of them
    uint64_t reply_delay_us = 0;  // from a reply being ready to its leaving the probe
};

class ReplySchedule {
public:
    explicit ReplySchedule(ProbeTiming timing = ProbeTiming()) : timing_(timing) {}

    // The reply to a request that arrived at `arrival_us`, behind those given before it.
    void add(corvid_sim::OutgoingReply reply, uint64_t arrival_us);
    // True when replies wait; *at_us: when the first of them may leave.
    bool next_due(uint64_t* at_us) const;
    // Appends to `out` the bytes that may go on the wire at `now_us`: what is left of the
    // replies due by then, in order, up to the first one that is not.
    void due_bytes(uint64_t now_us, std::vector<uint8_t>* out) const;
    // `count` bytes of those went out; replies that went out whole leave the schedule (a due
    // reply with no bytes, too).
    void written(size_t count, uint64_t now_us);
    // Replies not yet out whole are dropped (their host went); the probe's work stands.
    void drop_waiting();

    // Replies written out whole; the most requests in flight at once, from the arrival of a
    // request to the last byte of its reply written.
    uint64_t replies_written() const { return replies_written_; }
    uint64_t most_in_flight() const { return most_in_flight_; }

    // The microseconds of the probe's work on one request.
    uint64_t work_us(const corvid_sim::OutgoingReply& reply) const;

private:
    struct Waiting {
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        uint64_t leave_us = 0;
    };

    ProbeTiming timing_;
    std::deque<Waiting> waiting_;
    uint64_t work_end_us_ = 0;    // when the probe is done with the requests so far
    uint64_t last_leave_us_ = 0;  // when the last reply added may leave
    uint64_t replies_written_ = 0;
    uint64_t most_in_flight_ = 0;
};

}  // namespace corvid_sim_serve
