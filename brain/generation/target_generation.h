#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brain/generation/action_grammar.h"
#include "brain/generation/generation.h"

namespace pimlet::llama {

// Samples every token from the target model alone. In a jar chat on the llama model the action
// grammar masks the logits once the action part of the reply has begun.
class TargetGeneration final : public GenerationBase {
 public:
  explicit TargetGeneration(GenerationAdmission admission);
  // The same with the grammar over the given pieces in place of the llama model's (a jar chat on a
  // model without a llama vocabulary; null: no grammar).
  TargetGeneration(GenerationAdmission admission, std::shared_ptr<const ActVocab> grammar_vocab);

  std::string start(std::shared_ptr<const Snapshot::Entry> snapshot, std::span<const std::int32_t> prompt) override;
  std::string step(const std::atomic<bool>* stop) override;

  const std::optional<ActGrammar>& grammar() const { return grammar_; }
  bool grammar_active() const { return grammar_active_; }

 private:
  TargetGeneration(GenerationAdmission& admission, std::shared_ptr<const ActVocab> grammar_vocab, bool use_given);
  std::string accept_token(std::int32_t token, bool stop);
  const float* mask(const float* row);

  std::optional<ActGrammar> grammar_;
  bool grammar_active_ = false;
  std::vector<float> mask_;
};

}  // namespace pimlet::llama
