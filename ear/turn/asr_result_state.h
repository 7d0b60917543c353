#pragma once

// The per-turn record that admits the ear's answers to a turn's transcription requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ear/turn/acoustic_filter.h"
#include "ear/turn/asr_pending_request.h"
#include "ear/turn/transcript_stitching.h"

namespace pimlet {

namespace audio {
class PcmRingBuffer;
}

inline constexpr std::uint64_t kAsrIdentityLimit = 9'007'199'254'740'991;  // 2^53 - 1

// The turn's state when a pause probe of the current revision was stitched.
struct AsrProbeSnapshot {
  std::uint64_t revision = 0;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  std::string text;
  std::string stitched_text;
  // The alignment kind when aligned, else the stitch code plus 32.
  std::int32_t stitch_code = 0;
  std::uint64_t stitch_value = 0;
  double run_ms = 0.0;
  double wait_ms = 0.0;
  std::optional<std::uint64_t> end_sample_stitched;
};

struct AsrResultInput {
  std::string_view turn_id;
  std::string_view text;
  std::uint64_t identity = 0;
  bool failed = false;
  bool commit_requested = false;
  // Exactly one audio source: samples with sample_count, or a ring still holding the request's audio.
  const float* samples = nullptr;
  std::uint64_t sample_count = 0;
  const audio::PcmRingBuffer* ring = nullptr;
  double evidence_threshold = 0.0;
  double evidence_floor = 0.0;
  double t0 = 0.0;  // the turn's speech duration
  double t1 = 0.0;  // when the result was taken up
  double t2 = 0.0;  // used for t1 when t1 is 0
  double t3 = 0.0;  // how long the transcription ran
  double t4 = 0.0;  // how long the request waited in the queue
};

// 0 stale (another turn), 1 not current, 2 failed, 3 filtered, 4 applied.
using AsrResultKind = std::int32_t;
// 0 nothing, 1 drop "asr_error", 2 commit, 3 drop "transcript_filtered", 4 drop "hallucination_filtered",
// 5 drop "empty_asr", 6 request the tail, 7 continue listening.
using AsrCommitIntent = std::int32_t;

struct AsrResultEffects {
  AsrResultKind kind = 0;
  AsrCommitIntent intent = 0;
  bool reference_unset = false;
  bool normalized = false;
  std::string text;  // normalised and trimmed; also what the page is shown
  std::optional<AsrPendingRequest> request;
  std::optional<AsrFilterVerdict> verdict;
  std::optional<StitchOutcome> stitch;
  // How the session reports the result: ignored with a verdict, published with a stitch that is not
  // suppressed; nothing holds a result back yet.
  bool publish = false;
  bool hold = false;
  bool ignored = false;
};

struct AsrResultState {
  std::string turn_id;
  std::uint64_t request_counter = 0;
  std::uint64_t revision = 0;
  std::uint64_t turn_counter = 0;
  double reference_ms = 0.0;
  std::optional<double> endpoint_ms;
  std::optional<std::uint64_t> filtered_probe_revision;
  std::optional<std::uint64_t> applied_identity;
  AsrPendingRequest pending;
  bool has_pending = false;
  std::optional<AsrProbeSnapshot> probe_snapshot;
  StitchedTranscript stitched;
  bool poisoned = false;

  // Starts a new turn; a bad identity leaves the state unchanged.
  void reset(std::string new_turn_id);
  AsrResultEffects apply(const AsrResultInput& input);
  // Drops the pending request when it has this identity.
  bool clear_pending(std::uint64_t identity);
};

void set_asr_time(AsrResultState& state, double ms);
void next_asr_identity(std::uint64_t& counter);
void check_asr_time(double ms);
void check_asr_sample(std::uint64_t sample);
void check_repair_time(double ms);

}  // namespace pimlet
