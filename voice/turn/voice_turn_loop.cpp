/*
 * Drives one voice session's turns frame by frame. An adaptive energy detector classifies each 20
 * ms frame, and speech onset opens a turn; while speech lasts, rolling ASR requests are submitted,
 * and during silence the endpoint tick runs. The loop holds references to state it shares with
 * QwenTurn, the SmartTurn host and the commit state. Each public entry point refuses with "Voice
 * loop requires reset" while a delivery runs or after one threw, and the catch blocks poison the
 * commit state on failure. ASR completions are routed by intent to a commit, a closing request,
 * another tick or a drop.
 */
#include "voice/turn/voice_turn_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ear/pcm/acoustic_preroll.h"
#include "ear/pcm/audio_buffer_pool.h"
#include "ear/pcm/pcm_kernels.h"
#include "ear/pcm/pcm_ring_buffer.h"
#include "ear/turn/turn_coordinates.h"
#include "voice/smart_turn/smart_turn_host.h"
#include "voice/turn/commit_delivery.h"
#include "voice/turn/endpoint_decision.h"
#include "voice/turn/turn_asr.h"
#include "voice/vad/native_voice_probe.h"

namespace pimlet {
namespace {

// 320 samples is 20 ms at 16 samples per ms.
constexpr std::size_t kFrame = 320;
constexpr const char* kRequiresReset = "Voice loop requires reset";
constexpr double kBargeInSpeechWindowMs = 500;
constexpr double kBargeInRmsRatio = 1.15;
// 48000 samples is 3 s at 16 kHz.
constexpr std::int64_t kRepairLookbackSamples = 48'000;

// The short search used under the assistant's voice and after it, where echo may sit before the onset.
const audio::AcousticPrerollSettings kShortPreroll{220, 40, 0.3, 0.003, 20};

bool reason_ok(std::string_view reason) { return !reason.empty() && reason.size() <= 128; }
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0; }

std::int64_t ring_end(const audio::PcmRingBuffer& ring) { return static_cast<std::int64_t>(ring.total()); }
std::int64_t ring_oldest(const audio::PcmRingBuffer& ring) {
  // Total written minus what the ring still holds: the position of its oldest sample.
  return static_cast<std::int64_t>(ring.total() - ring.fill());
}

// Temperature 0 for deterministic decoding, with at most 128 new tokens per request.
QwenTranscriptionOptions asr_options() {
  QwenTranscriptionOptions o;
  o.max_new_tokens = 128;
  o.repetition_penalty = 1.05F;
  o.no_repeat_ngram_size = 0;
  o.temperature = 0.0F;
  o.language = std::string("en");
  return o;
}

}  // namespace

VoiceTurnLoop::VoiceTurnLoop(QwenTurn& turn, SmartTurnHost& host, TurnCommitState& commit,
                             TurnWindowState& windows_state, CloseTimingInput& close_input,
                             audio::PcmRingBuffer& main_ring, audio::PcmRingBuffer& quiet_ring,
                             audio::AudioBufferPool& pool, TurnWindows windows,
                             EndpointTickCallbacks endpoint_callbacks, SmartScoreCallbacks score_callbacks,
                             VoiceLoopConfig config, NativeVoiceProbe* probe, Sinks sinks, EnergyVadSettings energy)
    : sinks_(std::move(sinks)),
      energy_(energy),
      turn_(turn),
      host_(host),
      commit_(commit),
      windows_state_(windows_state),
      close_input_(close_input),
      main_ring_(main_ring),
      quiet_ring_(quiet_ring),
      pool_(pool),
      windows_(windows),
      endpoint_callbacks_(std::move(endpoint_callbacks)),
      score_callbacks_(std::move(score_callbacks)),
      config_(std::move(config)),
      probe_(probe) {
  // Checks run in the order the settings header gives: repair, prefix, callbacks, timing,
  // probability.
  energy_.check();
  config_.check_repair_intervals();
  config_.check_turn_prefix();
  if (!endpoint_callbacks_.clock || !endpoint_callbacks_.on_endpoint || !score_callbacks_.on_score ||
      !score_callbacks_.on_log)
    throw std::invalid_argument("Voice loop callbacks required");
  config_.check_timing();
  config_.check_interruption_probability();

  onset_frames_ = energy_.onset_frame_count();
  repair_windows_ = {config_.repair_merge_ms, config_.repair_unfinished_ms, config_.repair_speaking_ms,
                     config_.repair_overlap_ms};
  // A scored closing names its reason; the commit reports it.
  endpoint_callbacks_.on_endpoint = [this, sink = std::move(endpoint_callbacks_.on_endpoint)](const EndpointEvent& e) {
    if (e.kind == 1 && e.reason.empty() && e.score.reason < kEndpointReasons.size())
      endpoint_reason_ = std::string(kEndpointReasons[e.score.reason]);
    sink(e);
  };
  endpoint_callbacks_.on_silence = nullptr;
  score_callbacks_.clock = endpoint_callbacks_.clock;
  // Each SmartTurn score at once runs an endpoint tick at the score's time.
  score_callbacks_.after_score = [this](double t) { endpoint_tick(t); };
  classifier_ = [this](const float* samples, std::size_t count, double time) { return on_frame(samples, count, time); };
}

