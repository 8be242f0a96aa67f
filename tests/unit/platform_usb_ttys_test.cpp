// Probes found on USB through sysfs, and the COM numbers they get and keep in the table of
// numbers, on a fake sysfs tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/double.h"
#include "platform/posix/com_table.h"
#include "platform/posix/usb_ttys.h"
#include "tests/support/fake_sysfs.h"

namespace {

using plat::posix::com_numbers_in;
using plat::posix::ComTable;
using plat::posix::usb_probes;
using plat::posix::UsbProbe;

struct Seen {
    unsigned com;
    std::string device;
    std::string product;
};

std::vector<Seen> seen_probes() {
    std::vector<Seen> out;
    for (const UsbProbe& p : usb_probes()) out.push_back(Seen{p.com, p.device, p.tty.product});
    return out;
}

// The numbers are part of what users see and pin: FNV-1a of the key, into 1..255.
constexpr unsigned kComOfSerial1 = 43;  // "serial CVD-0001 interface 1.0"
constexpr unsigned kComOfSerial2 = 63;  // "serial CVD-0002 interface 1.0"
constexpr unsigned kComOfPort15 = 44;   // "port 1-5 interface 1.0"

TEST(UsbProbeDiscovery, ProbesAmongOtherTtysAreNumberedFromTheirSerialNumbers) {
    test_support::FakeSysfs sysfs;
    sysfs.plug("ttyACM0", "1-1", "Corvid Debug Probe", "CVD-0001");
    sysfs.plug("ttyACM1", "1-2", "Acme CDC Modem", "ACME-7");
    sysfs.plug("ttyACM2", "1-3", "Corvid Emulator CDC Serial Port v2", "CVD-0002");
    sysfs.plug("ttyACM3", "1-4", "corvid debug probe", "CVD-0003");  // the case must match

    const std::vector<Seen> found = seen_probes();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].com, kComOfSerial1);
    EXPECT_EQ(found[0].device, sysfs.dev() + "/ttyACM0");
    EXPECT_EQ(found[0].product, "Corvid Debug Probe");
    EXPECT_EQ(found[1].com, kComOfSerial2);
    EXPECT_EQ(found[1].device, sysfs.dev() + "/ttyACM2");
}

TEST(UsbProbeDiscovery, ARepluggedProbeGetsItsNumberAgain) {
    test_support::FakeSysfs sysfs;
    sysfs.plug("ttyACM0", "1-1", "Corvid Debug Probe", "CVD-0001");
    sysfs.plug("ttyACM1", "1-3", "Corvid Debug Probe", "CVD-0002");
    sysfs.plug("ttyACM2", "1-5", "Corvid Debug Probe", "");  // no serial number

    sysfs.unplug("ttyACM0");
    sysfs.unplug("ttyACM2");
    std::vector<Seen> found = seen_probes();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].com, kComOfSerial2);

    // Back in another port under another tty name: the serial number keeps its number; the
    // one without a serial number keeps its own in the same port.
    sysfs.plug("ttyACM4", "2-1", "Corvid Debug Probe", "CVD-0001");
    sysfs.plug("ttyACM5", "1-5", "Corvid Debug Probe", "");
    found = seen_probes();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].com, kComOfSerial1);
    EXPECT_EQ(found[0].device, sysfs.dev() + "/ttyACM4");
    EXPECT_EQ(found[1].com, kComOfPort15);
    EXPECT_EQ(found[1].device, sysfs.dev() + "/ttyACM5");
    EXPECT_EQ(found[2].com, kComOfSerial2);
}

