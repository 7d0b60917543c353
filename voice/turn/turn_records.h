#pragma once

// Plain records shared by the turn loop, the commit state, commit delivery, the SmartTurn probes and
// the session's events. Times are session ms; samples are main-ring positions at 16 kHz.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "ear/turn/asr_result_state.h"
#include "voice/turn/asr_request.h"
#include "voice/turn/qwen_queue.h"

namespace pimlet {

struct RepairSource;
struct AsrProbeSnapshot;
struct QwenTurn;
struct SmartProbe;
struct ProbeKey;
struct SmartScore;
struct SmartScoreCallbacks;
struct EndpointScoreInput;
struct VoiceLoopConfig;
struct EndpointTickCallbacks;
struct CloseTimingInput;
struct AsrSubmission;
struct AsrTimeout;
struct AsrApplication;
struct TurnWindows;
struct QwenTranscriptionOptions;
struct RepairWindows;
namespace audio {
class AudioBufferPool;
class PcmRingBuffer;
}  // namespace audio

struct TurnVoiceFacts {
  double time = 0;
  double speech_ms = 0;
  double peak_probability = 0;
  std::int64_t start_sample = 0;
  std::int64_t ring_end = 0;
  bool probe_valid = false;
  bool under_assistant_audio = false;
  bool barge_in_sent = false;
  std::optional<double> certain_speech_time;
};

struct VoiceOpenEvent {
  std::uint32_t kind = 0;  // 0 resumed, 1 open, 2 repair candidate
  std::uint64_t turn = 0;
  double time = 0;
  double threshold = 0;
  double preroll_ms = 0;
  double repair_overlap_ms = 0;
  std::int64_t start_sample = 0;
  const RepairSource* repair = nullptr;
};

inline constexpr std::array<std::string_view, 7> kEndpointReasons = {
    "open_text", "pending", "certain", "near_certain", "confident", "low_confidence", "uncertain"};

struct EndpointScore {
  std::uint32_t reason = 0;  // index into kEndpointReasons
  double close_delay_ms = 0;
  bool has_probability = false;
  bool confirmed = false;
};

struct EndpointEvent {
  std::uint32_t kind = 0;  // 0 pending, 1 closing
  EndpointScore score;
  std::uint64_t turn = 0;
  double time = 0;
  std::string_view text;
  std::string_view reason;  // empty for scored events
};

struct TurnWindowState {
  bool open = false;
  bool endpointed = false;
  bool asr_pending = false;
  std::int64_t start_sample = 0;
  std::int64_t last_loud_sample = 0;
  std::int64_t partial_end_sample = 0;
  double partial_time = 0;
  std::optional<std::int64_t> repair_start;
  std::optional<std::int64_t> asr_audio_end;
};

struct LastCommit {
  std::uint64_t turn = 0;
  std::string text;
  double at = 0;
};

struct TurnCommitState {
  std::uint64_t turn = 0;
  bool open = false;
  std::optional<double> last_commit_at;
  std::optional<LastCommit> last_commit;
  bool delivering = false;
  bool poisoned = false;

  // Ends the open turn without a message: one drop event with the reason. False when no turn is open.
  bool deliver_drop(std::string_view reason, const EndpointTickCallbacks& callbacks);

  // Runs a call into a session sink with delivering set around it. Refuses with logic_error
  // `refusal` while a delivery runs or after one threw; a throwing call poisons the state until the
  // next turn opens, since the session may have seen half a delivery.
  template <class Call>
  decltype(auto) guarded(const char* refusal, Call&& call) {
    if (delivering || poisoned) throw std::logic_error(refusal);
    delivering = true;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
        std::forward<Call>(call)();
        delivering = false;
      } else {
        auto result = std::forward<Call>(call)();
        delivering = false;
        return result;
      }
    } catch (...) {
      delivering = false;
      poisoned = true;
      throw;
    }
  }
};

