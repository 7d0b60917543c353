/*
 * Builds and applies the loaded model's token policy. The constructor validates rows, bans and
 * tones against the sampler's vocabulary width and turns them into two additive bias rows.
 * sample_first then picks a reply's first token, either among the tones or over the ban-masked
 * row, through the owned GemmaSampler, with the temperature raised by the boost.
 */
#include "brain/sampling/gemma_policy.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pimlet {
namespace {

constexpr auto vocab = static_cast<std::int32_t>(GemmaSampler::width);

// Every id must be a row and occur once in its own list.
void check_policy_tokens(std::span<const std::int32_t> ids, const std::vector<std::int32_t>& row_at) {
  // seen is local to each call, so an id may sit in both bans and tones but never twice in one
  // list.
  std::vector<bool> seen(GemmaSampler::width, false);
  for (const std::int32_t id : ids) {
    if (id < 0 || id >= vocab || row_at[static_cast<std::size_t>(id)] < 0 || seen[static_cast<std::size_t>(id)])
      throw std::invalid_argument("Invalid/duplicate Gemma policy token");
    seen[static_cast<std::size_t>(id)] = true;
  }
}

}  // namespace

GemmaPolicy::GemmaPolicy(double boost, std::vector<std::int32_t> rows, std::span<const std::int32_t> bans,
                         std::vector<std::int32_t> tones)
    : boost_(boost), rows_(std::move(rows)), tones_(std::move(tones)) {
  if (!std::isfinite(boost_)) throw std::invalid_argument("Invalid Gemma first-token boost");
  // Size checks come before the per-id checks: from 64 rows up to the vocabulary width, a nonempty
  // tones list, and neither bans nor tones longer than rows.
  if (rows_.size() < 64 || rows_.size() > GemmaSampler::width || tones_.empty() || tones_.size() > rows_.size() ||
      bans.size() > rows_.size())
    throw std::invalid_argument("Invalid Gemma policy metadata");

  // row_at also finds duplicates: a second occurrence of an id meets a position already set.
  std::vector<std::int32_t> row_at(GemmaSampler::width, -1);  // token id -> position in rows
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const std::int32_t id = rows_[i];
    if (id < 0 || id >= vocab || row_at[static_cast<std::size_t>(id)] >= 0)
      throw std::invalid_argument("Invalid/duplicate Gemma row");
    row_at[static_cast<std::size_t>(id)] = static_cast<std::int32_t>(i);
  }
  check_policy_tokens(bans, row_at);
  check_policy_tokens(tones_, row_at);

  // A bias of 0 leaves a row's logit unchanged and blocked drives every other token's weight to
  // zero; ban_mask_ starts as a copy, so bans add to the row limit instead of replacing it.
  rows_mask_.assign(GemmaSampler::width, blocked);
  for (const std::int32_t id : rows_) rows_mask_[static_cast<std::size_t>(id)] = 0.0f;
  ban_mask_ = rows_mask_;
  for (const std::int32_t id : bans) ban_mask_[static_cast<std::size_t>(id)] = blocked;
}

std::int32_t GemmaPolicy::sample_first(const float* logits, bool delivery, bool forced_prefix, double temperature,
                                       double draw) {
  if (!std::isfinite(temperature) || !std::isfinite(boost_)) throw std::invalid_argument("Invalid Gemma temperature");
  // The first token is drawn a little hotter, but never above 1.0; greedy stays greedy.
  const double effective = temperature > 0.0 ? std::min(1.0, temperature + boost_) : 0.0;
  // Temperature 0.7 with boost 0.15 draws at 0.85, while 0.95 is capped at 1.0. On the tones path
  // neither mask is applied.
  if (delivery && !forced_prefix) return sampler_.sample_among(logits, tones_, effective, draw);
  return sampler_.sample(logits, ban_mask_.data(), effective, draw);
}

}  // namespace pimlet