// Session sinks run with delivering set, so a sink that calls back into the loop is refused.
template <class Sink, class... Args>
void VoiceTurnLoop::call(const Sink& sink, Args&&... args) {
  if (!sink) return;
  // Unlike TurnCommitState::guarded, this neither refuses nor poisons; a throw only clears
  // delivering, and the caller's catch block does the poisoning.
  commit_.delivering = true;
  try {
    sink(std::forward<Args>(args)...);
  } catch (...) {
    commit_.delivering = false;
    throw;
  }
  commit_.delivering = false;
}

VoiceFrameState VoiceTurnLoop::on_frame(const float* samples, std::size_t count, double time) {
  const double level = audio::rms(samples, count);
  if (!std::isfinite(level) || level < 0) throw std::invalid_argument("Invalid frame RMS");

  // Threshold is the noise floor scaled plus a margin, clamped to the range: with defaults, a
  // floor of 0.01 gives 0.0195, and the release level is 0.62 × 0.0195 ≈ 0.0121.
  const double candidate = vad_.noise_floor * energy_.noise_multiplier + energy_.noise_margin;
  const double threshold = candidate < energy_.min_threshold   ? energy_.min_threshold
                           : candidate > energy_.max_threshold ? energy_.max_threshold
                                                               : candidate;
  const double release = std::max(energy_.release_ratio * threshold, energy_.release_ratio * energy_.min_threshold);
  const bool was_speech = vad_.speech;
  // Hysteresis: speech, once begun, lasts until a frame falls below the lower release level.
  if (was_speech) {
    vad_.speech = level >= release;
    if (!vad_.speech) vad_.onset_count = 0;
  } else if (level >= threshold) {
    vad_.onset_count += 1;
    // With the default 5 onset frames, speech begins on the fifth loud frame in a row; any quiet
    // frame resets the count.
    vad_.speech = vad_.onset_count >= static_cast<double>(onset_frames_);
  } else {
    vad_.onset_count = 0;
  }
  // The floor follows clear silence only, never speech.
  if (!vad_.speech && level < 0.85 * threshold)
    vad_.noise_floor = (1 - energy_.noise_alpha) * vad_.noise_floor + energy_.noise_alpha * level;

  const bool started = !was_speech && vad_.speech;
  const bool loud = level >= threshold;
  // The quiet ring gets only frames that are neither speech nor loud.
  if (!vad_.speech && !loud) quiet_ring_.append(samples, count);

  // Speech opens a turn when none is open or when the open one has already reached its endpoint.
  if (vad_.speech && (!commit_.open || windows_state_.endpointed)) {
    // On onset the start reaches back over the onset frames: 5 frames give 1600 samples and an
    // onset time 80 ms earlier. The ring already holds the current frame, since step_frame appends
    // before classifying.
    const double m = started ? vad_.onset_count : 1.0;
    const double back = static_cast<double>(count) * m;
    const double end = static_cast<double>(main_ring_.total());
    // Clamped at 0 when fewer samples have been written than the reach-back.
    const auto start = static_cast<std::int64_t>(std::max(0.0, end - back));
    open_turn(start, time - (m - 1) * 20, time, threshold);
  }
  return {loud, vad_.speech, level, threshold};
}