struct SmartProbeState {
  std::uint64_t series_turn = 0;
  std::optional<std::uint64_t> scored_pause;
  double lowest_probability = std::numeric_limits<double>::quiet_NaN();
  double speech_ms = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t scores = 0;
  std::uint64_t probe_id = 0;
  std::uint64_t probe_turn = 0;
  std::uint64_t probe_pause = 0;
  std::uint64_t probe_index = 0;
  double probe_at = 0;
  double probe_request_silence = 0;
  std::int64_t probe_start = 0;
  std::int64_t probe_end = 0;
  bool probe_in_flight = false;
  std::uint64_t next_probe_id = 0;
  std::uint64_t series_pause = 0;
  bool series_active = false;

  // A new series for this turn: no scores, nothing in flight (every turn open and every new pause).
  void reset(std::uint64_t turn);
  // The last seconds of the turn, for a probe in the current pause (smart_probe.h for the records).
  SmartProbe capture(QwenTurn& turn, TurnCommitState& commit, const TurnWindowState& windows,
                     audio::AudioBufferPool& pool, const audio::PcmRingBuffer& ring, double silence, double now,
                     std::uint64_t max_probes, double probe_gap);
  // Clears the in-flight flag when the key names the current probe; whether it did.
  bool release(QwenTurn& turn, const ProbeKey& key);
  bool deliver_score(QwenTurn& turn, const ProbeKey& key, TurnCommitState& commit, const SmartScore& score,
                     const SmartScoreCallbacks& callbacks);
  bool deliver_error(QwenTurn& turn, const ProbeKey& key, TurnCommitState& commit, std::string_view text,
                     const SmartScoreCallbacks& callbacks);
};

// The turn's ASR and endpoint state. One per voice session, bound to the session's queue; the result
// state inside is the one the queue's completions are applied to.
struct QwenTurn {
  QwenQueue* queue = nullptr;
  AsrResultState asr_state;
  std::uint64_t in_flight_ticket = 0;
  std::uint64_t in_flight_identity = 0;
  std::uint64_t in_flight_turn_identity = 0;
  bool in_flight = false;
  std::optional<AsrRequest> refused;
  bool refusal_reported = false;
  std::uint64_t turn_number = 0;
  bool turn_active = false;
  SmartProbeState probes;

  explicit QwenTurn(QwenQueue& bound) : queue(&bound) {}

  // Clears the pending flag when it is set for the request of this identity; whether it did.
  bool clear_pending(std::uint64_t identity) { return asr_state.clear_pending(identity); }

  // The endpoint decision of the current pause: a reason and how long the silence must last.
  EndpointScore endpoint_score(const EndpointScoreInput& score, const VoiceLoopConfig& settings) const;
  // 0 not yet (or not silent), 1 already endpointed, 2 endpoint reached with a request pending, 3 reached
  // with nothing pending. Delivers a pending event, and a closing one when the endpoint is reached.
  int endpoint(TurnCommitState& commit, TurnWindowState& windows, CloseTimingInput& close_input,
               const EndpointScoreInput& score, const VoiceLoopConfig& settings, double now,
               const std::function<void(const EndpointEvent&)>& on_endpoint, std::uint32_t* reason = nullptr);
  // Cancels the job in flight and forgets the request it answers.
  void cancel_pending();

