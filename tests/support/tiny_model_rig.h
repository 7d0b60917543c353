#pragma once

// What tests over the tiny Gemma model share: made-up token ids, logit rows and a comparison of
// rows that tolerates rounding.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "brain/model/text_model.h"

namespace pimlet::test {

using LogitRow = std::vector<float>;

// `count` ids spread over the vocabulary, the same for the same seed.
inline std::vector<std::int32_t> tokens(std::int32_t count, std::int32_t seed) {
  std::vector<std::int32_t> ids(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i)
    ids[static_cast<std::size_t>(i)] = 1000 + (seed * 7919 + i * 104729) % 200000;
  return ids;
}

inline LogitRow copy_row(const float* values) { return LogitRow(values, values + llama::vocab_size); }

inline float max_difference(const LogitRow& a, const LogitRow& b) {
  float worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// The same tokens over other cache cells or other chunks are summed in another order: the rows
// then differ by rounding only (the logits span about ±30) and agree on the best token.
inline ::testing::AssertionResult same_up_to_rounding(const LogitRow& a, const LogitRow& b) {
  const float difference = max_difference(a, b);
  const auto best_a = std::max_element(a.begin(), a.end()) - a.begin();
  const auto best_b = std::max_element(b.begin(), b.end()) - b.begin();
  if (difference < 0.05f && best_a == best_b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "rows differ by " << difference << ", best tokens " << best_a << " and "
                                       << best_b;
}

// The message `f` throws, or "(no error)".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace pimlet::test
