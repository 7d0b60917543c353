#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pimlet::pocket_tts {

// The voice state cache file: "KVC1", the blob's length (8 bytes, little-endian) and the blob.
constexpr std::uint32_t kKvMagic = 0x3143564B;
constexpr std::uint64_t kKvLongestBlob = 209715200;

// The blob of a regular file with the magic and a length of 1 to 200 MiB that the file holds; false,
// with `blob` unchanged, otherwise.
bool read_kv_file(const std::string& path, std::vector<std::uint8_t>& blob);

// Writes the file atomically, creating its folders; false when it cannot be written.
bool write_kv_file(const std::vector<std::uint8_t>& blob, const std::string& path);

}  // namespace pimlet::pocket_tts
