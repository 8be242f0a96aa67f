// The test double's promises that the rest of the unit tier builds on.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/double.h"
#include "tests/support/test_data.h"

namespace {

using plat::testing::ScriptedDevice;

class PlatformDoubleTest : public ::testing::Test {
protected:
    ScriptedDevice device;

    void SetUp() override {
        plat::testing::reset();
        // Attached after the reset, since a reset detaches devices. The double works on this very
        // object, so feed() and written show what passes through COM3.
        plat::testing::attach_device(3, &device);
    }
    // GoogleTest runs this before the fixture's members are destroyed, so the double lets go of
    // device while it still exists.
    void TearDown() override { plat::testing::reset(); }

    static plat::HANDLE open_port(const char* name, plat::PortOpen* opened = nullptr) {
        plat::PortOpen scratch;
        return plat::port_open(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr,
                               opened != nullptr ? opened : &scratch);
    }
    static void set_timeouts(plat::HANDLE h, plat::DWORD interval, plat::DWORD multiplier,
                             plat::DWORD constant) {
        plat::COMMTIMEOUTS t = {interval, multiplier, constant, 1000, 0};
        ASSERT_TRUE(plat::SetCommTimeouts(h, &t));
    }
};

struct ReadCase {
    const char* what;
    plat::DWORD interval, multiplier, constant;
    size_t waiting;
    plat::DWORD count;
    plat::DWORD expect_done;
    // Milliseconds on the double's clock. With bytes missing it is constant + multiplier * count,
    // reckoned on the bytes asked for: when 3 of 8 come that is 1000 + 8 * 8 = 1064, not 1024.
    uint32_t expect_elapsed;
};

TEST_F(PlatformDoubleTest, ReadWaitsItsWholeTimeOutOnlyWhenBytesAreMissing) {
    const ReadCase cases[] = {
        {"nothing comes", 0, 8, 1000, 0, 1, 0, 1008},
        {"3 of 8 come", 0, 8, 1000, 3, 8, 3, 1064},
        {"all there", 0, 8, 1000, 8, 8, 8, 0},
        {"more than asked", 0, 8, 1000, 10, 4, 4, 0},
        {"interval MAXDWORD, totals 0", MAXDWORD, 0, 0, 0, 5, 0, 0},
        {"interval MAXDWORD, totals set", MAXDWORD, 8, 1000, 1, 2, 1, 1016},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the pointer to the previous row's dev, which has gone out of scope, and empties
        // the call record. It also detaches the fixture's device, so this test attaches its own to
        // COM4.
        plat::testing::reset();
        ScriptedDevice dev;
        // The bytes run 1, 2, 3 and so on, which lets the loop below check their order as well as
        // their number.
        for (size_t i = 0; i < c.waiting; ++i) dev.incoming.push_back(static_cast<uint8_t>(i + 1));
        plat::testing::attach_device(4, &dev);
        plat::HANDLE h = open_port("\\\\.\\COM4");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        set_timeouts(h, c.interval, c.multiplier, c.constant);
        plat::testing::set_now(0xFFFFFF00u);  // the clock wraps as GetTickCount does

        uint8_t buf[16] = {0};
        // A value no row expects, so a read that leaves done untouched is caught even where the
        // answer is 0.
        plat::DWORD done = 99;
        // Running out of time is a success with a short count, not a failure.
        ASSERT_TRUE(plat::ReadFile(h, buf, c.count, &done, nullptr));
        EXPECT_EQ(done, c.expect_done);
        // Unsigned subtraction survives the wrap: 1008 ms after 0xFFFFFF00 the counter stands at
        // 752, and 752 - 0xFFFFFF00 is again 1008.
        EXPECT_EQ(static_cast<uint32_t>(plat::GetTickCount() - 0xFFFFFF00u), c.expect_elapsed);
        for (plat::DWORD i = 0; i < done; ++i) EXPECT_EQ(buf[i], i + 1);
        EXPECT_EQ(dev.waiting(), c.waiting - done);
        EXPECT_EQ(plat::testing::calls_named("ReadFile").back().data.size(), done);
        EXPECT_EQ(plat::testing::slept_ms(), 0u);  // a read's wait is not a Sleep
        plat::CloseHandle(h);
    }
}

TEST_F(PlatformDoubleTest, SleepAdvancesTheClockAndRecordsEveryPause) {
    plat::Sleep(1000);
    plat::Sleep(0);
    plat::Sleep(5);
    EXPECT_EQ(plat::GetTickCount(), 1005u);
    EXPECT_EQ(plat::testing::slept_ms(), 1005u);
    // Sleep(0) adds nothing to the clock or the sum but still takes its place in the list.
    EXPECT_EQ(plat::testing::sleeps(), (std::vector<uint32_t>{1000, 0, 5}));
}

TEST_F(PlatformDoubleTest, FailCallHitsOnlyTheNthUseFromNow) {
    plat::HANDLE h = open_port("\\\\.\\COM3");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    device.feed({1, 2, 3, 4});
    // Both counts start here and not one after the other: of the next four reads the second and
    // third fail, the first and fourth succeed.
    plat::testing::fail_call("ReadFile", 2);
    plat::testing::fail_call("ReadFile", 3);
    uint8_t b = 0;
    plat::DWORD done = 0;
    EXPECT_TRUE(plat::ReadFile(h, &b, 1, &done, nullptr));
    EXPECT_EQ(done, 1u);
    EXPECT_FALSE(plat::ReadFile(h, &b, 1, &done, nullptr));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(plat::ReadFile(h, &b, 1, &done, nullptr));
    EXPECT_TRUE(plat::ReadFile(h, &b, 1, &done, nullptr));
    EXPECT_EQ(b, 2);  // the failed reads took nothing from the device
    EXPECT_EQ(plat::testing::calls_named("ReadFile").size(), 4u);

    // CreateFileA has already run once for h; the count ignores that, so 1 means the next use.
    plat::testing::fail_call("CreateFileA", 1);
    EXPECT_EQ(open_port("\\\\.\\COM3"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::testing::open_handles(), 1);
    plat::testing::fail_call("CM_Get_DevNode_Status", 1);
    plat::ULONG status = 0, problem = 0;
    EXPECT_NE(plat::CM_Get_DevNode_Status(&status, &problem, 0x1000, 0), CR_SUCCESS);
}

TEST_F(PlatformDoubleTest, PortsOpenByNameAndCarryTheirSettingsAcrossHandles) {
    EXPECT_EQ(open_port("\\\\.\\COM9"), INVALID_HANDLE_VALUE);  // nothing attached
    // The device prefix is required and the number must end the name, so a bare COM3 and COM3x are
    // refused though a device sits at port 3.
    EXPECT_EQ(open_port("COM3"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_port("\\\\.\\COM3x"), INVALID_HANDLE_VALUE);
    plat::HANDLE a = open_port("\\\\.\\COM3");
    plat::HANDLE b = open_port("\\\\.\\COM3");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(plat::testing::open_handles(), 2);

    plat::DCB dcb;
    ASSERT_TRUE(plat::GetCommState(a, &dcb));
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_NE(dcb.XonLim, 0);
    dcb.BaudRate = 115200;
    ASSERT_TRUE(plat::SetCommState(a, &dcb));
    EXPECT_EQ(plat::testing::port_state(3).BaudRate, 115200u);
    const plat::testing::Call set = plat::testing::calls_named("SetCommState").back();
    ASSERT_EQ(set.data.size(), sizeof(plat::DCB));
    EXPECT_EQ(std::memcmp(set.data.data(), &dcb, sizeof(dcb)), 0);

    uint8_t out[] = {0x01, 0x66, 0x99};
    plat::DWORD done = 0;
    ASSERT_TRUE(plat::WriteFile(b, out, 3, &done, nullptr));
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(device.written, (std::vector<uint8_t>{0x01, 0x66, 0x99}));

    device.feed({7, 8, 9});
    plat::DWORD errors = 5;
    plat::COMSTAT stat;
    ASSERT_TRUE(plat::ClearCommError(a, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 3u);
    EXPECT_EQ(errors, 0u);
    ASSERT_TRUE(plat::PurgeComm(a, PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_EQ(device.waiting(), 0u);

    EXPECT_TRUE(plat::CloseHandle(a));
    // The handle is dead after the first close. A second close fails and, as the count of 0 below
    // shows, takes nothing further off the number of open handles.
    EXPECT_FALSE(plat::CloseHandle(a));
    EXPECT_TRUE(plat::CloseHandle(b));
    EXPECT_EQ(plat::testing::open_handles(), 0);
    EXPECT_EQ(plat::testing::port_state(3).BaudRate, 115200u);  // the port keeps its settings
}

TEST_F(PlatformDoubleTest, AllocationFailsOnTheNthAndLiveBlocksAreCounted) {
    plat::testing::fail_allocation(2);
    void* first = plat::mem_alloc(16);
    void* second = plat::mem_alloc(16);
    void* third = plat::mem_alloc(16);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    ASSERT_NE(third, nullptr);
    const uint8_t zero[16] = {0};
    EXPECT_EQ(std::memcmp(first, zero, sizeof(zero)), 0);
    EXPECT_EQ(plat::testing::live_allocations(), 2);
    plat::mem_free(first);
    plat::mem_free(nullptr);
    EXPECT_EQ(plat::testing::live_allocations(), 1);
    plat::mem_free(third);
    EXPECT_EQ(plat::testing::live_allocations(), 0);
}

TEST_F(PlatformDoubleTest, DeviceListServesTheScriptedPorts) {
    plat::testing::ListedDevice gone;
    gone.friendly_name = u"Corvid Debug Probe (COM7)";
    gone.present = false;
    plat::testing::ListedDevice nameless;
    nameless.has_name = false;
    plat::testing::ListedDevice probe;
    probe.friendly_name = u"Corvid Debug Probe (COM4)";
    // The list order fixes the indexes used below: 0 is gone, 1 is nameless, 2 is probe.
    plat::testing::set_device_list({gone, nameless, probe});

    static const plat::GUID ports = {
        0x4D36E978u, 0xE325u, 0x11CEu, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    plat::HDEVINFO set = plat::SetupDiGetClassDevsW(&ports, nullptr, nullptr, 0);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    const plat::testing::Call get = plat::testing::calls_named("SetupDiGetClassDevsW").back();
    ASSERT_EQ(get.data.size(), sizeof(plat::GUID));
    EXPECT_EQ(std::memcmp(get.data.data(), &ports, sizeof(ports)), 0);
    // Flags of 0 do not ask for present devices alone, so the absent one is listed as well and
    // gives itself away through its node status.
    EXPECT_EQ(get.args.back(), 0u);

    std::vector<plat::SP_DEVINFO_DATA> devices;
    // The loop has no bound of its own; it ends when the index passes the last device, here at 3.
    for (plat::DWORD i = 0;; ++i) {
        plat::SP_DEVINFO_DATA d;
        std::memset(&d, 0, sizeof(d));
        d.cbSize = sizeof(d);
        if (!plat::SetupDiEnumDeviceInfo(set, i, &d)) break;
        devices.push_back(d);
    }
    ASSERT_EQ(devices.size(), 3u);

    plat::ULONG status = 0, problem = 0;
    EXPECT_NE(plat::CM_Get_DevNode_Status(&status, &problem, devices[0].DevInst, 0), CR_SUCCESS);
    EXPECT_EQ(plat::CM_Get_DevNode_Status(&status, &problem, devices[2].DevInst, 0), CR_SUCCESS);
    plat::WCHAR id[200];
    EXPECT_EQ(plat::CM_Get_Device_IDW(devices[2].DevInst, id, 200, 0), CR_SUCCESS);

    plat::WCHAR name[200];
    plat::DWORD required = 0;
    EXPECT_FALSE(plat::SetupDiGetDeviceRegistryPropertyW(
        set, &devices[1], SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<plat::BYTE*>(name),
        sizeof(name), nullptr));
    // Name and terminator: 26 wide characters. One byte short is refused and writes nothing.
    std::memset(name, 0x55, sizeof(name));
    EXPECT_FALSE(plat::SetupDiGetDeviceRegistryPropertyW(
        set, &devices[2], SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<plat::BYTE*>(name), 51,
        &required));
    // Counted in bytes: 25 characters and a terminator make 26, two bytes each, so 52; the 51
    // offered fall short.
    EXPECT_EQ(required, 52u);
    EXPECT_EQ(name[0], 0x5555);
    ASSERT_TRUE(plat::SetupDiGetDeviceRegistryPropertyW(
        set, &devices[2], SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<plat::BYTE*>(name),
        sizeof(name), nullptr));
    EXPECT_EQ(std::u16string(name), u"Corvid Debug Probe (COM4)");

    EXPECT_TRUE(plat::SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(plat::testing::calls_named("SetupDiDestroyDeviceInfoList").size(), 1u);
}

TEST_F(PlatformDoubleTest, VersionAndCurrentDirectoryAnswerAsWindowsDoes) {
    plat::OSVERSIONINFOW v;
    std::memset(&v, 0, sizeof(v));
    EXPECT_FALSE(plat::GetVersionExW(&v));  // the size field is not set
    v.dwOSVersionInfoSize = sizeof(v);
    ASSERT_TRUE(plat::GetVersionExW(&v));
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 1u);
    plat::testing::set_windows_version(5, 0);
    // The count starts here, so the calls above do not use it up: the next call answers 5.0 and
    // the one after it fails.
    plat::testing::fail_call("GetVersionExW", 2);
    ASSERT_TRUE(plat::GetVersionExW(&v));
    EXPECT_EQ(v.dwMajorVersion, 5u);
    EXPECT_EQ(v.dwMinorVersion, 0u);
    EXPECT_FALSE(plat::GetVersionExW(&v));

    char dir[16];
    std::memset(dir, 'x', sizeof(dir));
    EXPECT_EQ(plat::GetCurrentDirectoryA(sizeof(dir), dir), 7u);  // "C:\work"
    EXPECT_STREQ(dir, "C:\\work");
    plat::testing::set_current_directory("D:\\tools\\debugger");
    std::memset(dir, 'x', sizeof(dir));
    // One return value with two meanings: a path that fits gives its length without the
    // terminator, one that does not gives the size needed with it. Here 17 characters and a
    // terminator make 18 against a buffer of 16, so a result above the buffer size means the path
    // was not written.
    EXPECT_EQ(plat::GetCurrentDirectoryA(sizeof(dir), dir), 18u);  // needed, with terminator
    EXPECT_EQ(dir[0], 'x');
}

TEST_F(PlatformDoubleTest, ResetForgetsEverything) {
    plat::HANDLE h = open_port("\\\\.\\COM3");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    plat::OutputDebugStringA("CMD: hello\n");
    plat::Sleep(10);
    // Both failures are still pending when the reset comes; the Sleep and mem_alloc at the end
    // would run into them if they outlived it.
    plat::testing::fail_call("Sleep", 1);
    plat::testing::fail_allocation(1);
    plat::testing::reset();

    EXPECT_TRUE(plat::testing::calls().empty());
    EXPECT_TRUE(plat::testing::debug_output().empty());
    EXPECT_EQ(plat::testing::open_handles(), 0);
    EXPECT_EQ(plat::testing::now(), 0u);
    EXPECT_EQ(open_port("\\\\.\\COM3"), INVALID_HANDLE_VALUE);  // the device is detached
    plat::Sleep(1);
    EXPECT_EQ(plat::testing::now(), 1u);
    void* block = plat::mem_alloc(4);
    EXPECT_NE(block, nullptr);
    plat::mem_free(block);
}

// Why an open failed, as a test scripts it: the last error of a failed CreateFileA, read as
// the windows layer reads it, and the fault of a failed file_open.
TEST_F(PlatformDoubleTest, OpenFaultsFollowTheScriptedFailures) {
    struct Case {
        const char* what;
        const char* name;
        bool scripted;
        plat::DWORD error;
        plat::OpenFault fault;
    };
    const Case cases[] = {
        {"no device at COM9", "\\\\.\\COM9", false, 0, plat::OpenFault::NotFound},
        {"scripted: in use", "\\\\.\\COM3", true, ERROR_ACCESS_DENIED, plat::OpenFault::InUse},
        {"scripted: sharing", "\\\\.\\COM3", true, ERROR_SHARING_VIOLATION, plat::OpenFault::InUse},
        {"scripted: missing", "\\\\.\\COM3", true, ERROR_FILE_NOT_FOUND, plat::OpenFault::NotFound},
    };
    plat::PortOpen opened;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.scripted) plat::testing::fail_call("CreateFileA", 1, c.error);
        EXPECT_EQ(open_port(c.name, &opened), INVALID_HANDLE_VALUE);
        EXPECT_EQ(opened.fault, c.fault);
        EXPECT_EQ(plat::GetLastError(), c.scripted ? c.error : ERROR_FILE_NOT_FOUND);
    }
    plat::testing::fail_call("CreateFileA", 1);  // no error named: a general failure
    EXPECT_EQ(open_port("\\\\.\\COM3", &opened), INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(opened.fault, plat::OpenFault::Other);
    plat::HANDLE h = open_port("\\\\.\\COM3", &opened);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(opened.fault, plat::OpenFault::None);
    plat::CloseHandle(h);

    const std::string path = test_support::temp_file("double_fault", {});
    plat::testing::fail_file_open(2, plat::OpenFault::AccessDenied);
    plat::OpenFault fault = plat::OpenFault::Other;
    FILE* first = plat::file_open(path.c_str(), "rb", plat::PathCode::Ansi, &fault);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fault, plat::OpenFault::None);
    std::fclose(first);
    EXPECT_EQ(plat::file_open(path.c_str(), "rb", plat::PathCode::Ansi, &fault), nullptr);
    EXPECT_EQ(fault, plat::OpenFault::AccessDenied);
    EXPECT_EQ(plat::testing::opened_paths().size(), 2u);
    std::remove(path.c_str());
}

}  // namespace
