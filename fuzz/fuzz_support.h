// What every fuzz target of corvidu_io shares: a reader over the fuzz input, a scripted probe
// that answers each host frame with the next reply cut from the input, a scratch directory for
// the files a target writes, and the checks that end a run when the library breaks a rule.
//
// The targets run the library on the test double of the platform layer: time is virtual (a read
// that waits for bytes that never come costs nothing), and the double counts live allocations
// and open handles, so that every run can end with "nothing leaked".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "platform/double.h"
#include "tests/support/test_data.h"

// Ends the run with a message when `cond` is false; libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : fuzz_support::check_failed(#cond, __FILE__, __LINE__))

namespace fuzz_support {

[[noreturn]] void check_failed(const char* what, const char* file, int line);

// Takes bytes from the front of the fuzz input; past its end every read gives zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8();
    uint16_t u16();  // little-endian
    uint32_t u32();  // little-endian
    // Up to `n` bytes (fewer when the input ends first).
    std::vector<uint8_t> bytes(size_t n);
    size_t left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// One reply of the script. `wrap`: the bytes are a payload that the probe puts into a correct
// frame with its next sequence number (a nonzero `link_status` in its status field; `repeat_seq`
// sends the previous number again). Otherwise the bytes go to the host as they stand.
struct Reply {
    bool wrap = true;
    bool repeat_seq = false;
    uint16_t link_status = 0;
    std::vector<uint8_t> bytes;
};

// The script of replies that fills the rest of the input: records of a tag byte (bit 0 raw
// bytes, bit 1 nonzero link status, bit 2 repeated sequence number), a 16-bit little-endian
// length (cut to what is left) and that many bytes.
std::vector<Reply> read_replies(Input& in);

// One host frame as the probe saw it.
struct HostFrame {
    std::vector<uint8_t> payload;
    bool input_was_empty;        // nothing of earlier replies was still unread when it came
    bool answered = false;       // the probe sent a reply to it
    std::vector<uint8_t> reply;  // the payload of that reply (raw replies: the bytes sent)
};

// A probe at the far end of a COM port of the test double. Each frame that the host writes
// (a write beginning 01 66 99) takes the next reply of the script; once the script is used up,
// `fallback` (when set) answers, at most `fallback_limit` times, then the probe falls silent.
// Writes without a frame header (the zero bytes of an open, breaks) get no answer. The link's
// resynchronising reads after a failed receive (a CMD_READ_FLASH of 1 to 32 bytes at the start
// of the configuration sector) are answered as a probe answers them, status 0 and that many
// bytes, outside the script and outside `frames`: what the operations sent and what the script
// answered them with stay comparable whatever failed before.
class ScriptedProbe : public plat::testing::Device {
public:
    std::vector<Reply> script;
    bool has_fallback = false;
    Reply fallback;
    size_t fallback_limit = 0;

    std::vector<HostFrame> frames;    // every host frame, in order, but resynchronising reads
    size_t resync_reads = 0;          // the resynchronising reads answered
    bool frames_well_formed = true;   // each host frame had a correct header and length
    bool all_replies_wrapped = true;  // every reply sent so far was a correct frame

    void host_wrote(const uint8_t* data, size_t count) override;
    size_t waiting() const override { return outgoing_.size(); }
    size_t host_read(uint8_t* out, size_t max) override;

private:
    void send(const Reply& reply);

    std::deque<uint8_t> outgoing_;
    size_t next_ = 0;
    size_t fallback_used_ = 0;
    uint8_t seq_ = 0;
    bool sent_any_ = false;
};

// Resets the test double and attaches `probe` at COM7 (port value 0xC007).
void attach_probe(ScriptedProbe* probe);
// attach_probe, then opens a link to the probe with ZQ55xx_Open: its handle, null when the open
// fails.
ZQ_Link open_probe_link(ScriptedProbe* probe);

// The fields of a Probe command request (big-endian code, then 32-bit fields).
uint16_t request_code(const HostFrame& frame);
uint32_t request_field(const HostFrame& frame, size_t index);  // 0: after the code, 1: next...

// A fresh directory for the files of this process, removed at exit. Ends in '/'.
const std::string& work_dir();
// Files and byte patterns: the test helpers of every tier.
using test_support::pattern;
using test_support::write_file;

// With CORVIDU_FUZZ_TRACE set in the environment, prints one line to stderr (what an operation
// did, for looking into a saved input); otherwise does nothing.
void trace(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// After a run: the library holds no block of the platform heap and no open handle.
void check_nothing_left();

}  // namespace fuzz_support
