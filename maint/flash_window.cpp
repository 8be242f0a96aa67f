// Flash requests in flight. Every flash request names its own address and the probe answers its
// requests in order, so a run of erases, programs or verifies need not wait for each reply
// before the next request: up to the link's window of them go out ahead, and their replies are
// read in the order sent, each settling the oldest request on its way. The requests, their order
// and their bytes are those of a window of 1; only the waiting changes.
//
// While it sends, the run takes in the replies that have already come, so that neither side's
// buffers fill with what the other has not read (a pseudo-terminal, a network server's buffers,
// a TCP window), and progress is reported as replies come.
//
// A cancel is taken before the next request goes out: the replies of those on their way are
// read as ever (each counts), and the record says what the flash holds then.
//
// The first failure ends the run: nothing more is sent, and the failure record names the request
// that failed and how many were still on their way. The replies of those are read and dropped,
// within one reply's wait in all, so that the link is in step for the next call. After a reply
// that did not come or was refused by its frame, none are read: the link is out of step then,
// and its next request brings it back (the link counts the replies it is owed).
#include "maint/flash_window.h"

#include <cstdio>
#include <cstring>

#include "base/failure.h"
#include "command/probe_command.h"
#include "maint/maint.h"

namespace {

// A request on its way, and what its reply settles.
struct InFlight {
    uint16_t code;
    uint32_t address;
    ProgressPhase phase;
    uint32_t done;  // the progress counts reported once the reply said done
    uint32_t total;
};

// The smallest reply frame: a header and a status word.
constexpr uint32_t kSmallestReply = kFrameHeader + 2;

// A settled request counted into the operation's state: the sectors erased, the bytes written,
// the bytes verified, from the start of its range.
void count_settled(FlashState* state, const InFlight& request) {
    switch (request.phase) {
        case ProgressPhase::Erase:
            state->erased = request.done * kSectorSize;
            break;
        case ProgressPhase::Program:
            state->written = request.done;
            break;
        case ProgressPhase::Verify:
            state->verified = request.done;
            break;
        default:
            break;
    }
}

// A run of flash requests kept up to the link's window ahead of their replies.
class FlashRun {
public:
    FlashRun(ProbeLink* link, FlashState* state, Progress progress)
        : link_(link), state_(state), progress_(progress), window_(link->flash_window) {}

    // Sends the request built in the link's maintenance request buffer (`length` bytes), once
    // fewer than the window are in flight and unless a cancel was asked. False when the run has
    // failed or stopped at a cancel.
    bool send(int32_t length, const InFlight& request);
    // Reads every reply still due. False when the run has failed.
    bool finish();

private:
    bool take_reply();
    InFlight take_oldest();
    bool reply_waiting() const;
    bool stop_at_cancel();
    bool fail(const InFlight& request);
    void drop_replies_due();

