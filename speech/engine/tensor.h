#pragma once

#include <cstdint>
#include <vector>

namespace pimlet::pocket_tts {

// A float array with its shape, row-major.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;

  Tensor() = default;
  // Zeros for the product of the extents, each extent below 2 counting as 1.
  explicit Tensor(std::vector<std::int64_t> extents);
  Tensor(std::vector<std::int64_t> extents, std::vector<float> values)
      : shape(std::move(extents)), data(std::move(values)) {}

  // A copy without the extent-1 axis at `axis` (every extent-1 axis when negative); an empty shape
  // becomes [1].
  Tensor squeeze(int axis) const;
  // New extents; a -1 (the last one when several) takes what the element count leaves.
  void reshape(std::vector<std::int64_t> extents);
};

// Token ids of one sentence, shape [1, n].
struct Int64Tensor {
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> data;
};

// The tensors joined along `axis` (negative counts from the end of the first shape); the other axes are
// those of the first tensor and are not compared. Throws "Cannot concat empty list" for no tensors.
Tensor concat(const std::vector<const Tensor*>& tensors, int axis);

}  // namespace pimlet::pocket_tts
