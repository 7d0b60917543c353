/*
 * Puts one voice socket in front of one session. Page commands, playback notices, PCM packets and
 * ticks each pass the session State's time check first, then drive the turn loop, the runtime and
 * the sound events. make_voice_endpoint builds VoiceSessionParts first, gives the State raw
 * pointers into them, and wires the loop's, scorer's and runtime's callbacks to that State. Only
 * then does it hand parts and State to the endpoint. The endpoint closes the runtime before
 * freeing the State and then the parts, so worker threads stop before anything they call back into
 * is destroyed.
 */
#include "voice/session/native_voice_endpoint.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "ear/engine/transcriber.h"
#include "ear/pcm/browser_pcm_packet.h"
#include "text/json_parse.h"
#include "voice/session/sound_events.h"
#include "voice/sound/sound_classes.h"
#include "voice/stack/voice_stack.h"

namespace pimlet {
namespace {

using nlohmann::json;

// Checked before parsing, so a command over 65,536 bytes is never handed to the JSON parser.
constexpr std::size_t kCommandLimit = 65'536;

// A member of the expected kind, else the default.
bool flag(const json& j, const char* key) {
  // A missing or non-boolean member reads as false: {"playing":"yes"} gives false.
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : false;
}
std::string text_of(const json& j, const char* key, const char* fallback) {
  // A missing or non-string member gives the fallback, so text_of(command, "reason", "reset")
  // yields "reset" when "reason" is a number.
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

// The pause is set here because make_voice_endpoint passes close_input by reference into the turn
// loop, which is built afterwards.
VoiceSessionParts::VoiceSessionParts() { close_input.asr_pause_ms = 120; }

// close runs while the loop, queue and worker it uses are still alive; members are only destroyed
// after this body returns.
VoiceSessionParts::~VoiceSessionParts() {
  // Workers first: nothing may finish into a loop that is going away.
  if (runtime) runtime->close();
}

NativeVoiceEndpoint::NativeVoiceEndpoint(std::shared_ptr<win::VoiceStack> stack,
                                         std::unique_ptr<VoiceSessionParts> parts,
                                         std::unique_ptr<NativeVoiceSession::State> state)
    : stack_(std::move(stack)), parts_(std::move(parts)), state_(std::move(state)) {}

// Order matters: runtime workers are stopped first, then the State, whose pointers refer into
// parts, is freed before the parts themselves.
NativeVoiceEndpoint::~NativeVoiceEndpoint() {
  if (parts_ && parts_->runtime) parts_->runtime->close();
  state_.reset();
  parts_.reset();
}

// A malformed status string parses, without throwing, into a discarded value that is not an
// object, so hello is sent unchanged. Keys of a valid object replace hello's own: {"tts":true}
// overrides false.
void NativeVoiceEndpoint::on_open(double now, std::string_view status_json) {
  NativeVoiceSession::State& s = *state_;
  s.check_time(now);
  json hello = {{"type", "hello"},
                {"native", true},
                {"brain", false},
                {"tts", false},
                {"yamnet", {{"enabled", parts_->feed != nullptr}}},
                {"silero", {{"ready", parts_->probe != nullptr && parts_->probe->valid()}}},
                {"asr", {{"ready", true}}},
                {"at", s.now}};
  const json extra = json::parse(status_json.begin(), status_json.end(), nullptr, false);
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) hello[key] = value;
  }
  s.emit(std::move(hello));
}

// A command without "type" makes at() throw. Unknown types are answered with a native_unsupported
// event rather than an error.
void NativeVoiceEndpoint::on_text(std::string_view text, double now) {
  NativeVoiceSession::State& s = *state_;
  s.check_time(now);
  if (text.size() > kCommandLimit) throw std::length_error("Session command limit");
  const json command = parse_json<json>(text);
  const std::string type = command.at("type").get<std::string>();
  VoiceTurnLoop& loop = *parts_->loop;
  if (type == "start_audio") {
    s.audio_started = true;
    s.emit({{"type", "audio_started"}, {"at", s.now}});
  } else if (type == "stop_audio") {
    s.audio_started = false;
    // Stopping the microphone closes whatever turn is open, with reason "audio_stopped".
    loop.force_endpoint("audio_stopped", s.now);
    s.reset_music();
  } else if (type == "playback_state") {
    s.page_playing = flag(command, "playing");
    s.assistant_speaking = false;
    // While the page reports playback, the tts tail is cleared, so only page_playing keeps
    // assistant audio on.
    if (s.page_playing) s.playback_until = 0;
    s.update_assistant_audio();
    s.reset_music();
  } else if (type == "body_sound") {
    // Only a "bark" body sound resets music detection; other kinds are ignored.
    if (text_of(command, "kind", "") == "bark") s.reset_music();
  } else if (type == "finish_turn") {
    loop.force_endpoint("manual", s.now);
  } else if (type == "reset") {
    loop.reset_turn(text_of(command, "reason", "reset"), s.now);
    s.assistant_speaking = false;
    s.playback_until = 0;
    s.update_assistant_audio();
    s.reset_music();
  } else if (type == "assistant_speaking") {
    const bool active = flag(command, "active");
    s.assistant_speaking = active;
    // The page's own speaking report replaces the outgoing-event state; inactive speech also ends
    // page playback.
    s.assistant_active = false;
    if (!active) s.page_playing = false;
    s.update_assistant_audio();
  } else if (type == "playback_stop") {
    s.on_outgoing("playback_stop", true);
  } else {
    s.emit({{"type", "native_unsupported"}, {"command", type}, {"at", s.now}});
  }
}

void NativeVoiceEndpoint::on_outgoing(std::string_view type, bool ends_playback) {
  state_->on_outgoing(type, ends_playback);
}

void NativeVoiceEndpoint::set_host_flag(bool asleep) { state_->host_flag = asleep; }

// Packets that arrive before start_audio, or after stop_audio, are dropped. Each accepted frame
// goes to the runtime before the prefill check, so that check sees the newest probe result.
void NativeVoiceEndpoint::on_audio(const std::uint8_t* bytes, std::size_t size, double now) {
  NativeVoiceSession::State& s = *state_;
  s.check_time(now);
  if (!s.audio_started) return;
  const audio::BrowserPcmFrame frame = audio::decode_browser_pcm_packet(bytes, size);
  parts_->runtime->push_frame(frame.samples.data(), frame.samples.size(), s.now);
  s.send_prefill_ready();
  s.last_audio_time = s.now;
  if (parts_->feed)
    parts_->feed->feed_frame(frame.samples.data(), frame.samples.size(), s.now, parts_->main_ring.total());
}

// The session time is updated first; music and sound classes are handled before the runtime is
// polled, and the prefill check runs last on the polled state.
void NativeVoiceEndpoint::on_tick(double now) {
  NativeVoiceSession::State& s = *state_;
  s.check_time(now);
  s.check_music_stop();
  s.on_yamnet();
  s.send_music_beat();
  parts_->runtime->poll(s.now);
  s.send_prefill_ready();
}

// Returns infinity when nothing is due; otherwise the earlier of the music hold and the playback
// tail. With now 1000 and playback_until 3000 and no hold, the result is 3000.
double NativeVoiceEndpoint::next_deadline(double now) {
  double next = std::numeric_limits<double>::infinity();
  if (state_->sound && state_->sound->initialised()) {
    if (const auto due = state_->sound->music_hold_due()) next = *due;
  }
  if (state_->playback_until > now) next = std::min(next, state_->playback_until);
  return next;
}

namespace win {

std::unique_ptr<NativeVoiceEndpoint> make_voice_endpoint(std::shared_ptr<VoiceStack> stack,
                                                         const std::string& session_id, VoiceEventSink sink,
                                                         std::function<void()> wake, AsrProcessor transcribe,
                                                         SmartTurnWorker::Predictor predictor) {
  // Checked before any part is constructed, so no worker exists when this throws.
  if (session_id.empty() || session_id.size() > 128 || !sink)
    throw std::invalid_argument("Session identity/sink required");
  auto parts = std::make_unique<VoiceSessionParts>();
  auto state = std::make_unique<NativeVoiceSession::State>(session_id, std::move(sink));
  // The callbacks capture this raw pointer. The State outlives them because the endpoint owns it
  // and closes the runtime before releasing it.
  NativeVoiceSession::State* st = state.get();

  EndpointTickCallbacks endpoint;
  endpoint.on_commit = [st](const CommitEvent& e) { st->on_commit(e); };
  endpoint.on_voice_message = [st](const CommitEvent& e) { st->on_voice_message(e); };
  endpoint.on_revision_message = [st](const CommitEvent& e) { st->on_revision_message(e); };
  endpoint.clock = [st] { return st->clock(); };
  endpoint.on_endpoint = [st](const EndpointEvent& e) { st->on_endpoint(e); };
  endpoint.on_final = [st](const AsrProbeSnapshot& snapshot, double at) { st->on_snapshot(snapshot, at); };
  endpoint.on_asr_rejected = [st](const AsrRequest& request, double at) { st->on_rejected(request, at); };
  endpoint.on_asr_timeout = [st](std::uint64_t identity, double request_time, double at) {
    st->on_timeout(identity, request_time, at);
  };
  SmartScoreCallbacks score;
  score.on_score = [st](const SmartScoreEvent& e) { st->on_score(e); };
  score.on_log = [st](std::string_view message, double at) { st->on_log(message, at); };

  // A closing session stops the stack's SmartTurn run part way; only a run made with this worker's
  // flag is stopped.
  if (stack) parts->worker.set_interrupt(interrupt_of(*stack));
  // YAMNet feed and Silero probe are optional; without them hello reports yamnet disabled and
  // silero not ready.
  if (stack && stack->yamnet) parts->feed = std::make_unique<YamnetFeed>(vocal_of(*stack));
  if (stack && stack->silero) parts->probe = std::make_unique<NativeVoiceProbe>(stack->silero);

  VoiceLoopConfig config;
  config.turn_prefix = session_id;
  VoiceTurnLoop::Sinks sinks;
  sinks.on_open = [st](const VoiceOpenEvent& e) { st->on_open_event(e); };
  sinks.on_pause = [st](bool paused, double at) { st->on_pause(paused, at); };
  sinks.on_asr_effects = [st](const AsrResultEffects& e) { st->on_asr_effects(e); };
  sinks.on_barge_in = [st](double at) { st->on_barge_in(at); };
  sinks.on_voice_confirmed = [st](double at) { st->on_voice_confirmed(at); };
  parts->loop = std::make_unique<VoiceTurnLoop>(
      parts->turn, parts->host, parts->commit, parts->windows, parts->close_input, parts->main_ring, parts->quiet_ring,
      parts->pool, TurnWindows{}, std::move(endpoint), std::move(score), config, parts->probe.get(), std::move(sinks));
  parts->runtime =
      std::make_unique<VoiceRuntime>(parts->queue, parts->worker, parts->host, *parts->loop, std::move(transcribe),
                                     std::move(predictor), true, std::function<void()>{});

  // Pointers into parts stay valid because both the parts and the State move, as unique_ptrs, into
  // the same endpoint.
  st->commit = &parts->commit;
  st->windows = &parts->windows;
  st->close_input = &parts->close_input;
  st->asr = &parts->turn.asr_state;
  st->probe = parts->probe.get();
  st->asr_queue = &parts->queue;
  st->smart_turn = &parts->worker;
  st->assistant_audio = &parts->loop->assistant_audio;
  st->speech_samples = parts->loop->speech_samples_ptr();
  VoiceTurnLoop* loop = parts->loop.get();
  st->reset_turn = [loop](std::string_view reason, double at) { loop->reset_turn(reason, at); };
  SoundEvents::Links links;
  links.feed = parts->feed.get();
  links.main_ring = &parts->main_ring;
  links.emit = [st](nlohmann::json e) { st->emit(std::move(e)); };
  // Built last, since its links need the feed and main ring already in place.
  st->sound = std::make_unique<SoundEvents>(std::move(links));

  auto endpoint_object = std::make_unique<NativeVoiceEndpoint>(std::move(stack), std::move(parts), std::move(state));
  // The wake is set only once the queue, worker and sound events exist, so set_wake reaches all
  // three.
  if (wake) endpoint_object->state().set_wake(std::move(wake));
  return endpoint_object;
}

VoiceFactory voice_factory(std::shared_ptr<VoiceStack> stack) {
  return [stack](const std::string& session_id, VoiceEventSink sink,
                 std::function<void()> wake) -> std::unique_ptr<VoiceEndpoint> {
    // The same identity and sink check as make_voice_endpoint, run before the stack's decoders are
    // taken.
    if (session_id.empty() || session_id.size() > 128 || !sink)
      throw std::invalid_argument("Session identity/sink required");
    return make_voice_endpoint(stack, session_id, std::move(sink), std::move(wake), ear::decode_with(*stack->ear),
                               predict_of(*stack));
  };
}

}  // namespace win
}  // namespace pimlet
