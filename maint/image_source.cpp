// The image of a download, a firmware update or an application store.
#include "maint/image_source.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/failure.h"
#include "platform/platform.h"

ImageSource::~ImageSource() {
    if (file_ != nullptr) std::fclose(file_);
    if (buffer_ != nullptr) plat::mem_free(buffer_);
}

namespace {

// ---- The size check: made on the open file (or the caller's length) before any byte of the
// image is read. ----

// What is wrong with an image of `size` bytes, or null when it lies within
// min_length..max_length.
const char* size_fault(uint64_t size, uint32_t min_length, uint32_t max_length) {
    if (size == 0 && min_length > 0) return "is empty";
    if (size < min_length) return "is too short";
    if (size > max_length || size > 0xFFFFFFFFu) return "is too large";
    return nullptr;
}

// The length of `f` from a seek to its end, into *length. Null when it lies within
// min_length..max_length, otherwise what is wrong with it. A file that seeks to its end but
// whose position does not fit a long (past 2 GiB where a long has 32 bits) is too large for any
// image, and is said to be so.
const char* length_fault(FILE* f, uint32_t min_length, uint32_t max_length, uint32_t* length) {
    if (std::fseek(f, 0, SEEK_END) != 0) return "has no length";
    const long end = std::ftell(f);
    if (end < 0) return "is too large";
    const uint64_t size = static_cast<uint64_t>(end);
    if (const char* fault = size_fault(size, min_length, max_length)) return fault;
    *length = static_cast<uint32_t>(size);
    return nullptr;
}

}  // namespace

int32_t ImageSource::open(const char* path, uint32_t min_length, uint32_t max_length,
                          plat::PathCode code) {
    if (path == nullptr || held_) return -1;
    plat::OpenFault fault = plat::OpenFault::None;
    FILE* f = plat::file_open(path, "rb", code, &fault);
    if (f == nullptr) {
        failure_file_open(path, fault);
        return -1;
    }
    uint32_t length = 0;
    if (const char* fault = length_fault(f, min_length, max_length, &length)) {
        std::fclose(f);
        failure_file_unsuitable(path, fault);
        return -1;
    }
    file_ = f;
    held_ = true;
    length_ = length;
    return 0;
}

int32_t ImageSource::take(const uint8_t* bytes, uint32_t length, uint32_t min_length,
                          uint32_t max_length) {
    if (held_) return -1;
    if (bytes == nullptr && length > 0) {
        failure_other("the image is a null pointer with a nonzero length");
        return -1;
    }
    if (const char* fault = size_fault(length, min_length, max_length)) {
        char text[64];
        std::snprintf(text, sizeof(text), "the image of %u bytes %s", static_cast<unsigned>(length),
                      fault);
        failure_other(text);
        return -1;
    }
    bytes_ = bytes;
    held_ = true;
    length_ = length;
    return 0;
}

uint8_t* ImageSource::load(uint32_t size, uint32_t at) {
    if (!held_ || buffer_ != nullptr) return nullptr;
    if (uint64_t(length_) + at > size || size == 0) return nullptr;
    buffer_ = static_cast<uint8_t*>(plat::mem_alloc(size));
    if (buffer_ == nullptr) {
        failure_no_memory(file_ != nullptr ? "the image file's bytes" : "the image's bytes");
        return nullptr;
    }
    std::memset(buffer_, 0xFF, size);
    if (length_ == 0) return buffer_;
    if (file_ == nullptr) {
        std::memcpy(buffer_ + at, bytes_, length_);
        return buffer_;
    }
    // The one read of the file, from its start: as many bytes as its length said, none more.
    if (std::fseek(file_, 0, SEEK_SET) != 0 ||
        std::fread(buffer_ + at, 1, length_, file_) != length_) {
        failure_other("the image file could not be read whole");
        return nullptr;
    }
    return buffer_;
}

uint32_t image_le32_at(const uint8_t* image, uint32_t length, uint32_t offset) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < 4 && uint64_t(offset) + i < length; ++i) bytes[i] = image[offset + i];
    return get_le32(bytes);
}
