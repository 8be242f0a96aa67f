// The image of a download, a firmware update or an application store, as the operation takes
// it: a file that the caller names, or the caller's own bytes. Either way the image is taken
// once: a file is opened once, its length taken once and its bytes read once, into the one heap
// buffer that the operation then works on; the caller's bytes are copied into such a buffer. What
// the file or the caller's bytes hold afterwards changes nothing that is written. The file is
// closed and the buffer freed when the ImageSource goes, on every path.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/failure.h"
#include "platform/path_code.h"

struct ProbeLink;

class ImageSource {
public:
    ImageSource() = default;
    ~ImageSource();
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    // Opens `path` (its bytes read as `code` says) with "rb" and takes its length: 0, or -1
    // (nothing held) when it cannot be opened, its length is unknown, or the length lies outside
    // min_length..max_length (every size and address of an image is a 32-bit number).
    int32_t open(const char* path, uint32_t min_length, uint32_t max_length,
                 plat::PathCode code = plat::PathCode::Ansi);
    // Takes the caller's `length` bytes at `bytes` (null only when length is 0), with the same
    // length test as open: 0, or -1 (nothing held).
    int32_t take(const uint8_t* bytes, uint32_t length, uint32_t min_length, uint32_t max_length);
    uint32_t length() const { return length_; }

    // Allocates `size` bytes filled with 0xFF and puts the image into them from `at`
    // (length() + at <= size): the file's bytes read there, or the caller's copied. The buffer,
    // held until the ImageSource goes, or null when the allocation fails or the file gave fewer
    // bytes than its length.
    uint8_t* load(uint32_t size, uint32_t at);

private:
    FILE* file_ = nullptr;
    const uint8_t* bytes_ = nullptr;
    bool held_ = false;
    uint32_t length_ = 0;
    uint8_t* buffer_ = nullptr;
};

// The little-endian word at `offset` of an image of `length` bytes; bytes past its end count
// as 0.
uint32_t image_le32_at(const uint8_t* image, uint32_t length, uint32_t offset);

// The lengths that an operation takes an image of.
struct ImageBounds {
    uint32_t min_length;
    uint32_t max_length;
};

// The start of each operation on an image: the failure record cleared, then the image of the
// file `path` (or, below, of the caller's `length` bytes at `image`) taken within `bounds`, and
// `operation(source)` run on it; -1 before anything is sent for a null link or path, or an
// image refused.
template <typename Operation>
int32_t on_image_file(const ProbeLink* link, const char* path, ImageBounds bounds,
                      plat::PathCode code, Operation operation) {
    failure_clear();
    if (link == nullptr || path == nullptr) return -1;
    ImageSource source;
    if (source.open(path, bounds.min_length, bounds.max_length, code) != 0) return -1;
    return operation(source);
}

template <typename Operation>
int32_t on_image_bytes(const ProbeLink* link, const uint8_t* image, uint32_t length,
                       ImageBounds bounds, Operation operation) {
    failure_clear();
    if (link == nullptr) return -1;
    ImageSource source;
    if (source.take(image, length, bounds.min_length, bounds.max_length) != 0) return -1;
    return operation(source);
}
