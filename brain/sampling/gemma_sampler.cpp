/*
 * Implements GemmaSampler without normalising the distribution. A kernel pass finds the scaled
 * maximum and the prefix sums of exponentials over blocks of sampler_block entries; the draw times
 * the total picks a block by binary search, and only that block's weights are recomputed to find
 * the token. sample_among does the same over a sorted copy of the ids, grouped by block.
 * Non-positive temperature, or a scale or maximum that is not finite, falls back to greedy.
 * block_sums_ and id_scratch_ are reused by every call, so calls must not overlap.
 */
#include "brain/sampling/gemma_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "brain/sampling/sampler_kernels.h"

namespace pimlet {
namespace {

// With blocks of 64 this makes 4,096 prefix sums.
constexpr std::size_t block_count = GemmaSampler::width / sampler_block;
constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

// The first entry whose prefix sum passes the target; else the last one that added weight.
std::size_t pick_block(const float* sums, std::size_t count, double target) {
  const float* end = sums + count;
  // upper_bound gives the first sum strictly above the target: sums {0, 2, 2, 5} with target 2.0
  // give index 3, past the blocks that added nothing.
  const float* hit =
      std::upper_bound(sums, end, target, [](double t, float sum) { return t < static_cast<double>(sum); });
  if (hit != end) return static_cast<std::size_t>(hit - sums);
  // Rounding at the top end left the target at or above the total.
  for (std::size_t k = count - 1; k > 0; --k)
    if (sums[k] != sums[k - 1]) return k;
  return 0;
}

}  // namespace

void check_sampling_input(double temperature, double draw) {
  if (!std::isfinite(temperature)) throw std::invalid_argument("Invalid Gemma sampling input");
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(draw >= 0.0 && draw < 1.0)) throw std::invalid_argument("Invalid sampler draw");
}

void GemmaSampler::AlignedFree::operator()(std::int32_t* p) const { std::free(p); }

GemmaSampler::GemmaSampler() : block_sums_(block_count, 0.0f) {
  constexpr std::size_t bytes = width * sizeof(std::int32_t);
  // The scratch holds width ids at 32-byte alignment; width × 4 bytes is a multiple of 32, as
  // aligned_alloc requires.
  auto* raw = static_cast<std::int32_t*>(std::aligned_alloc(32, bytes));
  if (raw == nullptr) throw std::bad_alloc();
  std::memset(raw, 0, bytes);
  id_scratch_.reset(raw);
}

GemmaSampler::~GemmaSampler() = default;

std::int32_t GemmaSampler::greedy(const float* logits, const float* bias) {
  return greedy_with(sampler_kernels(simd_level()), logits, bias);
}

std::int32_t GemmaSampler::greedy(const float* logits, const float* bias, SimdLevel level) {
  return greedy_with(sampler_kernels(level), logits, bias);
}

std::int32_t GemmaSampler::sample(const float* logits, const float* bias, double temperature, double draw) {
  return sample_with(sampler_kernels(simd_level()), logits, bias, temperature, draw);
}

std::int32_t GemmaSampler::sample(const float* logits, const float* bias, double temperature, double draw,
                                  SimdLevel level) {
  return sample_with(sampler_kernels(level), logits, bias, temperature, draw);
}

std::int32_t GemmaSampler::greedy_with(const SamplerKernels& kernels, const float* logits, const float* bias) {
  // A scale of 1 makes argmax_scaled compare plain logits plus bias.
  return static_cast<std::int32_t>(kernels.argmax_scaled(logits, bias, 1.0f, width).index);
}

std::int32_t GemmaSampler::sample_with(const SamplerKernels& kernels, const float* logits, const float* bias,
                                       double temperature, double draw) {
  check_sampling_input(temperature, draw);
  if (temperature <= 0.0) return greedy_with(kernels, logits, bias);
  // Temperature 0.5 gives scale 2; a tiny temperature such as 1e-300 overflows the float scale to
  // infinity, and the next line falls back to greedy.
  const auto s = static_cast<float>(1.0 / temperature);
  if (!std::isfinite(s)) return greedy_with(kernels, logits, bias);
  // m is the largest scaled, biased logit; it is subtracted before exponentiating, so the largest
  // weight is exp(0) = 1 and the sums stay bounded.
  const float m = kernels.max_scaled(logits, bias, s, width);
  // An infinite logit, or a row of nothing but NaN and minus infinity.
  if (!std::isfinite(m)) return greedy_with(kernels, logits, bias);

  float* sums = block_sums_.data();
  const float total = kernels.block_exp_sums(logits, bias, s, m, width, sums);
  // A total of 40.0 and a draw of 0.25 give target 10.0; the chosen block is the first whose
  // prefix sum exceeds 10.
  const double target = static_cast<double>(total) * draw;
  const std::size_t k = pick_block(sums, block_count, target);

  const std::size_t begin = k * sampler_block;
  const std::size_t len = std::min(sampler_block, width - begin);
  // The same scaled, biased, shifted values the kernel summed are rebuilt for the chosen block
  // only; len guards a short final block.
  float x[sampler_block];
  float w[sampler_block];
  for (std::size_t j = 0; j < len; ++j) {
    const std::size_t i = begin + j;
    x[j] = (bias != nullptr ? (logits[i] + bias[i]) * s : logits[i] * s) - m;
  }
  kernels.exp_block(x, w, len);
  // running starts at the prefix before this block, so it crosses the target inside the block
  // whenever the two summations agree.
  float running = k > 0 ? sums[k - 1] : 0.0f;
  std::size_t last_weighted = begin + len - 1;
  bool weighted = false;
  for (std::size_t j = 0; j < len; ++j) {
    if (w[j] > 0.0f) {
      last_weighted = begin + j;
      weighted = true;
    }
    running += w[j];
    if (static_cast<double>(running) > target) return static_cast<std::int32_t>(begin + j);
  }
  // The running sum adds in another order than the block sum and may fall short of it.
  return static_cast<std::int32_t>(weighted ? last_weighted : begin + len - 1);
}

