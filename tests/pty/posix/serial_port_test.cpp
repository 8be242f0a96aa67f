// The posix layer's COM port on a bare pseudo-terminal pair: timed reads and writes, the
// device control block on termios, the settings it refuses, and exclusive opening.

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/pty/posix/pty_ports.h"

namespace {

using posix_test::Clock;
using posix_test::elapsed_ms;
using posix_test::in_child;

// Checks one COM port through the layer's Windows-style calls while the inherited fixture holds
// the pty's far end. The early tests cover reads, writes and line settings; the later ones cover
// refused settings, exclusive opening and the reason given for a failed open. Exclusive opening is
// tried from the same process, from a forked holder and from a child that has given up root.
// Children report through a pipe or an exit code, because a gtest failure recorded in a child does
// not reach the parent.
class SerialPortTest : public posix_test::PtyPorts {};

TEST_F(SerialPortTest, ReadThatGetsNothingEndsAfterItsTimeOut) {
    open_com7();
    set_timeouts(0, 8, 1000);
    uint8_t b = 0;
    // Preset to a value the read cannot produce, so the 0 below must come from ReadFile. An
    // expired read succeeds with zero bytes.
    plat::DWORD done = 99;
    const auto start = Clock::now();
    ASSERT_TRUE(plat::ReadFile(port, &b, 1, &done, nullptr));
    const long ms = elapsed_ms(start);
    EXPECT_EQ(done, 0u);
    EXPECT_GE(ms, 990);  // 8 x 1 + 1000
    EXPECT_LT(ms, 1600);
}

TEST_F(SerialPortTest, PartialReadReturnsWhatCameAfterTheTimeOut) {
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
    // The budget follows the 8 bytes requested, giving 1064 ms. With the 3 received it would be
    // 1024 ms and fall under this bound.
    EXPECT_GE(ms, 1050);  // 8 x 8 + 1000
    EXPECT_LT(ms, 1700);
}

TEST_F(SerialPortTest, ReadReturnsAsSoonAsAllBytesAreIn) {
    open_com7();
    set_timeouts(0, 8, 1000);
    probe_sends({1, 2, 3});
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        probe_sends({4, 5, 6, 7, 8});
    });
    uint8_t buf[8] = {0};
    plat::DWORD done = 0;
    const auto start = Clock::now();
    // Asserted only after the join, since leaving the test with the thread still joinable would
    // terminate the program.
    const plat::BOOL ok = plat::ReadFile(port, buf, 8, &done, nullptr);
    const long ms = elapsed_ms(start);
    late.join();
    ASSERT_TRUE(ok);
    ASSERT_EQ(done, 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], i + 1);
    // The lower bound shows the read waited for the second part, sent after 200 ms; the upper one
    // lies below the 1064 ms time-out, so the last byte ended it.
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 800);
}

TEST_F(SerialPortTest, PurgeDropsStaleInputAndClearCommErrorCountsIt) {
    open_com7();
    probe_sends({0xAA, 0xBB, 0xCC, 0x0D, 0x0A});
    // The pty delivers asynchronously; a purge made too early could miss bytes that then turn up
    // in the later read.
    wait_waiting(5);
    plat::DWORD errors = 7;
    plat::COMSTAT stat;
    ASSERT_TRUE(plat::ClearCommError(port, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 5u);
    EXPECT_EQ(errors, 0u);

    ASSERT_TRUE(plat::PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR));
    ASSERT_TRUE(plat::ClearCommError(port, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);

    // Gives the 8-byte read 200 ms in total. It returns the single new byte; any of the five
    // purged ones would raise the count.
    set_timeouts(0, 0, 200);
    probe_sends({0x42});
    uint8_t buf[8];
    plat::DWORD done = 0;
    ASSERT_TRUE(plat::ReadFile(port, buf, 8, &done, nullptr));
    ASSERT_EQ(done, 1u);  // only what came after the purge
    EXPECT_EQ(buf[0], 0x42);
}

TEST_F(SerialPortTest, WritesReachTheOtherEndUntranslated) {
    open_com7();
    // Includes line feed, carriage return, XON, XOFF and control bytes. An output line feed that
    // was expanded to CR LF would make the 10 bytes 11.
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
    plat::BYTE size, parity, stop;
    bool rtscts, xonxoff;
    // Needed next to baud because cfgetospeed returns a termios code, which on Linux is not the
    // plain rate.
    speed_t speed;
};

TEST_F(SerialPortTest, DeviceControlBlockRoundTripsThroughTermios) {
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
        // A fresh copy for each case, so flow control from one row cannot leak into the next.
        plat::DCB dcb = found;
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stop;
        dcb.fOutxCtsFlow = c.rtscts ? 1 : 0;
        // 2 is the handshake mode. It goes with fOutxCtsFlow because termios has one flag for both
        // directions.
        dcb.fRtsControl = c.rtscts ? 2 : 0;
        dcb.fDtrControl = 0;
        dcb.fOutX = c.xonxoff ? 1 : 0;
        dcb.fInX = c.xonxoff ? 1 : 0;
        dcb.fAbortOnError = 1;
        ASSERT_TRUE(plat::SetCommState(port, &dcb));

        // The line as the kernel holds it.
        termios t;
        // Reads the same tty through the test's descriptor, so the check does not depend on the
        // layer's own GetCommState.
        ASSERT_EQ(tcgetattr(slaves.back(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & PARENB, 0u);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == 2);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonxoff);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonxoff);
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
        // termios has no place for this limit; it has to come back as first reported.
        EXPECT_EQ(back.XonLim, found.XonLim);
    }

    plat::DCB odd = found;
    // Refused, not rounded: Linux termios defines no constant for this rate.
    odd.BaudRate = 14400;  // a Windows rate that the line has not
    EXPECT_FALSE(plat::SetCommState(port, &odd));
}

