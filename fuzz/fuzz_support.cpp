// The shared pieces of the fuzz targets: input reader, scripted probe, scratch files, checks.
#include "fuzz/fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "corvidu_io.h"
#include "link/probe_link.h"

namespace fuzz_support {
namespace {

// Plays the probe's side of a fuzz run and keeps the scratch directory and checks around it. Input
// hands out the fuzz bytes from the front, and what a target leaves unread becomes the reply
// script through read_replies. Each frame the library writes reaches host_wrote, which picks a
// reply and queues it through send; host_read then drains that queue. Targets set the script
// before the link is opened, because the open itself may already take replies, and call
// check_nothing_left after closing everything.
constexpr unsigned kProbeCom = 7;
constexpr size_t kMaxRecord = 1200;  // longest reply record the script takes

// Declared early because make_work_dir registers it as the exit handler, while its body needs
// work_dir, which in turn calls make_work_dir.
void remove_work_dir();

// In memory where the system has /dev/shm (every input writes and reads files there), under /tmp
// otherwise.
std::string make_work_dir() {
    // Writable arrays, not pointers to literals: mkdtemp overwrites the XXXXXX in place and
    // returns a pointer into the same array.
    char in_memory[] = "/dev/shm/corvidu-fuzz-XXXXXX";
    char on_disk[] = "/tmp/corvidu-fuzz-XXXXXX";
    const char* made = mkdtemp(in_memory);
    if (made == nullptr) made = mkdtemp(on_disk);
    if (made == nullptr) {
        std::fprintf(stderr, "fuzz: cannot make a scratch directory under /dev/shm or /tmp\n");
        std::abort();
    }
    const std::string name = made;
    std::atexit(remove_work_dir);
    return name + "/";
}

void remove_work_dir() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing inside an exit handler.
    std::filesystem::remove_all(work_dir(), ignored);
}

}  // namespace

void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

uint8_t Input::u8() {
    return at_ < size_ ? data_[at_++] : 0;
}

uint16_t Input::u16() {
    // The low byte is read in its own statement because the operands of | have no fixed evaluation
    // order. Bytes 34 12 give 0x1234.
    const uint16_t low = u8();
    return static_cast<uint16_t>(low | (u8() << 8));
}

uint32_t Input::u32() {
    const uint32_t low = u16();
    return low | (static_cast<uint32_t>(u16()) << 16);
}

std::vector<uint8_t> Input::bytes(size_t n) {
    if (n > left()) n = left();
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
}

std::vector<Reply> read_replies(Input& in) {
    std::vector<Reply> replies;
    // Ends for every input, since each pass takes at least the tag byte. A tag with nothing after
    // it gives an empty reply.
    while (in.left() > 0) {
        const uint8_t tag = in.u8();
        size_t length = in.u16();
        // Bytes beyond the cap are not skipped: they are parsed as the next records.
        if (length > kMaxRecord) length = kMaxRecord;
        Reply reply;
        reply.wrap = (tag & 1) == 0;
        reply.link_status = (tag & 2) != 0 ? 1 : 0;
        reply.repeat_seq = (tag & 4) != 0;
        reply.bytes = in.bytes(length);
        replies.push_back(std::move(reply));
    }
    return replies;
}

namespace {

bool is_resync_read(const std::vector<uint8_t>& payload) {
    if (payload.size() != 10 || payload[0] != 0x00 || payload[1] != 0x0D) return false;
    const uint32_t address = static_cast<uint32_t>(payload[2]) << 24 |
                             static_cast<uint32_t>(payload[3]) << 16 |
                             static_cast<uint32_t>(payload[4]) << 8 | payload[5];
    const uint32_t count = static_cast<uint32_t>(payload[6]) << 24 |
                           static_cast<uint32_t>(payload[7]) << 16 |
                           static_cast<uint32_t>(payload[8]) << 8 | payload[9];
    return address == 0x007FF000u && count >= 1 && count <= 32;
}

}  // namespace

