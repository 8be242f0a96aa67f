// CVIO_GetLastFailure of the shipped library over the real serial path, each reason produced by
// its real cause: a missing port entry, a tty this user may not read, a port another process
// holds, a simulator that goes away while a reply is awaited, a garbled reply, a refused
// command, a FIFO as image.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corvidu_io.h"
#include "tests/pty/sim_process.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/link_exchange.h"

namespace {

constexpr unsigned kCom = 8;
const std::vector<uint8_t> kFirmwareVersionRequest = {0x00, 0x15, 0, 0, 0, 0, 0, 0, 0, 0};

CVIO_Failure last_failure() {
    CVIO_Failure f;
    std::memset(&f, 0x5A, sizeof(f));
    EXPECT_EQ(CVIO_GetLastFailure(&f), 0);
    return f;
}

// After refused opens of COM8: a link that does open, and one round trip on it. Once its reply
// is back, everything the probe got is traced, and it must be that link's own: the 56 break
// bytes of its open and its one request. A refused open that wrote would show more.
void expect_only_a_working_link_reached_the_probe(const pty_support::SimProcess& sim) {
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    EXPECT_GE(test_support::link_exchange(link, kFirmwareVersionRequest).size(), 3u);
    EXPECT_EQ(sim.break_bytes(), 56u);
    EXPECT_EQ(sim.host_payloads(), std::vector<std::vector<uint8_t>>{kFirmwareVersionRequest});
    ZQ55xx_Close(link);
}

size_t lines_with(const pty_support::SimProcess& sim, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : sim.trace_lines()) n += line.find(text) != std::string::npos;
    return n;
}

TEST(FailurePty, MissingPortEntryIsNoSuchPort) {
    pty_support::SimProcess sim(kCom);  // a ports directory with COM8 only
    ASSERT_TRUE(sim.started) << sim.error;
    ZQ_Link link = nullptr;
    EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(3), &link, nullptr, 0), -1);
    const CVIO_Failure f = last_failure();
    EXPECT_EQ(f.reason, CVIO_REASON_NO_SUCH_PORT);
    EXPECT_EQ(f.com_number, 3u);
    EXPECT_STREQ(f.text, "there is no port COM3");

    DTC_Handle handle = nullptr;
    EXPECT_EQ(DTC_IO_Open("USB:49155", "missing", &handle), DTC_ERR_FAILED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Open::missing");
    EXPECT_EQ(last_failure().reason, CVIO_REASON_NO_SUCH_PORT);
    EXPECT_TRUE(sim.host_payloads().empty());
}

