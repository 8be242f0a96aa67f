// Starting and stopping corvid-sim for the benchmarks.
#include "bench/sim_server.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/raw_wire.h"
#include "sim/probe_model.h"
#include "tests/support/test_data.h"

#ifndef CORVID_SIM_PATH
#error "CORVID_SIM_PATH must name the corvid-sim program"
#endif

namespace bench {

namespace {

// The feature block and network words are those of a freshly made simulated probe; only
// Mem0Len, word 8 of the block, is the benchmark's.
constexpr size_t kMem0LenWord = 8;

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

    sim_launch::Request request;
    request.program = CORVID_SIM_PATH;
    request.args = {"--ports", dir_, "--com", std::to_string(com_), "--flash", flash, "--quiet"};
    // A benchmark that dies leaves no simulator behind (end_with_parent).
    if (!sim_.start(request)) error_ = sim_.error();
}

SimServer::~SimServer() {
    sim_.stop();
    if (!dir_.empty()) remove_directory(dir_);
}

std::string SimServer::port_path() const {
    return dir_ + "/COM" + std::to_string(com_);
}

bool SimServer::write_flash_file(const std::string& path, uint32_t mem0_len) {
    std::vector<uint8_t> flash(corvid_sim::kFlashSize, 0xFF);
    uint8_t* sector = flash.data() + corvid_sim::kConfigSectorAddress;
    corvid_sim::lay_default_config_sector(sector);
    put_le32(sector + 4 * kMem0LenWord, mem0_len);
    return test_support::write_file(path, flash);
}

}  // namespace bench
