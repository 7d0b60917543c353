#pragma once

#include <cstddef>
#include <cstdint>

#include "speech/engine/ort_api.h"

namespace pimlet::pocket_tts {

// An input's dimension count and first five extents (0 beyond the count).
struct InputShape {
  std::int64_t rank = 0;
  std::int64_t dims[5] = {};
  bool operator==(const InputShape&) const = default;
  std::size_t elements() const;  // product of the extents that are there, 0 when one is negative
};

// The shape of a custom operator's input; six or more dimensions raise `rank_message` at once.
InputShape read_input_shape(const Ort::ConstValue& value, const char* rank_message);

// Whether a mask of this shape holds every row the attention reads: `queries` rows of `columns` values
// for each of `heads` heads, chosen the way the attention operators choose them. Ranks other than 1, 2
// and 4 are the caller's to refuse.
bool mask_covers(const InputShape& mask, std::int64_t heads, std::int64_t queries, std::int64_t columns);

// The offset of the mask row for query i of head h (rank 1, 2 or 4), and the row length.
std::size_t mask_row_offset(const InputShape& mask, std::int64_t i, std::int64_t h);

}  // namespace pimlet::pocket_tts
