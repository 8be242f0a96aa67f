// corvid-sim as a child process for the benchmarks: a fresh ports directory, no trace, the
// flash kept in a file that the benchmark lays down first (so that memory window 0 is large
// enough for the biggest stored application).
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/sim_launch.h"

namespace bench {

class SimServer {
public:
    // Starts corvid-sim serving COM `com`; sets CORVIDU_IO_PORTS to its ports directory.
    // `mem0_len` becomes Mem0Len of the configuration sector in the flash file.
    SimServer(unsigned com, uint32_t mem0_len);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    bool started() const { return sim_.running(); }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }
    // The pty the simulator serves: dir/COMn.
    std::string port_path() const;

private:
    bool write_flash_file(const std::string& path, uint32_t mem0_len);

    unsigned com_;
    std::string dir_;
    std::string error_;
    sim_launch::Sim sim_;
};

}  // namespace bench
