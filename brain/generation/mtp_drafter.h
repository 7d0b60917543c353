#pragma once

#include <cstdint>

namespace pimlet::llama {

// How the generation turns the drafter's logits into a proposal.
enum class MtpProposal : std::int32_t {
  sample = 0,  // drawn with the reply's temperature
  greedy = 1,  // the drafter's best token
};

// A multi-token-prediction drafter: proposes the token after the pending one from the target
// model's last hidden state, so that one target decode can verify it.
class MtpDrafter {
 public:
  virtual ~MtpDrafter() = default;

  // Logits (one float per vocabulary token) for the token that follows `token`, given the target's
  // hidden state in row `hidden_row` of its last decode (-1: the last row) and the position that
  // `token` takes. Valid until the next call.
  virtual const float* draft(std::int32_t token, std::int32_t hidden_row, std::int32_t position) = 0;

  MtpProposal proposal = MtpProposal::greedy;
};

}  // namespace pimlet::llama
