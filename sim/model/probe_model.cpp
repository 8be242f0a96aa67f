// The probe: frames in, one reply frame out per request, and the faults that bend a reply.
//
// Every valid host frame is one request. Its command is carried out by the handler of its
// family and answered at once with 01 99 66, the probe's own sequence number (0 first, then
// +1 per reply, modulo 256), the big-endian length of the whole frame, status 0, and the
// payload: the 16-bit command status, then the data. Invalid host frames get no reply.
#include <algorithm>
#include <cstdio>

#include "sim/model/model_internal.h"

namespace corvid_sim {

using detail::Reply;

namespace {

// In a Fault's command field this value matches every request, and fault_for then compares the
// occurrence with the count over all commands instead of the per-command count.
constexpr uint16_t kNoFault = 0xFFFF;

bool is_transfer(uint16_t code) {
    return detail::is_message_command(code);
}

}  // namespace

// The options are moved into the state first, so the flash file name is read from there. A file
// that cannot be attached is only reported on stderr; construction still completes.
ProbeModel::ProbeModel(Options options) : state_(new State()) {
    state_->options = std::move(options);
    if (!state_->options.flash_file.empty() &&
        !state_->flash.attach_file(state_->options.flash_file)) {
        std::fprintf(stderr, "corvid-sim: cannot open flash file %s\n",
                     state_->options.flash_file.c_str());
    }
}

ProbeModel::~ProbeModel() {
    delete state_;
}

// Requests are served inside this call: when it returns, their replies already wait in the output.
// One call may complete several frames or none, since the scanner keeps an unfinished frame for
// the next call.
void ProbeModel::host_bytes(const uint8_t* data, size_t count) {
    if (!data || count == 0) return;
    std::vector<detail::Scanned> pieces;
    state_->scanner.feed(data, count, pieces);
    for (detail::Scanned& s : pieces) {
        if (s.break_run > 0) {
            // Not a frame: counted, and a line of its own in the trace.
            state_->break_bytes += s.break_run;
            if (on_trace) on_trace(detail::describe_break_run(s.break_run));
        } else if (s.frame.valid) {
            serve(std::move(s.frame));
        } else {
            // An invalid frame goes only into the record. It never reaches fault_for, so it does
            // not advance the occurrence counts.
            record(std::move(s.frame));
        }
    }
}

size_t ProbeModel::pending_output() const {
    return state_->output_bytes;
}

size_t ProbeModel::take_output(uint8_t* out, size_t max) {
    if (!out) return 0;
    State& s = *state_;
    size_t n = 0;
    while (!s.output.empty()) {
        const std::vector<uint8_t>& bytes = s.output.front().bytes;
        const size_t part = std::min(max - n, bytes.size() - s.output_taken);
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(s.output_taken),
                  bytes.begin() + static_cast<std::ptrdiff_t>(s.output_taken + part), out + n);
        n += part;
        s.output_taken += part;
        s.output_bytes -= part;
        if (s.output_taken < bytes.size()) break;
        s.output.pop_front();
        s.output_taken = 0;
        ++s.traffic.replies;
    }
    return n;
}

bool ProbeModel::take_reply(OutgoingReply* out) {
    State& s = *state_;
    if (!out || s.output.empty()) return false;
    *out = std::move(s.output.front());
    s.output.pop_front();
    out->bytes.erase(out->bytes.begin(),
                     out->bytes.begin() + static_cast<std::ptrdiff_t>(s.output_taken));
    s.output_bytes -= out->bytes.size();
    s.output_taken = 0;
    ++s.traffic.replies;
    return true;
}

Traffic ProbeModel::traffic() const {
    return state_->traffic;
}

// A second Delay fault before this is read replaces the first value; the delays do not add up.
uint32_t ProbeModel::take_delay() {
    const uint32_t d = state_->delay_ms;
    state_->delay_ms = 0;
    return d;
}

