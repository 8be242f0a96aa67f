// Port discovery and the probe listing over scripted device lists and Windows versions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/probe_link.h"
#include "link/probe_list.h"
#include "platform/double.h"

namespace {

using plat::testing::Call;
using plat::testing::ListedDevice;

// Each test scripts a device list, and sometimes a Windows version or a failing call, into the
// platform double. It then runs com_find_port, list_probes or list_probe_details and checks both
// the values handed back and the system calls the double recorded. That double is state shared by
// the whole file, so the fixture resets it around each test, and table-driven tests that compare
// calls reset it again per case. A search is run through find(), whose result stays kUntouched
// when nothing was stored.
constexpr uint32_t kUntouched = 0xDEADBEEFu;

// Only the name is set; the rest keeps the defaults of ListedDevice, which describe a device the
// search may choose. absent() and without_id() start from this and spoil one property each.
ListedDevice named(const std::u16string& name) {
    ListedDevice device;
    device.friendly_name = name;
    return device;
}
ListedDevice absent(const std::u16string& name) {
    ListedDevice device = named(name);
    device.present = false;
    return device;
}
// Clears has_name rather than giving an empty string, so the entry stands for a device whose name
// cannot be had, not for one with a blank name.
ListedDevice nameless() {
    ListedDevice device;
    device.has_name = false;
    return device;
}
ListedDevice without_id(const std::u16string& name) {
    ListedDevice device = named(name);
    device.id_ok = false;
    return device;
}

// The result is preloaded with the sentinel because 0 is a real answer: a name ending in "(COMx)"
// gives 0, while a search without a match stores nothing.
uint32_t find(uint32_t index) {
    uint32_t com = kUntouched;
    com_find_port(index, &com);
    return com;
}

class PortDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { plat::testing::reset(); }
    void TearDown() override { plat::testing::reset(); }
};

struct DiscoveryCase {
    const char* what;
    std::vector<ListedDevice> devices;
    // Counts matching, present probes from 0, not places in the device list.
    uint32_t index;
    uint32_t expected;  // kUntouched: nothing stored
};

TEST_F(PortDiscoveryTest, FindsTheProbeAtTheIndex) {
    const std::u16string debug = u"Corvid Debug Probe";
    const std::u16string cdc = u"Corvid Emulator CDC Serial Port";
    // The number follows the first "COM" in the name; blanks and a plus sign are passed over and
    // reading stops at the first character that is no digit, so " COM  +15x" gives 15. A matching
    // name without "COM" gives the index asked for, here 2. Entries that are absent, nameless,
    // without an id or of another name do not use up an index.
    const DiscoveryCase cases[] = {
        {"one probe, index 0", {named(debug + u" (COM7)")}, 0, 7},
        {"one probe, index 1", {named(debug + u" (COM7)")}, 1, kUntouched},
        {"two probes, first", {named(debug + u" (COM9)"), named(cdc + u" (COM4)")}, 0, 9},
        {"two probes, second", {named(debug + u" (COM9)"), named(cdc + u" (COM4)")}, 1, 4},
        {"COM number above 255 kept whole", {named(cdc + u" (COM300)")}, 0, 300},
        {"no COM in the name gives the index",
         {named(debug + u" (COM3)"), named(debug + u" (COM8)"), named(debug)},
         2,
         2},
        {"lower case does not match", {named(u"corvid debug probe (COM3)")}, 0, kUntouched},
        {"other ports are not counted",
         {named(u"USB Serial Port (COM3)"), named(u"Corvid Debug Prob (COM4)"),
          named(debug + u" (COM6)")},
         0,
         6},
        {"absent device neither counted nor chosen",
         {absent(debug + u" (COM3)"), named(debug + u" (COM8)")},
         0,
         8},
        {"device without a name or id skipped",
         {nameless(), without_id(debug + u" (COM2)"), named(debug + u" (COM11)")},
         0,
         11},
        {"text inside a longer name", {named(u"Port: Corvid Debug Probe #2 (COM12)")}, 0, 12},
        {"blanks and a sign before the digits", {named(debug + u" COM  +15x")}, 0, 15},
        {"no digits after COM", {named(debug + u" (COMx)")}, 0, 0},
        {"first COM counts", {named(u"COM5 " + debug + u" (COM6)")}, 0, 5},
        {"empty list", {}, 0, kUntouched},
    };
    for (const DiscoveryCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with an empty call record, so the count of released sets below belongs
        // to this case alone.
        plat::testing::reset();
        plat::testing::set_device_list(c.devices);
        EXPECT_EQ(find(c.index), c.expected);
        // The set is always released, found or not.
        EXPECT_EQ(plat::testing::calls_named("SetupDiDestroyDeviceInfoList").size(), 1u);
    }
}

