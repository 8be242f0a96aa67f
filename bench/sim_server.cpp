// Starting and stopping corvid-sim for the benchmarks.
#include "bench/sim_server.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef CORVID_SIM_PATH
#error "CORVID_SIM_PATH must name the corvid-sim program"
#endif

namespace bench {

namespace {

constexpr uint32_t kFlashSize = 8u * 1024u * 1024u;
constexpr uint32_t kConfigSector = 0x007FF000u;

// The probe's feature block and network words, little-endian, as a freshly made probe holds
// them; only Mem0Len is the benchmark's.
constexpr uint32_t kFeatureBlock[13] = {
    0x00C0FFEEu, 0x00000003u, 0x1FC90143u, 0x5A0A0B0Cu, 0x00000002u, 0x00020401u, 0x00800000u,
    0x20000000u, 0x00040000u, 0x10000000u, 0x00010000u, 0x08000000u, 0x00008000u};
constexpr size_t kMem0LenWord = 8;
constexpr uint32_t kNetwork[3] = {0x0A00A8C0u, 0x00FFFFFFu, 0x0100A8C0u};

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void remove_directory(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
    ::rmdir(dir.c_str());
}

}  // namespace

SimServer::SimServer(unsigned com, uint32_t mem0_len) : com_(com) {
    char tmpl[] = "/tmp/corvid-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = tmpl;
    const std::string flash = dir_ + "/flash.bin";
    if (!write_flash_file(flash, mem0_len)) {
        error_ = "cannot write " + flash;
        return;
    }
    ::setenv("CORVIDU_IO_PORTS", dir_.c_str(), 1);

    std::vector<std::string> args = {CORVID_SIM_PATH,      "--ports", dir_,  "--com",
                                     std::to_string(com_), "--flash", flash, "--quiet"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    if (pid_ == 0) {
        // A benchmark that dies leaves no simulator behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    for (int waited = 0; waited < 10000; waited += 10) {
        struct stat st {};
        if (::lstat(port_path().c_str(), &st) == 0) return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "corvid-sim ended before serving";
            return;
        }
        ::usleep(10000);
    }
    error_ = "corvid-sim did not make " + port_path();
}

SimServer::~SimServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) remove_directory(dir_);
}

std::string SimServer::port_path() const {
    return dir_ + "/COM" + std::to_string(com_);
}

bool SimServer::write_flash_file(const std::string& path, uint32_t mem0_len) {
    std::vector<uint8_t> flash(kFlashSize, 0xFF);
    uint8_t* sector = flash.data() + kConfigSector;
    for (size_t i = 0; i < 13; ++i) {
        put_le32(sector + 4 * i, i == kMem0LenWord ? mem0_len : kFeatureBlock[i]);
    }
    for (size_t i = 0; i < 3; ++i) put_le32(sector + 52 + 4 * i, kNetwork[i]);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(flash.data(), 1, flash.size(), f) == flash.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace bench
