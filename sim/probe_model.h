// A model of a Corvid probe: bytes from the host in, bytes to the host out.
//
// It checks host frames as a probe must (start 0x01, sync 0x66 0x99, length of the whole frame
// 9..576, status 0), answers every request with one frame 0x01 0x99 0x66 carrying its own
// sequence numbers, and serves every Probe command: flash of 8 MiB in 4096-byte sectors
// (erased to 0xFF, programmed only where erased), memory for downloads with an entry point and
// a start, the firmware version text, the feature array, and the message channel with an echo
// application. Faults are injected by command and occurrence. Every frame in both directions is
// kept in a record and can be printed as a decoded trace.
//
// The message channel as the probe serves it: chunks are assembled by XFER_FIRST/XFER_LAST
// and must follow each other by offset; the echo queues every whole, non-empty message back
// (an empty message echoes nothing). A CMD_READ_MSG reply's value is the number of bytes of
// the first waiting message still unread behind that reply: the poll sees the message size,
// the reply that delivers the last byte carries 0 and consumes the message, so each message
// is read whole from offset 0 and the next one is served by the next receive.
//
// Faults count requests per command (or all requests for 0xFFFF); the first fault that
// matches a request applies, and only to that exchange.
//
// This code is the other end of the wire: it shares nothing with the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace corvid_sim {

namespace detail {
struct Reply;
}

constexpr uint32_t kFlashSize = 8u * 1024u * 1024u;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kConfigSectorAddress = 0x007FF000u;

// Command status words of the replies (0 is success).
constexpr uint16_t kStatusOk = 0x0000;
constexpr uint16_t kStatusUnknownCommand = 0x0001;  // no such command
constexpr uint16_t kStatusBadRequest = 0x0002;      // request too short, counts that disagree
constexpr uint16_t kStatusOutOfRange = 0x0003;      // address or count outside flash / limits
constexpr uint16_t kStatusNotErased = 0x0004;       // programming over bytes that are not 0xFF
constexpr uint16_t kStatusVerifyMismatch = 0x0005;  // byte sum differs
constexpr uint16_t kStatusNothingToStart = 0x0006;  // start at entry 0
constexpr uint16_t kStatusMessageOrder = 0x0007;    // message chunk out of order

// The configuration sector that write_default_config_sector() lays down: the 13 feature block
// words (Id, Flags, VidPid, MacLow, MacHigh, Version, FlashSize, Mem0Addr, Mem0Len, Mem1Addr,
// Mem1Len, Mem2Addr, Mem2Len) little-endian at offset 0, then IpAddress, Netmask and Gateway
// at 52, 56 and 60 (192.168.0.10/24 via 192.168.0.1, first octet in the lowest byte).
//
// The identities are ones reserved for testing, so that a simulated probe is never taken for
// a real maker's device: VID:PID 1209:0001, a test PID under the pid.codes vendor id, and the
// locally administered MAC address 02:00:5a:0a:0b:0c (MacHigh holds its first two bytes in
// its low half, MacLow the last four).
constexpr uint32_t kDefaultVidPid = 0x12090001u;
constexpr uint32_t kDefaultMacHigh = 0x00000200u;
constexpr uint32_t kDefaultMacLow = 0x5A0A0B0Cu;
constexpr uint32_t kDefaultFeatureBlock[13] = {
    0x00C0FFEEu, 0x00000003u, kDefaultVidPid, kDefaultMacLow, kDefaultMacHigh,
    0x00020401u, 0x00800000u, 0x20000000u,    0x00040000u,    0x10000000u,
    0x00010000u, 0x08000000u, 0x00008000u};
constexpr uint32_t kDefaultIpAddress = 0x0A00A8C0u;
constexpr uint32_t kDefaultNetmask = 0x00FFFFFFu;
constexpr uint32_t kDefaultGateway = 0x0100A8C0u;

