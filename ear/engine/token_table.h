#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ear/engine/mapped_file.h"

namespace pimlet::ear {

// The decoder's token-embedding matrix ("token_embd.weight"), read row by row straight out of the
// mapped decoder file: rows are converted on demand, never loaded whole.
class TokenTable {
 public:
  explicit TokenTable(const std::string& decoder_path);

  // One row per id, then every written value rounded to bfloat16 precision. Throws
  // std::invalid_argument "invalid embedding token" for an id outside the table.
  void embed(std::span<const std::int32_t> ids, float* out) const;

  std::int32_t width() const { return width_; }
  std::int32_t rows() const { return rows_; }
  std::uint32_t type() const { return type_; }

 private:
  MappedFile file_;
  const unsigned char* data_ = nullptr;
  std::uint64_t row_size_ = 0;
  std::uint32_t type_ = 0;
  std::int32_t width_ = 0;
  std::int32_t rows_ = 0;
};

}  // namespace pimlet::ear
