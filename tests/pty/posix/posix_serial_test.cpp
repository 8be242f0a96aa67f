// The posix platform layer on a bare pseudo-terminal pair: the library's COM port is the pty's
// slave side, reached through a ports directory; the test holds the master side and sees the
// wire from the probe's end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives the platform layer's Windows-style calls against a pty slave and checks timing, bytes,
// line settings, device listing and small system calls from both ends. The fixture makes a private
// directory, names it in CORVIDU_IO_PORTS and links pty slaves there as COMn entries, so the layer
// finds them by port name. Most serial tests call open_com7 first, which fills the shared master
// and port; set_timeouts, probe_sends and wait_waiting then work on those two. TearDown closes
// what is still open and removes the recorded paths, so a test that closes something early must
// also take it out of the shared state.
long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A pty pair whose slave is the entry COMn of a private ports directory.
class PosixSerialTest : public ::testing::Test {
protected:
    // Parent of the port entries, without a trailing slash; helpers join names to it with "/".
    std::string dir;
    // rmdir removes only an empty directory, so a file that a test creates here has to be recorded
    // or the directory stays behind.
    std::vector<std::string> made;  // paths to remove at the end
    std::vector<int> masters;
    std::vector<int> slaves;
    // The pty's far end for the port under test; -1 until open_com7 runs. It is also held in
    // masters, which is the list TearDown closes.
    int master = -1;
    plat::HANDLE port = INVALID_HANDLE_VALUE;

    void SetUp() override {
        // mkdtemp writes the unique suffix into this array, so it has to be a writable buffer and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/corvidu_ports_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("CORVIDU_IO_PORTS", dir.c_str(), 1);
        // A log path inherited from the caller's environment would otherwise receive this test's
        // debug output.
        unsetenv("CORVIDU_IO_DEBUG_LOG");
    }

    void TearDown() override {
        // The layer's handle goes first, while the pty behind it is still up; a test that closed
        // the port itself leaves INVALID_HANDLE_VALUE here.
        if (port != INVALID_HANDLE_VALUE) plat::CloseHandle(port);
        for (int fd : masters) close(fd);
        for (int fd : slaves) close(fd);
        for (const std::string& p : made) unlink(p.c_str());
        rmdir(dir.c_str());
        unsetenv("CORVIDU_IO_PORTS");
        unsetenv("CORVIDU_IO_DEBUG_LOG");
    }

    // A new pty pair linked as COMn; returns its master.
    int add_pty(unsigned com) {
        int m = -1;
        int s = -1;
        char name[128];
        // On failure nothing has been recorded yet, so -1 leaves no descriptors for TearDown to
        // close.
        if (openpty(&m, &s, name, nullptr, nullptr) != 0) return -1;
        masters.push_back(m);
        slaves.push_back(s);  // held open so the line stays up between the library's opens
        link_entry("COM" + std::to_string(com), name);
        return m;
    }

    void link_entry(const std::string& entry, const std::string& target) {
        const std::string path = dir + "/" + entry;
        // symlink does not check its target, which lets a test make a dangling entry on purpose.
        // The path is recorded only after the link exists.
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        made.push_back(path);
    }

    void write_file(const std::string& entry, const std::string& text) {
        const std::string path = dir + "/" + entry;
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before the next call looks at it.
        std::ofstream(path, std::ios::binary) << text;
        made.push_back(path);
    }

