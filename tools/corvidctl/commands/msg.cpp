// `msg [TEXT|--file F]`: send one message over a driver connection (DTC_IO_Open, DTC_IO_Send)
// and show the probe's reply (DTC_IO_Receive_Ready, DTC_IO_Receive).
#include <fmt/format.h>

#include <chrono>

#include "cli/numbers.h"
#include "commands/commands.h"
#include "os/os.h"
#include "probe/interrupt.h"
#include "probe/port_check.h"
#include "probe/probe_calls.h"
#include "probe/probe_target.h"
#include "ui/failure_reason.h"
#include "ui/output.h"
#include "ui/session.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr const char* kDefaultText = "hello from corvidctl";
constexpr uint32_t kPollsPerCall = 20;  // counting mode: back-to-back polls per call
constexpr uint32_t kReplyBuffer = 1u << 20;

struct MsgArgs {
    std::string text;
    std::string file;
    uint32_t msg_id = 1;
};

WatchedCall messaging(const std::string& activity) {
    WatchedCall what;
    what.activity = activity;
    what.operation = "msg";
    return what;
}

// One driver connection for the length of the command.
class Connection {
public:
    explicit Connection(const ProbeTarget& target) {
        uint32_t com = target.com();
        check_port_entry(com);
        std::string port = fmt::format("USB:{}", target.port_value());
        DTC_Handle handle = nullptr;
        const auto waiting_since = std::chrono::steady_clock::now();
        CallOutcome out = run_call(messaging(fmt::format("opening COM{}", com)), [&port, &handle] {
            return DTC_IO_Open(port.c_str(), "corvidctl", &handle);
        });
        if (out.rc != DTC_OK) {
            if (out.rc == DTC_ERR_FAILED)
                throw open_failure(com, "DTC_IO_Open", out.rc, out.failure);
            throw ToolError(kExitFailed,
                            fmt::format("cannot open a connection to {}: DTC_IO_Open returned "
                                        "{} ({})",
                                        target.describe(), out.rc, DTC_Get_Error()),
                            reason_json(out.failure));
        }
        handle_ = handle;
        note_open(handle_);                     // Ctrl-C cancels on it
        limit_replies(handle_, waiting_since);  // --timeout
    }
    ~Connection() {
        if (handle_ == nullptr) return;
        stop_limiting_replies();
        note_closing(handle_);
        DTC_IO_Close(handle_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    DTC_Handle get() const { return handle_; }

private:
    DTC_Handle handle_ = nullptr;
};

std::vector<uint8_t> message_bytes(const MsgArgs& a) {
    if (a.file.empty()) {
        std::string text = a.text.empty() ? kDefaultText : a.text;
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    check_input_file(a.file, "message file", false);
    std::FILE* in = open_utf8(a.file, "rb");
    std::vector<uint8_t> bytes;
    bool failed = in == nullptr;
    if (in != nullptr) {
        uint8_t chunk[4096];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        failed = std::ferror(in) != 0;
        std::fclose(in);
    }
    if (failed) {
        throw ToolError(kExitFile, fmt::format("cannot read the message file {}", a.file));
    }
    if (bytes.empty()) {
        throw ToolError(kExitFile, fmt::format("the message file {} is empty", a.file));
    }
    uint64_t size = bytes.size();
    if (size > 0xFFFFFFFFull) {
        throw ToolError(kExitFile, fmt::format("the message file {} is larger than 4 GiB", a.file));
    }
    return bytes;
}

void wait_for_reply(DTC_Handle h, double timeout_s) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeout_s));
    for (;;) {
        CallOutcome out = run_call(messaging("waiting for the reply"),
                                   [h] { return DTC_IO_Receive_Ready(h, kPollsPerCall); });
        int32_t rc = out.rc;
        if (rc == DTC_OK) return;
        if (rc != DTC_ERR_TIMEOUT) {
            throw ToolError(kExitFailed,
                            fmt::format("waiting for the reply failed: {}",
                                        call_failed("DTC_IO_Receive_Ready", rc, out.failure)),
                            reason_json(out.failure));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw ToolError(kExitFailed,
                            fmt::format("no reply within {} s (DTC_IO_Receive_Ready returned {})",
                                        timeout_s, rc));
        }
        sleep_ms(10);
    }
}

