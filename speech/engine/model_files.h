#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "speech/engine/tensor.h"

namespace pimlet::pocket_tts {

// Reads a little-endian float32 ".npy" array in C order. False, and the tensor untouched, when the
// file cannot be opened (a missing optional table is the caller's business); any malformed file
// throws with a message ending in the path, and also leaves the tensor as it was.
bool read_npy(const std::string& path, Tensor& tensor);

// The parse of read_npy over bytes already read; `path` only names the file in messages.
void parse_npy(const unsigned char* bytes, std::size_t size, const std::string& path, Tensor& tensor);

// True when the file opens for binary reading.
bool file_exists(const std::string& path);

// Creates every prefix of the path that ends before a "/" or "\" separator, then the whole path.
// Failures (an existing folder among them) are ignored.
void make_folders(std::string_view path);

}  // namespace pimlet::pocket_tts