  // The turn's ASR (turn_asr.h for the records): a request of the given kind for the current range.
  AsrSubmission submit_turn_asr(const TurnWindows& turn_windows, TurnWindowState& windows,
                                audio::AudioBufferPool& pool, const audio::PcmRingBuffer& main_ring,
                                const audio::PcmRingBuffer& quiet_ring, std::int32_t kind, double speech_ms, double now,
                                QwenTranscriptionOptions& options);
  // Commits the pause's speculative result without waiting for a final one; whether it did anything.
  bool reuse_asr(TurnCommitState& commit, std::string_view reason, double& out_time, const TurnVoiceFacts& facts,
                 const audio::PcmRingBuffer& main_ring, double threshold, double peak_loud_rms,
                 const RepairWindows& repair_windows, CloseTimingInput& close_input,
                 const EndpointTickCallbacks& callbacks, const RepairSource* repair_source);
  // Reports a queue refusal once; drops the turn with "qwen_unavailable" when `drop`.
  bool on_asr_rejected(const AsrSubmission& submission, TurnCommitState& commit, bool drop,
                       const EndpointTickCallbacks& callbacks);
  // Replaces a speculative request that outlived the timeout after the endpoint by a final one.
  AsrTimeout on_asr_timeout(TurnCommitState& commit, const TurnWindows& turn_windows, TurnWindowState& windows,
                            audio::AudioBufferPool& pool, const audio::PcmRingBuffer& main_ring,
                            const audio::PcmRingBuffer& quiet_ring, double now, double timeout,
                            const EndpointTickCallbacks& callbacks);
  // A completion of the job in flight, applied to the result state; anything else is ignored.
  AsrApplication apply_asr_result(const QwenQueue::Completion& completion, const TurnVoiceFacts& facts,
                                  const TurnWindowState& windows, const audio::PcmRingBuffer& main_ring,
                                  double threshold, double peak_loud_rms);
  // Every silent frame and every score: probes, speculative and final requests, the endpoint, the commit.
  void endpoint_tick(TurnCommitState& commit, TurnWindowState& windows, CloseTimingInput& close_input,
                     const EndpointScoreInput& score, const VoiceLoopConfig& settings,
                     const TurnWindows& turn_windows, audio::AudioBufferPool& pool,
                     const audio::PcmRingBuffer& main_ring, const audio::PcmRingBuffer& quiet_ring, double now,
                     double first_probe_ms, double asr_timeout_ms, const TurnVoiceFacts& facts, double threshold,
                     double peak_loud_rms, const RepairWindows& repair_windows,
                     const EndpointTickCallbacks& callbacks, const RepairSource* repair_source);
};

struct CloseTiming {
  double speech_ms = 0;
  double silero_peak = 0;
  bool speculative_reuse = false;

  CloseTiming() = default;
  // Throws invalid_argument "Invalid close timing input" unless every time is finite, >= 0 and below 2^53.
  CloseTiming(const CloseTimingInput& input, double now, double speech);
};

struct CommitEvent {
  std::uint32_t kind = 0;  // 2 drop, 3 close, 4 final consumed, 5 merge, 6 revision
  std::uint64_t turn = 0;
  double at = 0;
  std::optional<std::uint64_t> repair_root_turn;
  std::optional<std::uint64_t> continuation_turn;
  std::string_view text;
  std::string_view previous;
  std::string_view continuation;
  std::string_view reason;
  std::optional<std::uint32_t> repair_reason;
  std::uint32_t filter = 0;
  std::optional<std::uint32_t> merge_branch;
  bool absorbed = false;
  bool replace = false;
  const CloseTiming* close_timing = nullptr;
};

struct CloseTimingInput {
  double opened_at = 0;
  double asr_pause_ms = 0;
  double silero_peak = 0;
  std::optional<double> silence_started_at;
  std::optional<double> asr_time_1;
  std::optional<double> asr_time_2;
  std::optional<double> asr_time_3;
  std::optional<double> endpoint_at;
  std::optional<double> asr_time_4;
  std::optional<double> close_delay_ms;
  std::optional<double> smart_probability;
  bool reused = false;
};

struct EndpointTickCallbacks {
  std::function<void(const CommitEvent&)> on_commit;
  std::function<void(const CommitEvent&)> on_voice_message;
  std::function<void(const CommitEvent&)> on_revision_message;
  std::function<double()> clock;
  std::function<void(double)> on_silence;
  std::function<void(const EndpointEvent&)> on_endpoint;
  std::function<void(const AsrProbeSnapshot&, double)> on_final;
  std::function<void(const AsrRequest&, double)> on_asr_rejected;
  std::function<void(std::uint64_t, double, double)> on_asr_timeout;
};

}  // namespace pimlet
