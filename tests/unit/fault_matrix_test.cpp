// The fault matrix: every multi-exchange operation of the library against every fault that the
// probe can show, at every exchange of the operation in turn.
//
// One table drives it. Each row is an operation; the number of exchanges that a clean run makes
// is taken from a clean run (and checked against the row). Each case then starts from a fresh
// probe, plants one fault on the k-th exchange of the operation and checks what a caller and
// the probe are left with: the result code, the frames that reached the probe (nothing after
// the failing exchange but the configuration sector's restore), the caller's buffer and its
// out-places, the records and handles (nothing leaks), the configuration sector, and the time
// the operation took (every read of the link ends within its time-out), and that the link or
// connection serves the next exchange once the fault is gone.
//
// Before the request that follows a failed receive the link proves itself back in step with
// its resynchronising reads (two CMD_READ_FLASH of a few bytes of the configuration sector), so
// that neither the rest of a refused frame nor a reply that came after the reads gave up is
// taken for the next reply: every fault leaves it usable, also when the late reply arrives only
// after the next request went out (the restore of the configuration sector follows its failure
// at once).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "corvidu_io.h"
#include "platform/double.h"
#include "sim/probe_model.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_data.h"

namespace fault_matrix {
namespace {

using corvid_sim::FaultKind;
using corvid_sim::Frame;
using test_support::pattern;
using test_support::temp_file;

constexpr unsigned kCom = 5;
constexpr const char* kPortString = "COM:49157";  // 0xC005: COM5
constexpr uint16_t kEraseFlash = 0x000A;
constexpr uint16_t kWriteFlash = 0x000B;
constexpr uint16_t kReadFlash = 0x000D;
constexpr uint32_t kConfigSector = corvid_sim::kConfigSectorAddress;
constexpr uint32_t kSectorSize = corvid_sim::kSectorSize;
constexpr uint32_t kMem0Addr = 0x20000000u;  // window 0 of the default feature block
constexpr uint32_t kFirmwareAddress = 0x00100000u;
constexpr uint32_t kMessageLength = 1200;  // three chunks: 556, 556, 88
constexpr size_t kGuard = 64;              // guard bytes on each side of the caller's buffer
constexpr uint8_t kGuardByte = 0xA5;
// The longest a single read of the link may wait: 8 ms a byte for the largest frame plus the
// one-second constant.
constexpr uint64_t kLongestReadMs = 8u * 576u + 1000u;
// Reads one exchange may make: 61 for the header and 61 for the rest of the frame.
constexpr size_t kReadsPerExchange = 2u * 61u;

// ---- the faults ---------------------------------------------------------------------------

// A reply held back this long comes after the link's reads gave up on it (61 reads of a
// header, about 65 s).
constexpr uint32_t kLateMs = 70000;

struct FaultCase {
    const char* name;
    FaultKind kind;
    size_t cut;         // CutShort: bytes of the reply frame that are sent
    uint16_t length;    // WrongLength: the length announced
    uint32_t delay_ms;  // Delay: how long the reply is held back
    bool carries_out;   // the probe still carries the command out
};

const FaultCase kFaults[] = {
    {"Refuse", FaultKind::Refuse, 0, 0, 0, false},
    {"NoReply", FaultKind::NoReply, 0, 0, 0, false},
    {"GarbleSync", FaultKind::GarbleSync, 0, 0, 0, true},
    {"RepeatSeq", FaultKind::RepeatSeq, 0, 0, 0, true},
    {"BadLength", FaultKind::WrongLength, 0, 577, 0, true},
    {"CutInHeader", FaultKind::CutShort, 4, 0, 0, true},
    {"CutInStatus", FaultKind::CutShort, 9, 0, 0, true},
    {"LateReply", FaultKind::Delay, 0, 0, kLateMs, true},
};

using DelayingDevice = test_support::DelayingSimDevice;

// ---- one case: a fresh probe on COM5 ------------------------------------------------------

struct Files {
    std::string application;  // 600 bytes: two memory chunks
    std::string firmware;     // 300 bytes: a 512-byte image, one sector
    std::string stored;       // 4097 bytes: two sectors, seventeen chunks, an AppRecord
    ~Files() {
        for (const std::string* p : {&application, &firmware, &stored}) std::remove(p->c_str());
    }
};

const Files& files() {
    static const Files made = {
        temp_file("fault_matrix_app.bin", pattern(600, 1)),
        temp_file("fault_matrix_fw.bin", pattern(300, 2)),
        temp_file("fault_matrix_store.bin", pattern(4097, 3)),
    };
    return made;
}

struct Bench {
    std::unique_ptr<corvid_sim::ProbeModel> model;
    std::unique_ptr<DelayingDevice> device;
    ZQ_Link link = nullptr;
    DTC_Handle handle = nullptr;
    // The receive area: guard, kMessageLength bytes for the caller, guard.
    std::vector<uint8_t> area = std::vector<uint8_t>(kMessageLength + 2 * kGuard, kGuardByte);
    uint32_t sender = 0xDEADBEEFu;
    int32_t msg_id = -12345;
    uint32_t count = 0xDEADBEEFu;