void VoiceTurnLoop::open_turn(std::int64_t start, double onset_time, double time, double threshold) {
  // The repair context is read from the previous turn before any of its state is reset below.
  const std::uint64_t previous = commit_.turn;
  RepairCurrentTurn current;
  current.ref = previous;
  current.open = commit_.open;
  current.ended = windows_state_.endpointed;
  current.text = turn_.asr_state.stitched.text;
  current.endpoint_ms = close_input_.endpoint_at.value_or(0.0);
  const bool was_open_endpointed = commit_.open && windows_state_.endpointed;
  std::optional<RepairPreviousTurn> last;
  if (commit_.last_commit)
    last = RepairPreviousTurn{commit_.last_commit->turn, commit_.last_commit->text, commit_.last_commit->at};
  std::optional<RepairSource> repair = choose_repair_text(repair_windows_, current, last, onset_time, assistant_audio);

  // The next identity would wrap past the largest uint64.
  if (previous == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("Voice turn identity exhausted");
  const std::uint64_t n = previous + 1;

  const audio::AcousticPrerollSettings settings =
      assistant_audio ? kShortPreroll
                      : audio::AcousticPrerollSettings{config_.preroll_lookback_ms, config_.preroll_pad_ms,
                                                       config_.preroll_level_ratio, config_.preroll_level_floor,
                                                       config_.preroll_gap_ms};
  std::int64_t s = audio::find_acoustic_preroll(main_ring_, start, threshold, settings);
  // After assistant audio, a start inside the echo guard (120 ms by default, 1920 samples past the
  // audio's end) may move later toward the short search's result, but never later than the guard.
  if (!assistant_audio && assistant_audio_end_ >= 0) {
    const auto guard = assistant_audio_end_ + static_cast<std::int64_t>(config_.echo_guard_ms * 16);
    if (s < guard) {
      const std::int64_t s2 = audio::find_acoustic_preroll(main_ring_, start, threshold, kShortPreroll);
      s = std::max(s, std::min(guard, s2));
    }
  }

  // The previous turn is reported as resumed only when it was open and already endpointed.
  if (was_open_endpointed) call(sinks_.on_open, VoiceOpenEvent{0, previous, time, threshold, 0, 0, 0, nullptr});
  host_.cancel();

  turn_.asr_state.reset(config_.turn_prefix + "-turn-" + std::to_string(n));
  turn_.turn_number = n;
  turn_.turn_active = true;
  turn_.probes.reset(n);
  turn_.refused.reset();
  turn_.refusal_reported = false;
  // A job still in flight belongs to the previous turn and is cancelled.
  if (turn_.in_flight) {
    turn_.queue->cancel(turn_.in_flight_ticket);
    turn_.in_flight = false;
  }

  if (commit_.delivering) throw std::logic_error("Cannot reset during commit delivery");
  commit_.turn = n;
  commit_.open = true;
  commit_.last_commit_at.reset();
  commit_.poisoned = false;

  // Fresh window state; a repair gets up to 3 s of audio before the start, no older than the ring
  // holds.
  windows_state_ = TurnWindowState{};
  windows_state_.open = true;
  windows_state_.start_sample = s;
  windows_state_.last_loud_sample = ring_end(main_ring_);
  if (repair) windows_state_.repair_start = std::max(ring_oldest(main_ring_), s - kRepairLookbackSamples);

  // asr_pause_ms is the one close-timing field carried across turns.
  const double pause_ms = close_input_.asr_pause_ms;
  close_input_ = CloseTimingInput{};
  close_input_.asr_pause_ms = pause_ms;
  close_input_.opened_at = onset_time;

  speech_samples_ = 0;
  hold_ = false;
  peak_rms_ = 0;
  endpoint_reason_ = "endpoint";
  voice_confirmed_sent_ = false;
  last_threshold_ = threshold;
  repair_ = std::move(repair);
  facts_ = TurnVoiceFacts{};
  facts_.under_assistant_audio = assistant_audio;

  if (probe_ != nullptr) {
    if (probe_->active) {
      if (probe_->reset_depth == std::numeric_limits<std::uint64_t>::max())
        throw std::overflow_error("Reset counter exhausted");
      ++probe_->reset_depth;
    }
    probe_->probability = 0;
    probe_->last_speech_time = 0;
    probe_->samples_since_result = 0;
    probe_->vad.reset();
    if (probe_->active) --probe_->reset_depth;
  }

  // Preroll in ms, rounded: a start moved back 3200 samples gives 200 ms.
  const double preroll_ms = std::floor(static_cast<double>(start - s) / 16 + 0.5);
  call(sinks_.on_open, VoiceOpenEvent{1, n, onset_time, threshold, preroll_ms, 0, s, nullptr});
  if (repair_) {
    // Overlap is at most 3000 ms, since repair_start is no more than 48000 samples before s.
    const double overlap = std::floor(static_cast<double>(s - *windows_state_.repair_start) / 16 + 0.5);
    call(sinks_.on_open, VoiceOpenEvent{2, n, onset_time, threshold, 0, overlap, s, &*repair_});
  }
}

void VoiceTurnLoop::step_frame(const float* frame, std::size_t count, double time, const Classifier& classifier) {
  if (commit_.delivering || commit_.poisoned) throw std::logic_error(kRequiresReset);
  if (!classifier || frame == nullptr || count != kFrame || !std::isfinite(time) || time <= 0)
    throw std::invalid_argument("Voice loop requires a timed 320-sample frame");
  // Each sample must be finite and within [-1, 1].
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(frame[i]) || std::fabs(frame[i]) > 1.0F) throw std::invalid_argument("Invalid voice frame");
  }

  // Appended first, so the probe, the classifier and every ring_end below include this frame.
  main_ring_.append(frame, kFrame);
  if (probe_ != nullptr) probe_->update(frame, kFrame, time);
  // While the assistant speaks, its audio end follows the ring end; open_turn's echo guard
  // measures from it.
  if (assistant_audio) assistant_audio_end_ = ring_end(main_ring_);

  const VoiceFrameState state = classifier(frame, kFrame, time);
  if (!finite_non_negative(state.rms) || !finite_non_negative(state.threshold))
    throw std::invalid_argument("Invalid classified frame");
  // Without an open turn there is nothing else to track; on_frame may just have opened one.
  if (!commit_.open) return;

  // The peak counts loud frames only.
  peak_rms_ = std::max(peak_rms_, state.loud ? state.rms : 0.0);
  last_threshold_ = state.threshold;
  const bool valid = probe_ != nullptr && probe_->valid();
  close_input_.silero_peak = std::max(close_input_.silero_peak, probe_ != nullptr ? probe_->probability : 0.0);
  // Probability of at least 0.99 from a valid probe marks certain speech.
  if (valid && probe_->probability >= 0.99 && probe_->probability <= 1.0) facts_.certain_speech_time = time;

  // Voice confirmation is sent at most once per turn.
  if (assistant_audio && !voice_confirmed_sent_ && valid && probe_->probability >= config_.interruption_probability) {
    voice_confirmed_sent_ = true;
    call(sinks_.on_voice_confirmed, time);
  }
  if (state.loud) {
    speech_samples_ += kFrame;
    windows_state_.last_loud_sample = ring_end(main_ring_);
  }

  AsrResultState& asr = turn_.asr_state;
  if (state.speech) {
    hold_ = false;
    // A non-zero reference marks a pause; speech ends it with a new request identity, a dropped
    // probe snapshot, cancelled probes and a pause-off event.
    if (asr.reference_ms != 0.0) {
      next_asr_identity(asr.revision);
      asr.reference_ms = 0.0;
      asr.probe_snapshot.reset();
      host_.cancel();
      call(sinks_.on_pause, false, time);
    }
    // Loud speech is counted in ms (speech_samples_/16); the default 240 ms is 12 loud frames.
    if (assistant_audio && !facts_.barge_in_sent &&
        static_cast<double>(speech_samples_) / 16 >= config_.barge_in_speech_ms) {
      // Without a valid probe, energy alone decides; with one, speech must have been heard in the
      // last 500 ms and the turn's peak must reach the interruption probability.
      const bool heard =
          !valid || (probe_->last_speech_time > 0 && time - probe_->last_speech_time <= kBargeInSpeechWindowMs &&
                     close_input_.silero_peak >= config_.interruption_probability);
      if (heard && peak_rms_ >= kBargeInRmsRatio * last_threshold_) {
        facts_.barge_in_sent = true;
        call(sinks_.on_barge_in, time);
      }
    }
    asr_step(time);
    host_.warm_timing(time, config_.warm_interval_ms, false);
    return;
  }

  // The first silent frame starts the pause and its timing.
  if (asr.reference_ms == 0.0) {
    next_asr_identity(asr.revision);
    asr.reference_ms = time;
    close_input_.silence_started_at = time;
    host_.warm_timing(time, config_.warm_interval_ms, true);
    call(sinks_.on_pause, true, time);
  }
  // Loud frames, or probe speech of at least 0.5 outside assistant audio, hold off the endpoint.
  hold_ = state.loud || (!assistant_audio && valid && probe_->probability >= 0.5);
  endpoint_tick(time);
}

