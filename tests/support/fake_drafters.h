#pragma once

// Drafters for speculative-generation tests: random, fixed, and a mirror that knows the fake
// model's logits, all counting their calls and able to run a hook inside draft().

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "brain/generation/mtp_drafter.h"
#include "brain/model/fake_text_model.h"
#include "tests/support/scripted_text_model.h"

namespace pimlet::test {

class CountingDrafter : public llama::MtpDrafter {
 public:
  struct Call {
    std::int32_t token;
    std::int32_t hidden_row;
    std::int32_t position;
  };
  const float* draft(std::int32_t token, std::int32_t hidden_row, std::int32_t position) final;
  const std::vector<Call>& calls() const { return calls_; }
  std::function<void()> on_draft;  // runs inside every draft call (may throw)

 protected:
  virtual const float* propose(std::int32_t token, std::int32_t hidden_row, std::int32_t position) = 0;

 private:
  std::vector<Call> calls_;
};

// Logits drawn at random on every call.
class RandomDrafter final : public CountingDrafter {
 public:
  explicit RandomDrafter(std::uint64_t seed);

 private:
  const float* propose(std::int32_t, std::int32_t, std::int32_t) override;
  std::mt19937_64 rng_;
  std::vector<float> row_;
};

// Always the same token.
class FixedDrafter final : public CountingDrafter {
 public:
  explicit FixedDrafter(std::int32_t token);

 private:
  const float* propose(std::int32_t, std::int32_t, std::int32_t) override { return row_.data(); }
  std::vector<float> row_;
};

// The target's own logits after `token`, read from a second fake model fed the recorded context:
// with greedy proposals at temperature 0 it is always right. every_other alternates it with the
// logits of a wrong guess.
class MirrorDrafter final : public CountingDrafter {
 public:
  explicit MirrorDrafter(const RecordingTextModel& target, bool every_other = false);

 private:
  const float* propose(std::int32_t token, std::int32_t, std::int32_t position) override;
  const RecordingTextModel& target_;
  bool every_other_;
  llama::FakeTextModel shadow_;
  std::vector<float> wrong_;
};

}  // namespace pimlet::test