    Bench() {
        plat::testing::reset();
        model = std::make_unique<corvid_sim::ProbeModel>();
        model->write_default_config_sector();
        device = std::make_unique<DelayingDevice>(*model);
        plat::testing::attach_device(kCom, device.get());
    }
    ~Bench() {
        close_all();
        plat::testing::reset();
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    void close_all() {
        if (link != nullptr) ZQ55xx_Close(link);
        link = nullptr;
        if (handle != nullptr) DTC_IO_Close(handle);
        handle = nullptr;
    }
    uint8_t* caller_buffer() { return area.data() + kGuard; }
    bool guards_intact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (area[i] != kGuardByte || area[area.size() - 1 - i] != kGuardByte) return false;
        }
        return true;
    }
    std::vector<uint8_t> config_sector() const {
        const auto& flash = model->flash();
        return std::vector<uint8_t>(flash.begin() + kConfigSector,
                                    flash.begin() + kConfigSector + kSectorSize);
    }
};

// ---- the operations -----------------------------------------------------------------------

void open_link(Bench& b) {
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &b.link, nullptr, 0), 0);
}
void open_connection(Bench& b) {
    ASSERT_EQ(DTC_IO_Open(kPortString, "matrix", &b.handle), DTC_OK) << DTC_Get_Error();
}
void open_connection_with_message(Bench& b) {
    open_connection(b);
    b.model->queue_message(pattern(kMessageLength, 4));
}
void nothing(Bench&) {}

int32_t firmware_update(Bench& b) {
    return ZQ55xx_FirmwareUpdate(b.link, files().firmware.c_str(), kFirmwareAddress);
}
int32_t store_application(Bench& b) {
    return ZQ55xx_StoreApplication(b.link, files().stored.c_str(), kMem0Addr);
}
int32_t load_application(Bench& b) {
    return ZQ55xx_LoadApplication(b.link, files().application.c_str(), kMem0Addr);
}
int32_t configure_usb_serial(Bench& b) {
    return ZQ55xx_ConfigureUSBSerial(b.link, 1);
}
int32_t program_network_address(Bench& b) {
    return ZQ55xx_ProgramNetworkAddress(b.link, 0x0B00A8C0u, 0x0000FFFFu, 0xFE00A8C0u);
}
int32_t configure_ip(Bench& b) {
    return ZQ55xx_ConfigureIP(b.link, 0x0C00A8C0u);
}
int32_t configure_gateway(Bench& b) {
    return ZQ55xx_ConfigureGatewayIP(b.link, 0x0200A8C0u);
}
int32_t configure_netmask(Bench& b) {
    return ZQ55xx_ConfigureNetmask(b.link, 0x00FCFFFFu);
}
int32_t first_open(Bench& b) {
    b.handle = reinterpret_cast<DTC_Handle>(uintptr_t{0x1});  // must be overwritten
    const int32_t result = DTC_IO_Open(kPortString, "matrix", &b.handle);
    if (result != DTC_OK) {
        // The place holds null after a failed open; nothing is left to close.
        EXPECT_EQ(b.handle, nullptr);
        b.handle = nullptr;
    }
    return result;
}
int32_t send_message(Bench& b) {
    const std::vector<uint8_t> message = pattern(kMessageLength, 5);
    return DTC_IO_Send(b.handle, 0x10, 5, message.data(), kMessageLength);
}
int32_t receive_message(Bench& b) {
    return DTC_IO_Receive(b.handle, &b.sender, &b.msg_id, b.caller_buffer(), kMessageLength,
                          &b.count, 0);
}

// What a caller holds after the operation, beyond its result.
void no_caller_state(const Bench&, int32_t) {}

