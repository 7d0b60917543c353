#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

struct AsrPendingRequest;
struct AsrProbeSnapshot;
struct AsrResultEffects;
struct AsrResultState;
struct CloseTimingInput;
struct CommitEvent;
struct EndpointEvent;
struct SmartScoreEvent;
struct TurnCommitState;
struct TurnWindowState;
struct VoiceOpenEvent;
class NativeVoiceProbe;
class QwenQueue;
class SmartTurnWorker;
class SoundEvents;

// One voice session: the state of one microphone connection of the page.
class NativeVoiceSession {
 public:
  struct State;
};

// The session state's event side: the one delivery path of every JSON event, the session clock, the
// assistant-audio indicators, the prefill hold-back of a new turn's events, and the turn, transcript and
// commit events. Transport thread only. Members are public: the factory binds them and the turn
// machinery's callbacks read them.
struct NativeVoiceSession::State {
  State(std::string session_id, std::function<void(std::string_view)> sink);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Delivery: suppression of a silent turn's reset, hold-back of a deferred turn, then the sink.
  // Throws logic_error "Reentrant session delivery" from inside the sink; the JSON library's exception
  // for text that is not UTF-8 (nothing sent).
  void emit(nlohmann::json event);
  // First step of every timed entry point: logic_error "Session unavailable" inside the sink,
  // invalid_argument "Invalid session time" for a time that is not finite and positive.
  void check_time(double t);
  std::string turn_id(std::uint64_t turn) const;
  double clock() const { return now; }
  void on_outgoing(std::string_view type, bool stop_playback);
  void update_assistant_audio();
  // Hands the transport's wake to every worker that finishes work off the transport thread.
  void set_wake(std::function<void()> wake_function);

  void flush_deferred();
  bool prefill_ready() const;
  bool send_silent(double wait_ms);
  void send_prefill_ready();

  // Turn events (the turn loop's, the endpoint decision's and the SmartTurn scoring's callbacks).
  void on_open_event(const VoiceOpenEvent& event);
  void on_pause(bool paused, double at);
  void on_score(const SmartScoreEvent& score);
  void on_endpoint(const EndpointEvent& event);
  void on_barge_in(double at);
  void on_voice_confirmed(double at);
  void on_log(std::string_view message, double at);

  // Sound, music and beat events, forwarded to `sound` with the session's fields.
  void on_yamnet();
  void send_music_beat();
  void reset_music();
  void check_music_stop();

  // Transcript and commit events.
  void on_commit(const CommitEvent& event);
  void on_voice_message(const CommitEvent& event);
  void on_revision_message(const CommitEvent& event);
  void on_snapshot(const AsrProbeSnapshot& snapshot, double at);
  void on_rejected(const AsrPendingRequest& request, double at);
  void on_timeout(std::uint64_t identity, double request_time, double at);
  void on_asr_effects(const AsrResultEffects& effects);

  std::string session_id;
  std::function<void(std::string_view)> sink;
  double now = 0;
  bool delivering = false;
  bool audio_started = false;
  bool page_playing = false;
  bool assistant_active = false;
  bool assistant_speaking = false;
  double playback_until = 0;
  std::uint32_t prefill_silero_frames = 1;
  double turn_silero_ms = 240;
  std::uint64_t prefill_turn = 0;
  double open_at = 0;
  double open_clock = 0;
  std::uint64_t deferred_turn = 0;
  std::vector<nlohmann::json> deferred_events;
  std::uint64_t suppressed_turn = 0;
  bool host_flag = false;
  std::function<void()> wake;

  // The turn machinery this side reads, bound by the factory; none is owned here.
  TurnCommitState* commit = nullptr;
  TurnWindowState* windows = nullptr;
  CloseTimingInput* close_input = nullptr;
  const AsrResultState* asr = nullptr;
  NativeVoiceProbe* probe = nullptr;
  QwenQueue* asr_queue = nullptr;
  SmartTurnWorker* smart_turn = nullptr;
  // The turn loop's assistant-audio flag and speech sample count, and its turn reset.
  bool* assistant_audio = nullptr;
  const std::uint64_t* speech_samples = nullptr;
  std::function<void(std::string_view reason, double at)> reset_turn;
  // The sound side (absent: no sound events) and the time of the last microphone packet.
  std::unique_ptr<SoundEvents> sound;
  double last_audio_time = 0;

 private:
  std::uint64_t current_turn() const;
  const std::string& transcript() const;
  void emit_voice_level(const char* type, double at);
};

// Names of the events' index tables; an index past a table is written with its number ("kind_17").
std::string repair_reason_name(std::uint64_t index);
std::string merge_branch_name(std::uint64_t index);

}  // namespace pimlet
