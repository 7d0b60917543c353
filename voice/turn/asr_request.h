#pragma once

#include <cstdint>
#include <string>

#include "ear/pcm/audio_buffer_pool.h"
#include "ear/turn/asr_pending_request.h"

namespace pimlet {

// One turn ASR request as the turn logic records it.
using AsrRequest = AsrPendingRequest;

// A request made ready for the queue; its audio and context are moved into the job.
struct AsrPreparation {
  // 0 ready, 1 nothing to send, 2 no free audio pool slot.
  std::uint32_t state = 0;
  AsrRequest request;
  bool has_request = false;
  audio::AudioBlock audio;
  std::string context;
};

}  // namespace pimlet