    // Opens with the arguments of a Windows serial client. The handle is not recorded anywhere:
    // the caller closes it or stores it in port.
    static plat::HANDLE open_com(const char* name) {
        plat::SECURITY_ATTRIBUTES sa = {sizeof(plat::SECURITY_ATTRIBUTES), nullptr, 1};
        return plat::CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    // Returns void because the ASSERT macros leave by a bare return; the results go to master and
    // port instead.
    void open_com7() {
        master = add_pty(7);
        ASSERT_GE(master, 0);
        port = open_com("\\\\.\\COM7");
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
    }

    void set_timeouts(plat::DWORD interval, plat::DWORD multiplier, plat::DWORD constant) {
        // The last two values are the write time-out, 1000 ms a byte and no constant, so a 10-byte
        // write may take up to 10 s.
        plat::COMMTIMEOUTS t = {interval, multiplier, constant, 1000, 0};
        ASSERT_TRUE(plat::SetCommTimeouts(port, &t));
    }

    // What the probe's end sends.
    void probe_sends(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Waits until the port has `n` bytes waiting (the pty moves them asynchronously).
    void wait_waiting(plat::DWORD n) {
        // Gives up after 200 rounds of 5 ms, about 1 s, without reporting it; the caller's own
        // check on the bytes then fails.
        for (int i = 0; i < 200; ++i) {
            plat::COMSTAT stat;
            plat::DWORD errors = 0;
            if (plat::ClearCommError(port, &errors, &stat) && stat.cbInQue >= n) return;
            usleep(5000);
        }
    }

    // What reached the probe's end within `ms`.
    std::vector<uint8_t> probe_received(int ms) {
        std::vector<uint8_t> got;
        pollfd p = {master, POLLIN, 0};
        // The first poll waits up to the caller's limit. After some bytes have come, a silence of
        // 50 ms ends the collection, so a frame that arrives in pieces is still gathered whole.
        while (poll(&p, 1, ms) > 0) {
            uint8_t buf[256];
            const ssize_t n = read(master, buf, sizeof(buf));
            // poll also wakes for a hang-up, where read gives no bytes; without this exit the loop
            // would spin.
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
            ms = 50;
        }
        return got;
    }
};

// A time-out is a success with zero bytes, not a failure. The budget is 8 x 1 + 1000 = 1008 ms,
// and the starting 99 in done proves that ReadFile writes the count.
TEST_F(PosixSerialTest, ReadThatGetsNothingEndsAfterItsTimeOut) {
    open_com7();
    set_timeouts(0, 8, 1000);
    uint8_t b = 0;
    plat::DWORD done = 99;
    const auto start = Clock::now();
    ASSERT_TRUE(plat::ReadFile(port, &b, 1, &done, nullptr));
    const long ms = elapsed_ms(start);
    EXPECT_EQ(done, 0u);
    EXPECT_GE(ms, 990);  // 8 x 1 + 1000
    EXPECT_LT(ms, 1600);
}

// The multiplier counts the bytes asked for, not those received: 8 x 8 + 1000 = 1064 ms. Counting
// the 3 received would give 1024 ms, which the lower bound of 1050 rejects.
TEST_F(PosixSerialTest, PartialReadReturnsWhatCameAfterTheTimeOut) {
    open_com7();
    set_timeouts(0, 8, 1000);
    probe_sends({0x01, 0x99, 0x66});
    uint8_t buf[8] = {0};
    plat::DWORD done = 0;
    const auto start = Clock::now();
    ASSERT_TRUE(plat::ReadFile(port, buf, 8, &done, nullptr));
    const long ms = elapsed_ms(start);
    ASSERT_EQ(done, 3u);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x99);
    EXPECT_EQ(buf[2], 0x66);
    EXPECT_GE(ms, 1050);  // 8 x 8 + 1000
    EXPECT_LT(ms, 1700);
}

TEST_F(PosixSerialTest, ReadReturnsAsSoonAsAllBytesAreIn) {
    open_com7();
    set_timeouts(0, 8, 1000);
    probe_sends({1, 2, 3});
    // The second part arrives at about 200 ms, well inside the 1064 ms budget, so a return before
    // 800 ms shows that the eighth byte ended the read and not the clock.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        probe_sends({4, 5, 6, 7, 8});
    });
    uint8_t buf[8] = {0};
    plat::DWORD done = 0;
    const auto start = Clock::now();
    // The result is kept and asserted after join: an ASSERT that returned here would destroy a
    // joinable thread, which terminates the program.
    const plat::BOOL ok = plat::ReadFile(port, buf, 8, &done, nullptr);
    const long ms = elapsed_ms(start);
    late.join();
    ASSERT_TRUE(ok);
    ASSERT_EQ(done, 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], i + 1);
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 800);
}