void VoiceTurnLoop::asr_step(double time) {
  windows_state_.open = commit_.open;
  QwenTranscriptionOptions options = asr_options();
  const AsrSubmission s = turn_.submit_turn_asr(windows_, windows_state_, pool_, main_ring_, quiet_ring_, kAsrRolling,
                                                static_cast<double>(speech_samples_) / 16, time, options);
  // A refusal drops the turn only when it is already endpointed.
  if (s.status == 3) turn_.on_asr_rejected(s, commit_, windows_state_.endpointed, endpoint_callbacks_);
}

void VoiceTurnLoop::submit_closing(double at) {
  QwenTranscriptionOptions options = asr_options();
  const AsrSubmission s =
      turn_.submit_turn_asr(windows_, windows_state_, pool_, main_ring_, quiet_ring_, kAsrEndpointTail, 0, at, options);
  // A refused closing request always drops the turn.
  if (s.status == 3) turn_.on_asr_rejected(s, commit_, true, endpoint_callbacks_);
}

EndpointScoreInput VoiceTurnLoop::score_input() const {
  const SmartProbeState& p = turn_.probes;
  EndpointScoreInput in;
  in.turn = commit_.turn;
  // A score counts only when its series belongs to this turn and a pause has been scored.
  in.has_score = p.series_turn == commit_.turn && p.scored_pause.has_value();
  in.pause_identity = p.scored_pause.value_or(0);
  in.lowest_probability = p.lowest_probability;
  in.speech_ms = p.speech_ms;
  in.scores = p.scores;
  return in;
}

