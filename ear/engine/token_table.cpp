/*
 * Locates the token-embedding tensor inside a memory-mapped GGUF decoder file and serves rows from
 * it. The constructor parses the header from the mapping, checks the tensor's type, shape and
 * extent against the file size, and keeps only a pointer into the mapping plus the row geometry;
 * the parsed header is freed before it returns. embed then copies or converts the requested rows
 * and rounds them to bfloat16, so the mapping must stay open for the table's whole life.
 */
#include "ear/engine/token_table.h"

#include <ggml.h>
#include <gguf.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "ear/engine/ear_kernels.h"

namespace pimlet::ear {
namespace {

// Deleter so the parsed header is freed on every throw below as well as on return.
struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};

}  // namespace

TokenTable::TokenTable(const std::string& decoder_path) {
  file_.open(decoder_path);
  // Read from the mapping itself: the file is opened once, and whatever sits at the path now
  // cannot differ from what is mapped.
  gguf_init_params params{true, nullptr};
  // no_alloc is set and no ggml context is requested, so only the header and the tensor
  // descriptions are parsed.
  const std::unique_ptr<gguf_context, GgufFree> header(gguf_init_from_buffer(file_.data(), file_.size(), params));
  if (!header) throw std::runtime_error("ear decoder GGUF unreadable: " + decoder_path);
  const std::int64_t id = gguf_find_tensor(header.get(), "token_embd.weight");
  if (id < 0) throw std::runtime_error("ear decoder GGUF has no token_embd.weight");
  const ggml_type type = gguf_get_tensor_type(header.get(), id);
  if (type != GGML_TYPE_F32) {
    // The type is read from the file, so it is bounds-checked before the traits lookup.
    const ggml_type_traits* traits = type < GGML_TYPE_COUNT ? ggml_get_type_traits(type) : nullptr;
    if (traits == nullptr || traits->to_float == nullptr) throw std::runtime_error("ear token table type has no converter");
  }
  const std::int64_t* ne = gguf_get_tensor_ne(header.get(), id);
  // Requires a 2-D tensor whose width is a whole number of blocks, with both extents fitting the
  // int32 fields.
  if (ne[0] <= 0 || ne[1] <= 0 || ne[2] != 1 || ne[3] != 1 || ne[0] > INT32_MAX || ne[1] > INT32_MAX ||
      ne[0] % ggml_blck_size(type) != 0) {
    throw std::runtime_error("ear token table shape");
  }
  const std::uint64_t row_size = ggml_row_size(type, ne[0]);
  const std::uint64_t start = gguf_get_data_offset(header.get()) + gguf_get_tensor_offset(header.get(), id);
  const std::uint64_t rows = static_cast<std::uint64_t>(ne[1]);
  // Divides the remaining bytes instead of multiplying rows by row_size, so a huge row count
  // cannot overflow the test. For F32 with width 1024, a row is 4096 bytes.
  if (start > file_.size() || row_size == 0 || rows > (file_.size() - start) / row_size) {
    throw std::runtime_error("ear token table past end of file");
  }
  data_ = file_.data() + start;
  row_size_ = row_size;
  type_ = static_cast<std::uint32_t>(type);
  width_ = static_cast<std::int32_t>(ne[0]);
  rows_ = static_cast<std::int32_t>(ne[1]);
}

void TokenTable::embed(std::span<const std::int32_t> ids, float* out) const {
  // Every id is checked before any row is written, so a bad id leaves out untouched.
  for (const std::int32_t id : ids) {
    if (id < 0 || id >= rows_) throw std::invalid_argument("invalid embedding token");
  }
  const auto type = static_cast<ggml_type>(type_);
  // The constructor has already ensured that to_float exists for every non-F32 type.
  const ggml_to_float_t convert = type == GGML_TYPE_F32 ? nullptr : ggml_get_type_traits(type)->to_float;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const unsigned char* row = data_ + static_cast<std::uint64_t>(ids[i]) * row_size_;
    float* dst = out + i * static_cast<std::size_t>(width_);
    if (convert == nullptr) {
      std::memcpy(dst, row, static_cast<std::size_t>(width_) * sizeof(float));
    } else {
      convert(row, dst, width_);
    }
  }
  // out must hold ids.size() * width floats.
  round_to_bf16(out, out, ids.size() * static_cast<std::uint64_t>(width_));
}

}  // namespace pimlet::ear
