// Connections: DTC_IO_Open, DTC_IO_Close and DTC_IO_Get_State.
//
// Connections with the same port value share one IoInstance in the InstanceTable: the first
// open of a port value creates it, builds its options record, opens its link and reads its
// feature block; later opens join it; the last close releases it. Each open derives the
// connection's log level and timing values from the instance's options record.
//
// Among threads: the InstanceTable and each instance's connection count and busy mark are
// under the connections lock (transport/connection_use.h), which is let go for the I/O of an
// open or a close (the options file, the probe link). While the first open of a port value
// opens its link, or the last close closes it, the instance is busy and another open of that
// port value waits, then looks for its slot again, as it would had it come after.
#include "dtc/connection.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/failure.h"
#include "base/log.h"
#include "corvidu_io.h"
#include "dtc/error_trail.h"
#include "dtc/export_frame.h"
#include "link/link_use.h"
#include "opts/qvcorvidu_opts.h"
#include "platform/platform.h"
#include "transport/connection_use.h"
#include "transport/feature_query.h"

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// a / b rounded up, in wrapping unsigned 32-bit arithmetic; a zero divisor gives 0.
uint32_t divide_up(uint32_t a, uint32_t b) {
    if (b == 0) return 0;
    return (a + b - 1u) / b;
}

// x * 1.75 and x * 1.25 with the fraction dropped, low 32 bits kept.
uint32_t times_seven_quarters(uint32_t x) {
    return static_cast<uint32_t>(uint64_t{x} + (uint64_t{x} * 3u) / 4u);
}
uint32_t times_five_quarters(uint32_t x) {
    return static_cast<uint32_t>(uint64_t{x} + uint64_t{x} / 4u);
}

void log_timing(IoClient* client, const TimingValues& t) {
    log_client(client, kLogDetail, "IO : EmuUsbTimeoutSeconds=%dseconds\n",
               static_cast<int>(t.EmuUsbTimeoutSeconds));
    log_client(client, kLogDetail, "IO : EmuIOReadWriteTimeoutms=%dms\n",
               static_cast<int>(t.ReadWriteTimeoutms));
    log_client(client, kLogDetail, "IO : EmuIOReadTimeoutperloopms=%dms\n",
               static_cast<int>(t.EmuIOReadTimeoutperloopms));
    log_client(client, kLogDetail, "IO : EmuIOWriteTimeoutperloopms=%dms\n",
               static_cast<int>(t.EmuIOWriteTimeoutperloopms));
    log_client(client, kLogDetail, "IO : IOReadPipeLoopCount=%d\n",
               static_cast<int>(t.IOReadPipeLoopCount));
    log_client(client, kLogDetail, "IO : IOWritePipeLoopCount=%d\n",
               static_cast<int>(t.IOWritePipeLoopCount));
    log_client(client, kLogDetail, "IO : IOLockTimeOutMs=%dms\n",
               static_cast<int>(t.IOLockTimeOutMs));
}

// Sets the client's log level and timing values from its instance's options record.
void apply_options(IoClient* client, const qvcorvidu_opts& options) {
    client->verbose = options.EmuLogVerbose;
    TimingInputs in{};
    in.EmuUsbTimeoutSeconds = options.EmuUsbTimeoutSeconds;
    in.EmuIOReadTimeoutms = options.EmuIOReadTimeoutms;
    in.EmuIOWriteTimeoutms = options.EmuIOWriteTimeoutms;
    in.EmuIOCTLReadTimeoutms = options.EmuIOCTLReadTimeoutms;
    in.EmuIOCTLMaxReadRetry = options.EmuIOCTLMaxReadRetry;
    in.EmuIOCTLWriteTimeoutms = options.EmuIOCTLWriteTimeoutms;
    in.EmuIOCTLMaxWriteRetry = options.EmuIOCTLMaxWriteRetry;
    const TimingValues t = derive_timing(in);
    client->EmuUsbTimeoutSeconds = t.EmuUsbTimeoutSeconds;
    client->EmuIOReadTimeoutperloopms = t.EmuIOReadTimeoutperloopms;
    client->EmuIOWriteTimeoutperloopms = t.EmuIOWriteTimeoutperloopms;
    client->IOReadPipeLoopCount = t.IOReadPipeLoopCount;
    client->IOWritePipeLoopCount = t.IOWritePipeLoopCount;
    client->IOLockTimeOutMs = t.IOLockTimeOutMs;
    if (client->verbose >= kLogDetail) log_timing(client, t);
}

// The early log level of an open: EmuLogVerbose of a short-lived record for the slot.
// False when the record cannot be allocated.
bool early_log_level(int slot, uint32_t* level) {
    qvcorvidu_opts* options = new (std::nothrow) qvcorvidu_opts(slot);
    if (options == nullptr) return false;
    *level = options->EmuLogVerbose;
    delete options;
    return true;
}