TEST(UsbProbeDiscovery, NothingIsFoundWithoutATtyClass) {
    setenv("CORVIDU_IO_SYSFS", "/nonexistent/corvidu/sysfs", 1);
    EXPECT_TRUE(usb_probes().empty());
    unsetenv("CORVIDU_IO_SYSFS");
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tty that COM port `com` opens, as the serial port finds it; empty for none.
std::string device_of(unsigned com) {
    for (const UsbProbe& p : usb_probes()) {
        if (p.com == com) return p.device;
    }
    return std::string();
}

unsigned com_of(const std::string& serial) {
    for (const UsbProbe& p : usb_probes()) {
        if (p.tty.serial == serial) return p.com;
    }
    return 0;
}

// S0004 and S0019 both hash to 217. Whichever is attached first keeps 217 once the other comes,
// and after both are unplugged and plugged back in the other order, each has its number again
// and opens its own tty.
TEST(ComNumbers, CollidingSerialsNeverTakeEachOthersNumber) {
    const char* const orders[2][2] = {{"S0004", "S0019"}, {"S0019", "S0004"}};
    for (const auto& order : orders) {
        SCOPED_TRACE(std::string(order[0]) + " first");
        test_support::FakeSysfs sysfs;
        sysfs.plug("ttyACM0", "1-1", "Corvid Debug Probe", order[0]);
        ASSERT_EQ(com_of(order[0]), 217u);
        sysfs.plug("ttyACM1", "1-2", "Corvid Debug Probe", order[1]);
        EXPECT_EQ(com_of(order[0]), 217u);
        EXPECT_EQ(com_of(order[1]), 218u);
        EXPECT_EQ(device_of(217), sysfs.dev() + "/ttyACM0");

        sysfs.unplug("ttyACM0");
        sysfs.unplug("ttyACM1");
        EXPECT_EQ(device_of(217), "");
        sysfs.plug("ttyACM2", "2-1", "Corvid Debug Probe", order[1]);
        EXPECT_EQ(com_of(order[1]), 218u);  // alone now, and still not on 217
        sysfs.plug("ttyACM3", "2-2", "Corvid Debug Probe", order[0]);
        EXPECT_EQ(com_of(order[0]), 217u);
        EXPECT_EQ(device_of(218), sysfs.dev() + "/ttyACM2");

        EXPECT_EQ(file_text(sysfs.com_table()),
                  "# corvidu_io COM numbers: <number> <key>\n"
                  "217 serial " +
                      std::string(order[0]) +
                      " interface 1.0\n"
                      "218 serial " +
                      std::string(order[1]) + " interface 1.0\n");
    }
}

// Two colliding probes found at once, with no table yet, are settled in key order, whatever
// the order that sysfs lists them in.
TEST(ComNumbers, ProbesFirstSeenTogetherAreNumberedInKeyOrder) {
    test_support::FakeSysfs sysfs;
    sysfs.plug("ttyACM0", "1-1", "Corvid Debug Probe", "S0019");
    sysfs.plug("ttyACM1", "1-2", "Corvid Debug Probe", "S0004");
    EXPECT_EQ(com_of("S0004"), 217u);
    EXPECT_EQ(com_of("S0019"), 218u);
}

class ComTableTest : public ::testing::Test {
protected:
    void SetUp() override { plat::testing::reset(); }
    void TearDown() override { plat::testing::reset(); }
    test_support::FakeSysfs sysfs;  // for its folder
    ComTable table{sysfs.com_table(), true, ""};
};

std::vector<std::string> keys_from(int first, int count) {
    std::vector<std::string> keys;
    for (int i = first; i < first + count; ++i) {
        keys.push_back("serial S" + std::to_string(i) + " interface 1.0");
    }
    return keys;
}

// 255 numbers: every attached probe beyond them is reported and gets none; a new probe takes
// over the number of one that is not attached now, never one of an attached probe.
TEST_F(ComTableTest, BeyondTheNumbersAProbeIsReportedAndAbsentProbesGiveWay) {
    std::vector<std::string> keys = keys_from(0, 256);
    const std::vector<unsigned> numbers = com_numbers_in(table, keys);
    std::vector<unsigned> given(numbers.begin(), numbers.end());
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given[0], 0u);  // one left without
    for (unsigned i = 1; i < 256; ++i) ASSERT_EQ(given[i], i);
    const size_t without =
        static_cast<size_t>(std::find(numbers.begin(), numbers.end(), 0u) - numbers.begin());
    const std::vector<std::string>& log = plat::testing::debug_output();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("no COM number is left for the probe \"" + keys[without] + "\""),
              std::string::npos)
        << log[0];

    // Only the first is attached now beside the one left over: it takes an absent one's number.
    const unsigned first = numbers[0];
    const std::vector<unsigned> again = com_numbers_in(table, {keys[0], keys[without]});
    EXPECT_EQ(again[0], first);
    EXPECT_NE(again[1], 0u);
    EXPECT_NE(again[1], first);
    EXPECT_EQ(com_numbers_in(table, {keys[without]}), std::vector<unsigned>{again[1]});
}