TEST_F(SerialPortTest, PortsOpenOnlyByTheirDevicePathOnATty) {
    ASSERT_GE(add_pty(4), 0);
    write_file("COM5", "not a tty");
    EXPECT_EQ(open_com("\\\\.\\COM5"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_com("\\\\.\\COM6"), INVALID_HANDLE_VALUE);   // no entry
    EXPECT_EQ(open_com("\\\\.\\COM4/"), INVALID_HANDLE_VALUE);  // nothing after the number
    // Neither dots nor a slash may pass as part of the port number, or a name could lead the
    // lookup elsewhere.
    EXPECT_EQ(open_com("\\\\.\\COM../COM4"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_com("COM4"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_com(nullptr), INVALID_HANDLE_VALUE);

    plat::HANDLE h = open_com("\\\\.\\COM4");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(plat::CloseHandle(h));
    EXPECT_FALSE(plat::CloseHandle(h));
    EXPECT_FALSE(plat::CloseHandle(INVALID_HANDLE_VALUE));
    uint8_t b = 0;
    plat::DWORD done = 5;
    // The handle was closed above, so the read must fail and still set the count to 0.
    EXPECT_FALSE(plat::ReadFile(h, &b, 1, &done, nullptr));
    EXPECT_EQ(done, 0u);
}

TEST_F(SerialPortTest, ReadFailsOnceTheFarEndHasGone) {
    open_com7();
    set_timeouts(0, 8, 1000);
    // The probe's end goes away: the master and every other slave descriptor close.
    close(masters.back());
    // Already closed, so TearDown must not close that descriptor number a second time.
    masters.pop_back();
    uint8_t b = 0;
    plat::DWORD done = 9;
    const auto start = Clock::now();
    EXPECT_FALSE(plat::ReadFile(port, &b, 1, &done, nullptr));
    EXPECT_EQ(done, 0u);
    // Well below the 1008 ms time-out: the hang-up itself ends the read, as a failure.
    EXPECT_LT(elapsed_ms(start), 500);
}

// The library sets 115200 8N1 without flow control and puts back what GetCommState gave; any
// other mode is refused, and the line is left as it was.
TEST_F(SerialPortTest, SettingsThatTheLibraryNeverAsksForAreRefused) {
    open_com7();
    plat::DCB found;
    ASSERT_TRUE(plat::GetCommState(port, &found));
    termios before;
    ASSERT_EQ(tcgetattr(slaves.back(), &before), 0);

    struct Refused {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(plat::DCB*);
    };
    const Refused refused[] = {
        {"mark parity", [](plat::DCB* d) { d->Parity = 3; }},
        {"space parity", [](plat::DCB* d) { d->Parity = 4; }},
        {"1.5 stop bits", [](plat::DCB* d) { d->StopBits = 1; }},
        {"9 data bits", [](plat::DCB* d) { d->ByteSize = 9; }},
        {"DSR flow control", [](plat::DCB* d) { d->fOutxDsrFlow = 1; }},
        {"DSR sensitivity", [](plat::DCB* d) { d->fDsrSensitivity = 1; }},
        {"DTR handshake", [](plat::DCB* d) { d->fDtrControl = 2; }},
        {"RTS toggle", [](plat::DCB* d) { d->fRtsControl = 3; }},
        {"null stripping", [](plat::DCB* d) { d->fNull = 1; }},
        {"error character", [](plat::DCB* d) { d->fErrorChar = 1; }},
        {"non-binary mode", [](plat::DCB* d) { d->fBinary = 0; }},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        plat::DCB dcb = found;
        dcb.BaudRate = 9600;  // would show on the line if anything were applied
        // Changes a single field of an otherwise usable block. 9600 itself is accepted in the
        // round-trip test, so the refusal is due to this field.
        r.change(&dcb);
        EXPECT_FALSE(plat::SetCommState(port, &dcb));
        termios after;
        ASSERT_EQ(tcgetattr(slaves.back(), &after), 0);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        // Comparing the whole flag words also catches a setting that was applied in part before
        // the call failed.
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
    }

    struct Timeouts {
        const char* what;
        plat::DWORD interval, multiplier, constant;
        // Whether SetCommTimeouts accepts the row.
        bool taken;
    };
    const Timeouts timeouts[] = {
        {"the library's first: no interval, 8 ms a byte + 1 s", MAXDWORD, 8, 1000, true},
        {"the library's final", 0, 8, 1000, true},
        {"no time-out at all", 0, 0, 0, true},
        {"return at once", MAXDWORD, 0, 0, false},
        {"first byte only", MAXDWORD, MAXDWORD, 500, false},
        {"a gap between bytes", 20, 0, 1000, false},
    };
    for (const Timeouts& t : timeouts) {
        SCOPED_TRACE(t.what);
        plat::COMMTIMEOUTS set = {t.interval, t.multiplier, t.constant, 1000, 0};
        plat::COMMTIMEOUTS last;
        // Read before the attempt, because a refused row must leave the previous values. The rows
        // build on each other: the last three are refused, so each still reads back 0, 0, 0 from
        // the third.
        ASSERT_TRUE(plat::GetCommTimeouts(port, &last));
        EXPECT_EQ(plat::SetCommTimeouts(port, &set) != 0, t.taken);
        plat::COMMTIMEOUTS now;
        ASSERT_TRUE(plat::GetCommTimeouts(port, &now));
        const plat::COMMTIMEOUTS& expect = t.taken ? set : last;
        EXPECT_EQ(now.ReadIntervalTimeout, expect.ReadIntervalTimeout);
        EXPECT_EQ(now.ReadTotalTimeoutMultiplier, expect.ReadTotalTimeoutMultiplier);
        EXPECT_EQ(now.ReadTotalTimeoutConstant, expect.ReadTotalTimeoutConstant);
    }
}

// A second open of a port in use fails as on Windows (access denied) and leaves the line alone:
// its settings unchanged, nothing written. Once the first closes, the port opens again.
TEST_F(SerialPortTest, ASecondOpenOfAPortInUseIsRefusedUntilTheFirstCloses) {
    open_com7();
    termios held;
    ASSERT_EQ(tcgetattr(slaves.back(), &held), 0);
    held.c_iflag |= ICRNL;  // the holder's own setting, which an opener's binary line clears
    ASSERT_EQ(tcsetattr(slaves.back(), TCSANOW, &held), 0);

    plat::PortOpen opened;
    EXPECT_EQ(open_com("\\\\.\\COM7", &opened), INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(opened.fault, plat::OpenFault::InUse);
    termios after;
    ASSERT_EQ(tcgetattr(slaves.back(), &after), 0);
    EXPECT_NE(after.c_iflag & ICRNL, 0u);
    EXPECT_TRUE(probe_received(100).empty());

    ASSERT_TRUE(plat::CloseHandle(port));
    port = open_com("\\\\.\\COM7", &opened);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(opened.fault, plat::OpenFault::None);
    const uint8_t byte = 0x5A;
    plat::DWORD done = 0;
    ASSERT_TRUE(plat::WriteFile(port, &byte, 1, &done, nullptr));
    EXPECT_EQ(probe_received(500), std::vector<uint8_t>{0x5A});
}

// Another process holds the port: the open fails as in use, and succeeds once it has let go.
TEST_F(SerialPortTest, APortHeldByAnotherProcessIsInUse) {
    ASSERT_GE(add_pty(7), 0);
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        plat::HANDLE h = open_com("\\\\.\\COM7");
        const char opened = h != INVALID_HANDLE_VALUE ? 1 : 0;
        (void)!write(ready[1], &opened, 1);
        char unused = 0;
        (void)!read(go[0], &unused, 1);
        if (h != INVALID_HANDLE_VALUE) plat::CloseHandle(h);
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    char opened = 0;
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    ASSERT_EQ(opened, 1);

    plat::PortOpen second;
    EXPECT_EQ(open_com("\\\\.\\COM7", &second), INVALID_HANDLE_VALUE);
    EXPECT_EQ(second.fault, plat::OpenFault::InUse);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);

    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    port = open_com("\\\\.\\COM7");
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
}

// Serves as both user and group id.
constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as an unprivileged user; the child's exit code. Root only.
int as_nobody(const std::string& ports_dir, const std::function<int()>& body) {
    // mkdtemp makes the directory for its owner alone, so another user could not follow the
    // entries. 98 here and 99 below mark a failed setup.
    if (chmod(ports_dir.c_str(), 0755) != 0) return 98;  // the user may look into it
    return in_child([&body] {
        // The group goes first: once the user id has been given up, the process may no longer
        // change its group.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 99;
        return body();
    });
}

// Turns the fault into a number that fits an exit code, which carries only 8 bits.
int fault_code(plat::OpenFault fault) {
    return static_cast<int>(fault);
}

// The tty's lock (TIOCEXCL) stops an unprivileged second opener at open() itself, and is lifted
// at close, even while the tty stays open elsewhere (here: the test's own slave descriptor).
TEST_F(SerialPortTest, AnUnprivilegedOpenerMeetsTheTtyLockUntilTheHolderCloses) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "SKIPPED LOUDLY: needs root to open the tty as another user; the tests "
                        "above cover the lock for this user";
    }
    open_com7();
    ASSERT_EQ(chown(slave_names.back().c_str(), kNobody, kNobody), 0);
    auto open_fault = [] {
        plat::PortOpen opened;
        plat::HANDLE h = open_com("\\\\.\\COM7", &opened);
        if (h != INVALID_HANDLE_VALUE) plat::CloseHandle(h);
        return fault_code(opened.fault);
    };
    EXPECT_EQ(as_nobody(dir, open_fault), fault_code(plat::OpenFault::InUse));
    ASSERT_TRUE(plat::CloseHandle(port));
    port = INVALID_HANDLE_VALUE;
    EXPECT_EQ(as_nobody(dir, open_fault), fault_code(plat::OpenFault::None));
}

TEST_F(SerialPortTest, AFailedOpenSaysWhy) {
    ASSERT_GE(add_pty(4), 0);
    write_file("COM5", "not a tty");
    link_entry("COM6", dir + "/nowhere");
    struct Case {
        const char* name;
        plat::OpenFault fault;
        plat::DWORD last_error;
    };
    const Case cases[] = {
        {"\\\\.\\COM9", plat::OpenFault::NotFound, ERROR_FILE_NOT_FOUND},  // no entry
        {"\\\\.\\COM6", plat::OpenFault::NotFound, ERROR_FILE_NOT_FOUND},  // dangling link
        {"COM4", plat::OpenFault::NotFound, ERROR_FILE_NOT_FOUND},         // not a device path
        {"\\\\.\\COM5", plat::OpenFault::Other, ERROR_GEN_FAILURE},        // not a tty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::PortOpen opened;
        EXPECT_EQ(open_com(c.name, &opened), INVALID_HANDLE_VALUE);
        EXPECT_EQ(opened.fault, c.fault);
        EXPECT_EQ(plat::GetLastError(), c.last_error);
    }

    // A tty that this user may not open.
    const std::string tty = slave_names.back();
    auto open_fault = [] {
        plat::PortOpen opened;
        plat::HANDLE h = open_com("\\\\.\\COM4", &opened);
        if (h != INVALID_HANDLE_VALUE) plat::CloseHandle(h);
        return fault_code(opened.fault) * 10 + (plat::GetLastError() == 5 ? 1 : 0);
    };
    const int denied = fault_code(plat::OpenFault::AccessDenied) * 10 + 1;
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(tty.c_str(), 0600), 0);  // root's alone
        EXPECT_EQ(as_nobody(dir, open_fault), denied);
    } else {
        ASSERT_EQ(chmod(tty.c_str(), 0200), 0);  // not even readable by its owner
        EXPECT_EQ(in_child(open_fault), denied);
    }
}

}  // namespace
