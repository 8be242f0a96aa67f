// The fixture of the posix layer's own tests: pty pairs whose slaves are COM ports of the layer,
// reached through a private ports directory; the test holds the master sides and sees the wire
// from the probe's end.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace posix_test {

using Clock = std::chrono::steady_clock;

inline long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Runs `body` in a child process and gives its exit code (-1 when it did not exit normally).
inline int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PtyPorts : public ::testing::Test {
protected:
    std::string dir;
    std::vector<std::string> made;  // paths to remove at the end
    std::vector<int> masters;
    std::vector<int> slaves;
    std::vector<std::string> slave_names;
    int master = -1;
    plat::HANDLE port = INVALID_HANDLE_VALUE;

    void SetUp() override {
        char tmpl[] = "/tmp/corvidu_ports_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("CORVIDU_IO_PORTS", dir.c_str(), 1);
        unsetenv("CORVIDU_IO_DEBUG_LOG");
    }

    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE) plat::CloseHandle(port);
        for (int fd : masters) close(fd);
        for (int fd : slaves) close(fd);
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if (unlink(it->c_str()) != 0) rmdir(it->c_str());
        }
        rmdir(dir.c_str());
        unsetenv("CORVIDU_IO_PORTS");
        unsetenv("CORVIDU_IO_DEBUG_LOG");
    }

    // A new pty pair; returns its master. The slave stays open in the test, so that the line
    // stays up between the layer's opens.
    int new_pty() {
        int m = -1;
        int s = -1;
        char name[128];
        if (openpty(&m, &s, name, nullptr, nullptr) != 0) return -1;
        masters.push_back(m);
        slaves.push_back(s);
        slave_names.push_back(name);
        return m;
    }

    // A new pty pair linked as COMn; returns its master.
    int add_pty(unsigned com) {
        const int m = new_pty();
        if (m >= 0) link_entry("COM" + std::to_string(com), slave_names.back());
        return m;
    }

    void link_entry(const std::string& entry, const std::string& target) {
        const std::string path = dir + "/" + entry;
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        made.push_back(path);
    }

    void write_file(const std::string& entry, const std::string& text) {
        const std::string path = dir + "/" + entry;
        std::ofstream(path, std::ios::binary) << text;
        made.push_back(path);
    }

    static plat::HANDLE open_com(const char* name, plat::PortOpen* opened = nullptr) {
        plat::SECURITY_ATTRIBUTES sa = {sizeof(plat::SECURITY_ATTRIBUTES), nullptr, 1};
        plat::PortOpen scratch;
        return plat::port_open(
            name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr, opened != nullptr ? opened : &scratch);
    }

    void open_com7() {
        master = add_pty(7);
        ASSERT_GE(master, 0);
        port = open_com("\\\\.\\COM7");
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
    }

    void set_timeouts(plat::DWORD interval, plat::DWORD multiplier, plat::DWORD constant) {
        plat::COMMTIMEOUTS t = {interval, multiplier, constant, 1000, 0};
        ASSERT_TRUE(plat::SetCommTimeouts(port, &t));
    }

    // What the probe's end sends.
    void probe_sends(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Waits until the port has `n` bytes waiting (the pty moves them asynchronously).
    void wait_waiting(plat::DWORD n) {
        for (int i = 0; i < 200; ++i) {
            plat::COMSTAT stat;
            plat::DWORD errors = 0;
            if (plat::ClearCommError(port, &errors, &stat) && stat.cbInQue >= n) return;
            usleep(5000);
        }
    }

    // What reached the probe's end `m` within `ms`.
    static std::vector<uint8_t> received_at(int m, int ms) {
        std::vector<uint8_t> got;
        pollfd p = {m, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            uint8_t buf[256];
            const ssize_t n = read(m, buf, sizeof(buf));
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
            ms = 50;
        }
        return got;
    }
    std::vector<uint8_t> probe_received(int ms) { return received_at(master, ms); }
};

}  // namespace posix_test