// Lines that cannot be read, or that give a number or a key a second time, are passed over.
TEST_F(ComTableTest, AHandWrittenTableIsReadLineByLine) {
    std::ofstream(table.path) << "# made by hand\n"
                                 "17 serial A interface 1.0\n"
                                 "17 serial B interface 1.0\n"  // 17 is A's
                                 "18 serial A interface 1.0\n"  // A has 17
                                 "256 serial C interface 1.0\n"
                                 "017 serial D interface 1.0\n"
                                 "20serial E interface 1.0\n"
                                 "21 serial F interface 1.0\r\n";
    const std::vector<unsigned> numbers =
        com_numbers_in(table, {"serial A interface 1.0", "serial F interface 1.0"});
    EXPECT_EQ(numbers, (std::vector<unsigned>{17, 21}));
    EXPECT_TRUE(plat::testing::debug_output().empty());
}

// A line cut short (a writer stopped mid-line, a full disk) is no entry and holds no number:
// neither a last line without its newline nor one whose key lacks its interface.
TEST_F(ComTableTest, ALineCutShortHoldsNoNumber) {
    const std::vector<std::pair<const char*, const char*>> tables = {
        {"217 serial S0004 interface 1.0\n218 serial S00", "no newline"},
        {"217 serial S0004 interface 1.0\n218 serial S00\n", "no interface"},
        {"217 serial S0004 interface 1.0\n218 serial S0019 interface \n", "interface empty"},
        {"217 serial S0004 interface 1.0\n218 serial S0019 interface 1.0", "a whole key"},
        {"217 serial S0004 interface 1.0\n218 serial  interface 1.0\n", "no serial"},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.second);
        std::ofstream(table.path, std::ios::trunc) << t.first;
        // S0019 hashes to 217 as S0004 does: with 218 held it would go on to 219.
        EXPECT_EQ(com_numbers_in(table, {"serial S0019 interface 1.0"}),
                  std::vector<unsigned>{218});
        EXPECT_NE(file_text(table.path).find("\n218 serial S0019 interface 1.0\n"),
                  std::string::npos)
            << file_text(table.path);
    }
}

// The lock is the table's writers' alone: its file is made 0600 (0660 where the folder's
// group may write in the folder), and one left readable by others is narrowed, for anyone who
// may open it may hold it and stop every write.
TEST_F(ComTableTest, TheLockFileIsTheWritersAlone) {
    const std::string lock = table.path + ".lock";
    const std::string folder = table.path.substr(0, table.path.rfind('/'));
    struct Case {
        mode_t folder_mode;
        bool stale_lock;  // a lock file 0666 there before
        mode_t lock_mode;
    };
    const Case cases[] = {{0700, false, 0600}, {0755, true, 0600}, {02775, false, 0660}};
    int key = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder_mode);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        unlink(lock.c_str());
        if (c.stale_lock) {
            ASSERT_EQ(close(open(lock.c_str(), O_CREAT | O_WRONLY, 0666)), 0);
            ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
        }
        ASSERT_NE(com_numbers_in(table, {"serial L" + std::to_string(++key) + " interface 1.0"}),
                  std::vector<unsigned>{0});
        struct stat st;
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.lock_mode);
    }
    EXPECT_TRUE(plat::testing::debug_output().empty());
}