bool printable(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        if (b < 0x20 && b != '\n' && b != '\r' && b != '\t') return false;
        if (b == 0x7F) return false;
    }
    return true;
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        out += fmt::format("{}{:02x}", i == 0 ? "" : " ", bytes[i]);
    }
    return out;
}

void run_msg(const GlobalOptions& global, const MsgArgs& a) {
    std::vector<uint8_t> message = message_bytes(a);
    ProbeTarget target(global, false);
    InterruptWatch catching;  // Ctrl-C stops a long send or receive at a chunk
    Connection connection(target);
    DTC_Handle h = connection.get();
    int32_t id = static_cast<int32_t>(a.msg_id);
    CallOutcome sent = run_call(messaging("sending the message"), [h, id, &message] {
        return DTC_IO_Send(h, 0, id, message.data(), static_cast<uint32_t>(message.size()));
    });
    if (sent.rc != DTC_OK) {
        throw ToolError(kExitFailed,
                        fmt::format("sending {} bytes failed: {}", message.size(),
                                    call_failed("DTC_IO_Send", sent.rc, sent.failure)),
                        reason_json(sent.failure));
    }
    wait_for_reply(h, global.timeout_s);
    std::vector<uint8_t> reply(kReplyBuffer);
    uint32_t sender = 0, count = 0;
    int32_t msg_id = 0;
    CallOutcome got = run_call(messaging("reading the reply"), [&] {
        return DTC_IO_Receive(h, &sender, &msg_id, reply.data(), kReplyBuffer, &count, 0);
    });
    if (got.rc != DTC_OK) {
        throw ToolError(kExitFailed,
                        fmt::format("reading the reply failed: {}",
                                    call_failed("DTC_IO_Receive", got.rc, got.failure)),
                        reason_json(got.failure));
    }
    reply.resize(count);
    if (global.json) {
        nlohmann::json r = {
            {"sender_id", sender}, {"msg_id", msg_id}, {"bytes", count}, {"hex", hex_bytes(reply)}};
        if (printable(reply)) r["text"] = std::string(reply.begin(), reply.end());
        r["buffer_full"] = count == kReplyBuffer;
        print_json(json_document({{"sent", message.size()}, {"reply", r}}));
        return;
    }
    fmt::print("Sent {} bytes; reply of {} bytes from {} (message id {}):\n", message.size(), count,
               hex32(sender), msg_id);
    if (printable(reply)) {
        // Line by line: its line breaks stay, anything else that steers a terminal is escaped.
        std::string text(reply.begin(), reply.end()), shown;
        size_t at = 0;
        for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            shown += escape_text(text.substr(at, nl - at)) + "\n";
        }
        shown += escape_text(text.substr(at));
        fmt::print("{}\n", shown);
    } else {
        fmt::print("{}\n", hex_bytes(reply));
    }
    if (count == kReplyBuffer) {
        fmt::print(stderr,
                   "corvidctl msg: the reply filled the {}-byte buffer; the rest of a "
                   "longer message was dropped\n",
                   kReplyBuffer);
    }
}

}  // namespace

void add_msg_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<MsgArgs>();
    auto* app = root.add_subcommand("msg", "Send a message and show the reply");
    app->footer(
        "Opens a driver connection (DTC_IO_Open), sends TEXT, the bytes of --file, or\n"
        "\"hello from corvidctl\" (DTC_IO_Send), waits up to --timeout seconds (default 10) for\n"
        "the reply (DTC_IO_Receive_Ready) and reads it (DTC_IO_Receive).");
    auto* text = app->add_option("TEXT", args->text, "The message text");
    app->add_option("--file", args->file, "Send the bytes of this file instead")
        ->type_name("FILE")
        ->excludes(text);
    app->add_option("--id", args->msg_id, "Message id (default 1)")
        ->type_name("N")
        ->transform(u32_number());
    out.push_back({app, [&global, args] { run_msg(global, *args); }});
}

}  // namespace corvidctl
