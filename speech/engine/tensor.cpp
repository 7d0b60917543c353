/*
 * Provides the small row-major float tensor helpers: zero-filled construction, squeeze, reshape
 * with one inferred extent, and concatenation along an axis. Each relies on product, which
 * multiplies a range of extents and counts any extent below 1 as 1.
 */
#include "speech/engine/tensor.h"

#include <algorithm>
#include <stdexcept>

namespace pimlet::pocket_tts {
namespace {

std::size_t product(const std::vector<std::int64_t>& shape, std::size_t from, std::size_t to) {
  std::size_t n = 1;
  // For example, [2, -1, 3] gives 6, and [4, 0] gives 4.
  for (std::size_t i = from; i < to && i < shape.size(); ++i) n *= static_cast<std::size_t>(shape[i] < 1 ? 1 : shape[i]);
  return n;
}

}  // namespace

Tensor::Tensor(std::vector<std::int64_t> extents) : shape(std::move(extents)) {
  data.assign(product(shape, 0, shape.size()), 0.0f);
}

Tensor Tensor::squeeze(int axis) const {
  Tensor out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A positive axis past the rank drops nothing. For example, [1, 3, 1] with axis -1 becomes
    // [3], and with axis 0 becomes [3, 1]. The data is copied unchanged.
    const bool drop = shape[i] == 1 && (axis < 0 || static_cast<std::size_t>(axis) == i);
    if (!drop) out.shape.push_back(shape[i]);
  }
  if (out.shape.empty()) out.shape.push_back(1);
  out.data = data;
  return out;
}

void Tensor::reshape(std::vector<std::int64_t> extents) {
  std::int64_t known = 1;
  std::size_t free_axis = extents.size();
  for (std::size_t i = 0; i < extents.size(); ++i) {
    if (extents[i] == -1) {
      free_axis = i;
    }
  }
  // When no -1 is present, the shape is taken as given without comparing it to the element count.
  // When the other extents multiply to 0, the -1 stays. Division truncates: 12 elements with [3,
  // -1] give [3, 4].
  for (std::size_t i = 0; i < extents.size(); ++i) {
    if (i != free_axis) known *= extents[i];
  }
  if (free_axis < extents.size() && known != 0) extents[free_axis] = static_cast<std::int64_t>(data.size()) / known;
  shape = std::move(extents);
}

Tensor concat(const std::vector<const Tensor*>& tensors, int axis) {
  if (tensors.empty()) throw std::runtime_error("Cannot concat empty list");
  const auto& first = tensors.front()->shape;
  const int rank = static_cast<int>(first.size());
  const int a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) throw std::runtime_error("Concat axis is out of range");
  Tensor out;
  out.shape = first;
  out.shape[static_cast<std::size_t>(a)] = 0;
  for (const Tensor* t : tensors) {
    if (t->shape.size() != first.size()) throw std::runtime_error("Concat ranks differ");
    out.shape[static_cast<std::size_t>(a)] += t->shape[static_cast<std::size_t>(a)];
  }
  // Walks the axes before the join axis, taking each tensor's block in turn. For example, [2, 3]
  // and [2, 1] on axis 1 give outer = 2 and blocks of 3 and 1, so each output row is 3 values from
  // the first tensor followed by 1 from the second, for a shape of [2, 4].
  const std::size_t outer = product(first, 0, static_cast<std::size_t>(a));
  for (std::size_t o = 0; o < outer; ++o) {
    for (const Tensor* t : tensors) {
      // Each tensor's own block: its extent along the axis times the product of its later axes.
      const std::size_t block = product(t->shape, static_cast<std::size_t>(a), t->shape.size());
      if ((o + 1) * block > t->data.size()) throw std::runtime_error("Concat tensor is shorter than its shape");
      out.data.insert(out.data.end(), t->data.begin() + static_cast<std::ptrdiff_t>(o * block),
                      t->data.begin() + static_cast<std::ptrdiff_t>((o + 1) * block));
    }
  }
  return out;
}

}  // namespace pimlet::pocket_tts