// Another holder of the lock: a new number is given for now, after a bounded wait, and said
// once; the next listing a moment later neither waits again nor says it again.
TEST_F(ComTableTest, AHeldLockCostsOneBoundedWaitAndOneNote) {
    ASSERT_NE(com_numbers_in(table, {"serial H0 interface 1.0"}), std::vector<unsigned>{0});
    const int holder = open((table.path + ".lock").c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::vector<std::string> keys = {"serial H0 interface 1.0", "serial H1 interface 1.0"};
    for (int walk = 0; walk < 2; ++walk) {
        SCOPED_TRACE(walk);
        const auto start = std::chrono::steady_clock::now();
        const std::vector<unsigned> numbers = com_numbers_in(table, keys);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(numbers[1], 0u);
        EXPECT_LT(took, walk == 0 ? std::chrono::seconds(3) : std::chrono::milliseconds(200));
    }
    close(holder);
    ASSERT_EQ(plat::testing::debug_output().size(), 1u);
    EXPECT_NE(plat::testing::debug_output()[0].find("cannot be written"), std::string::npos);
    EXPECT_EQ(file_text(table.path).find("H1"), std::string::npos);
}

// Writers at once, each with a new probe whose number collides with the others': each gets a
// number of its own and the table keeps them all.
TEST_F(ComTableTest, ConcurrentWritersNeverGiveOneNumberTwice) {
    const std::vector<std::string> keys = {
        "serial S0004 interface 1.0", "serial S0019 interface 1.0", "serial X1 interface 1.0",
        "serial X2 interface 1.0",    "serial X3 interface 1.0",    "serial X4 interface 1.0"};
    std::vector<unsigned> got(keys.size(), 0);
    std::vector<std::thread> writers;
    for (size_t i = 0; i < keys.size(); ++i) {
        writers.emplace_back([&, i] { got[i] = com_numbers_in(table, {keys[i]})[0]; });
    }
    for (std::thread& w : writers) w.join();
    std::vector<unsigned> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(sorted[0] == 0, false);
    // The table, read afresh, gives every key the number it got.
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(com_numbers_in(table, {keys[i]}), std::vector<unsigned>{got[i]}) << keys[i];
    }
}

// Beneath a system-wide table that is this user's to read only, its numbers hold, and the
// user's table records the numbers given beyond them, so that they too stay.
TEST_F(ComTableTest, AReadOnlySystemTableComesFirstAndTheUsersRecordsTheRest) {
    const std::string base = sysfs.com_table() + ".system";
    std::ofstream(base) << "217 serial S0019 interface 1.0\n";
    const ComTable layered{sysfs.com_table(), true, base};
    EXPECT_EQ(com_numbers_in(layered, {"serial S0004 interface 1.0"}), std::vector<unsigned>{218});
    EXPECT_EQ(com_numbers_in(layered, {"serial S0019 interface 1.0", "serial S0004 interface 1.0"}),
              (std::vector<unsigned>{217, 218}));
    EXPECT_EQ(file_text(base), "217 serial S0019 interface 1.0\n");  // never written
    EXPECT_NE(file_text(sysfs.com_table()).find("218 serial S0004 interface 1.0\n"),
              std::string::npos);
}

// A table that cannot be written still numbers the probes, for this listing, and says so.
TEST_F(ComTableTest, AnUnwritableTableNumbersForNowAndSaysSo) {
    const ComTable nowhere{"/proc/corvidu_io/none/com-numbers", true, ""};
    EXPECT_EQ(com_numbers_in(nowhere, {"serial S0004 interface 1.0"}), std::vector<unsigned>{217});
    ASSERT_EQ(plat::testing::debug_output().size(), 1u);
    EXPECT_NE(plat::testing::debug_output()[0].find("cannot be written"), std::string::npos);
}

}  // namespace
