// The link capture's pcapng writer and the gathering of read bytes into frames; see
// base/capture.h for the file's layout.
//
// The calling threads build each block and copy it into the capture's queue under the
// capture's lock; the writer thread takes the queued blocks and writes them with the lock let
// go, so that no call ever waits for the file. The queue is bounded: a block that finds no room
// is dropped and counted.
#include "base/capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "base/fair_lock.h"
#include "base/log.h"
#include "corvidu_io.h"
#include "platform/platform.h"
#include "wire/probe_wire.h"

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
constexpr uint32_t kHeld = 1200;  // room for two whole frames and a little more
constexpr uint32_t kFlagInbound = 1;
constexpr uint32_t kFlagOutbound = 2;
// The blocks waiting for the writer: some 1500 of the largest frames, several seconds of the
// busiest link.
constexpr uint32_t kQueueSize = 1u << 20;
// How long a stop waits for the writer to write what is queued; then it goes on without it.
constexpr plat::DWORD kStopWaitMs = 1000;
constexpr size_t kPathSize = 4096;
constexpr const char* kWriteFailed =
    "cannot be written (a write failed; the file ends at its last whole record)";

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

// One capture, from its start to its writer's end. Everything but `file` and `file_end` (the
// writer's own) is under the capture's lock.
struct Session {
    plat::CaptureFile* file;
    plat::Thread* writer;
    uint8_t* queue;  // kQueueSize bytes: `queued` bytes of whole blocks from `head` on
    uint32_t head;
    uint32_t queued;
    uint64_t file_end;  // the file's length, always at the end of a whole block
    uint64_t records;   // records offered, queued or dropped
    uint64_t dropped;   // records that found no room in the queue
    uint64_t unmarked;  // dropped since the last record queued, which tells of them
    bool writer_waits;
    bool stopping;      // write what is queued, then the statistics, then close
    bool failed;        // a write failed: the file ends at its last whole block
    bool failure_told;  // ... and a call has reported it
    bool finished;      // the writer has closed the file
    bool abandoned;     // the stop went on without the writer, which frees the session
    char path[kPathSize];
};

// Slim locks (base/fair_lock.h): the writer sleeps with `lock`, the unload tries both against a
// deadline, and `control` is held across a file's open.
struct Capture {
    plat::SRWLOCK lock = SRWLOCK_INIT;  // the session's queue and the links: never across I/O
    plat::CONDITION_VARIABLE work = CONDITION_VARIABLE_INIT;  // the writer waits on it
    plat::SRWLOCK control = SRWLOCK_INIT;  // one start or stop at a time, across its file's open
    Session* session = nullptr;
    Gathered links[kMaxLinks] = {};
};

Capture g_capture;
std::atomic<bool> g_environment_checked{false};

// What a call has to report of the capture, once it has let go of the capture's lock: in the
// failure record of the call and as an "ERR:" line of the log.
struct Trouble {
    int32_t reason = CVIO_REASON_NONE;
    char text[CVIO_FAILURE_TEXT_SIZE];
};

void trouble_of(Trouble* t, int32_t reason, const char* path, const char* what) {
    t->reason = reason;
    std::snprintf(t->text, sizeof(t->text), "the link capture file %.120s %s", path, what);
}

void tell(const Trouble& t) {
    if (t.reason == CVIO_REASON_NONE) return;
    if (t.reason == CVIO_REASON_NOT_REGULAR_FILE) {
        failure_not_regular(t.text);
    } else {
        failure_other(t.text);
    }
    char line[CVIO_FAILURE_TEXT_SIZE + 8];
    std::snprintf(line, sizeof(line), "ERR: %s\n", t.text);
    log_line(kLogError, kLogError, line);
}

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
    explicit Block(uint32_t type) { put32(type), put32(0); }
    void put8(uint8_t v) {
        if (size_ < sizeof(data_)) data_[size_++] = v;
    }
    void put16(uint16_t v) { put8(uint8_t(v)), put8(uint8_t(v >> 8)); }
    void put32(uint32_t v) { put16(uint16_t(v)), put16(uint16_t(v >> 16)); }
    void put64(uint64_t v) { put32(uint32_t(v)), put32(uint32_t(v >> 32)); }
    void put_be16(uint16_t v) { put8(uint8_t(v >> 8)), put8(uint8_t(v)); }
    void put_bytes(const void* bytes, uint32_t count) {
        const uint8_t* b = static_cast<const uint8_t*>(bytes);
        for (uint32_t i = 0; i < count; ++i) put8(b[i]);
    }
    void pad() {
        while (size_ % 4 != 0) put8(0);
    }
    void option(uint16_t code, const void* value, uint16_t length) {
        put16(code), put16(length), put_bytes(value, length), pad();
    }
    void option64(uint16_t code, uint64_t value) { put16(code), put16(8), put64(value); }
    void end_options() { put32(0); }
    // Closes the block with its total length at both ends.
    void close() {
        put32(0);
        patch32(4, size_);
        patch32(size_ - 4, size_);
    }
    const uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

