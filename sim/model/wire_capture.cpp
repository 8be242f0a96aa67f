/*
 * Turns the two byte streams of the simulated wire into a pcapng file, one packet block per frame,
 * break run or leftover piece. open() writes the section and interface blocks; host_bytes() and
 * probe_bytes() then gather bytes and hand records to record(), which wraps them and writes a
 * block through finish(). Host bytes may wait across calls, but probe bytes push them out first,
 * so a request stays ahead of its reply. A null file_ means no capture is running, and the
 * gathering methods then do nothing.
 */
#include "sim/model/wire_capture.h"

#include <chrono>

namespace corvid_sim {

namespace {

constexpr uint8_t kHostFrame = 1;
constexpr uint8_t kProbeBytes = 2;
constexpr uint8_t kBreakRun = 3;

uint64_t micros_now() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

void le16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void le32(std::vector<uint8_t>& b, uint32_t v) {
    le16(b, uint16_t(v));
    le16(b, uint16_t(v >> 16));
}
void align4(std::vector<uint8_t>& b) {
    while (b.size() % 4 != 0) b.push_back(0);
}
// The length field excludes the padding: the 10-byte application name is stored with length 10 and
// two zero bytes after it, 16 bytes in all.
void option(std::vector<uint8_t>& b, uint16_t code, const void* value, size_t length) {
    le16(b, code);
    le16(b, uint16_t(length));
    const uint8_t* v = static_cast<const uint8_t*>(value);
    b.insert(b.end(), v, v + length);
    align4(b);
}
// Closes a block begun with its type and a zero length, and writes it.
bool finish(std::FILE* file, std::vector<uint8_t>& b) {
    // pcapng repeats a block's total length at offset 4 and in its last four bytes. The space at
    // the end is added first so that the total includes it: open()'s interface block comes to 52,
    // written at offsets 4 and 48.
    le32(b, 0);
    const uint32_t total = uint32_t(b.size());
    for (int i = 0; i < 4; ++i) {
        b[4 + i] = uint8_t(total >> (8 * i));
        b[total - 4 + i] = uint8_t(total >> (8 * i));
    }
    return std::fwrite(b.data(), 1, b.size(), file) == b.size() && std::fflush(file) == 0;
}
std::vector<uint8_t> begin(uint32_t type) {
    std::vector<uint8_t> b;
    le32(b, type);
    le32(b, 0);
    return b;
}

bool zeros(const std::vector<uint8_t>& b) {
    for (uint8_t v : b) {
        if (v != 0) return false;
    }
    return true;
}

}  // namespace

WireCapture::~WireCapture() {
    close();
}

bool WireCapture::open(const std::string& path, uint16_t com_number) {
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    com_ = com_number;
    std::vector<uint8_t> shb = begin(0x0A0D0D0Au);
    le32(shb, 0x1A2B3C4Du);
    le16(shb, 1);
    le16(shb, 0);
    // All ones means the section length is not given, as it is unknown while the capture grows.
    le32(shb, 0xFFFFFFFFu);
    le32(shb, 0xFFFFFFFFu);
    const char app[] = "corvid-sim";
    option(shb, 4, app, sizeof(app) - 1);
    le32(shb, 0);
    std::vector<uint8_t> idb = begin(1);
    le16(idb, 252);  // exported PDUs
    le16(idb, 0);
    le32(idb, 0);
    const char name[] = "corvid-sim wire";
    option(idb, 2, name, sizeof(name) - 1);
    // Time stamps count in units of 10 to the power -6 seconds, matching micros_now().
    const uint8_t micro = 6;
    option(idb, 9, &micro, 1);
    le32(idb, 0);
    if (!finish(file_, shb) || !finish(file_, idb)) {
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

void WireCapture::record(uint8_t kind, const uint8_t* data, size_t count, uint64_t when_us) {
    if (file_ == nullptr) return;
    // Exported-PDU tags are big-endian, unlike the block around them: tag 12 with length 8 names
    // the dissector, padded with two zeros, and an empty tag ends the list.
    std::vector<uint8_t> pdu = {0, 12, 0, 8, 'c', 'o', 'r', 'v', 'i', 'd', 0, 0, 0, 0, 0, 0};
    pdu.push_back(kind);
    pdu.push_back(0);
    pdu.push_back(uint8_t(com_ >> 8));
    pdu.push_back(uint8_t(com_));
    pdu.insert(pdu.end(), data, data + count);
    std::vector<uint8_t> epb = begin(6);
    le32(epb, 0);
    // The high half of the time stamp comes first, though each half is little-endian.
    le32(epb, uint32_t(when_us >> 32));
    le32(epb, uint32_t(when_us));
    le32(epb, uint32_t(pdu.size()));
    le32(epb, uint32_t(pdu.size()));
    epb.insert(epb.end(), pdu.begin(), pdu.end());
    align4(epb);
    const uint32_t flags = kind == kProbeBytes ? 2u : 1u;  // the probe's side: host bytes come in
    option(epb, 2, &flags, 4);
    const std::string comment = std::string(kind == kProbeBytes ? "probe to host"
                                            : kind == kBreakRun ? "break bytes"
                                                                : "host to probe") +
                                ", COM" + std::to_string(com_);
    option(epb, 1, comment.data(), comment.size());
    le32(epb, 0);
    if (!finish(file_, epb)) {
        std::fprintf(stderr, "corvid-sim: the capture cannot be written; it stops\n");
        std::fclose(file_);
        file_ = nullptr;
    }
}

// Records whole frames from the front of held and leaves the rest. With 20 bytes held and a length
// field of 00 0E, it records 14 and keeps 6. A length outside 9..576 also stops it with the bytes
// kept.
void WireCapture::frames_out(std::vector<uint8_t>& held, uint8_t sync1, uint8_t sync2, uint8_t kind,
                             uint64_t when_us) {
    while (held.size() >= 8 && held[0] == 0x01 && held[1] == sync1 && held[2] == sync2) {
        const size_t length = (size_t(held[4]) << 8) | held[5];
        if (length < 9 || length > 576 || held.size() < length) return;
        record(kind, held.data(), length, when_us);
        held.erase(held.begin(), held.begin() + long(length));
    }
}

void WireCapture::flush_host() {
    if (host_.empty()) return;
    // Waiting zeros are a break run whose end had not yet been seen.
    record(zeros(host_) ? kBreakRun : kHostFrame, host_.data(), host_.size(), host_since_us_);
    host_.clear();
}

void WireCapture::host_bytes(const uint8_t* data, size_t count) {
    if (file_ == nullptr || count == 0) return;
    // The stamp belongs to the first waiting byte, so a frame arriving in pieces carries the time
    // it began.
    if (host_.empty()) host_since_us_ = micros_now();
    host_.insert(host_.end(), data, data + count);
    while (!host_.empty()) {
        if (host_[0] == 0) {
            // A run of break bytes ends at the first byte that is not zero.
            size_t run = 0;
            while (run < host_.size() && host_[run] == 0) ++run;
            if (run == host_.size()) return;  // more zeros may follow
            record(kBreakRun, host_.data(), run, host_since_us_);
            host_.erase(host_.begin(), host_.begin() + long(run));
            host_since_us_ = micros_now();
            continue;
        }
        const size_t before = host_.size();
        frames_out(host_, 0x66, 0x99, kHostFrame, host_since_us_);
        if (host_.size() == before) return;  // not whole yet, or no frame: kept for later
        host_since_us_ = micros_now();
    }
}

void WireCapture::probe_bytes(const uint8_t* data, size_t count) {
    if (file_ == nullptr || count == 0) return;
    // Must come before the reply is recorded, or unfinished host bytes would appear after it.
    flush_host();
    const uint64_t now = micros_now();
    probe_.insert(probe_.end(), data, data + count);
    frames_out(probe_, 0x99, 0x66, kProbeBytes, now);
    if (!probe_.empty()) {  // bytes that make no frame (a garbled reply): as they are
        // Nothing is carried over to the next call, so a reply split between two calls is recorded
        // as pieces.
        record(kProbeBytes, probe_.data(), probe_.size(), now);
        probe_.clear();
    }
}

void WireCapture::close() {
    if (file_ == nullptr) return;
    // Comes before closing because record() needs the open file.
    flush_host();
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace corvid_sim