void receive_places(const Bench& b, int32_t result) {
    EXPECT_TRUE(b.guards_intact()) << "bytes written outside the caller's buffer";
    if (result != DTC_OK) {
        // A failed receive stores none of its three results.
        EXPECT_EQ(b.sender, 0xDEADBEEFu);
        EXPECT_EQ(b.msg_id, -12345);
        EXPECT_EQ(b.count, 0xDEADBEEFu);
    } else {
        EXPECT_EQ(b.count, kMessageLength);
        EXPECT_EQ(
            std::memcmp(b.area.data() + kGuard, pattern(kMessageLength, 4).data(), kMessageLength),
            0);
    }
}

// A failed first open leaves no instance behind: the same open, without the fault, starts
// from scratch and works.
void open_retry(const Bench& b, int32_t result) {
    if (result == DTC_OK) return;
    b.model->clear_faults();
    DTC_Handle again = nullptr;
    EXPECT_EQ(DTC_IO_Open(kPortString, "again", &again), DTC_OK) << DTC_Get_Error();
    if (again != nullptr) DTC_IO_Close(again);
}

struct Operation {
    const char* name;
    size_t clean_exchanges;  // what a clean run makes (checked against a clean run)
    void (*prepare)(Bench&);
    int32_t (*run)(Bench&);
    void (*after)(const Bench&, int32_t result);
};

const Operation kOperations[] = {
    // query, erase, two chunks, verify
    {"FirmwareUpdate", 5, open_link, firmware_update, no_caller_state},
    // query, sector read, 2 erases, 17 chunks, 2 verifies, 16 sector reads, erase, 16 writes
    {"StoreApplication", 56, open_link, store_application, no_caller_state},
    // two memory chunks, entry point, start
    {"LoadApplication", 4, open_link, load_application, no_caller_state},
    // sixteen sector reads, one erase, sixteen writes
    {"ConfigureUSBSerial", 33, open_link, configure_usb_serial, no_caller_state},
    {"ProgramNetworkAddress", 33, open_link, program_network_address, no_caller_state},
    {"ConfigureIP", 33, open_link, configure_ip, no_caller_state},
    {"ConfigureGatewayIP", 33, open_link, configure_gateway, no_caller_state},
    {"ConfigureNetmask", 33, open_link, configure_netmask, no_caller_state},
    // the feature query
    {"Open", 1, nothing, first_open, open_retry},
    // three CMD_WRITE_MSG chunks
    {"Send1200", 3, open_connection, send_message, no_caller_state},
    // three CMD_READ_MSG chunks
    {"Receive1200", 3, open_connection_with_message, receive_message, receive_places},
};

// ---- running one case -----------------------------------------------------------------------

bool is_config_erase(const Frame& f) {
    return f.command == kEraseFlash && f.payload.size() >= 6 &&
           get_be32(f.payload.data() + 2) == kConfigSector;
}
// One of the link's resynchronising reads: a few bytes from the start of the sector.
bool is_resync_read(const Frame& f) {
    return f.command == kReadFlash && f.payload.size() == 10 &&
           get_be32(f.payload.data() + 2) == kConfigSector && get_be32(f.payload.data() + 6) <= 32;
}
bool is_config_write(const Frame& f) {
    if (f.command != kWriteFlash || f.payload.size() < 6) return false;
    const uint32_t address = get_be32(f.payload.data() + 2);
    return address >= kConfigSector && address < kConfigSector + kSectorSize;
}
std::string describe(const std::vector<Frame>& frames) {
    std::string out;
    for (const Frame& f : frames) out += corvid_sim::ProbeModel::describe(f) + "\n";
    return out;
}

struct CaseRun {
    int32_t result = 0;
    std::vector<Frame> frames;  // the host frames of the operation
    size_t frames_before = 0;   // host frames of the preparation
    size_t reads = 0;           // ReadFile calls of the operation
    uint64_t elapsed_ms = 0;    // virtual time the operation took
    uint64_t slept_ms = 0;      // of which in Sleep
    std::vector<uint8_t> sector_before, sector_after;
    bool usable = false;  // the link or connection worked again once the fault was gone
    bool leak_free = true;
    std::string leak;
};

