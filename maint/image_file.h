// Files that the caller names for a download, a firmware update or an application store: an
// ImageFile opens one for reading without text translation, takes its length, reads it whole
// into one heap buffer, and closes the file and frees the buffer when it goes, on every path.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/path_code.h"

class ImageFile {
public:
    ImageFile() = default;
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Opens `path` (its bytes read as `code` says) with "rb" and takes its length: 0, or -1
    // (nothing held) when it cannot be opened, its length is unknown, or the length lies outside
    // min_length..max_length (every size and address of an image is a 32-bit number).
    int32_t open(const char* path, uint32_t min_length, uint32_t max_length,
                 plat::PathCode code = plat::PathCode::Ansi);
    uint32_t length() const { return length_; }

    // The little-endian word at `offset` of the file; bytes past its end count as 0.
    uint32_t le32_at(uint32_t offset);

    // Allocates `size` bytes filled with 0xFF and reads the whole file into them from `at`
    // (length() + at <= size): the buffer, held until the ImageFile goes, or null when the
    // allocation fails or fewer bytes came.
    uint8_t* load(uint32_t size, uint32_t at);

private:
    FILE* file_ = nullptr;
    uint32_t length_ = 0;
    uint8_t* buffer_ = nullptr;
};