// Lays that default sector at `sector` (kSectorSize bytes): erased to 0xFF, then the feature
// block and the network words. The model uses it, and so does anything that writes a flash
// file for the simulator to start from. Inline, so that such a writer needs only this header.
inline void lay_default_config_sector(uint8_t* sector) {
    const auto put_le32 = [](uint8_t* at, uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    for (uint32_t i = 0; i < kSectorSize; ++i) sector[i] = 0xFF;
    for (size_t i = 0; i < 13; ++i) put_le32(sector + 4 * i, kDefaultFeatureBlock[i]);
    put_le32(sector + 52, kDefaultIpAddress);
    put_le32(sector + 56, kDefaultNetmask);
    put_le32(sector + 60, kDefaultGateway);
}

// Flags of the message chunks.
constexpr uint16_t kXferFirst = 0x0001;
constexpr uint16_t kXferLast = 0x0008;

enum class FaultKind {
    Refuse,          // answer with status `status` (nonzero) in the reply payload
    NoReply,         // swallow the request, send nothing
    GarbleSync,      // reply with sync bytes 0x66 0x99 (the host's own order)
    RepeatSeq,       // reply with the same sequence number as the previous reply
    WrongLength,     // announce `length` in the frame header instead of the true length
    CutShort,        // send only the first `cut` bytes of the reply frame
    LinkStatus,      // nonzero status word in the reply's link header
    Delay,           // hold the reply back for `delay_ms` (the pty server honours it)
    StatusWithData,  // carry the command out and send its data, but with status `status`
    ShortPayload,    // carry the command out, send only the first `length` payload bytes
                     // (a well-formed frame of that size: length 0 makes an 8-byte frame)
};
// Refuse and NoReply leave the command undone; every other kind carries it out and changes
// only what goes back on the wire.

// A fault on the `occurrence`-th (1-based) request carrying `command` (0xFFFF: any command).
// `repeat` true: also on every later occurrence.
struct Fault {
    uint16_t command = 0xFFFF;
    int occurrence = 1;
    FaultKind kind = FaultKind::Refuse;
    uint16_t status = 1;
    uint16_t length = 0;
    size_t cut = 0;
    uint32_t delay_ms = 0;
    bool repeat = false;
};

// One frame on the wire, as the model saw or sent it.
struct Frame {
    bool from_host = false;
    std::vector<uint8_t> bytes;  // the whole frame, header included
    // Decoded header and payload (for host frames that passed the checks, and for replies).
    uint8_t seq = 0;
    uint16_t length = 0;
    uint16_t status = 0;
    std::vector<uint8_t> payload;
    uint16_t command = 0;   // first two payload bytes (requests) / status (replies)
    bool valid = true;      // false: a host frame the model refused (bad start, sync, length)
    std::string problem;    // invalid host frames: "bad start", "bad sync", "bad length", ...
    uint16_t reply_to = 0;  // replies: the command of the request answered
    std::string fault;      // the fault applied to this exchange, e.g. "garble_sync"; "" none
};

// One reply as it leaves the model, whole: its bytes and the probe's work behind them. A server
// that models the probe's time (sim/reply_schedule.h) prices that work; the model itself
// answers at once.
struct OutgoingReply {
    std::vector<uint8_t> bytes;     // the reply frame as it goes on the wire (faults applied)
    uint16_t command = 0;           // the command of the request answered
    uint32_t sectors_erased = 0;    // flash sectors the request erased
    uint32_t bytes_programmed = 0;  // flash bytes the request programmed
    uint32_t delay_ms = 0;          // a Delay fault's hold of this reply, 0 none
};

// Requests and replies through the model's output: a request is in flight from its frame to
// the last byte of its reply taken (a swallowed request never is).
struct Traffic {
    uint64_t requests = 0;        // valid host frames served
    uint64_t replies = 0;         // replies taken whole
    uint64_t most_in_flight = 0;  // the most replies made and not yet taken whole at once
};

struct Options {
    std::string firmware_version = "Corvid probe firmware 2.4.1 (sim)";
    std::vector<uint32_t> feature_array = {0x00010002u, 0x00000010u, 0x0000C000u};
    uint32_t entry_offset = 0;  // entry point = load address + entry_offset (0 allowed)
    bool echo = true;           // the message application echoes each whole message
    std::string flash_file;     // when set, flash is loaded from / saved to this file
    bool keep_frames = true;    // false: frames() stays empty (long-running servers)
};

// Parses a fault description "cmd=0x00C8,nth=2,kind=refuse,status=1[,repeat]" (also
// length=, cut=, delay=; cmd=any or a command name). False on a malformed text.
bool parse_fault(const std::string& text, Fault* out);
// "CMD_WRITE_MSG" for 0x00C8; "CMD_UNKNOWN" for a code with no name.
const char* command_name(uint16_t command);

class ProbeModel {
public:
    explicit ProbeModel(Options options = Options());
    ~ProbeModel();

    // The host's side of the wire: bytes in, the replies' bytes out as one stream.
    void host_bytes(const uint8_t* data, size_t count);
    size_t pending_output() const;
    size_t take_output(uint8_t* out, size_t max);
    // Delay fault: milliseconds the next output should be held back (0 none); cleared on read.
    uint32_t take_delay();
    // The same output reply by reply: the oldest reply not yet taken (what take_output left of
    // it), with the work done for it. False when none waits.
    bool take_reply(OutgoingReply* out);
    Traffic traffic() const;

    void add_fault(const Fault& fault);
    void clear_faults();

    // Every frame in both directions, in order; host bytes that never formed a frame (zero
    // break bytes) are not frames and are counted in break_bytes() (the trace gives each run
    // of them a line).
    const std::vector<Frame>& frames() const;
    std::vector<Frame> host_frames() const;  // only the host's valid frames
    void clear_frames();
    size_t break_bytes() const;
    // Host bytes that wait for the rest of their frame; drop_partial_input() throws them away
    // (recorded as one invalid frame, "incomplete") and returns how many there were.
    size_t partial_input() const;
    size_t drop_partial_input();
    // The decoded trace of one frame, one line: direction, seq, command name, fields, status.
    static std::string describe(const Frame& frame);
    // Called with each decoded line as frames pass, and with a "break: N zero bytes" line for
    // each run of break bytes (the pty server prints them).
    std::function<void(const std::string&)> on_trace;

    // Probe state.
    std::vector<uint8_t>& flash();  // 8 MiB
    // Download memory, sparse over the 32-bit address space; unwritten bytes read 0.
    std::vector<uint8_t> read_memory(uint32_t address, uint32_t count) const;
    uint32_t started_entry() const;  // entry of the last CMD_START_APPLICATION, 0 none
    int starts() const;
    void save_flash() const;  // to options.flash_file, when set
    // The message application: messages received whole from the host; messages waiting.
    const std::vector<std::vector<uint8_t>>& received_messages() const;
    void queue_message(const std::vector<uint8_t>& message);  // a message for the host
    size_t messages_waiting() const;  // whole messages not yet read to their end by the host
    // True when the flash came from an existing flash file (its content is kept as found).
    bool flash_loaded_from_file() const;

    // A plausible configuration sector: feature block, network words, erased elsewhere.
    // Does nothing when the flash came from an existing flash file.
    void write_default_config_sector();

    ProbeModel(const ProbeModel&) = delete;
    ProbeModel& operator=(const ProbeModel&) = delete;

private:
    struct State;
    State* state_;

    void record(Frame frame);  // the trace line and the frame record
    void serve(Frame request);
    const Fault* fault_for(uint16_t command);
    detail::Reply carry_out(const std::vector<uint8_t>& request);
    // `done`: the command's outcome, for the work it did.
    void send_reply(uint16_t request_code, const std::vector<uint8_t>& payload,
                    const detail::Reply& done, const Fault* fault);
};

}  // namespace corvid_sim