TEST_F(PortDiscoveryTest, SearchesOnlyOnSupportedWindowsVersions) {
    struct Case {
        plat::DWORD major;
        plat::DWORD minor;
        bool searched;
    };
    // 5.3 is refused although 6.0 is accepted, so a plain "at least 5.1" comparison would fail
    // here. 4.10 shows that a high minor number does not make up for a low major one.
    const Case cases[] = {{4, 10, false}, {5, 0, false}, {5, 1, true}, {5, 2, true},
                          {5, 3, false},  {6, 0, true},  {6, 1, true}, {10, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        plat::testing::reset();
        plat::testing::set_device_list({named(u"Corvid Debug Probe (COM7)")});
        plat::testing::set_windows_version(c.major, c.minor);
        EXPECT_EQ(find(0), c.searched ? 7u : kUntouched);
        // On a version that is not supported the search ends before it asks for a device set, so
        // there is nothing to release either.
        EXPECT_EQ(plat::testing::calls_named("SetupDiGetClassDevsW").size(), c.searched ? 1u : 0u);
    }
}

TEST_F(PortDiscoveryTest, FailedVersionOrSetQueryStoresNothing) {
    plat::testing::set_device_list({named(u"Corvid Debug Probe (COM7)")});
    plat::testing::fail_call("GetVersionExW", 1);
    EXPECT_EQ(find(0), kUntouched);
    EXPECT_TRUE(plat::testing::calls_named("SetupDiGetClassDevsW").empty());

    // The search above ended before reaching this call, so the first one is made by the next
    // find(). The version query works again by then, as only its first call was made to fail.
    plat::testing::fail_call("SetupDiGetClassDevsW", 1);
    EXPECT_EQ(find(0), kUntouched);
    EXPECT_TRUE(plat::testing::calls_named("SetupDiEnumDeviceInfo").empty());
    // No set was obtained, so none may be released.
    EXPECT_TRUE(plat::testing::calls_named("SetupDiDestroyDeviceInfoList").empty());
}

// The records and buffers handed to the system, and the walk stopping at the probe it found.
TEST_F(PortDiscoveryTest, AsksTheSystemWithTheRightRecords) {
    plat::testing::set_device_list({named(u"USB Serial Port (COM1)"),
                                    named(u"Corvid Debug Probe (COM9)"),
                                    named(u"Corvid Debug Probe (COM4)")});
    EXPECT_EQ(find(0), 9u);

    const Call version = plat::testing::calls_named("GetVersionExW")[0];
    plat::DWORD version_size = 0;
    std::memcpy(&version_size, version.data.data(), sizeof(version_size));
    EXPECT_EQ(version_size, 276u);

    const Call set = plat::testing::calls_named("SetupDiGetClassDevsW")[0];
    const std::vector<uint8_t> ports_guid = {0x78, 0xE9, 0x36, 0x4D, 0x25, 0xE3, 0xCE, 0x11,
                                             0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18};
    EXPECT_EQ(set.data, ports_guid);
    EXPECT_EQ(set.args[1], 0u);  // no enumerator
    EXPECT_EQ(set.args[2], 0u);  // no window
    EXPECT_EQ(set.args[3], 0u);  // flags 0: present or not

    const std::vector<Call> enums = plat::testing::calls_named("SetupDiEnumDeviceInfo");
    ASSERT_EQ(enums.size(), 2u);  // stopped at the probe found
    for (size_t i = 0; i < enums.size(); ++i) {
        EXPECT_EQ(enums[i].args[1], i);
        plat::DWORD cb_size = 0;
        std::memcpy(&cb_size, enums[i].data.data(), sizeof(cb_size));
        EXPECT_EQ(cb_size, 28u);
    }
    // One id and one friendly name for each device walked (both present, both short names).
    const std::vector<Call> ids = plat::testing::calls_named("CM_Get_Device_IDW");
    ASSERT_EQ(ids.size(), enums.size());
    for (const Call& id : ids) EXPECT_EQ(id.args[2], 200u);
    const std::vector<Call> names_read =
        plat::testing::calls_named("SetupDiGetDeviceRegistryPropertyW");
    ASSERT_EQ(names_read.size(), enums.size());
    for (const Call& name : names_read) {
        EXPECT_EQ(name.args[2], 12u);   // SPDRP_FRIENDLYNAME
        EXPECT_EQ(name.args[5], 400u);  // buffer bytes
    }
    const std::vector<std::string> names = plat::testing::call_names();
    EXPECT_EQ(names.back(), "SetupDiDestroyDeviceInfoList");
    // The set that was walked is the one released.
    EXPECT_EQ(plat::testing::calls_named("SetupDiDestroyDeviceInfoList")[0].args[0],
              enums[0].args[0]);
}

// The device matches at index 0, so the search gets as far as storing its result; with no place
// given it skips the store and still releases the set.
TEST_F(PortDiscoveryTest, NullPlaceIsAllowed) {
    plat::testing::set_device_list({named(u"Corvid Debug Probe (COM7)")});
    com_find_port(0, nullptr);
    EXPECT_EQ(plat::testing::calls_named("SetupDiDestroyDeviceInfoList").size(), 1u);
}

TEST_F(PortDiscoveryTest, ListsEveryProbeWithItsPositionNumberAndName) {
    plat::testing::set_device_list(
        {named(u"Corvid Debug Probe (COM9)"), named(u"USB Serial Port (COM1)"),
         absent(u"Corvid Debug Probe (COM2)"),
         named(u"Corvid Emulator CDC Serial Port \u00dcnit \u2013 (COM300)"),
         named(u"Corvid Debug Probe \U0001F426")});
    CVIO_ProbeInfo entries[4];
    // Fills the entries with a pattern so that a write past the last probe found would show in
    // entries[3].
    std::memset(entries, 0x7F, sizeof(entries));
    // Starts at a value that is not the answer, so the count must really be written.
    uint32_t count = 99;
    ASSERT_EQ(list_probes(entries, 4, &count), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(entries[0].index, 0u);
    EXPECT_EQ(entries[0].com_number, 9u);
    EXPECT_STREQ(entries[0].friendly_name, "Corvid Debug Probe (COM9)");
    // The USB port and the absent probe between the two take no position, so the fourth device in
    // the list is probe 1.
    EXPECT_EQ(entries[1].index, 1u);
    EXPECT_EQ(entries[1].com_number, 300u);
    EXPECT_STREQ(entries[1].friendly_name,
                 "Corvid Emulator CDC Serial Port \xC3\x9Cnit \xE2\x80\x93 (COM300)");
    EXPECT_EQ(entries[2].index, 2u);
    EXPECT_EQ(entries[2].com_number, 2u);  // no COM in the name: its position
    // The last character is two UTF-16 units that must be joined into one 4-byte UTF-8 sequence;
    // converting each half alone would give other bytes.
    EXPECT_STREQ(entries[2].friendly_name, "Corvid Debug Probe \xF0\x9F\x90\xA6");
    EXPECT_EQ(entries[3].index, 0x7F7F7F7Fu);  // beyond the probes found: untouched

    // The same walk as com_find_port: position 1 is the COM300 probe.
    EXPECT_EQ(find(1), 300u);
}

TEST_F(PortDiscoveryTest, ListingCountsBeyondItsCapacityAndRefusesBadArguments) {
    plat::testing::set_device_list(
        {named(u"Corvid Debug Probe (COM9)"), named(u"Corvid Debug Probe (COM4)")});
    CVIO_ProbeInfo one[1];
    uint32_t count = 0;
    ASSERT_EQ(list_probes(one, 1, &count), 0);
    // The count is the number of probes present, not of entries filled, so a caller can see that
    // its array was too small.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(one[0].com_number, 9u);
    // A null array is accepted with capacity 0, which lets a caller ask for the count first.
    ASSERT_EQ(list_probes(nullptr, 0, &count), 0);
    EXPECT_EQ(count, 2u);

    plat::testing::clear_calls();
    EXPECT_EQ(list_probes(nullptr, 1, &count), -1);
    EXPECT_EQ(list_probes(one, 1, nullptr), -1);
    // The arguments are checked before the system is asked for anything.
    EXPECT_TRUE(plat::testing::calls().empty());
}

TEST_F(PortDiscoveryTest, LongestNameThatFitsIsListedWhole) {
    // 199 characters and the terminator fill the 400-byte buffer exactly.
    std::u16string name = u"Corvid Debug Probe (COM7)";
    // The name so far has 25 characters, so 174 are added. They follow the closing bracket and
    // leave the number 7 readable.
    name.append(199 - name.size(), u'x');
    plat::testing::set_device_list({named(name)});
    CVIO_ProbeInfo entry;
    uint32_t count = 0;
    ASSERT_EQ(list_probes(&entry, 1, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::strlen(entry.friendly_name), 199u);
    EXPECT_EQ(entry.com_number, 7u);
}

// VID, PID and serial number as the device instance id carries them, and the detail listing
// making the very calls of the plain one.
TEST_F(PortDiscoveryTest, DetailsComeFromTheDeviceInstanceId) {
    struct Case {
        const char16_t* id;
        uint32_t vid;
        uint32_t pid;
        const char* serial;
    };
    // VID and PID are hexadecimal in either letter case and count only as a pair: a bad digit or a
    // missing PID leaves both 0. The last part is taken as a serial number only if it holds no
    // "&", the mark of an id that Windows made up itself.
    const Case cases[] = {
        {u"USB\\VID_1209&PID_0001\\S0004", 0x1209, 0x0001, "S0004"},
        {u"usb\\vid_1209&pid_00fe\\abc", 0x1209, 0x00FE, "abc"},
        {u"USB\\VID_1209&PID_0001&MI_00\\6&2A3B&0&0000", 0x1209, 0x0001, ""},  // interface
        {u"USB\\VID_1209&PID_0001\\6&2A3B&0&2", 0x1209, 0x0001, ""},  // generated instance id
        {u"FTDIBUS\\VID_1209+PID_0001+A1\\0000", 0, 0, ""},
        {u"USB\\VID_12G9&PID_0001\\X1", 0, 0, ""},
        {u"USB\\VID_1209", 0, 0, ""},
    };
    for (const Case& c : cases) {
        const std::u16string id = c.id;
        SCOPED_TRACE(std::string(id.begin(), id.end()));
        plat::testing::reset();
        ListedDevice device = named(u"Corvid Debug Probe (COM7)");
        device.instance_id = id;
        // The other port stands first, so the probe's index differs from its place in the device
        // list.
        plat::testing::set_device_list({named(u"USB Serial Port (COM1)"), device});
        CVIO_ProbeInfo plain;
        uint32_t count = 0;
        ASSERT_EQ(list_probes(&plain, 1, &count), 0);
        const std::vector<std::string> plain_calls = plat::testing::call_names();
        // Without this the detail listing's calls would be added to the plain ones and the
        // comparison would fail.
        plat::testing::clear_calls();
        CVIO_ProbeDetail detail;
        ASSERT_EQ(list_probe_details(&detail, 1, &count), 0);
        EXPECT_EQ(plat::testing::call_names(), plain_calls);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(detail.index, plain.index);
        EXPECT_EQ(detail.com_number, 7u);
        EXPECT_STREQ(detail.friendly_name, plain.friendly_name);
        EXPECT_EQ(detail.vid, c.vid);
        EXPECT_EQ(detail.pid, c.pid);
        EXPECT_STREQ(detail.serial_number, c.serial);
        // The path is the id as it was read, letter case included, even where no VID or PID could
        // be taken from it.
        EXPECT_EQ(std::string(detail.device_path), std::string(id.begin(), id.end()));
    }
}

// A name longer than the buffer is read again whole: the probe is kept, by its COM number at
// the end of the name, its text cut to the field on a character boundary.
TEST_F(PortDiscoveryTest, ALongerNameIsReadAgainAndCutNotDropped) {
    // The whole name has 19 + 290 + 7 = 316 characters and needs 634 bytes with its terminator,
    // well over the 400 of the first read.
    std::u16string name = u"Corvid Debug Probe ";
    name.append(290, u'\u00e9');  // two bytes each in UTF-8
    name += u" (COM7)";
    plat::testing::set_device_list({named(name), named(u"Corvid Debug Probe (COM4)")});
    CVIO_ProbeInfo entries[2];
    uint32_t count = 0;
    ASSERT_EQ(list_probes(entries, 2, &count), 0);
    ASSERT_EQ(count, 2u);
    // The number comes from the whole name; the cut text no longer contains it.
    EXPECT_EQ(entries[0].com_number, 7u);
    EXPECT_EQ(entries[1].com_number, 4u);
    std::string expected = "Corvid Debug Probe ";
    for (int i = 0; i < 290; ++i) expected += "\xC3\xA9";
    expected += " ";  // 600 bytes: the "(" would not fit
    EXPECT_EQ(std::string(entries[0].friendly_name), expected);
    EXPECT_EQ(find(0), 7u);

    const std::vector<Call> reads = plat::testing::calls_named("SetupDiGetDeviceRegistryPropertyW");
    // At least three, because find() above adds its own reads; the first three belong to
    // list_probes.
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[0].args[5], 400u);
    EXPECT_EQ(reads[1].args[5], (name.size() + 1) * 2);  // the size the first call asked for
    EXPECT_EQ(reads[2].args[5], 400u);                   // the next device as before
    EXPECT_EQ(plat::testing::live_allocations(), 0);
}

}  // namespace