    ProbeLink* link_;
    FlashState* state_;
    Progress progress_;
    uint32_t window_;
    InFlight ring_[kMostFlashWindow] = {};
    uint32_t oldest_ = 0;
    uint32_t count_ = 0;
    bool failed_ = false;
};

bool FlashRun::send(int32_t length, const InFlight& request) {
    if (failed_) return false;
    while (count_ >= window_ || (count_ != 0 && reply_waiting())) {
        if (!take_reply()) return false;
    }
    if (cancel_asked(link_)) return stop_at_cancel();
    int32_t sent = 0;
    if (link_send(link_, link_->maint_request, length, &sent) != 0) return fail(request);
    ring_[(oldest_ + count_) % kMostFlashWindow] = request;
    ++count_;
    return true;
}

bool FlashRun::finish() {
    while (!failed_ && count_ != 0) {
        if (!take_reply()) return false;
    }
    return !failed_;
}

// The reply of the oldest request on its way: the request settled and reported, or the run failed.
bool FlashRun::take_reply() {
    const InFlight request = take_oldest();
    int32_t got = 0;
    if (link_receive(link_, link_->maint_reply, &got) != 0) {
        command_receive_failed(request.code);
        return fail(request);
    }
    if (reply_status(link_->maint_reply, got) != 0) {
        command_reply_noted(link_, link_->maint_reply, got, request.code, request.code);
        return fail(request);
    }
    count_settled(state_, request);
    progress_.report(request.phase, request.done, request.total);
    return true;
}

// The oldest request on its way, no longer counted as in flight.
InFlight FlashRun::take_oldest() {
    const InFlight request = ring_[oldest_];
    oldest_ = (oldest_ + 1) % kMostFlashWindow;
    --count_;
    return request;
}

// A whole reply may wait in the port: at least the bytes of the smallest one.
bool FlashRun::reply_waiting() const {
    plat::DWORD errors = 0;
    plat::COMSTAT status;
    std::memset(&status, 0, sizeof(status));
    if (!plat::ClearCommError(link_->handle, &errors, &status)) return false;
    return status.cbInQue >= kSmallestReply;
}

// Sends nothing more; what was sent is settled as its replies come, then the record says what
// the flash holds. A reply that fails meanwhile makes it a failure like any other.
bool FlashRun::stop_at_cancel() {
    while (count_ != 0) {
        if (!take_reply()) return false;
    }
    failed_ = true;
    flash_cancelled(link_, *state_);
    return false;
}

// Records which request failed, then drops the replies still due.
bool FlashRun::fail(const InFlight& request) {
    failed_ = true;
    char note[64];
    std::snprintf(note, sizeof(note), "the request for 0x%08X, %u more in flight",
                  static_cast<unsigned>(request.address), static_cast<unsigned>(count_));
    failure_add_note(note);
    drop_replies_due();
    return false;
}

// Reads and drops the replies of the requests still on their way, while the link is in step
// and within one reply's wait; what does not come in that time leaves the link out of step.
void FlashRun::drop_replies_due() {
    const FailureKept kept;
    const uint32_t budget_ms = link_reply_wait_ms(link_);
    const plat::DWORD start = plat::GetTickCount();
    while (count_ != 0 && !link_->out_of_step) {
        if (plat::GetTickCount() - start >= budget_ms) {
            link_->out_of_step = 1;
            break;
        }
        int32_t got = 0;
        if (link_receive(link_, link_->maint_reply, &got) != 0) break;
        take_oldest();
    }
}

uint32_t sectors_of(uint32_t size) {
    return static_cast<uint32_t>((uint64_t(size) + kSectorSize - 1) / kSectorSize);
}

uint32_t stretch_length(uint32_t size, uint32_t at) {
    const uint32_t rest = size - at;
    return rest < kSectorSize ? rest : kSectorSize;
}

int32_t erase_and_program_in_flight(ProbeLink* link, const uint8_t* image, FlashState* state,
                                    Progress progress) {
    FlashRun run(link, state, progress);
    const uint32_t sectors = sectors_of(state->size);
    for (uint32_t k = 0; k < sectors; ++k) {
        const uint32_t address = state->address + k * kSectorSize;
        put_request(link->maint_request, CMD_ERASE_FLASH, address, 0);
        if (!run.send(kRequestHeader,
                      {CMD_ERASE_FLASH, address, ProgressPhase::Erase, k + 1, sectors})) {
            return -1;
        }
    }
    for (uint64_t offset = 0; offset < state->size; offset += kProgramChunk) {
        const uint32_t at = static_cast<uint32_t>(offset);
        const uint32_t address = state->address + at;
        if (!run.send(put_program_request(link, image + at, address, kProgramChunk),
                      {CMD_WRITE_FLASH, address, ProgressPhase::Program, at + kProgramChunk,
                       state->size})) {
            return -1;
        }
    }
    return run.finish() ? 0 : -1;
}

// One request at a time: each erase and each chunk waits for its reply.
int32_t erase_and_program_one_at_a_time(ProbeLink* link, const uint8_t* image, FlashState* state,
                                        Progress progress) {
    const uint32_t sectors = sectors_of(state->size);
    for (uint32_t k = 0; k < sectors; ++k) {
        if (cancel_asked(link)) return flash_cancelled(link, *state);
        if (flash_erase_sector(link, state->address + k * kSectorSize) != 0) return -1;
        state->erased += kSectorSize;
        progress.report(ProgressPhase::Erase, k + 1, sectors);
    }
    for (uint64_t offset = 0; offset < state->size; offset += kProgramChunk) {
        const uint32_t at = static_cast<uint32_t>(offset);
        if (cancel_asked(link)) return flash_cancelled(link, *state);
        const int32_t length =
            put_program_request(link, image + at, state->address + at, kProgramChunk);
        if (cmd_require_ok(link, link->maint_request, length) != 0) return -1;
        state->written = at + kProgramChunk;
        progress.report(ProgressPhase::Program, at + kProgramChunk, state->size);
    }
    return 0;
}

int32_t verify_one_at_a_time(ProbeLink* link, const uint8_t* image, FlashState* state,
                             Progress progress) {
    for (uint64_t offset = 0; offset < state->size; offset += kSectorSize) {
        const uint32_t at = static_cast<uint32_t>(offset);
        const uint32_t length = stretch_length(state->size, at);
        if (cancel_asked(link)) return flash_cancelled(link, *state);
        if (flash_verify(link, state->address + at, length, byte_sum(image + at, length)) != 0) {
            return -1;
        }
        state->verified = at + length;
        progress.report(ProgressPhase::Verify, at + length, state->size);
    }
    return 0;
}

int32_t verify_in_flight(ProbeLink* link, const uint8_t* image, FlashState* state,
                         Progress progress) {
    FlashRun run(link, state, progress);
    for (uint64_t offset = 0; offset < state->size; offset += kSectorSize) {
        const uint32_t at = static_cast<uint32_t>(offset);
        const uint32_t length = stretch_length(state->size, at);
        const uint32_t address = state->address + at;
        put_request(link->maint_request, CMD_VERIFY_FLASH, address, length);
        put_be32(link->maint_request + kRequestHeader, byte_sum(image + at, length));
        if (!run.send(kRequestHeader + 4, {CMD_VERIFY_FLASH, address, ProgressPhase::Verify,
                                           at + length, state->size})) {
            return -1;
        }
    }
    return run.finish() ? 0 : -1;
}

}  // namespace

int32_t flash_erase_and_program(ProbeLink* link, const uint8_t* image, FlashState* state,
                                Progress progress) {
    if (link->flash_window > 1) return erase_and_program_in_flight(link, image, state, progress);
    return erase_and_program_one_at_a_time(link, image, state, progress);
}

int32_t flash_verify_stretches(ProbeLink* link, const uint8_t* image, FlashState* state,
                               Progress progress) {
    if (link->flash_window > 1) return verify_in_flight(link, image, state, progress);
    return verify_one_at_a_time(link, image, state, progress);
}
