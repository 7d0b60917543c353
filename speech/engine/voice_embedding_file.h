#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "speech/engine/tensor.h"

namespace pimlet::pocket_tts {

// An "EMB1" voice embedding file: magic, rank 1..10, extents above 0, then the floats. Nothing when the
// file is missing or malformed, including extents whose product overflows or promises more floats than
// the file holds.
std::optional<Tensor> read_embedding_file(const std::string& path);
std::optional<Tensor> parse_embedding(const unsigned char* bytes, std::size_t size);

// Writes the file whole through a temporary file and a rename; false when that fails.
bool write_embedding_file(const std::string& path, const Tensor& embedding);

}  // namespace pimlet::pocket_tts
