/*
 * Helpers that drive a generator against the fixture tokenizer. run_generation collects the text
 * pieces from start, from each step and from finish, then reads the tokens and the text from the
 * generator's stream.
 */
#include "tests/support/generation_runs.h"

#include <stdexcept>

#include "tests/support/generation_rig.h"

namespace pimlet::test {

std::string GenerationRun::joined() const {
  std::string all;
  for (const auto& piece : pieces) all += piece;
  return all;
}

std::span<const std::int32_t> fixture_end_tokens() {
  // Only "<eos>" ends generation here; "<turn|>" is not in this list.
  static const std::int32_t ends[] = {fixture_eos};
  return ends;
}

llama::GenerationAdmission fixture_admission(llama::TextModel& model, GemmaPolicy& policy, std::int32_t token_limit,
                                             double temperature, std::uint64_t seed) {
  return llama::GenerationAdmission{
      .model = &model,
      .policy = &policy,
      .tokenizer = fixture_tokenizer(),
      .end_tokens = fixture_end_tokens(),
      .token_limit = token_limit,
      .temperature = temperature,
      .seed = seed,
  };
}

GenerationRun run_generation(llama::Generator& generator, std::span<const std::int32_t> prompt,
                             std::shared_ptr<const llama::Snapshot::Entry> snapshot,
                             const std::function<void(int, std::atomic<bool>&)>& before_step) {
  GenerationRun run;
  std::atomic<bool> stop{false};
  run.pieces.push_back(generator.start(std::move(snapshot), prompt));
  for (int n = 0; !generator.stream().finished(); ++n) {
    // A limit of 262,144 tokens bounds every reply; a loop past it is a fault of the generator.
    if (n > 262146) throw std::logic_error("generation never finished");
    // before_step gets the step number and the stop flag, and the flag is passed into the step
    // that follows it.
    if (before_step) before_step(n, stop);
    run.pieces.push_back(generator.step(&stop));
  }
  // Called once the stream reports finished, so its piece comes last.
  run.pieces.push_back(generator.finish());
  run.tokens = generator.stream().tokens();
  run.text = generator.stream().text();
  return run;
}

}  // namespace pimlet::test