void VoiceTurnLoop::endpoint_tick(double time) {
  if (commit_.delivering || commit_.poisoned) throw std::logic_error(kRequiresReset);
  // No tick without an open turn, outside a pause, or while held.
  if (!commit_.open || turn_.asr_state.reference_ms == 0.0 || hold_) return;
  try {
    if (!windows_state_.endpointed) {
      // Probes start once the silence reaches first_probe_ms (40 ms by default) and stop after the
      // endpoint.
      const double silence = std::max(0.0, time - turn_.asr_state.reference_ms);
      if (silence >= config_.first_probe_ms)
        host_.submit(commit_, windows_state_, pool_, main_ring_, silence, endpoint_callbacks_.clock(),
                     config_.confirmations, config_.probe_gap_ms);
    }
    const EndpointScoreInput score = score_input();
    const EndpointScore decision = turn_.endpoint_score(score, config_);
    // The smart probability is recorded only when the decision used one.
    close_input_.smart_probability =
        decision.has_probability ? std::optional<double>(score.lowest_probability) : std::nullopt;
    const TurnVoiceFacts facts = turn_facts(time);
    turn_.endpoint_tick(commit_, windows_state_, close_input_, score, config_, windows_, pool_, main_ring_, quiet_ring_,
                        time, config_.first_probe_ms, config_.asr_timeout_ms, facts, last_threshold_, peak_rms_,
                        repair_windows_, endpoint_callbacks_, repair_ ? &*repair_ : nullptr);
  } catch (...) {
    commit_.delivering = false;
    commit_.poisoned = true;
    throw;
  }
}