private:
    void patch32(uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) data_[at + i] = uint8_t(v >> (8 * i));
    }

    uint8_t data_[kHeld + 512];
    uint32_t size_ = 0;
};

// The file's opening: a section header and the one interface description.
void header_blocks(Block* section, Block* description) {
    section->put32(0x1A2B3C4Du);
    section->put16(1), section->put16(0);
    section->put32(0xFFFFFFFFu), section->put32(0xFFFFFFFFu);  // section length unknown
    static const char application[] = "corvidu_io " CORVIDU_IO_VERSION_STRING;
    section->option(4, application, sizeof(application) - 1);  // shb_userappl
    section->end_options();
    section->close();

    description->put16(kLinkTypeExportedPdu), description->put16(0);
    description->put32(0);  // no snapshot length
    static const char name[] = "corvid link";
    description->option(2, name, sizeof(name) - 1);  // if_name
    const uint8_t microseconds = 6;
    description->option(9, &microseconds, 1);  // if_tsresol
    description->end_options();
    description->close();
}

// The capture's end: an Interface Statistics Block with the records the capture was given
// (isb_ifrecv) and those it dropped (isb_ifdrop), which Wireshark shows as the interface's
// dropped packets and capinfos -I lists; the records beside the gaps tell of them as well, in
// their comments.
void statistics_block(const Session& s, Block* block) {
    const uint64_t when = now_us();
    block->put32(0);  // description 0
    block->put32(uint32_t(when >> 32)), block->put32(uint32_t(when));
    block->option64(4, s.records);  // isb_ifrecv
    block->option64(5, s.dropped);  // isb_ifdrop
    block->end_options();
    block->close();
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

uint32_t queue_word(const Session& s, uint32_t at) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(s.queue[(at + i) % kQueueSize]) << (8 * i);
    return v;
}

// Of `count` queued bytes from `head`, how many make whole blocks from the first on, and how
// many blocks those are.
uint32_t whole_blocks(const Session& s, uint32_t head, uint32_t count, uint64_t* blocks) {
    uint32_t whole = 0;
    *blocks = 0;
    while (whole + 12 <= count) {
        const uint32_t length = queue_word(s, head + whole + 4);
        if (length < 12 || length > count - whole) break;
        whole += length;
        ++*blocks;
    }
    return whole;
}

// Appends the block to the queue, or counts it dropped; the lock is held.
void queue_block(Capture& c, Session& s, const Block& block) {
    if (block.size() > kQueueSize - s.queued) {
        ++s.dropped;
        ++s.unmarked;
        return;
    }
    s.unmarked = 0;
    const uint32_t at = (s.head + s.queued) % kQueueSize;
    const uint32_t first = block.size() < kQueueSize - at ? block.size() : kQueueSize - at;
    std::memcpy(s.queue + at, block.data(), first);
    std::memcpy(s.queue, block.data() + first, block.size() - first);
    s.queued += block.size();
    if (s.writer_waits) plat::WakeAllConditionVariable(&c.work);
}

// Queues one record; the lock is held.
void write_record(Capture& c, uint64_t when_us, uint8_t kind, uint16_t com_number, const void* data,
                  uint32_t count) {
    Session* s = c.session;
    if (s == nullptr || s->failed) return;
    ++s->records;
    if (count > kHeld) count = kHeld;
    static const char dissector[] = "corvid";
    const uint32_t pdu_length = 4 + 8 + 4 + kCaptureRecordHeader + count;

    Block packet(6u);
    packet.put32(0);  // description 0
    packet.put32(uint32_t(when_us >> 32)), packet.put32(uint32_t(when_us));
    packet.put32(pdu_length), packet.put32(pdu_length);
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
    char comment[128];
    int length = std::snprintf(comment, sizeof(comment), "%s, COM%u", record_name(kind),
                               unsigned(com_number));
    if (s->unmarked != 0 && length > 0 && size_t(length) < sizeof(comment)) {
        // The gap before this record: what a file that did not keep up could not take.
        length += std::snprintf(comment + length, sizeof(comment) - size_t(length),
                                "; %llu records dropped before it",
                                static_cast<unsigned long long>(s->unmarked));
    }
    if (length > 0) {
        if (size_t(length) >= sizeof(comment)) length = int(sizeof(comment) - 1);
        packet.option(1, comment, uint16_t(length));  // opt_comment
    }
    packet.end_options();
    packet.close();
    queue_block(c, *s, packet);
}

