#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/simd_level.h"

namespace pimlet {

struct SamplerKernels;

// Chooses one token from a logits row of the Gemma vocabulary: temperature sampling with an
// additive bias row, greedy choice, and sampling among listed ids. The distribution is never
// normalised: prefix sums over blocks of 64 find the block of the draw, and only that block's
// exponentials are computed again. One call at a time (the scratch is shared by all calls).
class GemmaSampler {
 public:
  static constexpr std::size_t width = 262144;  // entries in every logits and bias row

  GemmaSampler();
  ~GemmaSampler();
  GemmaSampler(const GemmaSampler&) = delete;
  GemmaSampler& operator=(const GemmaSampler&) = delete;

  // The first index of the largest logits[i] + bias[i]; bias may be null. Validates nothing.
  std::int32_t greedy(const float* logits, const float* bias);
  // Temperature sampling over the whole row; draw in [0, 1). Greedy at temperature <= 0.
  std::int32_t sample(const float* logits, const float* bias, double temperature, double draw);
  // Temperature sampling over the listed ids only (any order, no bias).
  std::int32_t sample_among(const float* logits, std::span<const std::int32_t> ids, double temperature, double draw);

  // The same choices made by the kernels of one SIMD level instead of the process-wide one, for
  // benchmarks and for checking that every build agrees. The level's build must run here.
  std::int32_t greedy(const float* logits, const float* bias, SimdLevel level);
  std::int32_t sample(const float* logits, const float* bias, double temperature, double draw, SimdLevel level);

 private:
  std::int32_t greedy_with(const SamplerKernels& kernels, const float* logits, const float* bias);
  std::int32_t sample_with(const SamplerKernels& kernels, const float* logits, const float* bias, double temperature,
                           double draw);
  // Over the sorted ids in the id scratch.
  std::int32_t greedy_among(const float* logits, std::size_t count) const;

  struct AlignedFree {
    void operator()(std::int32_t* p) const;
  };

  std::vector<float> block_sums_;                            // prefix sums of the last call
  std::unique_ptr<std::int32_t[], AlignedFree> id_scratch_;  // sorted ids of the last call
};

// Refuses a temperature that is not finite and a draw outside [0, 1) (NaN included).
void check_sampling_input(double temperature, double draw);

}  // namespace pimlet
