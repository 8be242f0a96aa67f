// Downloading and starting an application: CMD_WRITE_MEMORY, CMD_GET_ENTRY_POINT and
// CMD_START_APPLICATION.
//
// Memory is sparse over the 32-bit address space and reads 0 where nothing was written. The
// entry point of an application loaded at A is A + entry_offset; it is 0 ("nothing to start")
// when nothing was downloaded at A. A start at entry 0 is refused.
#include "sim/model/model_internal.h"

namespace corvid_sim {
namespace detail {

namespace {

constexpr uint16_t kWriteMemory = 0x0002;
constexpr uint16_t kStartApplication = 0x0014;
constexpr uint16_t kGetEntryPoint = 0x0016;
constexpr uint32_t kMaxWrite = kMaxPayload - 10;  // 558

Reply status_only(uint16_t status) {
    Reply r;
    r.status = status;
    return r;
}

}  // namespace

void DownloadMemory::write(uint32_t address, const uint8_t* data, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = address + i;  // wraps at 4 GiB like the probe's address bus
        std::unique_ptr<Page>& page = pages_[at / kPage];
        if (!page) page.reset(new Page());
        page->data[at % kPage] = data[i];
        page->written.set(at % kPage);
    }
}

std::vector<uint8_t> DownloadMemory::read(uint32_t address, uint32_t count) const {
    std::vector<uint8_t> out(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = address + i;
        auto it = pages_.find(at / kPage);
        if (it != pages_.end()) out[i] = it->second->data[at % kPage];
    }
    return out;
}

bool DownloadMemory::written_at(uint32_t address) const {
    auto it = pages_.find(address / kPage);
    return it != pages_.end() && it->second->written.test(address % kPage);
}

bool is_application_command(uint16_t code) {
    return code == kWriteMemory || code == kStartApplication || code == kGetEntryPoint;
}

Reply handle_application_command(DownloadMemory& memory, ApplicationState& app,
                                 const Options& options, const std::vector<uint8_t>& request) {
    if (request.size() < 10) return status_only(kStatusBadRequest);
    const uint16_t code = get_be16(request.data());
    const uint32_t address = get_be32(request.data() + 2);
    const uint32_t count = get_be32(request.data() + 6);
    if (code == kWriteMemory) {
        if (count > kMaxWrite) return status_only(kStatusOutOfRange);
        if (request.size() - 10 != count) return status_only(kStatusBadRequest);
        memory.write(address, request.data() + 10, count);
        return status_only(kStatusOk);
    }
    if (code == kGetEntryPoint) {
        Reply r;
        put_be32(r.data, memory.written_at(address) ? address + options.entry_offset : 0);
        return r;
    }
    if (address == 0) return status_only(kStatusNothingToStart);
    app.started_entry = address;
    ++app.starts;
    return status_only(kStatusOk);
}

}  // namespace detail
}  // namespace corvid_sim
