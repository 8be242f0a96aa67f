// The simulator's capture of its wire, seen from the probe's side: the same pcapng layout as
// the library's link capture (exported PDUs for the "corvid" dissector, a 4-byte record header
// of kind, 0 and the COM number, time stamps in microseconds), written by code of its own.
//
// Host bytes are gathered into frames by their header's length (a run of zero bytes is a
// break); what makes no frame goes out when the probe next answers. Probe bytes go out as
// they are taken from the model, one record per frame.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace corvid_sim {

class WireCapture {
public:
    WireCapture() = default;
    ~WireCapture();
    WireCapture(const WireCapture&) = delete;
    WireCapture& operator=(const WireCapture&) = delete;

    // Creates `path` and writes the file's header; false when it cannot.
    bool open(const std::string& path, uint16_t com_number);
    void host_bytes(const uint8_t* data, size_t count);
    void probe_bytes(const uint8_t* data, size_t count);
    // Writes what is still gathered and closes the file.
    void close();

private:
    void record(uint8_t kind, const uint8_t* data, size_t count, uint64_t when_us);
    void flush_host();
    void frames_out(std::vector<uint8_t>& held, uint8_t sync1, uint8_t sync2, uint8_t kind,
                    uint64_t when_us);
    std::FILE* file_ = nullptr;
    uint16_t com_ = 0;
    std::vector<uint8_t> host_;
    uint64_t host_since_us_ = 0;
    std::vector<uint8_t> probe_;
};

}  // namespace corvid_sim