// Order of adding matters, because fault_for returns the first match. Occurrences are counted from
// the model's start, not from this call: after three requests of a command, a fault on its
// occurrence 1 without repeat no longer matches.
void ProbeModel::add_fault(const Fault& fault) {
    state_->faults.push_back(fault);
}
void ProbeModel::clear_faults() {
    state_->faults.clear();
}

const std::vector<Frame>& ProbeModel::frames() const {
    return state_->frames;
}

std::vector<Frame> ProbeModel::host_frames() const {
    std::vector<Frame> out;
    for (const Frame& f : state_->frames) {
        if (f.from_host && f.valid) out.push_back(f);
    }
    return out;
}

void ProbeModel::clear_frames() {
    state_->frames.clear();
}
size_t ProbeModel::break_bytes() const {
    return state_->break_bytes;
}
size_t ProbeModel::partial_input() const {
    return state_->scanner.pending();
}

size_t ProbeModel::drop_partial_input() {
    // The count is read before drop(), which empties the scanner.
    const size_t n = state_->scanner.pending();
    Frame f;
    if (state_->scanner.drop(&f)) record(std::move(f));
    return n;
}

std::vector<uint8_t>& ProbeModel::flash() {
    return state_->flash.bytes();
}

std::vector<uint8_t> ProbeModel::read_memory(uint32_t address, uint32_t count) const {
    return state_->memory.read(address, count);
}

uint32_t ProbeModel::started_entry() const {
    return state_->app.started_entry;
}
int ProbeModel::starts() const {
    return state_->app.starts;
}
void ProbeModel::save_flash() const {
    state_->flash.save_all(state_->options.flash_file);
}

const std::vector<std::vector<uint8_t>>& ProbeModel::received_messages() const {
    return state_->channel.received;
}

void ProbeModel::queue_message(const std::vector<uint8_t>& message) {
    // An empty message has no byte that a read could deliver: nothing is queued.
    if (!message.empty()) state_->channel.outbound.push_back(message);
}

size_t ProbeModel::messages_waiting() const {
    return state_->channel.outbound.size();
}
bool ProbeModel::flash_loaded_from_file() const {
    return state_->flash.loaded_from_file();
}

// The trace line is made first because the frame may be moved away afterwards. Tracing works even
// when keep_frames is false.
void ProbeModel::record(Frame frame) {
    if (on_trace) on_trace(describe(frame));
    if (state_->options.keep_frames) state_->frames.push_back(std::move(frame));
}

// Must run exactly once per request, since it advances both counters even when no fault is set.
// The result points into the fault list, so faults must not be added or cleared while the request
// is being served.
const Fault* ProbeModel::fault_for(uint16_t command) {
    const int seen = ++state_->seen_per_command[command];
    const int total = ++state_->seen_total;
    for (const Fault& f : state_->faults) {
        if (f.command != kNoFault && f.command != command) continue;
        // With a fault for any command on occurrence 2, requests 0x0015 and then 0x0016 hit it at
        // the second, although each command has been seen only once.
        const int n = f.command == kNoFault ? total : seen;
        if (n == f.occurrence || (f.repeat && n > f.occurrence)) return &f;
    }
    return nullptr;
}

detail::Reply ProbeModel::carry_out(const std::vector<uint8_t>& request) {
    // The command code takes two bytes, so a shorter payload is answered as a bad request before
    // anything reads it.
    if (request.size() < 2) {
        Reply r;
        r.status = kStatusBadRequest;
        return r;
    }
    const uint16_t code = detail::get_be16(request.data());
    State& s = *state_;
    if (detail::is_message_command(code)) {
        return detail::handle_message_command(s.channel, s.options, request);
    }
    if (detail::is_flash_command(code)) return detail::handle_flash_command(s.flash, request);
    if (detail::is_application_command(code)) {
        return detail::handle_application_command(s.memory, s.app, s.options, request);
    }
    if (detail::is_identity_command(code)) {
        return detail::handle_identity_command(s.options, request);
    }
    Reply r;
    r.status = kStatusUnknownCommand;
    return r;
}

