// The posix layer's plain system calls: debug output, current directory, version, time, and
// the files that the library names (regular files only).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pty/posix/pty_ports.h"

namespace {

using posix_test::Clock;
using posix_test::elapsed_ms;

class SystemCallsTest : public posix_test::PtyPorts {};

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(SystemCallsTest, DebugOutputGoesToTheNamedLogOnly) {
    const std::string log = dir + "/debug.log";
    made.push_back(log);
    plat::OutputDebugStringA("lost: nobody listens\n");
    setenv("CORVIDU_IO_DEBUG_LOG", log.c_str(), 1);
    plat::OutputDebugStringA("CMD: DTC_IO_Open\n");
    plat::OutputDebugStringA("IO : no line end");
    plat::OutputDebugStringA(nullptr);
    EXPECT_EQ(read_all(log), "CMD: DTC_IO_Open\nIO : no line end");
    unsetenv("CORVIDU_IO_DEBUG_LOG");
    plat::OutputDebugStringA("after\n");
    EXPECT_EQ(read_all(log), "CMD: DTC_IO_Open\nIO : no line end");
}

TEST_F(SystemCallsTest, CurrentDirectoryAndFilesAnswerAsWindowsDoes) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const plat::DWORD n = static_cast<plat::DWORD>(std::strlen(cwd));
    char small[2] = {'x', 'x'};
    EXPECT_EQ(plat::GetCurrentDirectoryA(sizeof(small), small), n + 1);
    EXPECT_EQ(small[0], 'x');
    std::vector<char> buf(n + 1);
    EXPECT_EQ(plat::GetCurrentDirectoryA(n + 1, buf.data()), n);
    EXPECT_STREQ(buf.data(), cwd);

    write_file("opts.cfg", "[0]\n");
    std::string windows_path = dir + "\\opts.cfg";
    FILE* f = plat::file_open(windows_path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    const plat::DWORD t0 = plat::GetTickCount();
    plat::Sleep(50);
    const plat::DWORD slept = plat::GetTickCount() - t0;
    EXPECT_GE(slept, 50u);
    EXPECT_LT(slept, 500u);
}

// A FIFO would block its open until a writer comes, a device reads without end, a directory
// reads nothing: each is refused at once, as a missing file is, and says so.
TEST_F(SystemCallsTest, OnlyRegularFilesOpen) {
    const std::string fifo = dir + "/image.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    made.push_back(fifo);
    link_entry("zero.bin", "/dev/zero");
    const std::string sub = dir + "/folder";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    made.push_back(sub);
    write_file("image.bin", "IMG");

    struct Case {
        std::string path;
        plat::OpenFault fault;
    };
    const Case cases[] = {
        {fifo, plat::OpenFault::NotRegular},
        {"/dev/zero", plat::OpenFault::NotRegular},
        {dir + "/zero.bin", plat::OpenFault::NotRegular},  // a link to a device
        {sub, plat::OpenFault::NotRegular},
        {dir + "/missing.bin", plat::OpenFault::NotFound},
        {dir + "/image.bin/x", plat::OpenFault::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto start = Clock::now();
        plat::OpenFault fault = plat::OpenFault::None;
        EXPECT_EQ(plat::file_open(c.path.c_str(), "rb", plat::PathCode::Ansi, &fault), nullptr);
        EXPECT_EQ(fault, c.fault);
        EXPECT_LT(elapsed_ms(start), 1000);
    }

    plat::OpenFault fault = plat::OpenFault::Other;
    FILE* f = plat::file_open((dir + "/image.bin").c_str(), "rb", plat::PathCode::Ansi, &fault);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fault, plat::OpenFault::None);
    char text[4] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof(text), f), 3u);  // a plain blocking stream again
    EXPECT_STREQ(text, "IMG");
    std::fclose(f);
}

}  // namespace
