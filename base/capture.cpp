// The link capture's pcapng writer and the gathering of read bytes into frames; see
// base/capture.h for the file's layout.
#include "base/capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "base/log.h"
#include "corvidu_io.h"
#include "platform/platform.h"

// Turns the traffic on the probe links into the records of one pcapng file. Bytes read pass
// through a buffer per link, where whole frames are cut out; the other events first push out what
// that link still holds and are then written directly, so the records of a link stand in the order
// of its events. One Capture object behind one lock holds the file and the buffers. The flag
// declared here is only a quick hint for callers: each hook that writes looks at the file pointer
// again under the lock, so a stale flag cannot lead to a write into a closed file.
std::atomic<bool> capture_running{false};

namespace {

constexpr const char* kCaptureVariable = "CORVIDU_IO_CAPTURE";
constexpr uint32_t kLinkTypeExportedPdu = 252;
constexpr int kMaxLinks = 32;
// Must not fall below kMaxFrame, or the longest frame could never be gathered whole. Block sizes
// its own buffer from it too.
constexpr uint32_t kHeld = 1200;  // room for two whole frames and a little more
constexpr uint32_t kFrameHeader = 8;
// A frame's length field counts the header as well, so the smallest accepted value is the 8 header
// bytes plus one.
constexpr uint32_t kMinFrame = 9;
constexpr uint32_t kMaxFrame = 576;
constexpr uint32_t kFlagInbound = 1;
constexpr uint32_t kFlagOutbound = 2;

// The bytes read on one link that are not yet written as a record.
struct Gathered {
    // Null marks a free slot. The pointer is compared and never followed, so it need not point to
    // a live object.
    const void* link;
    uint16_t com_number;
    // Bytes in use at the front of `bytes`. At 0 the next read stamps first_us anew.
    uint32_t have;
    uint64_t first_us;  // when the first of them came
    uint8_t bytes[kHeld];
};

// Apart from the lock itself, the fields are read and changed only while the lock is held.
struct Capture {
    plat::CRITICAL_SECTION lock;
    std::FILE* file;
    bool env_checked;
    // Set once a failure has been reported, so that give_up stays silent until a new capture start
    // clears it.
    bool reported;
    Gathered links[kMaxLinks];
};

// The inner static is zero-filled, which is what makes every link slot free and the file closed at
// the start. The initialiser of `state` runs once even when several threads arrive together, so
// the lock is ready before anyone can enter it.
Capture& capture() {
    static Capture* const state = [] {
        static Capture storage;
        plat::InitializeCriticalSection(&storage.lock);
        return &storage;
    }();
    return *state;
}

class Locked {
public:
    Locked() { plat::EnterCriticalSection(&capture().lock); }
    ~Locked() { plat::LeaveCriticalSection(&capture().lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Wall-clock time since the epoch, in the unit that the if_tsresol option of write_header
// announces; the two must change together.
uint64_t now_us() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Walks back over the digits that end the name, then reads them forwards: "\\.\COM5" gives 5. The
// loop stops once the number reaches 65536, so it cannot overflow, and "COM70000" gives 0 just as
// a name without digits does.
uint16_t com_number_of(const char* port_name) {
    if (port_name == nullptr) return 0;
    const size_t length = strnlen(port_name, 64);
    size_t i = length;
    while (i > 0 && port_name[i - 1] >= '0' && port_name[i - 1] <= '9') --i;
    uint32_t number = 0;
    for (; i < length && number < 65536u; ++i) number = number * 10u + uint32_t(port_name[i] - '0');
    return number < 65536u ? static_cast<uint16_t>(number) : 0;
}

// A block under construction, little-endian as the section header's byte-order mark says.
class Block {
public:
    // The second word holds the place of the block length, at offset 4, until write() knows it.
    explicit Block(uint32_t type) { put32(type), put32(0); }
    void put8(uint8_t v) {
        // Bytes past the buffer's end are dropped, so a caller must keep its content within kHeld
        // + 512 bytes or the block comes out cut.
        if (size_ < sizeof(data_)) data_[size_++] = v;
    }
    void put16(uint16_t v) { put8(uint8_t(v)), put8(uint8_t(v >> 8)); }
    void put32(uint32_t v) { put16(uint16_t(v)), put16(uint16_t(v >> 16)); }
    void put_be16(uint16_t v) { put8(uint8_t(v >> 8)), put8(uint8_t(v)); }
    void put_bytes(const void* bytes, uint32_t count) {
        const uint8_t* b = static_cast<const uint8_t*>(bytes);
        for (uint32_t i = 0; i < count; ++i) put8(b[i]);
    }
    void pad() {
        while (size_ % 4 != 0) put8(0);
    }
    // `length` goes out without the padding, as pcapng asks: an 11-byte value is announced as 11
    // and takes 12 bytes after its 4-byte option header.
    void option(uint16_t code, const void* value, uint16_t length) {
        put16(code), put16(length), put_bytes(value, length), pad();
    }
    void end_options() { put32(0); }
    uint32_t mark() const { return size_; }
    void patch32(uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) data_[at + i] = uint8_t(v >> (8 * i));
    }
    // Closes the block with its total length at both ends; false when the write failed.
    bool write(std::FILE* file) {
        // The trailing length has to be appended first, because the total counts it. The interface
        // block of write_header shows the sum: 8 bytes of type and length, 8 of fields, 16 and 8
        // for its options, 4 for their end and 4 here make 48. Flushing each block leaves the file
        // readable up to the last record if the process dies.
        put32(0);
        patch32(4, size_);
        patch32(size_ - 4, size_);
        return std::fwrite(data_, 1, size_, file) == size_ && std::fflush(file) == 0;
    }

private:
    uint8_t data_[kHeld + 512];
    uint32_t size_ = 0;
};

// Called with the lock held: the capture stops, and the first such stop of the process is
// reported in the log and the failure record.
void give_up(Capture& c, const char* what, const char* path) {
    // Also closes a file that opened but did not take its header. With the pointer null, later
    // write_record calls return at once, so callers in the middle of a loop need no check of their
    // own.
    if (c.file != nullptr) std::fclose(c.file);
    c.file = nullptr;
    capture_running.store(false, std::memory_order_relaxed);
    if (c.reported) return;
    c.reported = true;
    char text[CVIO_FAILURE_TEXT_SIZE];
    std::snprintf(text, sizeof(text), "the link capture %s%.120s cannot be written (%s)",
                  path != nullptr ? "file " : "", path != nullptr ? path : "", what);
    failure_other(text);
    char line[CVIO_FAILURE_TEXT_SIZE + 8];
    std::snprintf(line, sizeof(line), "ERR: %s\n", text);
    log_line(kLogError, kLogError, line);
}

bool write_header(std::FILE* file) {
    // The type reads the same in either byte order; the byte-order mark after it tells the reader
    // how to take all other fields.
    Block section(0x0A0D0D0Au);
    section.put32(0x1A2B3C4Du);
    section.put16(1), section.put16(0);
    section.put32(0xFFFFFFFFu), section.put32(0xFFFFFFFFu);  // section length unknown
    static const char application[] = "corvidu_io " CORVIDU_IO_VERSION_STRING;
    section.option(4, application, sizeof(application) - 1);  // shb_userappl
    section.end_options();
    if (!section.write(file)) return false;

    Block description(1u);
    description.put16(kLinkTypeExportedPdu), description.put16(0);
    description.put32(0);  // no snapshot length
    static const char name[] = "corvid link";
    description.option(2, name, sizeof(name) - 1);  // if_name
    // A resolution of 6 means units of 10^-6 seconds.
    const uint8_t microseconds = 6;
    description.option(9, &microseconds, 1);  // if_tsresol
    description.end_options();
    return description.write(file);
}

const char* record_name(uint8_t kind) {
    switch (kind) {
        case kCaptureToProbe:
            return "host to probe";
        case kCaptureFromProbe:
            return "probe to host";
        case kCaptureBreak:
            return "break bytes";
        case kCapturePurge:
            return "purge";
        case kCaptureOpen:
            return "open";
        default:
            return "close";
    }
}

// Writes one record; the lock is held.
void write_record(Capture& c, uint64_t when_us, uint8_t kind, uint16_t com_number, const void* data,
                  uint32_t count) {
    if (c.file == nullptr) return;
    // Keeps the packet inside Block's buffer; the margin of 512 bytes covers the headers, tags and
    // options around the data.
    if (count > kHeld) count = kHeld;
    static const char dissector[] = "corvid";
    // Name tag header 4, padded name 8, end tag 4, record header 4, then the data: a 9-byte frame
    // gives 29. The padding to 32 that follows is not counted.
    const uint32_t pdu_length = 4 + 8 + 4 + kCaptureRecordHeader + count;

    Block packet(6u);
    packet.put32(0);  // description 0
    packet.put32(uint32_t(when_us >> 32)), packet.put32(uint32_t(when_us));
    packet.put32(pdu_length), packet.put32(pdu_length);
    // The exported-PDU tags are big-endian although the block around them is little-endian, hence
    // put_be16 here.
    packet.put_be16(12), packet.put_be16(8);  // the dissector's name, padded to 8
    packet.put_bytes(dissector, 6), packet.put8(0), packet.put8(0);
    packet.put32(0);  // end of the exported-PDU tags
    packet.put8(kind), packet.put8(0), packet.put_be16(com_number);
    packet.put_bytes(data, count);
    packet.pad();
    const uint32_t flags = kind == kCaptureFromProbe                          ? kFlagInbound
                           : kind == kCaptureToProbe || kind == kCaptureBreak ? kFlagOutbound
                                                                              : 0;
    if (flags != 0) packet.option(2, &flags, 4);  // epb_flags: the direction
    char comment[64];
    const int length = std::snprintf(comment, sizeof(comment), "%s, COM%u", record_name(kind),
                                     unsigned(com_number));
    if (length > 0) packet.option(1, comment, uint16_t(length));  // opt_comment
    packet.end_options();
    if (!packet.write(c.file)) give_up(c, "a write failed", nullptr);
}

// Looks through all slots for the link before a free one is claimed, since a slot freed earlier
// may lie ahead of the link's own. Null when all kMaxLinks slots are taken; callers then write
// their record without gathering.
Gathered* gathered_of(Capture& c, const void* link, const char* port_name) {
    Gathered* free_slot = nullptr;
    for (Gathered& g : c.links) {
        if (g.link == link) return &g;
        if (g.link == nullptr && free_slot == nullptr) free_slot = &g;
    }
    if (free_slot == nullptr) return nullptr;
    free_slot->link = link;
    free_slot->com_number = com_number_of(port_name);
    free_slot->have = 0;
    return free_slot;
}

// Writes what is gathered on a link as one record.
void flush(Capture& c, Gathered& g) {
    if (g.have == 0) return;
    write_record(c, g.first_us, kCaptureFromProbe, g.com_number, g.bytes, g.have);
    g.have = 0;
}

// Bytes not yet received count as matching, so a lone 0x01 at the end of the buffer is held as a
// possible header. `at` must be below g.have.
bool header_at(const Gathered& g, uint32_t at) {
    return g.bytes[at] == 0x01 && (at + 1 >= g.have || g.bytes[at + 1] == 0x99) &&
           (at + 2 >= g.have || g.bytes[at + 2] == 0x66);
}

// Writes each whole frame at the start of what is gathered; bytes before a frame's start
// (what a receive that hunts for the next header skipped) go out as a record of their own.
void write_frames(Capture& c, Gathered& g) {
    while (g.have >= 3) {
        if (!header_at(g, 0)) {
            uint32_t start = 1;
            while (start < g.have && !header_at(g, start)) ++start;
            if (start == g.have) return;  // no frame begins here yet: kept for the next event
            // With 00 00 01 gathered, start is 2: the two zeros go out as a record and the 01
            // stays to be completed by the next read.
            write_record(c, g.first_us, kCaptureFromProbe, g.com_number, g.bytes, start);
            g.have -= start;
            std::memmove(g.bytes, g.bytes + start, g.have);
            continue;
        }
        if (g.have < kFrameHeader) return;
        const uint32_t length = (uint32_t(g.bytes[4]) << 8) | g.bytes[5];
        // The length is the whole frame's. With 27 bytes gathered and a length of 20, one record
        // of 20 goes out and 7 bytes remain, too few for a header. A length out of range leaves
        // the bytes in place until an event or a full buffer flushes them.
        if (length < kMinFrame || length > kMaxFrame || g.have < length) return;
        write_record(c, g.first_us, kCaptureFromProbe, g.com_number, g.bytes, length);
        g.have -= length;
        std::memmove(g.bytes, g.bytes + length, g.have);
    }
}

void start_from_environment(Capture& c) {
    if (c.env_checked) return;
    // Set before the variable is read, so a missing variable or a file that fails is not tried
    // again at each port open.
    c.env_checked = true;
    char path[4096];
    if (c.file != nullptr || !plat::environment_text(kCaptureVariable, path, sizeof(path))) return;
    c.reported = false;
    c.file = plat::file_create(path);
    if (c.file == nullptr || !write_header(c.file)) {
        give_up(c, "it does not open", path);
        return;
    }
    capture_running.store(true, std::memory_order_relaxed);
}

void record_event(const void* link, const char* port_name, uint8_t kind, const void* data,
                  uint32_t count) {
    Capture& c = capture();
    const Locked locked;
    if (c.file == nullptr) return;
    Gathered* g = gathered_of(c, link, port_name);
    const uint16_t com_number = g != nullptr ? g->com_number : com_number_of(port_name);
    // Must come before the event's own record, or bytes read earlier would appear after it in the
    // file.
    if (g != nullptr) flush(c, *g);
    write_record(c, now_us(), kind, com_number, data, count);
    // Only after the flush and the record may the slot be given away, as both use it.
    if (kind == kCaptureClose && g != nullptr) g->link = nullptr;
}

bool all_zero(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Ends the capture that runs (its gathered bytes written out, its file closed) and forgets the
// links it knew; under the capture's lock.
void end_capture(Capture& c) {
    if (c.file != nullptr) {
        for (Gathered& g : c.links) flush(c, g);
        std::fclose(c.file);
        c.file = nullptr;
    }
    capture_running.store(false, std::memory_order_relaxed);
    // A later capture then claims its slots anew and works out the COM numbers again.
    for (Gathered& g : c.links) g.link = nullptr;
}

}  // namespace

int32_t capture_start(const char* path) {
    Capture& c = capture();
    const Locked locked;
    c.env_checked = true;  // an explicit capture wins over the environment's
    end_capture(c);
    c.reported = false;  // each capture asked for reports its own failure, once
    c.file = plat::file_create(path);
    if (c.file == nullptr || !write_header(c.file)) {
        give_up(c, "it does not open", path);
        return -1;
    }
    capture_running.store(true, std::memory_order_relaxed);
    return 0;
}

void capture_forget_environment() {
    const Locked locked;
    capture().env_checked = false;
}

int32_t capture_stop() {
    Capture& c = capture();
    const Locked locked;
    // Without this, the next port open could start the environment's capture right after an
    // explicit stop.
    c.env_checked = true;
    end_capture(c);
    return 0;
}

void capture_port_open(const void* link, const char* port_name) {
    {
        // This block ends, and with it the lock, before record_event takes the lock for itself.
        Capture& c = capture();
        const Locked locked;
        start_from_environment(c);
        if (c.file == nullptr) return;
        Gathered* g = gathered_of(c, link, port_name);
        if (g != nullptr) g->have = 0;  // a new link at a freed link's address starts empty
    }
    const uint32_t length = port_name != nullptr ? uint32_t(strnlen(port_name, 64)) : 0;
    record_event(link, port_name, kCaptureOpen, port_name, length);
}

void capture_port_close(const void* link, const char* port_name) {
    record_event(link, port_name, kCaptureClose, nullptr, 0);
}

void capture_purge(const void* link, const char* port_name) {
    record_event(link, port_name, kCapturePurge, nullptr, 0);
}

void capture_written(const void* link, const char* port_name, const void* data, uint32_t count) {
    if (data == nullptr || count == 0) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The record kind is judged by content alone: a write of nothing but zero bytes counts as a
    // break.
    record_event(link, port_name, all_zero(bytes, count) ? kCaptureBreak : kCaptureToProbe, data,
                 count);
}

void capture_read(const void* link, const char* port_name, const void* data, uint32_t count) {
    if (data == nullptr || count == 0) return;
    Capture& c = capture();
    const Locked locked;
    if (c.file == nullptr) return;
    Gathered* g = gathered_of(c, link, port_name);
    if (g == nullptr) {
        write_record(c, now_us(), kCaptureFromProbe, com_number_of(port_name), data, count);
        return;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (count > 0) {
        // Leaves room for at least one byte, so each pass makes progress. A read of 3000 bytes
        // without any frame start goes in as 1200, 1200 and 600, with a flush before the second
        // and the third part.
        if (g->have == kHeld) flush(c, *g);
        if (g->have == 0) g->first_us = now_us();
        const uint32_t room = kHeld - g->have;
        const uint32_t take = count < room ? count : room;
        std::memcpy(g->bytes + g->have, bytes, take);
        g->have += take;
        bytes += take;
        count -= take;
        write_frames(c, *g);
    }
}
