// The image file of a download, a firmware update or an application store.
#include "maint/image_file.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/failure.h"
#include "platform/platform.h"

ImageFile::~ImageFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (buffer_ != nullptr) plat::mem_free(buffer_);
}

namespace {

// ---- The size check: made on the open file before any byte of it is read. ----

// The length of `f` from a seek to its end, into *length. Null when it lies within
// min_length..max_length, otherwise what is wrong with it. A file that seeks to its end but
// whose position does not fit a long (past 2 GiB where a long has 32 bits) is too large for any
// image, and is said to be so.
const char* length_fault(FILE* f, uint32_t min_length, uint32_t max_length, uint32_t* length) {
    if (std::fseek(f, 0, SEEK_END) != 0) return "has no length";
    const long end = std::ftell(f);
    if (end < 0) return "is too large";
    const uint64_t size = static_cast<uint64_t>(end);
    if (size == 0 && min_length > 0) return "is empty";
    if (size < min_length) return "is too short";
    if (size > max_length || size > 0xFFFFFFFFu) return "is too large";
    *length = static_cast<uint32_t>(size);
    return nullptr;
}

}  // namespace

int32_t ImageFile::open(const char* path, uint32_t min_length, uint32_t max_length,
                        plat::PathCode code) {
    if (path == nullptr || file_ != nullptr) return -1;
    FILE* f = plat::file_open(path, "rb", code);
    if (f == nullptr) {
        failure_file_open(path);
        return -1;
    }
    uint32_t length = 0;
    if (const char* fault = length_fault(f, min_length, max_length, &length)) {
        std::fclose(f);
        failure_file_unsuitable(path, fault);
        return -1;
    }
    file_ = f;
    length_ = length;
    return 0;
}

uint32_t ImageFile::le32_at(uint32_t offset) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (file_ != nullptr && std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0) {
        const size_t got = std::fread(bytes, 1, sizeof bytes, file_);
        (void)got;  // a short file leaves the missing bytes 0
    }
    return get_le32(bytes);
}

uint8_t* ImageFile::load(uint32_t size, uint32_t at) {
    if (file_ == nullptr || buffer_ != nullptr) return nullptr;
    if (uint64_t(length_) + at > size || size == 0) return nullptr;
    buffer_ = static_cast<uint8_t*>(plat::mem_alloc(size));
    if (buffer_ == nullptr) {
        failure_no_memory("the image file's bytes");
        return nullptr;
    }
    std::memset(buffer_, 0xFF, size);
    if (std::fseek(file_, 0, SEEK_SET) != 0 ||
        (length_ > 0 && std::fread(buffer_ + at, 1, length_, file_) != length_)) {
        failure_other("the image file could not be read whole");
        return nullptr;
    }
    return buffer_;
}