// The reason of a ZQ55xx_Open of `port` (COM8 unless said) in a forked child, as its exit
// status, and its failure text in `text`; with `user`, the child first becomes that user.
int reason_in_child(const passwd* user, std::string* text, uint32_t port = ZQ_PORT_COM(kCom)) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        if (user != nullptr && (setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 ||
                                setuid(user->pw_uid) != 0)) {
            _exit(100);
        }
        ZQ_Link link = nullptr;
        if (ZQ55xx_Open(port, &link, nullptr, 0) == 0) _exit(101);
        CVIO_Failure f;
        CVIO_GetLastFailure(&f);
        const size_t length = strnlen(f.text, sizeof(f.text));
        if (write(pipe_fds[1], f.text, length) != static_cast<ssize_t>(length)) _exit(103);
        const bool com_named = port == ZQ_PORT_COM(kCom) ? f.com_number == kCom : f.com_number != 0;
        _exit(com_named ? f.reason : 102);
    }
    close(pipe_fds[1]);
    char buffer[sizeof(CVIO_Failure::text)];
    ssize_t n = 0;
    text->clear();
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
        text->append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(FailurePty, TtyWithoutReadPermissionIsAccessDenied) {
    pty_support::SimProcess sim(kCom);
    ASSERT_TRUE(sim.started) << sim.error;
    const std::string pty = sim.pty();
    ASSERT_FALSE(pty.empty());
    struct stat st {};
    ASSERT_EQ(stat(pty.c_str(), &st), 0);
    ASSERT_EQ(chmod(pty.c_str(), 0200), 0);  // its owner may write, nobody may read
    // Root reads whatever the mode says: the open is made by an unprivileged child instead.
    const passwd* nobody = nullptr;
    if (geteuid() == 0) {
        nobody = getpwnam("nobody");
        if (nobody == nullptr)
            GTEST_SKIP() << "SKIPPED LOUDLY: running as root without a user nobody";
        ASSERT_EQ(chmod(sim.ports_dir.c_str(), 0755), 0);  // the entry itself is reachable
    }
    std::string text;
    EXPECT_EQ(reason_in_child(nobody, &text), CVIO_REASON_ACCESS_DENIED);
    // The text names the device and the group that owns it, the way in.
    const group* owner = getgrgid(st.st_gid);
    ASSERT_NE(owner, nullptr);
    const std::string entry = sim.ports_dir + "/COM" + std::to_string(kCom);
    EXPECT_EQ(text, "access to COM" + std::to_string(kCom) + " was denied: " + entry +
                        " belongs to group " + owner->gr_name + "; join it (sudo usermod -aG " +
                        owner->gr_name + " $USER, then log in again)");
    ASSERT_EQ(chmod(pty.c_str(), st.st_mode & 07777), 0);
    expect_only_a_working_link_reached_the_probe(sim);
}

// Without a ports directory the probe is found through sysfs: the text names its device node.
TEST(FailurePty, ProbeFoundThroughSysfsWithoutPermissionNamesItsDevice) {
    pty_support::SimProcess sim(kCom);
    ASSERT_TRUE(sim.started) << sim.error;
    const std::string pty = sim.pty();
    ASSERT_FALSE(pty.empty());
    const std::string ports = sim.ports_dir + "/none";
    setenv("CORVIDU_IO_PORTS", ports.c_str(), 1);  // no such directory: sysfs is searched
    test_support::FakeSysfs sysfs;
    sysfs.plug("ttyACM0", "1-2", "Corvid Debug Probe", "S0001", pty);
    struct stat st {};
    ASSERT_EQ(stat(pty.c_str(), &st), 0);
    ASSERT_EQ(chmod(pty.c_str(), 0200), 0);
    const passwd* nobody = nullptr;
    if (geteuid() == 0) {
        nobody = getpwnam("nobody");
        if (nobody == nullptr)
            GTEST_SKIP() << "SKIPPED LOUDLY: running as root without a user nobody";
        const std::string root = sysfs.sys().substr(0, sysfs.sys().size() - 4);
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);  // mkdtemp made it for its owner only
    }
    std::string text;
    EXPECT_EQ(reason_in_child(nobody, &text, 0), CVIO_REASON_ACCESS_DENIED) << text;
    const group* owner = getgrgid(st.st_gid);
    ASSERT_NE(owner, nullptr);
    EXPECT_NE(text.find(" was denied: " + sysfs.dev() + "/ttyACM0 belongs to group " +
                        owner->gr_name + "; join it"),
              std::string::npos)
        << text;
    ASSERT_EQ(chmod(pty.c_str(), st.st_mode & 07777), 0);
    setenv("CORVIDU_IO_PORTS", sim.ports_dir.c_str(), 1);
    EXPECT_TRUE(sim.host_payloads().empty());
}

TEST(FailurePty, PortHeldByAnotherProcessIsInUse) {
    pty_support::SimProcess sim(kCom);
    ASSERT_TRUE(sim.started) << sim.error;
    const std::string pty = sim.pty();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // Another program with the port open and locked, as a terminal program keeps it.
        const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY);
        const bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        const char answer = locked ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y');

    ZQ_Link link = nullptr;
    EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), -1);
    const CVIO_Failure f = last_failure();
    kill(holder, SIGTERM);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(f.reason, CVIO_REASON_PORT_IN_USE);
    EXPECT_STREQ(f.text, "COM8 is in use by another program");
    expect_only_a_working_link_reached_the_probe(sim);
}

