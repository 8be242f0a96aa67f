// Connections: the port value, the timing derivation, opening and closing with shared
// instances, the slot table, failed and out-of-memory opens, the trail and the log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "dtc/connection.h"
#include "opts/qvcorvidu_opts.h"
#include "tests/support/process_reads.h"
#include "tests/unit/dtc_test_util.h"

namespace {

using dtc_test::DtcFixture;
using dtc_test::OptionsDir;
using dtc_test::record;

constexpr uint16_t kReadFlash = 0x000D;

std::string hex_handle(const void* h) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%" PRIx64, log_handle_value(h));
    return text;
}

std::vector<std::string> table_port_values() {
    std::vector<std::string> out;
    for (IoInstance* i : InstanceTable) out.push_back(i ? std::to_string(i->port_value) : "-");
    return out;
}

TEST(DtcPortValue, NamesAComPortOrReadsTheNumberAfterTheLastColon) {
    const struct {
        const char* port;
        uint32_t value;
    } cases[] = {
        {"7", 7},
        {"USB:COM:12", 12},
        {"COM:", 0},
        {"COM:x12", 0},
        {"COM: 49157", 49157},
        {"COM:+5", 5},
        {"COM:-1", 0xFFFFFFFFu},
        {"12abc", 12},
        {"", 0},
        {"COM:49159:3", 3},
        // A text that names a COM port opens it; near misses are read as before.
        {"COM12", 0xC00Cu},
        {"\\\\.\\COM12", 0xC00Cu},
        {"com7", 0xC007u},
        {"COM255", 0xC0FFu},
        {"COM0", 0},
        {"COM256", 0},
        {"COM0012", 0},
        {"COM12 ", 0},
        {"COM+12", 0},
        {"\\\\.\\COM", 0},
        {"USB:COM12", 0},
        {"\\\\?\\COM12", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(port_value_of(c.port), c.value) << c.port;
    EXPECT_EQ(port_value_of(nullptr), 0u);
}

TEST(DtcTiming, DefaultsAndASmallProduct) {
    TimingInputs defaults{180, 30, 30, 1000, 5, 300, 3};
    TimingValues t = derive_timing(defaults);
    EXPECT_EQ(t.EmuUsbTimeoutSeconds, 1312u);
    EXPECT_EQ(t.ReadWriteTimeoutms, 1640000u);
    EXPECT_EQ(t.IOReadPipeLoopCount, 54667u);
    EXPECT_EQ(t.IOWritePipeLoopCount, 54667u);
    EXPECT_EQ(t.IOLockTimeOutMs, 2050000u);
    EXPECT_EQ(t.EmuIOReadTimeoutperloopms, 30u);
    EXPECT_EQ(t.EmuIOWriteTimeoutperloopms, 30u);

    // P = (1 * 100 + 1 * 100) * 127 = 25400, T = 44450.
    TimingInputs small{10, 30, 40, 100, 1, 100, 1};
    t = derive_timing(small);
    EXPECT_EQ(t.EmuUsbTimeoutSeconds, 45u);
    EXPECT_EQ(t.ReadWriteTimeoutms, 56250u);
    EXPECT_EQ(t.IOLockTimeOutMs, 70312u);
    EXPECT_EQ(t.IOReadPipeLoopCount, 1875u);
    EXPECT_EQ(t.IOWritePipeLoopCount, 1407u);

    // A timeout already above T stays as it is.
    small.EmuUsbTimeoutSeconds = 50;
    EXPECT_EQ(derive_timing(small).EmuUsbTimeoutSeconds, 50u);
}

TEST(DtcLog, HandleIsPrintedWithItsTopBitRepeated) {
    EXPECT_EQ(log_handle_value(nullptr), 0u);
    EXPECT_EQ(log_handle_value(reinterpret_cast<void*>(intptr_t{-16})), 0xFFFFFFFFFFFFFFF0u);
    EXPECT_EQ(log_handle_value(reinterpret_cast<void*>(intptr_t{0x1234})), 0x1234u);
}

using DtcOpenTest = DtcFixture;

TEST_F(DtcOpenTest, FreshConnection) {
    DTC_Handle h = open("abc");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Open::abc");
    EXPECT_EQ(record(h)->last_msg_id, 0);
    EXPECT_EQ(record(h)->local_id, 0x02001802u);
    EXPECT_STREQ(record(h)->conn_string, "abc");
    EXPECT_EQ(record(h)->EmuUsbTimeoutSeconds, 1312u);
    EXPECT_EQ(record(h)->IOLockTimeOutMs, 2050000u);
    ASSERT_EQ(InstanceTable[0], record(h)->instance);
    EXPECT_EQ(record(h)->instance->port_value, 0xC005u);
    EXPECT_EQ(record(h)->instance->features.Id, corvid_sim::kDefaultFeatureBlock[0]);
    EXPECT_EQ(record(h)->instance->features.Mem2Len, corvid_sim::kDefaultFeatureBlock[12]);
    for (char c : record(h)->instance->feature_text) ASSERT_EQ(c, 0);
    EXPECT_EQ(plat::testing::calls_named("CreateFileA").at(0).text, "\\\\.\\COM5");
}

TEST_F(DtcOpenTest, TwoOpensOfOnePortShareOneInstance) {
    DTC_Handle a = open("first");
    DTC_Handle b = open("second");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(record(a)->instance, record(b)->instance);
    EXPECT_EQ(record(a)->instance->client_count, 2u);
    EXPECT_EQ(plat::testing::calls_named("CreateFileA").size(), 1u);
    EXPECT_EQ(host_frames_of(kReadFlash).size(), 1u);

    close(a);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Close::first");
    EXPECT_EQ(plat::testing::open_handles(), 1);
    ASSERT_NE(InstanceTable[0], nullptr);
    EXPECT_EQ(InstanceTable[0]->client_count, 1u);
    uint32_t id = 0;
    EXPECT_EQ(DTC_IO_Local_Id(b, &id), DTC_OK);

    close(b);
    EXPECT_EQ(plat::testing::open_handles(), 0);
    EXPECT_EQ(plat::testing::calls_named("CloseHandle").size(), 1u);
    EXPECT_EQ(InstanceTable[0], nullptr);
    EXPECT_EQ(plat::testing::live_allocations(), 0);
}

TEST_F(DtcOpenTest, SlotsAreTakenInOrderAndReused) {
    corvid_sim::ProbeModel model6;
    test_support::SimDevice device6(model6);
    model6.write_default_config_sector();
    plat::testing::attach_device(6, &device6);
    corvid_sim::ProbeModel model7;
    test_support::SimDevice device7(model7);
    model7.write_default_config_sector();
    plat::testing::attach_device(7, &device7);

    DTC_Handle a = open("a", "COM:49157");
    DTC_Handle b = open("b", "COM:49158");
    EXPECT_EQ(table_port_values()[0], "49157");
    EXPECT_EQ(table_port_values()[1], "49158");
    close(a);
    EXPECT_EQ(InstanceTable[0], nullptr);
    DTC_Handle c = open("c", "COM:49159");
    EXPECT_EQ(table_port_values()[0], "49159");
    EXPECT_EQ(record(c)->instance, InstanceTable[0]);
    EXPECT_EQ(record(b)->instance, InstanceTable[1]);
    close(b);
    close(c);
}

// COM5 in slot 0, COM6 in slot 1, COM5 closed: a second connection to COM6 joins COM6's
// instance in slot 1, past the empty slot 0, and the probe sees only the first open's link.
TEST_F(DtcOpenTest, AnOpenJoinsItsPortsInstanceBehindAnEmptySlot) {
    corvid_sim::ProbeModel model6;
    test_support::SimDevice device6(model6);
    model6.write_default_config_sector();
    plat::testing::attach_device(6, &device6);

    DTC_Handle a = open("a", "COM5");
    DTC_Handle b = open("b", "COM6");
    close(a);
    const size_t frames6 = model6.host_frames().size();
    DTC_Handle again = open("again", "COM6");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(InstanceTable[0], nullptr);
    ASSERT_NE(InstanceTable[1], nullptr);
    EXPECT_EQ(record(again)->instance, InstanceTable[1]);
    EXPECT_EQ(InstanceTable[1]->client_count, 2u);
    // One link's open on COM6: one port open, one run of 56 zero bytes, no further frame.
    EXPECT_EQ(plat::testing::calls_named("CreateFileA").size(), 2u);
    EXPECT_EQ(model6.break_bytes(), 56u);
    EXPECT_EQ(model6.host_frames().size(), frames6);

    close(b);
    const uint8_t msg[2] = {6, 6};
    EXPECT_EQ(DTC_IO_Send(again, 0, 1, msg, 2), DTC_OK);
    EXPECT_EQ(model6.received_messages().size(), 1u);
    close(again);
    EXPECT_EQ(plat::testing::open_handles(), 0);
}

// A probe on COM7 is attached at position 0 and the one on COM12 at none: a text naming COM12
// reaches COM12, a position past the attached probes falls back to the COM number of its low 8
// bits, and position 0 stays COM7.
TEST_F(DtcOpenTest, PortTextNamingAComPortOpensThatPort) {
    corvid_sim::ProbeModel model7;
    test_support::SimDevice device7(model7);
    model7.write_default_config_sector();
    plat::testing::attach_device(7, &device7);
    corvid_sim::ProbeModel model12;
    test_support::SimDevice device12(model12);
    model12.write_default_config_sector();
    plat::testing::attach_device(12, &device12);
    plat::testing::ListedDevice listed;
    listed.friendly_name = u"Corvid Debug Probe (COM7)";
    plat::testing::set_device_list({listed});

    const struct {
        const char* port;
        const char* opened;
        const corvid_sim::ProbeModel* reached;
    } cases[] = {
        {"COM12", "\\\\.\\COM12", &model12},
        {"\\\\.\\COM12", "\\\\.\\COM12", &model12},
        {"USB:12", "\\\\.\\COM12", &model12},
        {"USB:0", "\\\\.\\COM7", &model7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        plat::testing::clear_calls();
        const size_t seen7 = model7.host_frames().size();
        const size_t seen12 = model12.host_frames().size();
        DTC_Handle h = open("x", c.port);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(plat::testing::calls_named("CreateFileA").at(0).text, c.opened);
        const bool reached12 = c.reached == &model12;
        EXPECT_EQ(model12.host_frames().size() > seen12, reached12);
        EXPECT_EQ(model7.host_frames().size() > seen7, !reached12);
        close(h);
    }
}

TEST_F(DtcOpenTest, SixteenInstancesFillTheTable) {
    std::vector<std::unique_ptr<corvid_sim::ProbeModel>> models;
    std::vector<std::unique_ptr<test_support::SimDevice>> devices;
    std::vector<DTC_Handle> handles;
    for (unsigned com = 11; com < 11 + kInstanceSlots; ++com) {
        models.push_back(std::make_unique<corvid_sim::ProbeModel>());
        models.back()->write_default_config_sector();
        devices.push_back(std::make_unique<test_support::SimDevice>(*models.back()));
        plat::testing::attach_device(com, devices.back().get());
        handles.push_back(open("x", ("COM:" + std::to_string(ZQ_PORT_COM(com))).c_str()));
        ASSERT_NE(handles.back(), nullptr);
    }
    const size_t creates = plat::testing::calls_named("CreateFileA").size();
    DTC_Handle refused = reinterpret_cast<DTC_Handle>(intptr_t{1});
    EXPECT_EQ(DTC_IO_Open("COM:49157", "seventeen", &refused), DTC_ERR_REFUSED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Open::seventeen:invalid connection parameter");
    EXPECT_EQ(refused, reinterpret_cast<DTC_Handle>(intptr_t{1}));  // not written
    EXPECT_EQ(plat::testing::calls_named("CreateFileA").size(), creates);

    // A port value already in the table still joins its instance.
    DTC_Handle again = open("again", ("COM:" + std::to_string(ZQ_PORT_COM(20))).c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(record(again)->instance, InstanceTable[9]);

    for (size_t i = 0; i < handles.size(); ++i) {
        const uint8_t msg[3] = {1, 2, static_cast<uint8_t>(i)};
        EXPECT_EQ(DTC_IO_Send(handles[i], 0, static_cast<int32_t>(i), msg, 3), DTC_OK);
        EXPECT_EQ(models[i]->received_messages().size(), 1u);
    }
    for (DTC_Handle h : handles) close(h);
    close(again);
    EXPECT_EQ(plat::testing::open_handles(), 0);
}

TEST_F(DtcOpenTest, PortValueFiveAloneSitsInSlotZeroWithInstanceZeroOptions) {
    OptionsDir options("[EmulatorId=000]\nEmuLogVerbose=1\n[EmulatorId=005]\nEmuLogVerbose=3\n");
    DTC_Handle h = open("five", "5");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(record(h)->instance, InstanceTable[0]);
    EXPECT_EQ(record(h)->instance->port_value, 5u);
    EXPECT_EQ(record(h)->instance->options->instance_index, 0);
    EXPECT_EQ(record(h)->verbose, 1u);
    EXPECT_EQ(plat::testing::calls_named("CreateFileA").at(0).text, "\\\\.\\COM5");
}

TEST_F(DtcOpenTest, RefusedOpens) {
    EXPECT_EQ(DTC_IO_Open(kPort, "abc", nullptr), DTC_ERR_REFUSED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Open::abc:invalid connection parameter");
    DTC_Handle h = nullptr;
    EXPECT_EQ(DTC_IO_Open(nullptr, "abc", &h), DTC_ERR_REFUSED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Open::abc:invalid connection parameter");
    EXPECT_EQ(DTC_IO_Open(kPort, nullptr, &h), DTC_ERR_REFUSED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Open:::invalid connection parameter");
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(plat::testing::calls_named("CreateFileA").empty());
    EXPECT_EQ(plat::testing::live_allocations(), 0);
}

TEST_F(DtcOpenTest, FailedFirstOpensLeaveTheTableAsItWas) {
    OptionsDir options(dtc_test::level_options(1));
    struct Case {
        const char* name;
        void (*arrange)(corvid_sim::ProbeModel&);
    };
    const Case cases[] = {
        {"no port", [](corvid_sim::ProbeModel&) { plat::testing::fail_call("CreateFileA", 1); }},
        {"zero write fails, link handed out",
         [](corvid_sim::ProbeModel&) { plat::testing::fail_call("WriteFile", 1); }},
        {"feature query refused",
         [](corvid_sim::ProbeModel& m) {
             corvid_sim::Fault f;
             f.command = kReadFlash;
             f.kind = corvid_sim::FaultKind::Refuse;
             f.repeat = true;
             m.add_fault(f);
         }},
        {"feature query unanswered",
         [](corvid_sim::ProbeModel& m) {
             corvid_sim::Fault f;
             f.command = kReadFlash;
             f.kind = corvid_sim::FaultKind::NoReply;
             f.repeat = true;
             m.add_fault(f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.clear_faults();
        plat::testing::clear_calls();
        c.arrange(model);
        const size_t lines = plat::testing::debug_output().size();
        DTC_Handle h = reinterpret_cast<DTC_Handle>(intptr_t{1});
        const int32_t result = DTC_IO_Open(kPort, "abc", &h);
        if (result == DTC_OK) open_handles.push_back(h);
        EXPECT_EQ(result, DTC_ERR_FAILED);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(InstanceTable[0], nullptr);
        EXPECT_EQ(plat::testing::open_handles(), 0);
        EXPECT_EQ(plat::testing::live_allocations(), 0);
        EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Open::abc");
        ASSERT_EQ(plat::testing::debug_output().size(), lines + 1);
        EXPECT_EQ(plat::testing::debug_output().back(), "CMD_ERR: DTC_IO_Open - USB OPEN FAILED\n");
    }
    model.clear_faults();
    // A retry starts from scratch.
    DTC_Handle h = open("abc");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(record(h)->instance->client_count, 1u);
}

TEST_F(DtcOpenTest, HandedOutLinkIsClosedWhenTheOpenFails) {
    plat::testing::fail_call("WriteFile", 1);
    DTC_Handle h = nullptr;
    EXPECT_EQ(DTC_IO_Open(kPort, "abc", &h), DTC_ERR_FAILED);
    EXPECT_EQ(plat::testing::calls_named("CreateFileA").size(), 1u);
    EXPECT_EQ(plat::testing::calls_named("CloseHandle").size(), 1u);
    EXPECT_EQ(plat::testing::open_handles(), 0);
}

// Every allocation of a first open failing in turn. The driver's own records (temporary options
// record, client, instance, kept options record) give -7, the link's -1; allocations inside the
// options reading are absorbed there. Nothing leaks and the table stays empty after each.
TEST_F(DtcOpenTest, AllocationFailuresLeakNothing) {
    OptionsDir options(dtc_test::level_options(1));
    std::vector<std::pair<int32_t, std::string>> failures;
    int successes_at_end = 0;
    for (int n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);
        plat::testing::set_current_directory(options.path());
        plat::testing::fail_allocation(n);
        DTC_Handle h = reinterpret_cast<DTC_Handle>(intptr_t{1});
        const int32_t result = DTC_IO_Open(kPort, "abc", &h);
        if (result == DTC_OK) {
            ASSERT_NE(h, nullptr);
            close(h);
            EXPECT_EQ(plat::testing::live_allocations(), 0);
            ++successes_at_end;
            continue;
        }
        successes_at_end = 0;
        const auto& out = plat::testing::debug_output();
        failures.emplace_back(result, out.empty() ? "" : out.back());
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(InstanceTable[0], nullptr);
        EXPECT_EQ(plat::testing::live_allocations(), 0);
        EXPECT_EQ(plat::testing::open_handles(), 0);
    }
    const std::vector<std::pair<int32_t, std::string>> expected = {
        {DTC_ERR_NO_MEMORY, ""},
        {DTC_ERR_NO_MEMORY, "CMD_ERR: DTC_IO_Open - CLIENT MALLOC FAILED\n"},
        {DTC_ERR_NO_MEMORY, "CMD_ERR: DTC_IO_Open - GLOBAL MALLOC FAILED\n"},
        {DTC_ERR_NO_MEMORY, "CMD_ERR: DTC_IO_Open - GLOBAL MALLOC FAILED\n"},  // kept options
        {DTC_ERR_FAILED, "CMD_ERR: DTC_IO_Open - USB OPEN FAILED\n"},          // the link
    };
    EXPECT_EQ(failures, expected);
    EXPECT_GT(successes_at_end, 5);  // the rounds ran past the last allocation of an open
}

// A later open that runs out of memory leaves the shared instance as it was.
TEST_F(DtcOpenTest, LaterOpenOutOfMemoryKeepsTheInstance) {
    DTC_Handle a = open("a");
    const long live = plat::testing::live_allocations();
    plat::testing::fail_allocation(1);
    // The temporary options record of the second open.
    DTC_Handle b = nullptr;
    EXPECT_EQ(DTC_IO_Open(kPort, "b", &b), DTC_ERR_NO_MEMORY);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(InstanceTable[0], record(a)->instance);
    EXPECT_EQ(record(a)->instance->client_count, 1u);
    EXPECT_EQ(plat::testing::live_allocations(), live);
    uint32_t id = 0;
    EXPECT_EQ(DTC_IO_Local_Id(a, &id), DTC_OK);
}

TEST_F(DtcOpenTest, LongConnectionStringsAreCutButLoggedWhole) {
    OptionsDir options(dtc_test::level_options(3));
    const std::string forty(40, 'k');
    DTC_Handle h = open(forty.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(record(h)->conn_string), forty.substr(0, 31));
    EXPECT_EQ(std::string(DTC_Get_Error()), "DTC_IO_Open::" + forty);
    const std::string& line = plat::testing::debug_output().back();
    EXPECT_EQ(line,
              "MSG: DTC_IO_Open : ConnID " + hex_handle(h) + " InstanceCount 1 " + forty + "\n");
    uint32_t state = 5;
    EXPECT_EQ(DTC_IO_Get_State(h, &state), DTC_OK);
    EXPECT_EQ(std::string(DTC_Get_Error()), "DTC_IO_Get_State::" + forty.substr(0, 31));

    const std::string huge(3000, 'z');
    DTC_Handle big = open(huge.c_str());
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(std::string(DTC_Get_Error()), "DTC_IO_Open::" + huge);
    const std::string& bounded = plat::testing::debug_output().back();
    EXPECT_EQ(bounded.size(), sizeof(IoClient::log_text) - 1);
    EXPECT_EQ(bounded.rfind("MSG: DTC_IO_Open : ConnID ", 0), 0u);
}

TEST_F(DtcOpenTest, LevelThreeLinesOfFirstAndLaterOpens) {
    OptionsDir options(dtc_test::level_options(3));
    const std::vector<std::string> io_lines = {
        "IO : EmuUsbTimeoutSeconds=1312seconds\n", "IO : EmuIOReadWriteTimeoutms=1640000ms\n",
        "IO : EmuIOReadTimeoutperloopms=30ms\n",   "IO : EmuIOWriteTimeoutperloopms=30ms\n",
        "IO : IOReadPipeLoopCount=54667\n",        "IO : IOWritePipeLoopCount=54667\n",
        "IO : IOLockTimeOutMs=2050000ms\n"};

    DTC_Handle a = open("conn-a");
    ASSERT_NE(a, nullptr);
    std::vector<std::string> out = plat::testing::debug_output();
    ASSERT_EQ(out.size(), 1u + 7u + 13u + 1u);
    EXPECT_EQ(out[0], "CMD: DTC_IO_Open()\n");
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.begin() + 8), io_lines);
    EXPECT_EQ(out[8], "IO : Feature-Id        = 0x00c0ffee\n");
    EXPECT_EQ(out[20], "IO : Feature-Mem2Len   = 0x00008000\n");
    EXPECT_EQ(out[21], "MSG: DTC_IO_Open : ConnID " + hex_handle(a) + " InstanceCount 1 conn-a\n");

    const size_t before = out.size();
    DTC_Handle b = open("conn-b");
    ASSERT_NE(b, nullptr);
    out = plat::testing::debug_output();
    ASSERT_EQ(out.size(), before + 1u + 7u + 1u);
    EXPECT_EQ(out[before], "CMD: DTC_IO_Open()\n");
    EXPECT_EQ(std::vector<std::string>(out.begin() + static_cast<long>(before) + 1,
                                       out.begin() + static_cast<long>(before) + 8),
              io_lines);
    EXPECT_EQ(out.back(),
              "MSG: DTC_IO_Open : ConnID " + hex_handle(b) + " InstanceCount 2 conn-b\n");

    close(b);
    out = plat::testing::debug_output();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "CMD: DTC_IO_Close()\n");
    EXPECT_EQ(out.back(), "MSG:DTC_IO_Close ConnID " + hex_handle(b) + " InstanceCount 1");
}

// A 2 GiB sparse options file (its section, then zero bytes) is read only up to its first MiB:
// each opening of it reads no more than that (the kernel's count of the bytes read; an open
// without a file reads nothing), the section at its start still counts, and the log says
// that the file was cut.
TEST_F(DtcOpenTest, HugeOptionsFileIsReadToItsFirstMiBAndItsCutIsLogged) {
    OptionsDir options(dtc_test::level_options(1));
    const std::string file = options.path() + "/qvcorvidopts.cfg";
    const std::string cut_line =
        "ERR: DTC_IO_Open - qvcorvidopts.cfg cut at byte 1048576: the rest of the file is "
        "ignored\n";
    const auto bytes_read_by_open = [this] {
        const int64_t before = test_support::bytes_read_by_process();
        DTC_Handle h = open("huge");
        const int64_t read = test_support::bytes_read_by_process() - before;
        close(h);
        return read;
    };
    ASSERT_GE(test_support::bytes_read_by_process(), 0) << "no read count in /proc/self/io";
    const auto& log = plat::testing::debug_output();

    ASSERT_EQ(unlink(file.c_str()), 0);
    size_t before = log.size();
    EXPECT_LT(bytes_read_by_open(), test_support::kNotRead);
    EXPECT_EQ(log.size(), before);

    ASSERT_TRUE(test_support::write_file(file, dtc_test::level_options(1)));
    ASSERT_EQ(truncate(file.c_str(), off_t(2) << 30), 0);
    before = log.size();
    const size_t opened = plat::testing::opened_paths().size();
    const int64_t read = bytes_read_by_open();
    // Each opening of the file (a search's test opening reads nothing) reads up to the limit.
    const int64_t openings = static_cast<int64_t>(plat::testing::opened_paths().size() - opened);
    ASSERT_GT(openings, 0);
    EXPECT_GE(read, int64_t{1} << 20);
    EXPECT_LT(read, openings * ((int64_t{1} << 20) + test_support::kNotRead)) << openings;
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
              (std::vector<std::string>{cut_line}));
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
}

TEST_F(DtcOpenTest, NothingIsLoggedAtLevelZero) {
    DTC_Handle h = open("quiet");
    uint32_t state = 1;
    DTC_IO_Get_State(h, &state);
    close(h);
    EXPECT_TRUE(plat::testing::debug_output().empty());
}

TEST_F(DtcOpenTest, StateAndCloseTrails) {
    OptionsDir options(dtc_test::level_options(2));
    DTC_Handle h = open("abc");
    uint32_t state = 9;
    EXPECT_EQ(DTC_IO_Get_State(h, &state), DTC_OK);
    EXPECT_EQ(state, 0u);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_State::abc");
    EXPECT_EQ(plat::testing::debug_output().back(), "CMD: DTC_IO_Get_State() \n");
    EXPECT_EQ(DTC_IO_Get_State(h, nullptr), DTC_OK);

    const size_t lines = plat::testing::debug_output().size();
    EXPECT_EQ(DTC_IO_Get_State(nullptr, &state), DTC_STATE_NULL_HANDLE);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Get_State:invalid connection parameter");
    DTC_IO_Close(nullptr);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Close:invalid connection parameter");
    EXPECT_EQ(plat::testing::debug_output().size(), lines);
    EXPECT_NE(InstanceTable[0], nullptr);
}

}  // namespace