TEST_F(PosixSerialTest, ImmediateReadTimeOutsReturnAtOnce) {
    open_com7();
    // On Windows this combination, MAXDWORD with two zeros, means that a read takes what is
    // already queued and does not wait.
    set_timeouts(MAXDWORD, 0, 0);
    uint8_t buf[4];
    plat::DWORD done = 99;
    const auto start = Clock::now();
    ASSERT_TRUE(plat::ReadFile(port, buf, 4, &done, nullptr));
    EXPECT_EQ(done, 0u);
    EXPECT_LT(elapsed_ms(start), 100);

    probe_sends({9, 8});
    // A read that does not wait would miss bytes still crossing the pty, so both must be queued
    // first. Asking for 4 then gives the 2 that are there.
    wait_waiting(2);
    ASSERT_TRUE(plat::ReadFile(port, buf, 4, &done, nullptr));
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(buf[0], 9);
}

TEST_F(PosixSerialTest, PurgeDropsStaleInputAndClearCommErrorCountsIt) {
    open_com7();
    probe_sends({0xAA, 0xBB, 0xCC, 0x0D, 0x0A});
    wait_waiting(5);
    // Starts nonzero so that the check for 0 proves ClearCommError filled it in.
    plat::DWORD errors = 7;
    plat::COMSTAT stat;
    ASSERT_TRUE(plat::ClearCommError(port, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 5u);
    EXPECT_EQ(errors, 0u);

    ASSERT_TRUE(plat::PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR));
    ASSERT_TRUE(plat::ClearCommError(port, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);

    // With no multiplier the read of 8 ends after 200 ms whatever its size. Leftovers from before
    // the purge would raise the count above 1.
    set_timeouts(0, 0, 200);
    probe_sends({0x42});
    uint8_t buf[8];
    plat::DWORD done = 0;
    ASSERT_TRUE(plat::ReadFile(port, buf, 8, &done, nullptr));
    ASSERT_EQ(done, 1u);  // only what came after the purge
    EXPECT_EQ(buf[0], 0x42);
}

TEST_F(PosixSerialTest, WritesReachTheOtherEndUntranslated) {
    open_com7();
    // Holds bytes that a terminal line treats specially: with output processing on, 0x0A would
    // usually leave as 0x0D 0x0A and the 10 bytes would arrive as 11.
    const std::vector<uint8_t> frame = {0x01, 0x66, 0x99, 0x0A, 0x0D, 0x03, 0x11, 0x13, 0x04, 0xFF};
    plat::DWORD done = 0;
    ASSERT_TRUE(plat::WriteFile(port, frame.data(), static_cast<plat::DWORD>(frame.size()), &done,
                                nullptr));
    EXPECT_EQ(done, frame.size());
    EXPECT_EQ(probe_received(500), frame);
}

// A pty carries no character frame: its driver holds every line at 8 bits without parity, so
// data bits and parity show only in the 8N cases; speed, stop bits and flow control it keeps.
struct LineCase {
    const char* what;
    plat::DWORD baud;
    // In DCB coding, where stop is 0 (ONESTOPBIT) for one bit and 2 for two.
    plat::BYTE size, parity, stop;
    bool rtscts, xonxoff;
    // The termios constant for baud. On Linux it is a code and not the rate itself, so the table
    // needs both.
    speed_t speed;
};

TEST_F(PosixSerialTest, DeviceControlBlockRoundTripsThroughTermios) {
    open_com7();
    plat::DCB found;
    ASSERT_TRUE(plat::GetCommState(port, &found));
    EXPECT_EQ(found.DCBlength, sizeof(plat::DCB));

    const LineCase cases[] = {
        {"115200 8N1, no flow control", 115200, 8, NOPARITY, ONESTOPBIT, false, false, B115200},
        {"9600 8N2, RTS/CTS", 9600, 8, NOPARITY, 2, true, false, B9600},
        {"57600 8N1, XON/XOFF", 57600, 8, NOPARITY, ONESTOPBIT, false, true, B57600},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the settings read at the beginning, so fields not set below keep values the
        // layer itself reported and no case inherits from the one before.
        plat::DCB dcb = found;
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stop;
        // termios has a single CRTSCTS flag for both directions, so CTS on output and RTS
        // handshake (2) are switched together.
        dcb.fOutxCtsFlow = c.rtscts ? 1 : 0;
        dcb.fRtsControl = c.rtscts ? 2 : 0;
        dcb.fDtrControl = 0;
        dcb.fOutX = c.xonxoff ? 1 : 0;
        dcb.fInX = c.xonxoff ? 1 : 0;
        // termios has no flag for this, so reading back 1 below shows that the layer keeps the
        // value beside the line settings.
        dcb.fAbortOnError = 1;
        ASSERT_TRUE(plat::SetCommState(port, &dcb));

        // The line as the kernel holds it.
        termios t;
        // Terminal settings belong to the tty and not to a descriptor, so the test's own slave
        // descriptor shows what the layer set through its handle.
        ASSERT_EQ(tcgetattr(slaves.back(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & PARENB, 0u);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == 2);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonxoff);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonxoff);
        // Any of these flags would alter or hold back binary data: line buffering, echo, signals
        // from control bytes, CR/LF mapping or stripping of the eighth bit.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);

        plat::DCB back;
        ASSERT_TRUE(plat::GetCommState(port, &back));
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.ByteSize, c.size);
        EXPECT_EQ(back.Parity, c.parity);
        EXPECT_EQ(back.StopBits, c.stop);
        EXPECT_EQ(back.fOutxCtsFlow, dcb.fOutxCtsFlow);
        EXPECT_EQ(back.fRtsControl, dcb.fRtsControl);
        EXPECT_EQ(back.fDtrControl, 0u);
        EXPECT_EQ(back.fOutX, dcb.fOutX);
        EXPECT_EQ(back.fInX, dcb.fInX);
        EXPECT_EQ(back.fAbortOnError, 1u);
        EXPECT_EQ(back.XonLim, found.XonLim);
    }

    plat::DCB odd = found;
    // termios on Linux has no constant for 14400, and the call has to fail rather than settle on a
    // nearby rate.
    odd.BaudRate = 14400;  // a Windows rate that the line has not
    EXPECT_FALSE(plat::SetCommState(port, &odd));
}

