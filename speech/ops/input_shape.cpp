/*
 * Reads tensor shapes into five-slot `InputShape` records and locates attention mask rows.
 * `mask_row_offset` picks a row, broadcasting head or query extents of 1. `mask_covers` checks
 * that the farthest row read still fits inside the mask.
 */
#include "speech/ops/input_shape.h"

#include <stdexcept>
#include <vector>

namespace pimlet::pocket_tts {

std::size_t InputShape::elements() const {
  std::size_t n = 1;
  for (std::int64_t i = 0; i < rank; ++i) {
    if (dims[i] < 0) return 0;
    n *= static_cast<std::size_t>(dims[i]);
  }
  return n;
}

InputShape read_input_shape(const Ort::ConstValue& value, const char* rank_message) {
  const auto info = value.GetTensorTypeAndShapeInfo();
  const std::size_t rank = info.GetDimensionsCount();
  // Ranks of six or more are refused because `dims` holds only five extents.
  if (rank >= 6) throw std::runtime_error(rank_message);
  InputShape shape;
  shape.rank = static_cast<std::int64_t>(rank);
  const std::vector<std::int64_t> dims = info.GetShape();
  for (std::size_t i = 0; i < rank; ++i) shape.dims[i] = dims[i];
  return shape;
}

std::size_t mask_row_offset(const InputShape& mask, std::int64_t i, std::int64_t h) {
  switch (mask.rank) {
    // A rank-2 mask [Qm, L] with Qm = 1 gives every query row 0; otherwise query i starts at i*L.
    case 2: return static_cast<std::size_t>((mask.dims[0] == 1 ? 0 : i) * mask.dims[1]);
    case 4: {
      const std::int64_t hm = mask.dims[1], qm = mask.dims[2];
      // Example for rank 4: Hm = 4, Qm = 3, L = 10, h = 2 and i = 1 give (2*3 + 1)*10 = 70.
      return static_cast<std::size_t>(((hm == 1 ? 0 : h * qm) + (qm == 1 ? 0 : i)) * mask.dims[3]);
    }
    // Rank 1 has a single row, which every query and head reads from offset 0.
    default: return 0;
  }
}

bool mask_covers(const InputShape& mask, std::int64_t heads, std::int64_t queries, std::int64_t columns) {
  if (queries <= 0 || columns <= 0 || heads <= 0) return true;  // nothing is read
  const std::int64_t length = mask.rank == 1 ? mask.dims[0] : mask.rank == 2 ? mask.dims[1] : mask.dims[3];
  if (length < columns) return false;
  // The farthest row read is that of the last query of the last head.
  const std::size_t last = mask_row_offset(mask, queries - 1, heads - 1);
  // Example: a mask of [1, 4, 3, 10], read with 4 heads, 3 queries and 10 columns, has its last
  // row at 110, and 110 + 10 = 120 fits exactly.
  return last + static_cast<std::size_t>(columns) <= mask.elements();
}

}  // namespace pimlet::pocket_tts
