// Inner pieces of the probe model: wire byte order, the host frame scanner, flash, download
// memory and the message application. Only sim/model/*.cpp include this.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/probe_model.h"

namespace corvid_sim {
namespace detail {

// Big-endian fields of frames and commands.
inline uint16_t get_be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t get_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void put_be16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

constexpr size_t kHeaderSize = 8;
constexpr size_t kMinFrame = 9;
constexpr size_t kMaxFrame = 576;
constexpr size_t kMaxPayload = kMaxFrame - kHeaderSize;  // 568

// One piece of the host byte stream: a run of break bytes (`break_run` > 0) or a frame.
struct Scanned {
    size_t break_run = 0;
    Frame frame;
};

// Cuts the host byte stream into frames. Zero bytes between frames are break bytes.
class FrameScanner {
public:
    // Appends the bytes and moves every complete frame (valid or not) and every run of break
    // bytes to `out`, in stream order. A run ends at the next non-zero byte or at the end of
    // `data`, so break bytes never wait for later input.
    void feed(const uint8_t* data, size_t count, std::vector<Scanned>& out);
    size_t pending() const { return buffer_.size(); }
    // The incomplete rest as one invalid frame ("incomplete"); false when nothing waits.
    bool drop(Frame* out);

private:
    std::vector<uint8_t> buffer_;
};

// 8 MiB of flash, optionally written through to a file.
class FlashStore {
public:
    FlashStore();
    ~FlashStore();
    FlashStore(const FlashStore&) = delete;
    FlashStore& operator=(const FlashStore&) = delete;

    // Loads the file (created erased when missing). False when it cannot be opened.
    bool attach_file(const std::string& path);
    bool loaded_from_file() const { return loaded_existing_; }
    std::vector<uint8_t>& bytes() { return bytes_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // The file follows the change of [address, address + count).
    void write_through(uint32_t address, uint32_t count);
    void save_all(const std::string& path) const;

private:
    std::vector<uint8_t> bytes_;
    std::FILE* file_ = nullptr;
    bool loaded_existing_ = false;
};

// Sparse download memory over the 32-bit address space.
class DownloadMemory {
public:
    void write(uint32_t address, const uint8_t* data, uint32_t count);
    std::vector<uint8_t> read(uint32_t address, uint32_t count) const;
    bool written_at(uint32_t address) const;

private:
    static constexpr uint32_t kPage = 4096;
    struct Page {
        uint8_t data[kPage] = {};
        std::bitset<kPage> written;
    };
    std::map<uint32_t, std::unique_ptr<Page>> pages_;
};

// The message application's side of the channel.
struct MessageChannel {
    bool assembling = false;
    std::vector<uint8_t> partial;                // the message being assembled
    std::vector<std::vector<uint8_t>> received;  // whole messages from the host
    std::deque<std::vector<uint8_t>> outbound;   // whole messages waiting for the host
};

// One reply: command status and the data behind it, and the flash work the command did.
struct Reply {
    uint16_t status = kStatusOk;
    std::vector<uint8_t> data;
    uint32_t sectors_erased = 0;
    uint32_t bytes_programmed = 0;
};

// What a started application left behind.
struct ApplicationState {
    uint32_t started_entry = 0;
    int starts = 0;
};

// The command handlers, one per family; `request` is the whole request payload (code first).
bool is_message_command(uint16_t code);
Reply handle_message_command(MessageChannel& channel, const Options& options,
                             const std::vector<uint8_t>& request);
bool is_flash_command(uint16_t code);
Reply handle_flash_command(FlashStore& flash, const std::vector<uint8_t>& request);
bool is_application_command(uint16_t code);
Reply handle_application_command(DownloadMemory& memory, ApplicationState& app,
                                 const Options& options, const std::vector<uint8_t>& request);
bool is_identity_command(uint16_t code);
Reply handle_identity_command(const Options& options, const std::vector<uint8_t>& request);

// "refuse", "garble_sync" ...: the name of a fault kind in texts and the trace.
const char* fault_name(FaultKind kind);

// The hex dump used by the trace: "00 C8 0A".
std::string hex_bytes(const uint8_t* data, size_t count);

// The trace line of a run of break bytes: "break: 56 zero bytes".
std::string describe_break_run(size_t count);

}  // namespace detail

// Everything a probe holds.
struct ProbeModel::State {
    Options options;
    detail::FrameScanner scanner;
    detail::FlashStore flash;
    detail::DownloadMemory memory;
    detail::ApplicationState app;
    detail::MessageChannel channel;
    std::deque<OutgoingReply> output;  // replies not yet taken whole, oldest first
    size_t output_taken = 0;           // bytes of the oldest one already taken
    size_t output_bytes = 0;           // bytes waiting in all of them
    Traffic traffic;
    std::vector<Frame> frames;
    std::vector<Fault> faults;
    std::map<uint16_t, int> seen_per_command;
    int seen_total = 0;
    size_t break_bytes = 0;
    uint32_t delay_ms = 0;
    uint8_t next_seq = 0;
    uint8_t last_seq = 0xFF;
};

}  // namespace corvid_sim