void ScriptedProbe::host_wrote(const uint8_t* data, size_t count) {
    if (count < 3 || data[0] != 0x01 || data[1] != 0x66 || data[2] != 0x99) return;
    HostFrame frame;
    // Must be noted before send queues the answer to this very frame.
    frame.input_was_empty = outgoing_.empty();
    // The big-endian length field counts header and payload: a 10-byte payload is announced as 00
    // 12, 18 bytes in all.
    const size_t announced = count >= 6 ? (static_cast<size_t>(data[4]) << 8 | data[5]) : 0;
    if (count < 9 || count > static_cast<size_t>(kMaxFrame) || announced != count || data[6] != 0 ||
        data[7] != 0) {
        // The flag stays false from here on, but the frame is still recorded and answered, so the
        // run goes on.
        frames_well_formed = false;
    }
    if (count > 8) frame.payload.assign(data + 8, data + count);
    if (is_resync_read(frame.payload)) {
        Reply own;
        // The last count byte is enough, as is_resync_read admits at most 32: a read of 32 gives
        // 34 bytes, two of status and 32 of 0xFF.
        own.bytes.assign(2 + frame.payload[9], 0xFF);
        own.bytes[0] = 0;
        own.bytes[1] = 0;
        // Goes through send like any other reply, so it takes a sequence number and later replies
        // count on from it.
        send(own);
        ++resync_reads;
        return;
    }

    const Reply* reply = nullptr;
    if (next_ < script.size()) {
        reply = &script[next_++];
    } else if (has_fallback && fallback_used_ < fallback_limit) {
        ++fallback_used_;
        reply = &fallback;
    }
    if (reply != nullptr) {
        frame.answered = true;
        frame.reply = reply->bytes;
        // Trimmed as send trims a wrapped payload, so that the record matches what the host
        // receives.
        if (reply->wrap && frame.reply.size() > static_cast<size_t>(kMaxPayload)) {
            frame.reply.resize(kMaxPayload);
        }
        send(*reply);
    }
    frames.push_back(std::move(frame));
}

size_t ScriptedProbe::host_read(uint8_t* out, size_t max) {
    size_t n = 0;
    while (n < max && !outgoing_.empty()) {
        out[n++] = outgoing_.front();
        outgoing_.pop_front();
    }
    return n;
}

void ScriptedProbe::send(const Reply& reply) {
    if (!reply.wrap) {
        all_replies_wrapped = false;
        outgoing_.insert(outgoing_.end(), reply.bytes.begin(), reply.bytes.end());
        return;
    }
    size_t length = reply.bytes.size();
    if (length > static_cast<size_t>(kMaxPayload)) length = kMaxPayload;
    // These frames have a valid header, yet they clear the flag too, which stops the maintenance
    // checks from pairing replies with frames.
    if (length == 0 || reply.link_status != 0 || (reply.repeat_seq && sent_any_)) {
        all_replies_wrapped = false;
    }
    // The first wrapped reply carries 0 even when a repeat is asked for, as there is nothing to
    // repeat yet. Plain, repeat, plain gives 0, 0, 1; after 255 the number returns to 0.
    if (!(reply.repeat_seq && sent_any_)) seq_ = static_cast<uint8_t>(seq_ + (sent_any_ ? 1 : 0));
    sent_any_ = true;
    // A 258-byte payload makes 266, sent as 01 0A.
    const size_t total = length + 8;
    const uint8_t header[8] = {0x01,
                               0x99,
                               0x66,
                               seq_,
                               static_cast<uint8_t>(total >> 8),
                               static_cast<uint8_t>(total),
                               static_cast<uint8_t>(reply.link_status >> 8),
                               static_cast<uint8_t>(reply.link_status)};
    outgoing_.insert(outgoing_.end(), header, header + 8);
    outgoing_.insert(outgoing_.end(), reply.bytes.begin(), reply.bytes.begin() + length);
}

void attach_probe(ScriptedProbe* probe) {
    plat::testing::reset();
    plat::testing::attach_device(kProbeCom, probe);
}

ZQ_Link open_probe_link(ScriptedProbe* probe) {
    attach_probe(probe);
    ZQ_Link link = nullptr;
    if (ZQ55xx_Open(ZQ_PORT_COM(kProbeCom), &link, nullptr, 0) != 0) {
        if (link != nullptr) ZQ55xx_Close(link);
        return nullptr;
    }
    return link;
}

uint16_t request_code(const HostFrame& frame) {
    if (frame.payload.size() < 2) return 0xFFFF;
    return static_cast<uint16_t>(frame.payload[0] << 8 | frame.payload[1]);
}

uint32_t request_field(const HostFrame& frame, size_t index) {
    // Field 1 starts at byte 6 and needs a payload of at least 10 bytes; a shorter one gives all
    // ones instead of a read past its end.
    const size_t at = 2 + 4 * index;
    if (frame.payload.size() < at + 4) return 0xFFFFFFFFu;
    const uint8_t* p = frame.payload.data() + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

const std::string& work_dir() {
    // Never destroyed: the exit handler that removes the directory still needs its name.
    static const std::string* dir = new std::string(make_work_dir());
    return *dir;
}

void trace(const char* format, ...) {
    // The environment is looked up only on the first call, so setting the variable later has no
    // effect.
    static const bool enabled = std::getenv("CORVIDU_FUZZ_TRACE") != nullptr;
    if (!enabled) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void check_nothing_left() {
    FUZZ_CHECK(plat::testing::live_allocations() == 0);
    FUZZ_CHECK(plat::testing::open_handles() == 0);
}

}  // namespace fuzz_support
