#pragma once

// What the turn's ASR operations answer (the operations are QwenTurn's, turn_records.h).

#include <cstdint>

#include "ear/turn/asr_result_state.h"
#include "voice/turn/asr_request.h"

namespace pimlet {

struct AsrSubmission {
  std::uint32_t status = 0;  // 0 nothing to send, 1 no audio in range, 2 no pool slot, 3 refused, 4 submitted
  std::uint64_t ticket = 0;
  AsrRequest request;
  bool has_request = false;
};

struct AsrTimeout {
  std::uint64_t timed_out_identity = 0;
  bool timed_out = false;
  AsrSubmission resubmission;
};

struct AsrApplication {
  AsrResultEffects effects;
  bool applied = false;
};

}  // namespace pimlet