// Takes one connection from `instance`; at its last connection closes the link, destroys the
// options record, frees the instance and empties its slot.
void release_instance(IoInstance* instance) {
    if (instance == nullptr) return;
    {
        const SpinHold hold(connections_lock());
        if (instance->client_count > 0) --instance->client_count;
        if (instance->client_count != 0) return;
        instance->busy = 1;
    }
    if (instance->link != nullptr) {
        link_close(instance->link);
        instance->link = nullptr;
    }
    if (instance->options != nullptr) {
        delete instance->options;
        instance->options = nullptr;
    }
    {
        const SpinHold hold(connections_lock());
        for (int slot = 0; slot < kInstanceSlots; ++slot) {
            if (InstanceTable[slot] == instance) InstanceTable[slot] = nullptr;
        }
    }
    connections_changed();
    plat::mem_free(instance);
}

// Holds the connections lock for its lifetime, taken once no instance in the slot for
// `port_value` is busy: slot() is that slot, -1 when all 16 serve other port values.
class FreeSlot {
public:
    explicit FreeSlot(uint32_t port_value) : lock_(connections_lock()) {
        for (;;) {
            lock_.lock();
            slot_ = find_slot(port_value);
            if (slot_ < 0 || InstanceTable[slot_] == nullptr || InstanceTable[slot_]->busy == 0) {
                return;
            }
            const uint32_t seen = connections_generation();
            lock_.unlock();
            connections_wait(seen);
        }
    }
    ~FreeSlot() { lock_.unlock(); }
    FreeSlot(const FreeSlot&) = delete;
    FreeSlot& operator=(const FreeSlot&) = delete;

    int slot() const { return slot_; }

private:
    SpinLock& lock_;
    int slot_ = -1;
};

void copy_conn_string(IoClient* client, const char* conn) {
    // Longer strings are cut to the 31 characters that the field holds.
    std::snprintf(client->conn_string, sizeof(client->conn_string), "%s", conn);
    client->conn_length = static_cast<uint32_t>(std::strlen(client->conn_string));
}

// Opens the instance's link for its first connection and reads the feature block.
int32_t open_probe(IoClient* client, uint32_t port_value) {
    IoInstance* instance = client->instance;
    ProbeLink* link = nullptr;
    plat::PortOpen opened;
    int32_t result = link_open(port_value, &link, &opened);
    // The open may hand out a link even when it failed; the instance owns it either way.
    instance->link = link;
    // A line of the port map that the open ignored is told, whether the open worked or not.
    const char* map_problem = opened.map_problem;
    if (map_problem[0] != '\0') {
        log_client(client, kLogError, "ERR: DTC_IO_Open - %s\n", map_problem);
        trail_append(":");
        trail_append(map_problem);
    }
    if (result == 0) {
        const LinkLock hold(link);
        result = read_feature_block(client);
    }
    return result == 0 ? 0 : -1;
}

// The COM number n of a text that is exactly "COMn" or "\\.\COMn" (letters in either case,
// n from 1 to 255 in decimal digits without a sign or space); 0 for every other text.
uint32_t com_number_named(const char* port) {
    const char* text = port;
    if (std::strncmp(text, "\\\\.\\", 4) == 0) text += 4;
    const char* com = "com";
    for (int i = 0; i < 3; ++i, ++text) {
        if ((*text | 0x20) != com[i]) return 0;
    }
    uint32_t number = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (++digits > 3) return 0;
        number = number * 10u + static_cast<uint32_t>(*text - '0');
    }
    return *text == '\0' && number >= 1 && number <= 255 ? number : 0;
}

// The instance that an open joins, with whether the open is its first connection; null with
// the open's result when it cannot join.
struct Joined {
    IoInstance* instance;
    int slot;
    bool first;
    int32_t result;
};

// Joins the instance of `port_value` (found again, as it is now: another thread's open may have
// taken the slot since the open's first look), creating it in an empty slot. The first
// connection makes the instance's options record and opens its link; the instance is busy
// until then.
Joined join_instance(uint32_t port_value, uint32_t early_level) {
    const FreeSlot found(port_value);
    const int slot = found.slot();
    if (slot < 0) return {nullptr, slot, false, DTC_ERR_REFUSED};
    if (InstanceTable[slot] == nullptr) {
        InstanceTable[slot] = static_cast<IoInstance*>(plat::mem_alloc(sizeof(IoInstance)));
        if (InstanceTable[slot] == nullptr) {
            failure_no_memory("the probe instance record");
            log_line(early_level, kLogError, "CMD_ERR: DTC_IO_Open - GLOBAL MALLOC FAILED\n");
            return {nullptr, slot, false, DTC_ERR_NO_MEMORY};
        }
    }
    IoInstance* instance = InstanceTable[slot];
    ++instance->client_count;
    instance->port_value = port_value;
    const bool first = instance->options == nullptr || instance->link == nullptr;
    if (first) instance->busy = 1;
    return {instance, slot, first, DTC_OK};
}

