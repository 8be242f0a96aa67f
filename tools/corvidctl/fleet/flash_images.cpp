#include "fleet/flash_images.h"

#include <algorithm>

namespace corvidctl {

namespace {

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

size_t rounded_length(size_t file_size) {
    return (file_size + 3) / 4 * 4;
}

}  // namespace

size_t firmware_trailer_offset(size_t file_size) {
    return 16 + rounded_length(file_size);
}

std::vector<uint8_t> wrapped_firmware(const std::vector<uint8_t>& file) {
    const size_t n = file.size();
    const size_t size = (n + 279) / 256 * 256;
    std::vector<uint8_t> image(size, 0xFF);
    // The image word: file bytes 4 to 7, 0 beyond the end of a short file.
    uint8_t word[4] = {0, 0, 0, 0};
    for (size_t i = 4; i < 8 && i < n; ++i) word[i - 4] = file[i];
    const uint8_t signature[8] = {'V', 'E', 'K', 'O', 0x01, 0x59, 0x53, 0x58};
    std::copy(signature, signature + 8, image.begin());
    std::copy(word, word + 4, image.begin() + 8);
    put_le32(image.data() + 12, static_cast<uint32_t>(rounded_length(n)));
    std::copy(file.begin(), file.end(), image.begin() + 16);
    const size_t trailer = firmware_trailer_offset(n);
    const uint8_t end_tag[4] = {0x06, 0x59, 0x53, 0x58};
    std::copy(end_tag, end_tag + 4, image.begin() + trailer);
    std::copy(word, word + 4, image.begin() + trailer + 4);
    return image;
}

std::vector<uint8_t> stored_application(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> image((file.size() + 255) / 256 * 256, 0xFF);
    std::copy(file.begin(), file.end(), image.begin());
    return image;
}

uint32_t byte_sum(const uint8_t* bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return sum;
}

}  // namespace corvidctl