bool VoiceTurnLoop::force_endpoint(std::string_view reason, double time) {
  if (commit_.delivering || commit_.poisoned) throw std::logic_error(kRequiresReset);
  // False when no turn is open or its endpoint was already reached.
  if (!commit_.open || windows_state_.endpointed) return false;
  if (!reason_ok(reason) || !finite_non_negative(time)) throw std::invalid_argument("Invalid forced endpoint");
  try {
    endpoint_reason_ = std::string(reason);
    windows_state_.endpointed = true;
    set_asr_time(turn_.asr_state, time);
    close_input_.endpoint_at = time;
    // A forced endpoint closes at once, with no silence delay.
    close_input_.close_delay_ms = 0.0;

    EndpointEvent event;
    event.kind = 1;
    event.score = turn_.endpoint_score(score_input(), config_);
    event.turn = commit_.turn;
    event.time = time;
    event.text = turn_.asr_state.stitched.text;
    event.reason = endpoint_reason_;
    call(endpoint_callbacks_.on_endpoint, event);

    // With a request pending, its result will finish the turn; otherwise the speculative result is
    // reused, or a closing request is sent now.
    if (!turn_.asr_state.has_pending) {
      double reused_at = 0;
      const TurnVoiceFacts facts = turn_facts(time);
      if (!turn_.reuse_asr(commit_, endpoint_reason_, reused_at, facts, main_ring_, last_threshold_, peak_rms_,
                           repair_windows_, close_input_, endpoint_callbacks_, repair_ ? &*repair_ : nullptr)) {
        windows_state_.open = commit_.open;
        submit_closing(endpoint_callbacks_.clock());
      }
    }
    // The commit may have closed the turn; then its probes are no longer needed.
    if (!commit_.open) host_.cancel();
  } catch (...) {
    commit_.delivering = false;
    commit_.poisoned = true;
    throw;
  }
  return true;
}

void VoiceTurnLoop::reset_endpoint_state() {
  speech_samples_ = 0;
  hold_ = false;
  peak_rms_ = 0;
  last_threshold_ = 0;
  endpoint_reason_ = "endpoint";
  voice_confirmed_sent_ = false;
}

bool VoiceTurnLoop::reset_turn(std::string_view reason, double time) {
  if (commit_.delivering || commit_.poisoned) throw std::logic_error(kRequiresReset);
  if (!reason_ok(reason) || !finite_non_negative(time)) throw std::invalid_argument("Invalid turn reset");
  // Cleared even when no turn is open, so the next turn has no previous text to repair against.
  commit_.last_commit.reset();
  if (!commit_.open) return false;
  try {
    host_.cancel();
    turn_.cancel_pending();
    commit_.open = false;
    windows_state_ = TurnWindowState{};
    repair_.reset();
    reset_endpoint_state();
    CommitEvent event;
    event.kind = 2;
    event.turn = commit_.turn;
    event.at = time;
    event.reason = reason;
    call(endpoint_callbacks_.on_commit, event);
  } catch (...) {
    commit_.delivering = false;
    commit_.poisoned = true;
    throw;
  }
  return true;
}

void VoiceTurnLoop::authorize(const AsrResultEffects& effects, const char* refusal) const {
  const AsrResultState& asr = turn_.asr_state;
  // Needs effects of kind 2 or more with a request that matches the applied identity and the turn
  // counter, and nothing pending.
  const bool ok = effects.kind >= 2 && effects.request && asr.applied_identity &&
                  effects.request->identity == *asr.applied_identity &&
                  effects.request->turn_counter == asr.turn_counter && !asr.has_pending;
  if (!ok) throw std::logic_error(refusal);
}