// Gives the instance of `client` (in slot `slot`) its options record when it has none yet, and
// the client its log level and timing values from it.
int32_t take_options(IoClient* client, int slot, uint32_t early_level) {
    IoInstance* instance = client->instance;
    if (instance->options == nullptr) {
        instance->options = new (std::nothrow) qvcorvidu_opts(slot);
        if (instance->options == nullptr) {
            // Without its options record the instance cannot serve: undone as for an instance
            // that could not be allocated.
            failure_no_memory("the options record");
            log_line(early_level, kLogError, "CMD_ERR: DTC_IO_Open - GLOBAL MALLOC FAILED\n");
            return DTC_ERR_NO_MEMORY;
        }
    }
    apply_options(client, *instance->options);
    if (instance->options->options_file_cut_at != 0) {
        log_client(client, kLogError,
                   "ERR: DTC_IO_Open - qvcorvidopts.cfg cut at byte %u: the rest of the file is "
                   "ignored\n",
                   static_cast<unsigned>(instance->options->options_file_cut_at));
    }
    return DTC_OK;
}

// The instance's first connection opens its probe link.
int32_t open_link_first(IoClient* client, uint32_t port_value) {
    const IoInstance* instance = client->instance;
    if (instance->link != nullptr || instance->client_count != 1) return DTC_OK;
    if (open_probe(client, port_value) == 0) return DTC_OK;
    log_line(client->verbose, kLogError, "CMD_ERR: DTC_IO_Open - USB OPEN FAILED\n");
    return DTC_ERR_FAILED;
}

// Makes the connection live: its handle in `*handle`, and the instance no longer busy.
int32_t go_live(IoClient* client, bool first, const char* conn, DTC_Handle* handle) {
    IoInstance* instance = client->instance;
    client->local_id = kLocalId;
    int count = 0;
    DTC_Handle opened = nullptr;
    {
        const SpinHold hold(connections_lock());
        if (first) instance->busy = 0;
        count = static_cast<int>(instance->client_count);
        opened = connection_register(client);
    }
    if (first) connections_changed();
    if (opened == nullptr) {
        // Every handle is in use: undone as for a record that could not be allocated.
        failure_no_memory("a connection handle");
        log_line(client->verbose, kLogError, "CMD_ERR: DTC_IO_Open - CLIENT MALLOC FAILED\n");
        return DTC_ERR_NO_MEMORY;
    }
    *handle = opened;
    log_client(client, kLogDetail, "MSG: DTC_IO_Open : ConnID 0x%" PRIx64 " InstanceCount %d %s\n",
               log_handle_value(opened), count, conn);
    return DTC_OK;
}

// The steps of an open once the connection record is allocated; a failed step undoes the
// instance's part (the caller frees the record).
int32_t open_client(IoClient* client, uint32_t port_value, const char* conn, uint32_t early_level,
                    DTC_Handle* handle) {
    const Joined joined = join_instance(port_value, early_level);
    if (joined.instance == nullptr) return joined.result;
    client->instance = joined.instance;
    copy_conn_string(client, conn);
    int32_t result = take_options(client, joined.slot, early_level);
    if (result == DTC_OK) result = open_link_first(client, port_value);
    if (result == DTC_OK) result = go_live(client, joined.first, conn, handle);
    if (result != DTC_OK) release_instance(joined.instance);
    return result;
}

// Whether the port text gives its port value by a COM name or by digits where the value is
// read; a text that does neither ("COM12:", "//./COM12", "COM256") stands for port value 0.
bool port_number_given(const char* port) {
    if (com_number_named(port) != 0) return true;
    const char* text = std::strrchr(port, ':');
    text = text != nullptr ? text + 1 : port;
    while (is_space(*text)) ++text;
    if (*text == '+' || *text == '-') ++text;
    return *text >= '0' && *text <= '9';
}

// A port that is not there, opened for a port text that gave no port number: the failure
// names that text, which is what the caller has to mend.
void note_unread_port_text(const char* port) {
    if (failure_reason() != CVIO_REASON_NO_SUCH_PORT || port_number_given(port)) return;
    char note[200];
    std::snprintf(note, sizeof(note),
                  "the port text \"%.48s\" holds no port number and was read as 0 "
                  "(COM1 to COM255, \\\\.\\COMn, or a number after the last ':')",
                  port);
    failure_add_note(note);
}

}  // namespace