TEST(FailurePty, ProbeThatGoesAwayWhileItsReplyIsAwaitedGaveNoReply) {
    // The simulator takes the request and does not answer; then it ends, and the far end of
    // the port with it.
    pty_support::SimProcess sim(kCom, {"--fault", "cmd=CMD_GET_FIRMWARE_VERSION,kind=no_reply"});
    ASSERT_TRUE(sim.started) << sim.error;
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    std::thread stopper([&sim] {
        for (int i = 0; i < 200 && lines_with(sim, "CMD_GET_FIRMWARE_VERSION") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sim.stop();
    });
    char text[CVIO_VERSION_TEXT_SIZE];
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = ZQ55xx_FirmwareVersion(link, text);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_EQ(result, -1);
    const CVIO_Failure f = last_failure();
    ZQ55xx_Close(link);
    EXPECT_EQ(f.reason, CVIO_REASON_NO_REPLY);
    EXPECT_EQ(f.command, 0x0015u);
    EXPECT_EQ(f.com_number, kCom);
    EXPECT_LE(
        f.waited_ms,
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
            1100u);
    EXPECT_NE(
        std::string(f.text).find("no reply from the probe on COM8 to CMD_GET_FIRMWARE_VERSION"),
        std::string::npos);
    EXPECT_LT(took, std::chrono::seconds(10));
}

struct SimFaultCase {
    const char* fault;
    int32_t reason;
    uint32_t check;
    uint32_t status;
    const char* text;
};

TEST(FailurePty, GarbledReplyAndRefusedCommandSayWhich) {
    const SimFaultCase cases[] = {
        {"cmd=CMD_GET_FEATURE_ARRAY,kind=garble_sync", CVIO_REASON_REPLY_REFUSED, CVIO_CHECK_SYNC,
         0,
         "the reply from the probe on COM8 to CMD_GET_FEATURE_ARRAY was refused: its start or "
         "sync bytes were wrong"},
        {"cmd=CMD_GET_FEATURE_ARRAY,kind=refuse,status=3", CVIO_REASON_COMMAND_REFUSED, 0, 3,
         "the probe refused CMD_GET_FEATURE_ARRAY with status 0x0003"},
    };
    for (const SimFaultCase& c : cases) {
        SCOPED_TRACE(c.fault);
        pty_support::SimProcess sim(kCom, {"--fault", c.fault});
        ASSERT_TRUE(sim.started) << sim.error;
        ZQ_Link link = nullptr;
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
        uint32_t words[8];
        uint32_t filled = 0;
        EXPECT_EQ(ZQ55xx_GetFeatureArray(link, words, sizeof words, &filled), -1);
        const CVIO_Failure f = last_failure();
        ZQ55xx_Close(link);
        EXPECT_EQ(f.reason, c.reason);
        EXPECT_EQ(f.check, c.check);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.command, 0x0018u);
        EXPECT_STREQ(f.text, c.text);
        // The simulator saw the one request and answered it as the fault says.
        EXPECT_EQ(sim.host_payloads().size(), 1u);
        EXPECT_EQ(lines_with(sim, "<probe"), 1u);
    }
}

TEST(FailurePty, FifoAsImageIsNotARegularFile) {
    pty_support::SimProcess sim(kCom);
    ASSERT_TRUE(sim.started) << sim.error;
    const std::string fifo = sim.ports_dir + "/image.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CVIO_FirmwareUpdate(link, fifo.c_str(), 0x00100000u, nullptr, nullptr), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // no writer
    const CVIO_Failure f = last_failure();
    ZQ55xx_Close(link);
    EXPECT_EQ(f.reason, CVIO_REASON_NOT_REGULAR_FILE);
    EXPECT_EQ(std::string(f.text), "\"" + fifo + "\" is not a regular file");
    EXPECT_TRUE(sim.host_payloads().empty());
}

}  // namespace