// Works on the ids that sample_among sorted into the scratch, so the first maximum in id order
// wins; when every logit is NaN no comparison succeeds and ids[0] is returned.
std::int32_t GemmaSampler::greedy_among(const float* logits, std::size_t count) const {
  const std::int32_t* ids = id_scratch_.get();
  float m = minus_infinity;
  for (std::size_t j = 0; j < count; ++j)
    if (logits[ids[j]] > m) m = logits[ids[j]];
  for (std::size_t j = 0; j < count; ++j)
    if (logits[ids[j]] == m) return ids[j];
  return ids[0];
}

std::int32_t GemmaSampler::sample_among(const float* logits, std::span<const std::int32_t> ids, double temperature,
                                        double draw) {
  check_sampling_input(temperature, draw);
  if (ids.empty() || ids.size() > width) throw std::invalid_argument("Invalid sampler ids");
  std::int32_t* sorted = id_scratch_.get();
  const std::size_t count = ids.size();
  std::copy(ids.begin(), ids.end(), sorted);
  // Sorting lets the range check look only at the two ends and lets adjacent_find catch
  // duplicates; the order also groups ids by block for the prefix sums.
  std::sort(sorted, sorted + count);
  if (sorted[0] < 0 || sorted[count - 1] >= static_cast<std::int32_t>(width) ||
      std::adjacent_find(sorted, sorted + count) != sorted + count)
    throw std::invalid_argument("Invalid sampler ids");

  if (temperature <= 0.0) return greedy_among(logits, count);
  const auto s = static_cast<float>(1.0 / temperature);
  if (!std::isfinite(s)) return greedy_among(logits, count);
  float m = minus_infinity;
  for (std::size_t j = 0; j < count; ++j) {
    const float v = logits[sorted[j]] * s;
    if (v > m) m = v;
  }
  if (!std::isfinite(m)) return greedy_among(logits, count);

  // A weight is recomputed from its logit whenever needed, clamped to exp_floor and exp_ceiling
  // before exp_approx, so the group pass and the walk below produce the same values.
  const auto weight = [&](std::int32_t id) {
    return exp_approx(clamp_high(clamp_low(logits[id] * s - m, exp_floor), exp_ceiling));
  };
  // One prefix sum per group of ids that share a block of 64 (at most 4,096 groups).
  float* sums = block_sums_.data();
  std::size_t groups = 0;
  float prefix = 0.0f;
  for (std::size_t j = 0; j < count;) {
    const std::int32_t block = sorted[j] / static_cast<std::int32_t>(sampler_block);
    // Weights go into eight partials by the id's low three bits before being reduced; ids 3 and 11
    // share partial 3.
    float p[8] = {};
    for (; j < count && sorted[j] / static_cast<std::int32_t>(sampler_block) == block; ++j)
      p[sorted[j] & 7] += weight(sorted[j]);
    prefix = prefix + reduce_partials(p);
    sums[groups++] = prefix;
  }
  const double target = static_cast<double>(prefix) * draw;

  // chosen == groups means no prefix passed the target; then, as in pick_block, the last group
  // that added weight is used.
  std::size_t chosen = groups;
  for (std::size_t g = 0; g < groups; ++g) {
    if (static_cast<double>(sums[g]) > target) {
      chosen = g;
      break;
    }
  }
  if (chosen == groups) {
    chosen = 0;
    for (std::size_t g = groups - 1; g > 0; --g) {
      if (sums[g] != sums[g - 1]) {
        chosen = g;
        break;
      }
    }
  }

  // Walk to the first id of the chosen group.
  std::size_t first = 0, g = 0;
  // Skips chosen groups by stepping over runs of equal block numbers: sorted ids {5, 70, 80, 200}
  // form groups {5}, {70, 80}, {200}, so chosen 2 starts at id 200.
  while (g < chosen) {
    const std::int32_t block = sorted[first] / static_cast<std::int32_t>(sampler_block);
    while (first < count && sorted[first] / static_cast<std::int32_t>(sampler_block) == block) ++first;
    ++g;
  }
  const std::int32_t block = sorted[first] / static_cast<std::int32_t>(sampler_block);
  // running starts at the prefix before the chosen group, so it meets the target inside this
  // group.
  float running = chosen > 0 ? sums[chosen - 1] : 0.0f;
  std::int32_t last_weighted = -1;
  std::size_t j = first;
  for (; j < count && sorted[j] / static_cast<std::int32_t>(sampler_block) == block; ++j) {
    const float w = weight(sorted[j]);
    if (w > 0.0f) last_weighted = sorted[j];
    running += w;
    if (static_cast<double>(running) > target) return sorted[j];
  }
  // When rounding kept running at or below the target, the last id of the group with weight is
  // returned, else the group's last id.
  return last_weighted >= 0 ? last_weighted : sorted[j - 1];
}

}  // namespace pimlet