// One more exchange on what the operation left: the link's firmware version, or a short
// message on the connection. False when there is nothing left to use.
bool still_usable(Bench& b) {
    if (b.link != nullptr) {
        char text[600] = {};
        return ZQ55xx_FirmwareVersion(b.link, text) == 0 && text[0] != '\0';
    }
    if (b.handle != nullptr) {
        const uint8_t message[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        return DTC_IO_Send(b.handle, 0, 9, message, sizeof message) == DTC_OK;
    }
    return false;
}

// Prepares, plants `fault` on the k-th exchange of the operation (k 0: no fault), runs it,
// lets the row check the caller's state, closes everything and counts what is left.
CaseRun run_case(const Operation& op, const FaultCase* fault, size_t k) {
    CaseRun r;
    Bench bench;
    const long allocations = plat::testing::live_allocations();
    op.prepare(bench);
    if (::testing::Test::HasFatalFailure()) return r;
    r.frames_before = bench.model->host_frames().size();
    r.sector_before = bench.config_sector();
    if (fault != nullptr) {
        corvid_sim::Fault f;
        f.command = 0xFFFF;
        f.occurrence = static_cast<int>(r.frames_before + k);
        f.kind = fault->kind;
        f.status = 0x0001;
        f.cut = fault->cut;
        f.length = fault->length;
        f.delay_ms = fault->delay_ms;
        bench.model->add_fault(f);
    }
    const size_t reads_before = plat::testing::calls_named("ReadFile").size();
    const uint32_t start = plat::testing::now();
    const uint64_t slept_before = plat::testing::slept_ms();

    r.result = op.run(bench);

    r.elapsed_ms = plat::testing::now() - start;
    r.slept_ms = plat::testing::slept_ms() - slept_before;
    r.reads = plat::testing::calls_named("ReadFile").size() - reads_before;
    const std::vector<Frame> all = bench.model->host_frames();
    r.frames.assign(all.begin() + static_cast<long>(r.frames_before), all.end());
    r.sector_after = bench.config_sector();
    op.after(bench, r.result);
    bench.model->clear_faults();
    // A late reply reaches the port before the next request: the host makes it after a while.
    if (fault != nullptr && fault->delay_ms != 0) {
        plat::testing::set_now(plat::testing::now() + fault->delay_ms);
    }
    r.usable = still_usable(bench);

    bench.close_all();
    if (plat::testing::live_allocations() != allocations) {
        r.leak_free = false;
        r.leak += std::to_string(plat::testing::live_allocations() - allocations) + " blocks; ";
    }
    if (plat::testing::open_handles() != 0) {
        r.leak_free = false;
        r.leak += std::to_string(plat::testing::open_handles()) + " handles";
    }
    return r;
}

void expect_within_time_outs(const CaseRun& r) {
    EXPECT_LE(r.reads, kReadsPerExchange * (r.frames.empty() ? 1 : r.frames.size()));
    EXPECT_LE(r.elapsed_ms, r.reads * kLongestReadMs + r.slept_ms);
}

// After a failed rewrite of the configuration sector one restore may follow: an erase of the
// sector and its sixteen pieces as they were read, in order.
void expect_restore(const std::vector<Frame>& after, const std::vector<uint8_t>& sector_before,
                    bool complete) {
    ASSERT_LE(after.size(), 17u) << describe(after);
    if (complete) {
        EXPECT_EQ(after.size(), 17u) << describe(after);
    }
    for (size_t i = 0; i < after.size(); ++i) {
        if (i == 0) {
            EXPECT_TRUE(is_config_erase(after[0])) << describe(after);
            continue;
        }
        const Frame& w = after[i];
        ASSERT_TRUE(is_config_write(w)) << describe(after);
        const uint32_t offset = static_cast<uint32_t>((i - 1) * 256);
        EXPECT_EQ(get_be32(w.payload.data() + 2), kConfigSector + offset);
        ASSERT_EQ(w.payload.size(), 10u + 256u);
        EXPECT_EQ(std::memcmp(w.payload.data() + 10, sector_before.data() + offset, 256), 0)
            << "restore piece " << i - 1 << " is not the sector as it was read";
    }
}

const std::vector<Frame>& clean_frames(size_t op_index) {
    static std::vector<Frame> cache[sizeof(kOperations) / sizeof(kOperations[0])];
    static bool done[sizeof(kOperations) / sizeof(kOperations[0])] = {};
    if (!done[op_index]) {
        const CaseRun clean = run_case(kOperations[op_index], nullptr, 0);
        EXPECT_EQ(clean.result, 0) << kOperations[op_index].name << " fails without a fault";
        EXPECT_TRUE(clean.leak_free) << clean.leak;
        cache[op_index] = clean.frames;
        done[op_index] = true;
    }
    return cache[op_index];
}

class FaultMatrix : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(FaultMatrix, EveryExchangeFailsCleanly) {
    const size_t op_index = std::get<0>(GetParam());
    const Operation& op = kOperations[op_index];
    const FaultCase& fault = kFaults[std::get<1>(GetParam())];
    const std::vector<Frame>& clean = clean_frames(op_index);
    ASSERT_EQ(clean.size(), op.clean_exchanges) << describe(clean);

    for (size_t k = 1; k <= clean.size(); ++k) {
        SCOPED_TRACE(std::string(op.name) + ": " + fault.name + " on exchange " +
                     std::to_string(k) + " of " + std::to_string(clean.size()) + " (" +
                     corvid_sim::ProbeModel::describe(clean[k - 1]) + ")");
        const CaseRun r = run_case(op, &fault, k);
        if (HasFatalFailure()) return;

        // The fault struck the exchange it was meant for, after k - 1 clean ones.
        ASSERT_GE(r.frames.size(), k) << describe(r.frames);
        for (size_t i = 0; i < k; ++i) {
            EXPECT_EQ(r.frames[i].command, clean[i].command) << describe(r.frames);
            EXPECT_EQ(r.frames[i].payload, clean[i].payload) << describe(r.frames);
        }
        EXPECT_FALSE(r.frames[k - 1].fault.empty());
        EXPECT_TRUE(r.leak_free) << r.leak;
        expect_within_time_outs(r);

        // The link takes any sequence number on the first reply after its open: a repeat
        // there is no repeat, and the operation runs as it does without the fault.
        const bool first_reply_on_link = r.frames_before == 0 && k == 1;
        if (fault.kind == FaultKind::RepeatSeq && first_reply_on_link) {
            EXPECT_EQ(r.result, 0);
            EXPECT_TRUE(r.usable);
            EXPECT_EQ(r.frames.size(), clean.size()) << describe(r.frames);
            continue;
        }
        EXPECT_EQ(r.result, -1);

        // Nothing follows the failing exchange, except after a failed write of the
        // configuration sector, or an erase of it that may have been carried out (no usable
        // reply, where a refusal says it was not): the restore.
        // What the link sent to get back in step comes first: one round of its two reads,
        // 2n + 1 and 2n + 2 bytes.
        std::vector<Frame> after(r.frames.begin() + static_cast<long>(k), r.frames.end());
        if (!after.empty() && is_resync_read(after[0])) {
            ASSERT_GE(after.size(), 2u) << describe(after);
            ASSERT_TRUE(is_resync_read(after[1])) << describe(after);
            const uint32_t first = get_be32(after[0].payload.data() + 6);
            EXPECT_EQ(first % 2, 1u) << describe(after);
            EXPECT_EQ(get_be32(after[1].payload.data() + 6), first + 1) << describe(after);
            after.erase(after.begin(), after.begin() + 2);
        }
        const Frame& failing = clean[k - 1];
        const bool refused = fault.kind == FaultKind::Refuse;
        const bool restore = is_config_write(failing) || (is_config_erase(failing) && !refused);
        if (restore) {
            expect_restore(after, r.sector_before, true);
        } else {
            EXPECT_TRUE(after.empty()) << "sent after the failure:\n" << describe(after);
        }

        // Every fault leaves the link as good as before for the next exchange, a late reply
        // too, also when it came only after the restore's first request went out.
        if (op.run != first_open) {
            EXPECT_TRUE(r.usable) << "the link is out of step after the failure";
        }

        // The configuration sector survives every failure: before its erase nothing touched
        // it, a refused erase did nothing, and after a later failure the restore runs.
        EXPECT_TRUE(r.sector_after == r.sector_before) << "configuration sector lost";
    }
}

std::string case_name(const ::testing::TestParamInfo<FaultMatrix::ParamType>& info) {
    return std::string(kOperations[std::get<0>(info.param)].name) + "_" +
           kFaults[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(
    AllOperations, FaultMatrix,
    ::testing::Combine(::testing::Range<size_t>(0, sizeof(kOperations) / sizeof(kOperations[0])),
                       ::testing::Range<size_t>(0, sizeof(kFaults) / sizeof(kFaults[0]))),
    case_name);

}  // namespace
}  // namespace fault_matrix