void ProbeModel::serve(Frame request) {
    const uint16_t code = request.command;
    ++state_->traffic.requests;
    const Fault* fault = fault_for(code);
    if (fault) request.fault = detail::fault_name(fault->kind);
    const std::vector<uint8_t> payload_in = request.payload;
    record(std::move(request));
    if (fault && fault->kind == FaultKind::NoReply) return;

    Reply reply;
    if (fault && fault->kind == FaultKind::Refuse) {
        reply.status = fault->status;
        if (is_transfer(code)) detail::put_be32(reply.data, 0);
    } else {
        reply = carry_out(payload_in);
        if (fault && fault->kind == FaultKind::StatusWithData) reply.status = fault->status;
    }

    std::vector<uint8_t> payload;
    detail::put_be16(payload, reply.status);
    payload.insert(payload.end(), reply.data.begin(), reply.data.end());
    if (payload.size() > detail::kMaxPayload) payload.resize(detail::kMaxPayload);
    if (fault && fault->kind == FaultKind::ShortPayload && fault->length < payload.size()) {
        payload.resize(fault->length);
    }
    send_reply(code, payload, reply, fault);
}

void ProbeModel::send_reply(uint16_t request_code, const std::vector<uint8_t>& payload,
                            const detail::Reply& done, const Fault* fault) {
    State& s = *state_;
    uint8_t seq = s.next_seq;
    if (fault && fault->kind == FaultKind::RepeatSeq) {
        seq = s.last_seq;
    } else {
        s.last_seq = seq;
        s.next_seq = static_cast<uint8_t>(seq + 1);
    }
    const uint16_t length = static_cast<uint16_t>(payload.size() + detail::kHeaderSize);
    std::vector<uint8_t> bytes = {0x01, 0x99, 0x66, seq};
    detail::put_be16(bytes, length);
    detail::put_be16(bytes, 0);
    bytes.insert(bytes.end(), payload.begin(), payload.end());

    if (fault) {
        switch (fault->kind) {
            case FaultKind::GarbleSync:
                bytes[1] = 0x66;
                bytes[2] = 0x99;
                break;
            case FaultKind::WrongLength:
                bytes[4] = static_cast<uint8_t>(fault->length >> 8);
                bytes[5] = static_cast<uint8_t>(fault->length);
                break;
            case FaultKind::LinkStatus:
                bytes[6] = static_cast<uint8_t>(fault->status >> 8);
                bytes[7] = static_cast<uint8_t>(fault->status);
                break;
            case FaultKind::CutShort:
                if (fault->cut < bytes.size()) bytes.resize(fault->cut);
                break;
            case FaultKind::Delay:
                s.delay_ms = fault->delay_ms;
                break;
            default:
                break;
        }
    }

    Frame f;
    f.from_host = false;
    f.bytes = bytes;
    f.seq = seq;
    f.length = bytes.size() >= 6 ? detail::get_be16(bytes.data() + 4) : 0;
    f.status = bytes.size() >= 8 ? detail::get_be16(bytes.data() + 6) : 0;
    if (bytes.size() > detail::kHeaderSize) {
        f.payload.assign(bytes.begin() + detail::kHeaderSize, bytes.end());
    }
    f.command = f.payload.size() >= 2 ? detail::get_be16(f.payload.data()) : 0;
    f.reply_to = request_code;
    if (fault) f.fault = detail::fault_name(fault->kind);
    OutgoingReply out;
    out.bytes = bytes;
    out.command = request_code;
    out.sectors_erased = done.sectors_erased;
    out.bytes_programmed = done.bytes_programmed;
    if (fault && fault->kind == FaultKind::Delay) out.delay_ms = fault->delay_ms;
    s.output_bytes += bytes.size();
    s.output.push_back(std::move(out));
    s.traffic.most_in_flight = std::max<uint64_t>(s.traffic.most_in_flight, s.output.size());
    record(std::move(f));
}

}  // namespace corvid_sim
