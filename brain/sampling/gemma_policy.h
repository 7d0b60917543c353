#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "brain/sampling/gemma_sampler.h"

namespace pimlet {

// The token policy of the loaded model: which tokens may be produced at all ("rows"), which
// are banned ("bans"), which may open a reply ("tones"), and the first-token temperature boost.
class GemmaPolicy {
 public:
  // Bias of a token that must never be drawn: its weight flushes to exactly 0.
  static constexpr float blocked = -1e30f;

  GemmaPolicy(double boost, std::vector<std::int32_t> rows, std::span<const std::int32_t> bans,
              std::vector<std::int32_t> tones);

  // The first token of a reply. With delivery (and no forced prefix) it is drawn among the
  // tones, whatever the masks say; otherwise over the whole row with the ban mask.
  std::int32_t sample_first(const float* logits, bool delivery, bool forced_prefix, double temperature, double draw);

  double boost() const { return boost_; }
  const std::vector<std::int32_t>& rows() const { return rows_; }
  const std::vector<std::int32_t>& tones() const { return tones_; }
  const float* rows_mask() const { return rows_mask_.data(); }  // 0 at rows, else blocked
  const float* ban_mask() const { return ban_mask_.data(); }    // rows mask, bans blocked too
  GemmaSampler& sampler() { return sampler_; }

 private:
  double boost_;
  std::vector<std::int32_t> rows_;
  std::vector<std::int32_t> tones_;
  std::vector<float> rows_mask_;
  std::vector<float> ban_mask_;
  GemmaSampler sampler_;
};

}  // namespace pimlet
