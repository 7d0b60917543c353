#pragma once

// Runs a generator the way the chat turn does (start, step until the stream finishes, finish) and
// builds admissions over the fixture tokenizer, for the generation tests and benchmarks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "brain/generation/generation.h"

namespace pimlet::test {

struct GenerationRun {
  std::vector<std::string> pieces;  // start, every step, finish, in order
  std::vector<std::int32_t> tokens;
  std::string text;            // the stream's text
  std::string joined() const;  // the pieces end to end
};

// The end tokens of fixture admissions: "<eos>".
std::span<const std::int32_t> fixture_end_tokens();

llama::GenerationAdmission fixture_admission(llama::TextModel& model, GemmaPolicy& policy, std::int32_t token_limit,
                                             double temperature, std::uint64_t seed);

// before_step(n) runs before the n-th step (0 first) and may set the stop flag.
GenerationRun run_generation(llama::Generator& generator, std::span<const std::int32_t> prompt,
                             std::shared_ptr<const llama::Snapshot::Entry> snapshot = nullptr,
                             const std::function<void(int, std::atomic<bool>&)>& before_step = {});

}  // namespace pimlet::test
