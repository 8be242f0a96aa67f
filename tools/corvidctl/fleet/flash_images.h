// The bytes that a firmware update and an application store leave in flash, built here as the
// library builds them, so that what a probe holds can be compared with what it would be given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvidctl {

// The wrapped firmware image of `file`: a 16-byte header ("VEKO", start tag, the image word,
// the length rounded to 4), the file, 0xFF to a multiple of 4, an 8-byte trailer (end tag, the
// image word again), 0xFF up to a multiple of 256.
std::vector<uint8_t> wrapped_firmware(const std::vector<uint8_t>& file);

// Where the trailer of the wrapped image of a `file_size`-byte file begins.
size_t firmware_trailer_offset(size_t file_size);

// The stored application of `file`: the file, 0xFF up to a multiple of 256.
std::vector<uint8_t> stored_application(const std::vector<uint8_t>& file);

// The sum of the bytes, modulo 2^32: what CMD_VERIFY_FLASH compares a range with.
uint32_t byte_sum(const uint8_t* bytes, size_t count);

}  // namespace corvidctl