bool VoiceTurnLoop::apply_asr_result(const QwenQueue::Completion& completion, double now, double decode_ms,
                                     double queue_ms) {
  if (commit_.delivering || commit_.poisoned) throw std::logic_error(kRequiresReset);
  if (!finite_non_negative(now) || !finite_non_negative(decode_ms) || !finite_non_negative(queue_ms))
    throw std::invalid_argument("Invalid ASR completion timing");
  // A copy carrying the caller's timings; completion is left unchanged.
  QwenQueue::Completion timed = completion;
  timed.decode_ms = decode_ms;
  timed.queue_ms = queue_ms;
  const TurnVoiceFacts facts = turn_facts(now);
  const AsrApplication applied =
      turn_.apply_asr_result(timed, facts, windows_state_, main_ring_, last_threshold_, peak_rms_);
  // A completion that is not for the job in flight returns before any sink runs.
  if (!applied.applied) return false;
  try {
    const AsrResultEffects& fx = applied.effects;
    call(sinks_.on_asr_effects, fx);
    const AsrResultState& asr = turn_.asr_state;
    switch (fx.intent) {
      case 2: {
        if (asr.poisoned) throw std::logic_error("ASR result state requires reset");
        if (turn_.turn_number == 0 || turn_.turn_number != commit_.turn)
          throw std::logic_error("ASR commit lifecycle does not match");
        authorize(fx, "ASR result does not authorize this commit");
        // The ASR endpoint time goes into a copy, so close_input_ keeps its own value.
        CloseTimingInput close = close_input_;
        if (asr.endpoint_ms) close.endpoint_at = *asr.endpoint_ms;
        double at = 0;
        deliver_commit(commit_, asr.stitched.text, endpoint_reason_, at, turn_facts(now), main_ring_, last_threshold_,
                       peak_rms_, repair_windows_, &close, endpoint_callbacks_, repair_ ? &*repair_ : nullptr);
        break;
      }
      case 6: {
        if (asr.poisoned || commit_.delivering || commit_.poisoned)
          throw std::logic_error("Turn requires delivery completion or reset");
        authorize(fx, "ASR result does not authorize this tail");
        // Intent 6 marks the endpoint and sends the closing tail request.
        windows_state_.open = commit_.open;
        windows_state_.endpointed = true;
        submit_closing(endpoint_callbacks_.clock());
        break;
      }
      case 7:
        // A result arriving during speech (no reference) gets a new rolling request, then a tick.
        if (fx.reference_unset) asr_step(endpoint_callbacks_.clock());
        endpoint_tick(endpoint_callbacks_.clock());
        break;
      case 1:
      case 3:
      case 4:
      case 5: {
        if (asr.poisoned) throw std::logic_error("ASR result state requires reset");
        authorize(fx, "ASR result does not authorize this drop");
        const char* reason = fx.intent == 1   ? "asr_error"
                             : fx.intent == 3 ? "transcript_filtered"
                             : fx.intent == 4 ? "hallucination_filtered"
                                              : "empty_asr";
        commit_.deliver_drop(reason, endpoint_callbacks_);
        break;
      }
      default:
        break;
    }
    if (!commit_.open) host_.cancel();
  } catch (...) {
    commit_.delivering = false;
    commit_.poisoned = true;
    throw;
  }
  return true;
}

TurnVoiceFacts VoiceTurnLoop::turn_facts(double time) const {
  TurnVoiceFacts f = facts_;
  f.time = time;
  f.speech_ms = static_cast<double>(speech_samples_) / 16;
  f.peak_probability = close_input_.silero_peak;
  f.start_sample = windows_state_.start_sample;
  f.ring_end = ring_end(main_ring_);
  f.probe_valid = probe_ != nullptr && probe_->valid();
  // Set when the turn opened under assistant audio, or when assistant audio plays now.
  f.under_assistant_audio = f.under_assistant_audio || assistant_audio;
  return f;
}

}  // namespace pimlet