// A failure of the writer that no call has reported yet: this call reports it, and the
// capture stops; the lock is held.
void take_failure(Capture& c, Trouble* t) {
    Session* s = c.session;
    if (s == nullptr || !s->failed || s->failure_told) return;
    s->failure_told = true;
    capture_running.store(false, std::memory_order_relaxed);
    trouble_of(t, CVIO_REASON_OTHER, s->path, kWriteFailed);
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

// Queues what is gathered on a link as one record.
void flush(Capture& c, Gathered& g) {
    if (g.have == 0) return;
    write_record(c, g.first_us, kCaptureFromProbe, g.com_number, g.bytes, g.have);
    g.have = 0;
}

bool header_at(const Gathered& g, uint32_t at) {
    return g.bytes[at] == kFrameStart && (at + 1 >= g.have || g.bytes[at + 1] == kProbeSync1) &&
           (at + 2 >= g.have || g.bytes[at + 2] == kProbeSync2);
}

// Queues each whole frame at the start of what is gathered; bytes before a frame's start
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

// ---- the writer ----

// Writes `count` queued bytes from `head` (whole blocks) at the file's end. Gives the bytes
// that are in the file as whole blocks: all of them, or, when a write failed, those before the
// block it stopped in, the file cut back to their end.
uint32_t write_blocks(Session& s, uint32_t head, uint32_t count) {
    uint32_t done = 0;
    bool ok = true;
    while (ok && done < count) {
        const uint32_t at = (head + done) % kQueueSize;
        const uint32_t part = count - done < kQueueSize - at ? count - done : kQueueSize - at;
        uint32_t written = 0;
        ok = plat::capture_file_write(s.file, s.file_end + done, s.queue + at, part, &written);
        done += written;
    }
    if (!ok) {
        uint64_t blocks = 0;
        const uint32_t whole = whole_blocks(s, head, done, &blocks);
        if (whole < done) plat::capture_file_cut(s.file, s.file_end + whole);
        done = whole;
    }
    s.file_end += done;
    return done;
}

// A block of its own (the statistics) at the file's end, whole or not at all.
void write_block(Session& s, const Block& block) {
    uint32_t written = 0;
    if (plat::capture_file_write(s.file, s.file_end, block.data(), block.size(), &written)) {
        s.file_end += written;
    } else if (written != 0) {
        plat::capture_file_cut(s.file, s.file_end);
    }
}

void free_session(Session* s) {
    plat::mem_free(s->queue);
    plat::mem_free(s);
}

// The writer thread: writes what is queued until the capture stops, then the statistics, and
// closes the file. Abandoned by a stop that could not wait for it, it frees the session.
void writer_main(void* context) {
    Session& s = *static_cast<Session*>(context);
    Capture& c = g_capture;
    plat::AcquireSRWLockExclusive(&c.lock);
    while (!s.abandoned && !s.failed) {
        if (s.queued == 0) {
            if (s.stopping) break;
            s.writer_waits = true;
            plat::SleepConditionVariableSRW(&c.work, &c.lock, INFINITE, 0);
            s.writer_waits = false;
            continue;
        }
        const uint32_t head = s.head;
        const uint32_t count = s.queued;
        plat::ReleaseSRWLockExclusive(&c.lock);
        const uint32_t written = write_blocks(s, head, count);
        plat::AcquireSRWLockExclusive(&c.lock);
        s.head = (head + written) % kQueueSize;
        s.queued -= written;
        if (written < count) s.failed = true;
    }
    const bool statistics = s.stopping && !s.abandoned && !s.failed;
    Block block(5u);
    if (statistics) statistics_block(s, &block);
    plat::ReleaseSRWLockExclusive(&c.lock);
    if (statistics) write_block(s, block);
    plat::capture_file_close(s.file);
    plat::AcquireSRWLockExclusive(&c.lock);
    s.finished = true;
    const bool abandoned = s.abandoned;
    plat::ReleaseSRWLockExclusive(&c.lock);
    if (abandoned) free_session(&s);
}

// ---- start and stop ----

// Opens the file, writes its opening and starts its writer; the control lock is held, the
// capture's lock is not (the open may take its time). The session, or null with `t` saying why.
Session* open_session(const char* path, Trouble* t) {
    bool created = false;
    plat::OpenFault fault = plat::OpenFault::None;
    plat::CaptureFile* file = plat::capture_file_create(path, &created, &fault);
    if (file == nullptr) {
        const bool not_regular = fault == plat::OpenFault::NotRegular;
        trouble_of(t, not_regular ? CVIO_REASON_NOT_REGULAR_FILE : CVIO_REASON_OTHER, path,
                   not_regular ? "cannot be written (it is not a regular file)"
                               : "cannot be written (it does not open)");
        return nullptr;
    }
    Block section(0x0A0D0D0Au), description(1u);
    header_blocks(&section, &description);
    uint32_t written = 0;
    bool ok = plat::capture_file_write(file, 0, section.data(), section.size(), &written) &&
              plat::capture_file_write(file, section.size(), description.data(), description.size(),
                                       &written);
    Session* s = ok ? static_cast<Session*>(plat::mem_alloc(sizeof(Session))) : nullptr;
    if (s != nullptr) {
        s->queue = static_cast<uint8_t*>(plat::mem_alloc(kQueueSize));
        s->file = file;
        s->file_end = section.size() + description.size();
        std::snprintf(s->path, sizeof(s->path), "%s", path);
        if (s->queue != nullptr) s->writer = plat::thread_start(writer_main, s);
        if (s->writer != nullptr) return s;
        plat::mem_free(s->queue);
        plat::mem_free(s);
    }
    // A capture that cannot start leaves no file of its own behind, and an emptied one empty.
    plat::capture_file_cut(file, 0);
    plat::capture_file_close(file);
    if (created) plat::capture_file_remove(path);
    trouble_of(t, CVIO_REASON_OTHER, path,
               ok ? "cannot be written (no memory or thread for its writer)"
                  : "cannot be written (a write failed)");
    return nullptr;
}

// Takes the running session out of the capture, its gathered bytes queued, and tells its
// writer to finish; the capture's lock is held. Null when none runs.
Session* take_session(Capture& c, Trouble* t) {
    Session* s = c.session;
    if (s != nullptr) {
        for (Gathered& g : c.links) flush(c, g);
        take_failure(c, t);
        s->stopping = true;
        plat::WakeAllConditionVariable(&c.work);
    }
    c.session = nullptr;
    capture_running.store(false, std::memory_order_relaxed);
    for (Gathered& g : c.links) g.link = nullptr;
    return s;
}

// Waits, at most kStopWaitMs, for the session's writer to write what is queued and close the
// file; a writer still held up by its file is left to end by itself, what it still has counted
// as dropped. `t` receives what the capture has to report: its dropped records.
void end_session(Capture& c, Session* s, Trouble* t) {
    const bool ended = plat::thread_join(s->writer, kStopWaitMs);
    bool finished, left_behind = false;
    {
        const SlimHold locked(c.lock);
        finished = s->finished;
        if (!ended && !finished) {
            uint64_t blocks = 0;
            whole_blocks(*s, s->head, s->queued, &blocks);
            s->dropped += blocks;
            s->abandoned = true;
            left_behind = true;
        }
        const unsigned long long dropped = s->dropped;
        char what[128];
        if (left_behind) {
            std::snprintf(what, sizeof(what),
                          "stalled: %llu records dropped, the file left unfinished", dropped);
        } else if (s->failed && !s->failure_told) {
            // The writer failed while writing what the stop left it.
            std::snprintf(what, sizeof(what), "%s", kWriteFailed);
        } else if (dropped != 0 && !s->failed) {
            std::snprintf(what, sizeof(what),
                          "dropped %llu records: the file did not keep up (the count is in "
                          "the file)",
                          dropped);
        } else {
            what[0] = '\0';
        }
        if (t->reason == CVIO_REASON_NONE && what[0] != '\0') {
            trouble_of(t, CVIO_REASON_OTHER, s->path, what);
        }
    }
    if (!ended) {
        // Its writer has closed the file but not yet ended; on Windows a library that unloads
        // holds up the end of every thread.
        plat::thread_detach(s->writer);
        if (left_behind) return;
    }
    if (!finished) {
        // The writer was ended from outside, as the threads of a process that exits are before
        // its libraries unload: this thread writes what it left.
        const uint32_t count = s->queued;
        if (!s->failed && write_blocks(*s, s->head, count) == count) {
            Block block(5u);
            statistics_block(*s, &block);
            write_block(*s, block);
        }
        plat::capture_file_close(s->file);
    }
    free_session(s);
}

void start_from_environment() {
    char path[kPathSize];
    if (!plat::environment_text(kCaptureVariable, path, sizeof(path))) return;
    Capture& c = g_capture;
    Trouble trouble;
    {
        const SlimHold control(c.control);
        {
            const SlimHold locked(c.lock);
            if (c.session != nullptr) return;  // an explicit capture runs already
        }
        Session* s = open_session(path, &trouble);
        if (s != nullptr) {
            const SlimHold locked(c.lock);
            c.session = s;
            capture_running.store(true, std::memory_order_relaxed);
        }
    }
    tell(trouble);
}

void record_event(const void* link, const char* port_name, uint8_t kind, const void* data,
                  uint32_t count) {
    Capture& c = g_capture;
    Trouble trouble;
    {
        const SlimHold locked(c.lock);
        if (c.session == nullptr) return;
        Gathered* g = gathered_of(c, link, port_name);
        const uint16_t com_number = g != nullptr ? g->com_number : com_number_of(port_name);
        if (g != nullptr) flush(c, *g);
        write_record(c, now_us(), kind, com_number, data, count);
        if (kind == kCaptureClose && g != nullptr) g->link = nullptr;
        take_failure(c, &trouble);
    }
    tell(trouble);
}

bool all_zero(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Takes `lock` within kStopWaitMs; false when it stays taken (by a thread that was ended from
// outside while it held it, as at a process's exit).
bool acquire_within(plat::SRWLOCK& lock) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
    while (!plat::TryAcquireSRWLockExclusive(&lock)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        plat::SwitchToThread();
    }
    return true;
}

// A capture still running when the library unloads (the process exits, or the library is
// unloaded) is ended as a stop ends it, so that its file holds every record and ends whole.
struct EndAtUnload {
    EndAtUnload() = default;
    EndAtUnload(const EndAtUnload&) = delete;
    EndAtUnload& operator=(const EndAtUnload&) = delete;
    ~EndAtUnload() {
        Capture& c = g_capture;
        if (!acquire_within(c.control)) return;
        Trouble trouble;
        Session* s = nullptr;
        if (acquire_within(c.lock)) {
            s = take_session(c, &trouble);
            plat::ReleaseSRWLockExclusive(&c.lock);
        }
        if (s != nullptr) end_session(c, s, &trouble);
        plat::ReleaseSRWLockExclusive(&c.control);
        tell(trouble);
    }
};

EndAtUnload g_end_at_unload;

}  // namespace

int32_t capture_start(const char* path) {
    Capture& c = g_capture;
    g_environment_checked.store(true);  // an explicit capture wins over the environment's
    Trouble ended, trouble;
    Session* s = nullptr;
    {
        const SlimHold control(c.control);
        Session* running = nullptr;
        {
            const SlimHold locked(c.lock);
            running = take_session(c, &ended);
        }
        if (running != nullptr) end_session(c, running, &ended);
        s = open_session(path, &trouble);
        if (s != nullptr) {
            const SlimHold locked(c.lock);
            c.session = s;
            capture_running.store(true, std::memory_order_relaxed);
        }
    }
    tell(ended);
    tell(trouble);
    return s != nullptr ? 0 : -1;
}

void capture_forget_environment() {
    g_environment_checked.store(false);
}

int32_t capture_stop() {
    Capture& c = g_capture;
    g_environment_checked.store(true);
    Trouble trouble;
    {
        const SlimHold control(c.control);
        Session* s = nullptr;
        {
            const SlimHold locked(c.lock);
            s = take_session(c, &trouble);
        }
        if (s != nullptr) end_session(c, s, &trouble);
    }
    tell(trouble);
    return 0;
}

void capture_port_open(const void* link, const char* port_name) {
    if (!g_environment_checked.load(std::memory_order_relaxed) &&
        !g_environment_checked.exchange(true)) {
        start_from_environment();
    }
    if (!capture_on()) return;
    {
        Capture& c = g_capture;
        const SlimHold locked(c.lock);
        if (c.session == nullptr) return;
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
    Capture& c = g_capture;
    Trouble trouble;
    {
        const SlimHold locked(c.lock);
        if (c.session == nullptr) return;
        Gathered* g = gathered_of(c, link, port_name);
        if (g == nullptr) {
            write_record(c, now_us(), kCaptureFromProbe, com_number_of(port_name), data, count);
        } else {
            const uint8_t* bytes = static_cast<const uint8_t*>(data);
            while (count > 0) {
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
        take_failure(c, &trouble);
    }
    tell(trouble);
}
