/*
 * Turns the voice turn machinery's callbacks into JSON events for the page, each named by a turn
 * id built from the session id and the turn number. It also tracks whether assistant audio may be
 * audible. emit is the single exit: it drops events of a suppressed turn, holds a deferred turn's
 * opening events until speech is confirmed, refuses re-entry, and serialises the event before the
 * sink sees it. send_prefill_ready, run on each audio packet and each tick, either releases a
 * deferred turn with prefill_ready or declares it silent and resets it. check_time runs first on
 * every entry and sets now.
 */
#include "voice/session/native_voice_session.h"

#include <array>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "ear/turn/acoustic_filter.h"
#include "ear/turn/asr_pending_request.h"
#include "ear/turn/asr_result_state.h"
#include "voice/session/sound_events.h"
#include "voice/smart_turn/smart_turn_worker.h"
#include "voice/turn/qwen_queue.h"
#include "voice/turn/smart_probe.h"
#include "voice/turn/turn_loop_settings.h"
#include "voice/turn/turn_records.h"
#include "voice/vad/native_voice_probe.h"

namespace pimlet {
namespace {

using json = nlohmann::json;

// Times here are milliseconds: a tts_audio event keeps the assistant counted as audible until
// 2,000 after it.
constexpr double kPlaybackTailMs = 2'000;
constexpr double kPrefillWindowMs = 100;
// prefill_ready needs Silero results within 100 ms of now with probability at least 0.35.
constexpr double kPrefillProbability = 0.35;

// Event indexes are positions in these tables, so their order must not change; indexes past the
// end become "kind_N".
constexpr std::array<std::string_view, 6> kRepairReasons = {
    "speech_resumed_after_endpoint", "quick_continuation", "incomplete_continuation",
    "assistant_interruption",        "commit_echo_tail",   "continuation_overlap_echo"};
constexpr std::array<std::string_view, 8> kMergeBranches = {
    "init", "empty", "same", "replace_longer_prefix", "replace_fuzzy_prefix", "contained_short", "overlap",
    "phrase_overlap_replace"};

// Twenty digits hold the largest 64-bit value. 305 is stored as '5','0','3' and read back reversed
// as "305"; the do-while gives "0" for zero.
std::string decimal(std::uint64_t n) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  std::string out;
  while (count > 0) out.push_back(digits[--count]);
  return out;
}

// Merge branch 9 is past the eight names and comes out as "kind_9".
template <std::size_t N>
std::string table_name(const std::array<std::string_view, N>& table, std::uint64_t index) {
  // The alignment behind a merge branch goes past the names (kinds up to 19): those carry their number.
  return index < N ? std::string(table[index]) : "kind_" + decimal(index);
}

json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// Non-object events, or events whose turnId is not a string, return null and so pass suppression
// and deferral untouched.
const json* turn_member(const json& event) {
  if (!event.is_object()) return nullptr;
  const auto it = event.find("turnId");
  return it != event.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::string repair_reason_name(std::uint64_t index) { return table_name(kRepairReasons, index); }
std::string merge_branch_name(std::uint64_t index) { return table_name(kMergeBranches, index); }

NativeVoiceSession::State::State(std::string id, std::function<void(std::string_view)> event_sink)
    : session_id(std::move(id)),
      sink(std::move(event_sink)),
      prefill_silero_frames(static_cast<std::uint32_t>(pimlet::prefill_silero_frames())),
      turn_silero_ms(pimlet::turn_silero_ms()) {}

NativeVoiceSession::State::~State() = default;

// Turn 7 of session "preview-x" is "preview-x-turn-7".
std::string NativeVoiceSession::State::turn_id(std::uint64_t turn) const {
  return session_id + "-turn-" + decimal(turn);
}

// Zero, when no commit state is linked, names the turn "-turn-0".
std::uint64_t NativeVoiceSession::State::current_turn() const { return commit ? commit->turn : 0; }

const std::string& NativeVoiceSession::State::transcript() const {
  static const std::string none;
  return asr ? asr->stitched.text : none;
}

// Suppression is checked before deferral, so the events of a silenced turn are never held.
void NativeVoiceSession::State::emit(json event) {
  if (suppressed_turn != 0) {
    const json* id = turn_member(event);
    if (id && id->get_ref<const std::string&>() == turn_id(suppressed_turn)) return;
  }
  if (deferred_turn != 0) {
    const json* id = turn_member(event);
    if (id && id->get_ref<const std::string&>() == turn_id(deferred_turn)) {
      const auto type_it = event.find("type");
      const std::string type = type_it == event.end() ? std::string() : type_it->get<std::string>();
      // Only these four opening types are held. Any other event of the deferred turn first flushes
      // them, so the page still sees them in order.
      if (type == "turn_open" || type == "turn_pause" || type == "turn_resume" || type == "turn_score") {
        deferred_events.push_back(std::move(event));
        return;
      }
      flush_deferred();
    }
  }
  // A sink that calls back into emit would interleave events; this stops it.
  if (delivering) throw std::logic_error("Reentrant session delivery");
  const std::string text = event.dump();  // throws on text that is not UTF-8, before anything is sent
  delivering = true;
  // The flag is cleared on a throwing sink as well, or every later emit would fail as reentrant.
  try {
    sink(text);
  } catch (...) {
    delivering = false;
    throw;
  }
  delivering = false;
}

// deferred_turn is cleared before re-emitting, so the held events go straight to the sink instead
// of being held again. The clear leaves the moved-from vector in a known empty state.
void NativeVoiceSession::State::flush_deferred() {
  if (deferred_turn == 0) return;
  std::vector<json> held = std::move(deferred_events);
  deferred_events.clear();
  deferred_turn = 0;
  for (json& e : held) emit(std::move(e));
}

// Throws "Session unavailable" when entered from inside a sink delivery. It rejects non-finite or
// non-positive times, and sound events are initialised at the first valid time.
void NativeVoiceSession::State::check_time(double t) {
  if (delivering) throw std::logic_error("Session unavailable");
  if (!std::isfinite(t) || t <= 0.0) throw std::invalid_argument("Invalid session time");
  now = t;
  update_assistant_audio();
  if (sound && !sound->initialised()) sound->initialise(now);
}

// Audible while any of the four holds; the tail keeps it on until now reaches playback_until.
void NativeVoiceSession::State::update_assistant_audio() {
  if (assistant_audio)
    *assistant_audio = page_playing || assistant_active || assistant_speaking || playback_until > now;
}

void NativeVoiceSession::State::on_outgoing(std::string_view type, bool stop_playback) {
  if (type == "assistant_start") {
    assistant_active = true;
  } else if (type == "assistant_done" || type == "assistant_complete") {
    assistant_active = false;
  } else if (type == "tts_audio") {
    // While the page reports playback, tts audio just raises the flag and starts no tail of its
    // own.
    if (page_playing) {
      if (assistant_audio) *assistant_audio = true;
      return;
    }
    playback_until = now + kPlaybackTailMs;
  } else if (type == "assistant_abort") {
    assistant_active = false;
    if (stop_playback) {
      page_playing = false;
      playback_until = 0;
      assistant_speaking = false;
    }
  } else if (type == "playback_stop") {
    page_playing = false;
    assistant_active = false;
    playback_until = 0;
    assistant_speaking = false;
  } else {
    // Other event types change nothing and skip the recomputation.
    return;
  }
  update_assistant_audio();
}

void NativeVoiceSession::State::set_wake(std::function<void()> wake_function) {
  wake = std::move(wake_function);
  if (asr_queue) asr_queue->set_wake(wake);
  if (smart_turn) smart_turn->set_wake(wake);
  if (sound) sound->set_wake(wake);
}

namespace {
SoundEvents::Session sound_session(const NativeVoiceSession::State& s) {
  return {s.now, s.last_audio_time, s.host_flag, s.assistant_audio != nullptr && *s.assistant_audio};
}
}  // namespace

void NativeVoiceSession::State::on_yamnet() {
  if (sound) sound->on_yamnet(sound_session(*this));
}
void NativeVoiceSession::State::send_music_beat() {
  if (sound) sound->send_music_beat(sound_session(*this));
}
void NativeVoiceSession::State::reset_music() {
  if (sound) sound->reset_music(sound_session(*this));
}
void NativeVoiceSession::State::check_music_stop() {
  if (sound) sound->check_music_stop(sound_session(*this));
}

// Without a live, fresh probe, or with prefill disabled, nothing is deferred. More than two frames
// are never confirmed here. One frame needs the latest result; two frames need the previous one
// too. Example: open_at 1000, now 1080, latest at 1050 with 0.5 confirms one frame.
bool NativeVoiceSession::State::prefill_ready() const {
  if (!probe || !probe->active || probe->samples_since_result >= NativeVoiceProbe::stale_samples ||
      prefill_silero_frames == 0)
    return true;
  if (prefill_silero_frames > 2) return false;
  auto confirms = [this](double t, double p) {
    return open_at <= t && t <= now && now - t <= kPrefillWindowMs && p >= kPrefillProbability;
  };
  if (!confirms(probe->latest_time, probe->latest_probability)) return false;
  return prefill_silero_frames == 1 || confirms(probe->previous_time, probe->previous_probability);
}

// Acts only if the deferred turn is still the current one. Its held events are discarded, since
// the page never saw turn_open.
bool NativeVoiceSession::State::send_silent(double wait_ms) {
  if (deferred_turn == 0 || deferred_turn != current_turn()) return false;
  const std::string id = turn_id(deferred_turn);
  deferred_events.clear();
  suppressed_turn = deferred_turn;
  deferred_turn = 0;
  // The reset's own events for this turn are dropped by emit: the page never saw the turn open.
  struct Unsuppress {
    std::uint64_t& turn;
    ~Unsuppress() { turn = 0; }
  } unsuppress{suppressed_turn};
  if (reset_turn) reset_turn("no_speech", now);
  // Cleared here rather than at scope end because turn_silent carries the suppressed turn's id and
  // would otherwise be dropped.
  unsuppress.turn = 0;
  emit(json{{"type", "turn_silent"}, {"turnId", id}, {"waitMs", wait_ms}, {"at", now}});
  return true;
}

void NativeVoiceSession::State::send_prefill_ready() {
  if (prefill_turn == 0) return;
  // Once the turn has closed, moved on or endpointed, waiting stops and any held events are
  // released.
  if (!commit || !commit->open || prefill_turn != commit->turn || (windows && windows->endpointed)) {
    prefill_turn = 0;
    flush_deferred();
    return;
  }
  if (prefill_ready()) {
    prefill_turn = 0;
    flush_deferred();
    emit(json{{"type", "prefill_ready"},
              {"turnId", turn_id(current_turn())},
              {"waitMs", now - open_clock},
              {"frames", prefill_silero_frames},
              {"at", now}});
    return;
  }
  // While the assistant may be audible no turn is declared silent: the wait goes on.
  const bool audible = assistant_audio && *assistant_audio;
  // A turn is declared silent only when the probe is live and fresh and the wait has reached
  // turn_silero_ms. With 800, open_clock 1000 and now 1850, turn_silent goes out with waitMs 850.
  if (turn_silero_ms > 0 && probe && probe->active && probe->samples_since_result < NativeVoiceProbe::stale_samples &&
      !audible && now - open_clock >= turn_silero_ms) {
    prefill_turn = 0;
    send_silent(now - open_clock);
  }
}

// Kind 0 reports speech resuming after an endpoint, and kind 2 a repair candidate; any other kind
// opens a turn.
void NativeVoiceSession::State::on_open_event(const VoiceOpenEvent& e) {
  if (e.kind == 0) {
    emit(json{{"type", "turn_reset"},
              {"turnId", turn_id(e.turn)},
              {"reason", "speech_resumed_after_endpoint"},
              {"at", e.time}});
    return;
  }
  if (e.kind == 2) {
    json event{{"type", "turn_repair_candidate"},
               {"turnId", turn_id(e.turn)},
               {"continuationAudioOverlapMs", e.repair_overlap_ms},
               {"at", e.time}};
    if (e.repair) {
      event["repairRootTurnId"] = turn_id(e.repair->turn_ref);
      event["previous"] = e.repair->text;
      event["committed"] = e.repair->from_previous;
      event["reason"] = repair_reason_name(static_cast<std::uint64_t>(e.repair->reason));
      event["gapMs"] = e.repair->gap_ms;
    }
    emit(std::move(event));
    return;
  }
  // open_at is in the loop's time and bounds probe results in prefill_ready; open_clock is session
  // time and measures the wait.
  open_at = e.time;
  open_clock = now;
  const bool deferred = prefill_silero_frames != 0 && !prefill_ready();
  prefill_turn = deferred ? e.turn : 0;
  json event{{"type", "turn_open"},   {"turnId", turn_id(e.turn)},  {"startSample", e.start_sample},
             {"prerollMs", e.preroll_ms}, {"threshold", e.threshold}, {"at", e.time}};
  if (prefill_silero_frames != 0) {
    event["prefillDeferred"] = deferred;
    event["prefillFrames"] = prefill_silero_frames;
  }
  // Events are held only when the turn is deferred and a silence limit is set; otherwise turn_open
  // goes out at once, carrying prefillDeferred.
  deferred_turn = deferred && turn_silero_ms > 0 ? e.turn : 0;
  deferred_events.clear();  // whatever an earlier turn still held is not sent
  emit(std::move(event));
}

void NativeVoiceSession::State::on_pause(bool paused, double at) {
  emit(json{{"type", paused ? "turn_pause" : "turn_resume"},
            {"turnId", turn_id(current_turn())},
            {"text", transcript()},
            {"at", at}});
}

void NativeVoiceSession::State::on_score(const SmartScoreEvent& s) {
  emit(json{{"type", "turn_score"},
            {"turnId", turn_id(s.turn)},
            {"pComplete", optional_number(s.p_complete)},
            {"effective", optional_number(s.effective)},
            {"probe", s.probe},
            {"probes", s.probes},
            {"silenceMs", s.silence_ms},
            {"requestSilenceMs", s.request_silence_ms},
            {"rttMs", s.rtt_ms},
            {"model", s.model},
            {"workerMs", optional_number(s.worker_ms)},
            {"inferenceMs", optional_number(s.inference_ms)},
            {"inferenceSpeechMs", optional_number(s.inference_speech_ms)},
            {"at", s.at}});
}

void NativeVoiceSession::State::on_endpoint(const EndpointEvent& e) {
  // Only kind 1 is reported. An explicit reason wins, then the score's reason from
  // kEndpointReasons, else "pending".
  if (e.kind != 1) return;
  const std::string_view reason = !e.reason.empty()                     ? e.reason
                                  : e.score.reason < kEndpointReasons.size() ? kEndpointReasons[e.score.reason]
                                                                             : std::string_view("pending");
  emit(json{{"type", "turn_close_pending"}, {"turnId", turn_id(e.turn)}, {"text", e.text}, {"reason", reason},
            {"at", e.time}});
}

void NativeVoiceSession::State::emit_voice_level(const char* type, double at) {
  // Sixteen samples per millisecond: 8,000 samples give 500 ms.
  const double speech_ms = speech_samples ? static_cast<double>(*speech_samples) / 16.0 : 0.0;
  emit(json{{"type", type},
            {"turnId", turn_id(current_turn())},
            {"speechMs", speech_ms},
            {"sileroPeak", close_input ? close_input->silero_peak : 0.0},
            {"at", at}});
}

void NativeVoiceSession::State::on_barge_in(double at) { emit_voice_level("barge_in", at); }
void NativeVoiceSession::State::on_voice_confirmed(double at) { emit_voice_level("voice_confirmed", at); }

void NativeVoiceSession::State::on_log(std::string_view message, double at) {
  emit(json{{"type", "runtime_log"}, {"component", "turn"}, {"message", message}, {"at", at}});
}

void NativeVoiceSession::State::on_commit(const CommitEvent& e) {
  // Kinds 2 and 3 are drop and close; filter 3 replaces the reason with hallucination_filtered.
  if (e.kind == 2 || e.kind == 3) {
    json event{{"type", e.kind == 2 ? "turn_drop" : "turn_close"},
               {"turnId", turn_id(e.turn)},
               {"text", e.text},
               {"reason", e.filter == 3 ? std::string_view("hallucination_filtered") : e.reason},
               {"at", e.at}};
    if (e.close_timing) {
      event["sileroPeak"] = e.close_timing->silero_peak;
      event["speechMs"] = e.close_timing->speech_ms;
      event["speculativeReuse"] = e.close_timing->speculative_reuse;
    }
    emit(std::move(event));
    return;
  }
  // Kinds below 2 or above 6 send nothing.
  if (e.kind < 4 || e.kind > 6) return;
  json event{{"type", e.kind == 4 ? "turn_final_consumed" : e.kind == 5 ? "turn_merge" : "turn_revision"},
             {"turnId", turn_id(e.turn)},
             {"repairRootTurnId", turn_id(e.repair_root_turn.value_or(0))},
             {"text", e.text},
             {"previous", e.previous},
             {"reason", repair_reason_name(e.repair_reason.value_or(0))},
             {"mergeBranch", e.merge_branch ? merge_branch_name(*e.merge_branch) : std::string("echo_tail")},
             {"at", e.at}};
  if (e.kind == 4) {
    event["absorbed"] = e.absorbed;
  } else {
    event["continuationTurnId"] = turn_id(e.continuation_turn.value_or(0));
    event["continuation"] = e.continuation;
    event["replace"] = e.replace;
  }
  emit(std::move(event));
}

void NativeVoiceSession::State::on_voice_message(const CommitEvent& e) {
  emit(json{{"type", "user_message"}, {"source", "voice"}, {"text", e.text}, {"turnId", turn_id(e.turn)},
            {"at", e.at}});
}

void NativeVoiceSession::State::on_revision_message(const CommitEvent& e) {
  emit(json{{"type", "user_message"},
            {"source", "voice_revision"},
            {"text", e.text},
            {"turnId", turn_id(e.turn)},
            {"continuationTurnId", turn_id(e.continuation_turn.value_or(0))},
            {"at", e.at}});
}

void NativeVoiceSession::State::on_snapshot(const AsrProbeSnapshot& s, double at) {
  emit(json{{"type", "final"},
            {"turnId", turn_id(current_turn())},
            {"text", s.stitched_text},
            {"raw", s.text},
            {"kind", "speculative_reuse"},
            {"reused", true},
            {"startSample", static_cast<std::int64_t>(s.start_sample)},
            {"endSample", static_cast<std::int64_t>(s.end_sample)},
            {"decodeMs", s.run_ms},
            {"queueMs", s.wait_ms},
            {"at", at}});
}

void NativeVoiceSession::State::on_rejected(const AsrPendingRequest&, double at) {
  emit(json{{"type", "asr_error"},
            {"turnId", turn_id(current_turn())},
            {"message", "ASR queue rejected request"},
            {"at", at}});
}

void NativeVoiceSession::State::on_timeout(std::uint64_t, double, double at) {
  emit(json{{"type", "runtime_log"}, {"component", "turn"}, {"message", "ASR request timed out"}, {"at", at}});
}

void NativeVoiceSession::State::on_asr_effects(const AsrResultEffects& fx) {
  const std::string id = turn_id(current_turn());
  if (fx.kind == 2) {
    emit(json{{"type", "asr_error"}, {"turnId", id}, {"at", now}});
    return;
  }
  if (fx.ignored) {
    // Reasons 0 and 1, or no verdict, count as non-speech; higher reasons count as hallucination.
    const std::uint32_t reason = fx.verdict ? fx.verdict->reason : 0;
    json event{{"type", "transcript_ignored"},
               {"turnId", id},
               {"raw", fx.text},
               {"reason", filter_reason_name(reason)},
               {"classification", reason <= 1 ? "non_speech" : "hallucination"},
               {"at", now}};
    if (fx.request) {
      event["kind"] = asr_request_kind_name(fx.request->kind);
      event["startSample"] = static_cast<std::int64_t>(fx.request->start_sample);
      event["endSample"] = static_cast<std::int64_t>(fx.request->end_sample);
    }
    if (fx.verdict) {
      const AsrFilterVerdict& v = *fx.verdict;
      if (v.filter_reason) event["filterReason"] = filter_detail_name(*v.filter_reason);
      if (v.speech_ms) event["speechMs"] = *v.speech_ms;
      if (v.active_span_ms) event["activeSpanMs"] = *v.active_span_ms;
      if (v.peak_ratio) event["peakRatio"] = *v.peak_ratio;
      if (v.active_frames) event["activeFrames"] = *v.active_frames;
      if (v.voiced_frames) event["voicedFrames"] = *v.voiced_frames;
      if (v.speechlike_frames) event["speechlikeFrames"] = *v.speechlike_frames;
    }
    emit(std::move(event));
    return;
  }
  // Unpublished or held results send nothing.
  if (!fx.publish || fx.hold) return;
  // A result is final only after the window has endpointed and its request is not a rolling one.
  const bool final = windows && windows->endpointed && fx.request && fx.request->kind != kAsrRolling;
  emit(json{{"type", final ? "final" : "partial"}, {"turnId", id}, {"text", transcript()}, {"raw", fx.text},
            {"at", now}});
}

}  // namespace pimlet
