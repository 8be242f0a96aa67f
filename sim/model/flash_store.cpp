// The probe's flash as bytes in memory, kept in a file when one is named.
//
// The file holds the 8 MiB image byte for byte. It is loaded once (a missing file is created
// erased, a short one is completed with 0xFF) and from then on only the ranges that an erase
// or a program changed are written back, so that a restarted simulator remembers its flash.
// Standard C streams only, so that the Windows build keeps its flash the same way.
#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "sim/model/model_internal.h"

namespace corvid_sim {
namespace detail {

namespace {

bool write_all_at(std::FILE* f, const uint8_t* data, size_t count, size_t offset) {
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return false;
    if (std::fwrite(data, 1, count, f) != count) return false;
    return std::fflush(f) == 0;
}

}  // namespace

FlashStore::FlashStore() : bytes_(kFlashSize, 0xFF) {}

FlashStore::~FlashStore() {
    if (file_) std::fclose(file_);
}

bool FlashStore::attach_file(const std::string& path) {
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "r+b");
    if (!file_) file_ = std::fopen(path.c_str(), "w+b");  // missing: made here
    if (!file_) return false;
    size_t have = 0;
    while (have < bytes_.size()) {
        const size_t n = std::fread(bytes_.data() + have, 1, bytes_.size() - have, file_);
        if (n == 0) break;
        have += n;
    }
    loaded_existing_ = have > 0;
    if (have < bytes_.size()) {
        // Missing or short: the rest is erased flash, written once.
        std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(have), bytes_.end(), uint8_t{0xFF});
        return write_all_at(file_, bytes_.data() + have, bytes_.size() - have, have);
    }
    return true;
}

void FlashStore::write_through(uint32_t address, uint32_t count) {
    if (!file_ || address >= bytes_.size()) return;
    if (count > bytes_.size() - address) count = static_cast<uint32_t>(bytes_.size() - address);
    if (!write_all_at(file_, bytes_.data() + address, count, address)) {
        std::fprintf(stderr, "corvid-sim: flash file write failed at 0x%08x\n", address);
    }
}

void FlashStore::save_all(const std::string& path) const {
    if (path.empty()) return;
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (!write_all_at(f, bytes_.data(), bytes_.size(), 0)) {
        std::fprintf(stderr, "corvid-sim: flash file save failed\n");
    }
    std::fclose(f);
}

}  // namespace detail
}  // namespace corvid_sim
