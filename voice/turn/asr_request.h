#pragma once

#include <cstdint>
#include <string>

#include "ear/pcm/audio_buffer_pool.h"

namespace pimlet {

// One turn ASR request as the turn logic records it.
struct AsrRequest {
  std::uint64_t identity = 0;
  std::uint64_t pause_identity = 0;
  std::int32_t kind = 0;
  std::int64_t start_sample = 0;
  std::int64_t end_sample = 0;
  double requested_at = 0.0;
  bool tail_only = false;
  std::uint64_t turn_identity = 0;
};

// A request made ready for the queue; its audio and context are moved into the job.
struct AsrPreparation {
  // 0 ready, 1 nothing to send, 2 no free audio pool slot.
  std::uint32_t state = 0;
  AsrRequest request;
  bool has_request = false;
  audio::AudioBlock audio;
  std::string context;
};

// What the queue needs of a turn's ASR result state: its turn id and its pending request.
class AsrPendingState {
 public:
  virtual ~AsrPendingState() = default;
  virtual const std::string& turn_id() const = 0;
  // Null when no request is pending.
  virtual const AsrRequest* pending_request() const = 0;
  // Clears the pending flag when the pending request has this identity; returns whether it did.
  virtual bool clear_pending(std::uint64_t identity) = 0;
};

}  // namespace pimlet
