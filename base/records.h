// The connection records: one IoInstance per probe in use and one IoClient per open connection
// (named to the host by an opaque handle, not by its address: transport/connection_use.h), and
// the FeatureBlock that an instance keeps. They stand in base/ rather than in dtc/, which makes
// and owns them, because the message transport and the connections' lifetime (transport/, below
// dtc/) work on them, and the log writes a connection's lines with them; the process-wide table of
// instances is the driver interface's own (dtc/instance_table.h).
#pragma once

#include <cstdint>

#include "base/live_registry.h"
#include "corvidu_io.h"

struct ProbeLink;
class qvcorvidu_opts;

constexpr uint32_t kLocalId = 0x02001802u;

// The 13 feature words as the probe's flash holds them (little-endian on the wire; kept here
// in host order after conversion by read_feature_block).
struct FeatureBlock {
    uint32_t Id;
    uint32_t Flags;
    uint32_t VidPid;
    uint32_t MacLow;
    uint32_t MacHigh;
    uint32_t Version;
    uint32_t FlashSize;
    uint32_t Mem0Addr;
    uint32_t Mem0Len;
    uint32_t Mem1Addr;
    uint32_t Mem1Len;
    uint32_t Mem2Addr;
    uint32_t Mem2Len;
};
static_assert(sizeof(FeatureBlock) == 52, "FeatureBlock is 13 words");

struct IoInstance {
    uint32_t port_value;
    uint32_t client_count;
    ProbeLink* link;
    qvcorvidu_opts* options;
    FeatureBlock features;
    char feature_text[512];
    // Under the connections lock (transport/connection_use.h): nonzero while the first open
    // opens the link or the last close closes it; an open of the same port waits meanwhile.
    uint32_t busy;
};

struct IoClient {
    IoInstance* instance;
    char log_text[1036];
    int32_t last_msg_id;
    uint32_t local_id;
    uint32_t verbose;
    uint32_t EmuUsbTimeoutSeconds;
    uint32_t EmuIOWriteTimeoutperloopms;
    uint32_t EmuIOReadTimeoutperloopms;
    uint32_t IOReadPipeLoopCount;
    uint32_t IOWritePipeLoopCount;
    uint32_t IOLockTimeOutMs;
    char conn_string[32];
    uint32_t conn_length;  // characters of conn_string, set with it at open (0: not known)
    // The calls that use the connection, and whether its close began
    // (transport/connection_use.h).
    LiveMark live;
};
