#pragma once

#include <cstdint>
#include <vector>

namespace pimlet::pocket_tts {

// A float array with its shape, row-major.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// Token ids of one sentence, shape [1, n].
struct Int64Tensor {
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> data;
};

}  // namespace pimlet::pocket_tts
