#pragma once

// The end of a voice turn with a transcript: the commit record (validated text, acoustic verdict, an
// optional repair of an earlier turn) and its one-shot delivery as the session's commit events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ear/pcm/pcm_evidence.h"
#include "ear/turn/transcript_stitching.h"
#include "voice/turn/turn_records.h"

namespace pimlet {

namespace audio {
class PcmRingBuffer;
}

struct CommitRepair {
  std::int32_t mode = 0;  // 0 absorbed, 1 merged into the current turn, 2 revises the previous turn
  std::uint64_t root_turn = 0;
  std::string text;
  std::uint32_t reason = 0;
  std::optional<std::uint32_t> merge_branch;
};

struct CommitRecord {
  std::uint32_t action = 0;   // 0 nothing, 1 drop, 2 absorbed, 3 commit, 4 merge, 5 revision
  std::uint32_t message = 0;  // 0 none, 1 user message, 2 revision message
  std::uint64_t turn = 0;
  double at = 0;
  std::string text;
  std::string reason;
  std::optional<std::uint32_t> verdict;
  std::optional<PcmEvidence> evidence;  // when measured
  std::optional<CommitRepair> repair;
  std::optional<CloseTiming> close_timing;
  std::string previous;
};

struct BuiltCommit {
  CommitRecord record;
  std::optional<LastCommit> last_commit;
};

struct CommitAcoustic {
  std::optional<std::uint32_t> verdict;
  std::optional<PcmEvidence> evidence;
};

// Whether the turn's audio backs the text; measures the audio only for the one phrase that needs it.
CommitAcoustic commit_acoustic_step(std::string_view text, const TurnVoiceFacts& facts,
                                    const audio::PcmRingBuffer& ring, double threshold, double peak_loud_rms);

BuiltCommit build_commit(const TurnCommitState& commit, std::string_view text, std::string_view reason,
                         const TurnVoiceFacts& facts, const audio::PcmRingBuffer& ring, double threshold,
                         double peak_loud_rms, const RepairWindows& repair_windows,
                         const CloseTimingInput* close_input, const RepairSource* repair_source);

// One record delivered at most once: new -> delivering -> delivered.
class CommitDelivery {
 public:
  explicit CommitDelivery(BuiltCommit built) : built_(std::move(built)) {}

  // False once delivered; logic_error "Commit delivery cannot be retried or reentered" while delivering
  // or after a delivery that threw. The commit state, when given, closes and keeps the last commit.
  bool deliver(const EndpointTickCallbacks& callbacks, TurnCommitState* commit);

  const CommitRecord& record() const { return built_.record; }

 private:
  BuiltCommit built_;
  std::uint32_t state_ = 0;
};

// Builds and delivers the commit of the open turn; returns the record's action (0 when nothing was
// delivered) and sets out_time to the commit's time when something was. An exception from a sink leaves
// delivering clear; the caller poisons the commit state.
std::uint32_t deliver_commit(TurnCommitState& commit, std::string_view text, std::string_view reason, double& out_time,
                             const TurnVoiceFacts& facts, const audio::PcmRingBuffer& ring, double threshold,
                             double peak_loud_rms, const RepairWindows& repair_windows,
                             const CloseTimingInput* close_input, const EndpointTickCallbacks& callbacks,
                             const RepairSource* repair_source);

}  // namespace pimlet