TEST_F(PosixSerialTest, PortsOpenOnlyByTheirDevicePathOnATty) {
    // COM4 really exists, so the misspelt forms of it below fail for their form and not for want
    // of a port.
    ASSERT_GE(add_pty(4), 0);
    write_file("COM5", "not a tty");
    EXPECT_EQ(open_com("\\\\.\\COM5"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_com("\\\\.\\COM6"), INVALID_HANDLE_VALUE);   // no entry
    EXPECT_EQ(open_com("\\\\.\\COM4/"), INVALID_HANDLE_VALUE);  // nothing after the number
    // Only a number may follow COM; otherwise the name could carry path separators into the ports
    // directory lookup.
    EXPECT_EQ(open_com("\\\\.\\COM../COM4"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_com("COM4"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_com(nullptr), INVALID_HANDLE_VALUE);

    plat::HANDLE h = open_com("\\\\.\\COM4");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(plat::CloseHandle(h));
    // A closed handle has to be recognised as such: a second close and a later read both return
    // FALSE, and the read resets done from 5 to 0.
    EXPECT_FALSE(plat::CloseHandle(h));
    EXPECT_FALSE(plat::CloseHandle(INVALID_HANDLE_VALUE));
    uint8_t b = 0;
    plat::DWORD done = 5;
    EXPECT_FALSE(plat::ReadFile(h, &b, 1, &done, nullptr));
    EXPECT_EQ(done, 0u);
}

TEST_F(PosixSerialTest, ReadFailsOnceTheFarEndHasGone) {
    open_com7();
    set_timeouts(0, 8, 1000);
    // The probe's end goes away: the master and every other slave descriptor close.
    close(masters.back());
    // Taken off the list so that TearDown does not close the same descriptor number again.
    masters.pop_back();
    uint8_t b = 0;
    plat::DWORD done = 9;
    const auto start = Clock::now();
    EXPECT_FALSE(plat::ReadFile(port, &b, 1, &done, nullptr));
    EXPECT_EQ(done, 0u);
    // The time-out would be 1008 ms and would return TRUE with no bytes; failing within 500 ms
    // tells a lost line from a quiet one.
    EXPECT_LT(elapsed_ms(start), 500);
}

struct Listed {
    std::string id;
    bool present;
    bool named;
    std::u16string name;
};

TEST_F(PosixSerialTest, DeviceListIsThePortsDirectoryInComOrder) {
    // Entries are made in the order 12, 7, 3, 100 and must list as 3, 7, 12, 100. Sorting by text
    // would put COM100 and COM12 before COM3.
    ASSERT_GE(add_pty(12), 0);
    write_file("COM12.name", "Corvid Debug Probe (COM12)\r\nsecond line\n");
    ASSERT_GE(add_pty(7), 0);  // a pty: no name file, not on USB
    link_entry("COM3", dir + "/nowhere");
    write_file("COM3.name", "Corvid Emulator CDC Serial Port (COM3)");
    ASSERT_GE(add_pty(100), 0);
    // UTF-8 of two, three and four bytes a character; the last, U+1F426, needs the surrogate pair
    // D83D DC26 in the UTF-16 result.
    write_file("COM100.name", "B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x90\xA6\n");
    // None of these four is a port entry: no number, a letter, a leading zero, another name.
    // Together with the .name files they must not raise the count above 4.
    write_file("COM", "");
    write_file("COMx", "");
    write_file("COM07", "");
    write_file("notes.txt", "");

    static const plat::GUID ports = {
        0x4D36E978u, 0xE325u, 0x11CEu, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    plat::HDEVINFO set = plat::SetupDiGetClassDevsW(&ports, nullptr, nullptr, 0);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    std::vector<Listed> listed;
    for (plat::DWORD i = 0;; ++i) {
        plat::SP_DEVINFO_DATA d;
        std::memset(&d, 0, sizeof(d));
        d.cbSize = sizeof(d);
        // The first index past the end returns FALSE, which is the loop's only way out.
        if (!plat::SetupDiEnumDeviceInfo(set, i, &d)) break;
        Listed l;
        plat::WCHAR id[200];
        EXPECT_EQ(plat::CM_Get_Device_IDW(d.DevInst, id, 200, 0), CR_SUCCESS);
        const std::u16string wide_id(id);
        // Narrows each UTF-16 unit to a char, which is enough to search for the ASCII port name.
        l.id.assign(wide_id.begin(), wide_id.end());
        plat::ULONG status = 0, problem = 0;
        l.present = plat::CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0) == CR_SUCCESS;
        plat::WCHAR name[200];
        // The buffer size is in bytes, not characters: 200 two-byte units make 400.
        l.named = plat::SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_FRIENDLYNAME, nullptr,
                                                          reinterpret_cast<plat::BYTE*>(name),
                                                          sizeof(name), nullptr) != 0;
        if (l.named) l.name = name;
        listed.push_back(l);
    }
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_NE(listed[0].id.find("COM3"), std::string::npos);
    EXPECT_NE(listed[1].id.find("COM7"), std::string::npos);
    EXPECT_NE(listed[2].id.find("COM12"), std::string::npos);
    EXPECT_NE(listed[3].id.find("COM100"), std::string::npos);
    EXPECT_FALSE(listed[0].present);  // the link resolves to nothing
    EXPECT_TRUE(listed[1].present);
    EXPECT_TRUE(listed[2].present);
    EXPECT_EQ(listed[0].name, u"Corvid Emulator CDC Serial Port (COM3)");
    EXPECT_FALSE(listed[1].named);
    // The name ends at the first line break, so the CR LF and the second line of the file are
    // gone.
    EXPECT_EQ(listed[2].name, u"Corvid Debug Probe (COM12)");
    EXPECT_EQ(listed[3].name, u"B\u00FCro \u20AC \U0001F426");

    // A buffer one byte short of name and terminator is refused, and the size needed given.
    plat::SP_DEVINFO_DATA d;
    std::memset(&d, 0, sizeof(d));
    d.cbSize = sizeof(d);
    ASSERT_TRUE(plat::SetupDiEnumDeviceInfo(set, 2, &d));
    // 26 characters and a terminator at 2 bytes each make 54; the call is told 53.
    plat::BYTE small[54];
    plat::DWORD required = 0;
    EXPECT_FALSE(plat::SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_FRIENDLYNAME, nullptr,
                                                         small, 53, &required));
    EXPECT_EQ(required, 54u);  // 26 characters and the terminator
    EXPECT_TRUE(plat::SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(plat::SetupDiDestroyDeviceInfoList(set));
}

TEST_F(PosixSerialTest, DeviceListOfAMissingDirectoryIsEmpty) {
    // Replaces the path that SetUp gave, so the layer must look at the variable again and not keep
    // an earlier value. The result is a valid empty set, which still has to be destroyed.
    setenv("CORVIDU_IO_PORTS", (dir + "/absent").c_str(), 1);
    static const plat::GUID ports = {
        0x4D36E978u, 0xE325u, 0x11CEu, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    plat::HDEVINFO set = plat::SetupDiGetClassDevsW(&ports, nullptr, nullptr, 0);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    plat::SP_DEVINFO_DATA d;
    d.cbSize = sizeof(d);
    EXPECT_FALSE(plat::SetupDiEnumDeviceInfo(set, 0, &d));
    EXPECT_TRUE(plat::SetupDiDestroyDeviceInfoList(set));
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(PosixSerialTest, DebugOutputGoesToTheNamedLogOnly) {
    const std::string log = dir + "/debug.log";
    // Recorded before the file exists, so it is removed even if a check fails midway.
    made.push_back(log);
    plat::OutputDebugStringA("lost: nobody listens\n");
    setenv("CORVIDU_IO_DEBUG_LOG", log.c_str(), 1);
    plat::OutputDebugStringA("CMD: DTC_IO_Open\n");
    plat::OutputDebugStringA("IO : no line end");
    plat::OutputDebugStringA(nullptr);
    // Text is appended as given, without an added line end; null adds nothing, and the message
    // sent before the variable was set is absent.
    EXPECT_EQ(read_all(log), "CMD: DTC_IO_Open\nIO : no line end");
    unsetenv("CORVIDU_IO_DEBUG_LOG");
    plat::OutputDebugStringA("after\n");
    EXPECT_EQ(read_all(log), "CMD: DTC_IO_Open\nIO : no line end");
}

TEST_F(PosixSerialTest, CurrentDirectoryAndFilesAnswerAsWindowsDoes) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const plat::DWORD n = static_cast<plat::DWORD>(std::strlen(cwd));
    char small[2] = {'x', 'x'};
    // Too small a buffer gives the size needed with the terminator, success the length without it:
    // for "/tmp" that is 5, then 4. The refused buffer keeps its 'x'.
    EXPECT_EQ(plat::GetCurrentDirectoryA(sizeof(small), small), n + 1);
    EXPECT_EQ(small[0], 'x');
    std::vector<char> buf(n + 1);
    EXPECT_EQ(plat::GetCurrentDirectoryA(n + 1, buf.data()), n);
    EXPECT_STREQ(buf.data(), cwd);

    write_file("opts.cfg", "[0]\n");
    // On posix a backslash is an ordinary file name character, so this opens only if file_open
    // turns it into a separator.
    std::string windows_path = dir + "\\opts.cfg";
    FILE* f = plat::file_open(windows_path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    plat::OSVERSIONINFOW v;
    std::memset(&v, 0, sizeof(v));
    v.dwOSVersionInfoSize = sizeof(v);
    ASSERT_TRUE(plat::GetVersionExW(&v));
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwMinorVersion, 0u);

    const plat::DWORD t0 = plat::GetTickCount();
    plat::Sleep(50);
    // Unsigned subtraction gives the right difference even if the tick counter wraps between the
    // two calls.
    const plat::DWORD slept = plat::GetTickCount() - t0;
    EXPECT_GE(slept, 50u);
    EXPECT_LT(slept, 500u);
}

}  // namespace
