// The probe's flash as bytes in memory, kept in a file when one is named.
//
// The file holds the 8 MiB image byte for byte. It is loaded once (a missing file is created
// erased, a short one is completed with 0xFF) and from then on only the ranges that an erase
// or a program changed are written back, so that a restarted simulator remembers its flash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "sim/model/model_internal.h"

namespace corvid_sim {
namespace detail {

namespace {

bool write_all_at(int fd, const uint8_t* data, size_t count, off_t offset) {
    while (count > 0) {
        ssize_t n = ::pwrite(fd, data, count, offset);
        if (n < 0) return false;
        data += n;
        count -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

FlashStore::FlashStore() : bytes_(kFlashSize, 0xFF) {}

FlashStore::~FlashStore() {
    if (fd_ >= 0) ::close(fd_);
}

bool FlashStore::attach_file(const std::string& path) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    loaded_existing_ = st.st_size > 0;
    size_t have = 0;
    while (have < bytes_.size()) {
        ssize_t n =
            ::pread(fd_, bytes_.data() + have, bytes_.size() - have, static_cast<off_t>(have));
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    if (have < bytes_.size()) {
        // Missing or short: the rest is erased flash, written once.
        return write_all_at(fd_, bytes_.data() + have, bytes_.size() - have,
                            static_cast<off_t>(have));
    }
    return true;
}

void FlashStore::write_through(uint32_t address, uint32_t count) {
    if (fd_ < 0 || address >= bytes_.size()) return;
    if (count > bytes_.size() - address) count = static_cast<uint32_t>(bytes_.size() - address);
    if (!write_all_at(fd_, bytes_.data() + address, count, static_cast<off_t>(address))) {
        std::fprintf(stderr, "corvid-sim: flash file write failed at 0x%08x\n", address);
    }
}

void FlashStore::save_all(const std::string& path) const {
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (!write_all_at(fd, bytes_.data(), bytes_.size(), 0)) {
        std::fprintf(stderr, "corvid-sim: flash file save failed\n");
    }
    ::close(fd);
}

}  // namespace detail
}  // namespace corvid_sim