// DTC_IO_Open's steps within its frame.
int32_t open_connection(const char* port, const char* conn, DTC_Handle* handle) {
    const uint32_t port_value = port_value_of(port);
    const int slot = FreeSlot(port_value).slot();
    trail_append("::");
    trail_append(conn);
    if (handle == nullptr || port == nullptr || conn == nullptr || slot < 0) {
        trail_refuse();
        return DTC_ERR_REFUSED;
    }
    *handle = nullptr;

    uint32_t early_level = 0;
    if (!early_log_level(slot, &early_level)) {
        failure_no_memory("the options record");
        return DTC_ERR_NO_MEMORY;
    }
    log_line(early_level, kLogEntry, "CMD: DTC_IO_Open()\n");

    IoClient* client = static_cast<IoClient*>(plat::mem_alloc(sizeof(IoClient)));
    if (client == nullptr) {
        failure_no_memory("the connection record");
        log_line(early_level, kLogError, "CMD_ERR: DTC_IO_Open - CLIENT MALLOC FAILED\n");
        return DTC_ERR_NO_MEMORY;
    }
    const int32_t result = open_client(client, port_value, conn, early_level, handle);
    if (result != DTC_OK) {
        plat::mem_free(client);
        note_unread_port_text(port);
    }
    return result;
}

uint32_t port_value_of(const char* port) {
    if (port == nullptr) return 0;
    const uint32_t com_number = com_number_named(port);
    if (com_number != 0) return ZQ_PORT_COM(com_number);
    const char* text = std::strrchr(port, ':');
    text = text != nullptr ? text + 1 : port;
    while (is_space(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    }
    return negative ? 0u - value : value;
}

int find_slot(uint32_t port_value) {
    // The port's own instance first, wherever it stands: an empty slot before it (a probe closed
    // since) must not make a second instance, and a second link, for a port already open.
    for (int slot = 0; slot < kInstanceSlots; ++slot) {
        const IoInstance* instance = InstanceTable[slot];
        if (instance != nullptr && instance->port_value == port_value) return slot;
    }
    for (int slot = 0; slot < kInstanceSlots; ++slot) {
        if (InstanceTable[slot] == nullptr) return slot;
    }
    return -1;
}

TimingValues derive_timing(const TimingInputs& in) {
    TimingValues out{};
    out.EmuIOReadTimeoutperloopms = in.EmuIOReadTimeoutms;
    out.EmuIOWriteTimeoutperloopms = in.EmuIOWriteTimeoutms;
    out.EmuUsbTimeoutSeconds = in.EmuUsbTimeoutSeconds;

    const uint32_t p = (in.EmuIOCTLMaxReadRetry * in.EmuIOCTLReadTimeoutms +
                        in.EmuIOCTLMaxWriteRetry * in.EmuIOCTLWriteTimeoutms) *
                       127u;
    const uint32_t t = times_seven_quarters(p);
    if (out.EmuUsbTimeoutSeconds * 1000u < t) out.EmuUsbTimeoutSeconds = divide_up(t, 1000u);

    out.ReadWriteTimeoutms = times_five_quarters(out.EmuUsbTimeoutSeconds * 1000u);
    out.IOReadPipeLoopCount = divide_up(out.ReadWriteTimeoutms, out.EmuIOReadTimeoutperloopms);
    out.IOWritePipeLoopCount = divide_up(out.ReadWriteTimeoutms, out.EmuIOWriteTimeoutperloopms);
    out.IOLockTimeOutMs = times_five_quarters(out.ReadWriteTimeoutms);
    return out;
}

void close_connection(DTC_Handle handle) {
    // Waits for the calls on the connection that came before; later ones are refused.
    IoClient* const client = connection_retire(handle);
    if (client == nullptr) {
        trail_refuse();
        return;
    }
    trail_connection(client);
    log_line(client->verbose, kLogEntry, "CMD: DTC_IO_Close()\n");

    IoInstance* instance = client->instance;
    int count = 0;
    if (instance != nullptr) {
        const SpinHold hold(connections_lock());
        count = static_cast<int>(instance->client_count);
    }
    log_client(client, kLogDetail, "MSG:DTC_IO_Close ConnID 0x%" PRIx64 " InstanceCount %d",
               log_handle_value(handle), count - 1);

    release_instance(instance);
    plat::mem_free(client);
}

int32_t connection_state(IoClient* client, uint32_t* state) {
    log_line(client->verbose, kLogEntry, "CMD: DTC_IO_Get_State() \n");
    if (state != nullptr) *state = 0;
    return DTC_OK;
}
