#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "brain/generation/generation.h"
#include "brain/generation/mtp_drafter.h"

namespace pimlet::llama {

// Speculative generation: each cycle the drafter proposes the token after the pending one and the
// target decodes both in one two-token step. When the target's own draw equals the proposal, row 1
// of that step already predicts the next token, which then costs no decode. Every token is still
// drawn from the target's distribution with the target's draws, so the reply is the one the
// target-only generator would write; the drafter only changes how many decodes it takes.
class MtpGeneration final : public GenerationBase {
 public:
  MtpGeneration(GenerationAdmission admission, MtpDrafter& drafter);

  std::string start(std::shared_ptr<const Snapshot::Entry> snapshot, std::span<const std::int32_t> prompt) override;
  std::string step(const std::atomic<bool>* stop) override;
  std::string finish() override;

 private:
  std::string accept_token(std::int32_t token, bool stop);
  void reset_flags() noexcept;

  MtpDrafter& drafter_;
  std::int32_t hidden_row_ = -1;  // row of the last decode that holds the token before the pending one
  bool draft_accepted_ = false;   // the pending token is in the context and row 1 predicts the next
  bool duplicate_ = false;        // the last decode fed a token twice; cut the copy before decoding
  std::int32_t first_row_ = -1;   // logits row of the prompt's last decode that the first token reads
};

}  // namespace pimlet::llama
