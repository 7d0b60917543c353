/*
 * CountingDrafter logs each draft call and runs the optional hook before asking the subclass for
 * logits, so a hook that throws still leaves the call in calls(). Each subclass returns a pointer
 * into a row of vocab_size floats that it owns, which Random and Mirror overwrite on their next
 * call.
 */
#include "tests/support/fake_drafters.h"

#include <algorithm>
#include <stdexcept>

namespace pimlet::test {

namespace {
constexpr std::size_t row_floats = static_cast<std::size_t>(llama::vocab_size);
}

const float* CountingDrafter::draft(std::int32_t token, std::int32_t hidden_row, std::int32_t position) {
  calls_.push_back({token, hidden_row, position});
  if (on_draft) on_draft();
  return propose(token, hidden_row, position);
}

RandomDrafter::RandomDrafter(std::uint64_t seed) : rng_(seed), row_(row_floats) {}

const float* RandomDrafter::propose(std::int32_t, std::int32_t, std::int32_t) {
  std::uniform_real_distribution<float> value(-30.0f, 20.0f);
  for (float& v : row_) v = value(rng_);
  return row_.data();
}

// The token gets 50 and every other id -50; at() throws for a token outside the vocabulary.
FixedDrafter::FixedDrafter(std::int32_t token) : row_(row_floats, -50.0f) {
  row_.at(static_cast<std::size_t>(token)) = 50.0f;
}

MirrorDrafter::MirrorDrafter(const RecordingTextModel& target, bool every_other)
    : target_(target), every_other_(every_other), shadow_(llama::vocab_size), wrong_(row_floats, 0.0f) {}

const float* MirrorDrafter::propose(std::int32_t token, std::int32_t, std::int32_t position) {
  // calls() already holds the current call, so the second, fourth and later even calls get the
  // flat row.
  if (every_other_ && calls().size() % 2 == 0) return wrong_.data();  // ties: greedy takes id 0
  const std::vector<std::int32_t>& held = target_.held();
  // Position may equal the held count, when token is the one after the last held token.
  if (position < 0 || static_cast<std::size_t>(position) > held.size()) {
    throw std::logic_error("mirror drafter: position beyond the target's tokens");
  }
  // The fake logits depend on the count and the last eight tokens only.
  std::vector<std::int32_t> context(held.begin(), held.begin() + position);
  context.push_back(token);
  const std::size_t tail = std::min<std::size_t>(context.size(), 8);
  shadow_.clear();
  // Example: position 20 gives 21 context tokens, so 13 zero tokens go in one chunk to set the
  // count, then the last 8 with logits.
  std::vector<std::int32_t> filler(512, 0);
  for (std::size_t left = context.size() - tail; left > 0;) {
    const std::size_t n = std::min<std::size_t>(left, 512);
    shadow_.forward(std::span(filler).first(n), llama::LogitsMode::none);
    left -= n;
  }
  shadow_.forward(std::span(context).last(tail), llama::LogitsMode::last);
  return shadow_.logits(-1);
}

}  // namespace pimlet::test
