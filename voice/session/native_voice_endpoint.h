#pragma once

// The voice socket's endpoint: page commands, playback notices, microphone packets and ticks in front
// of one voice session, and the factory that assembles a session per socket.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio/yamnet/yamnet_feed.h"
#include "ear/pcm/audio_buffer_pool.h"
#include "ear/pcm/pcm_ring_buffer.h"
#include "voice/session/native_voice_session.h"
#include "voice/smart_turn/smart_turn_host.h"
#include "voice/smart_turn/smart_turn_worker.h"
#include "voice/turn/qwen_queue.h"
#include "voice/turn/turn_records.h"
#include "voice/turn/voice_runtime.h"
#include "voice/turn/voice_turn_loop.h"
#include "voice/vad/native_voice_probe.h"
#include "voice/voice_endpoint.h"

namespace pimlet {

namespace win {
struct VoiceStack;
}

// The turn machinery one session owns; destroyed after the session's event side, runtime first.
struct VoiceSessionParts {
  VoiceSessionParts();
  ~VoiceSessionParts();

  QwenQueue queue{4, 480'320};
  QwenTurn turn{queue};
  SmartTurnWorker worker;
  SmartTurnHost host{turn, worker, "smart-turn"};
  TurnCommitState commit;
  TurnWindowState windows;
  CloseTimingInput close_input;
  audio::PcmRingBuffer main_ring{480'000};
  audio::PcmRingBuffer quiet_ring{32'000};
  audio::AudioBufferPool pool{6, 480'320};
  std::unique_ptr<NativeVoiceProbe> probe;
  std::unique_ptr<YamnetFeed> feed;
  std::unique_ptr<VoiceTurnLoop> loop;
  std::unique_ptr<VoiceRuntime> runtime;
};

class NativeVoiceEndpoint final : public win::VoiceEndpoint {
 public:
  NativeVoiceEndpoint(std::shared_ptr<win::VoiceStack> stack, std::unique_ptr<VoiceSessionParts> parts,
                      std::unique_ptr<NativeVoiceSession::State> state);
  ~NativeVoiceEndpoint() override;

  void on_open(double now, std::string_view status_json) override;
  // Throws length_error "Session command limit" above 65,536 bytes, and the JSON library's errors.
  void on_text(std::string_view text, double now) override;
  void on_outgoing(std::string_view type, bool ends_playback) override;
  void set_host_flag(bool asleep) override;
  void on_audio(const std::uint8_t* bytes, std::size_t size, double now) override;
  void on_tick(double now) override;
  double next_deadline(double now) override;

  NativeVoiceSession::State& state() { return *state_; }
  VoiceSessionParts& parts() { return *parts_; }

 private:
  std::shared_ptr<win::VoiceStack> stack_;
  std::unique_ptr<VoiceSessionParts> parts_;
  std::unique_ptr<NativeVoiceSession::State> state_;
};

namespace win {

// One endpoint per voice socket over the shared stack. The factory throws invalid_argument "Session
// identity/sink required" for an id outside 1..128 bytes or an empty sink, before any thread starts.
VoiceFactory voice_factory(std::shared_ptr<VoiceStack> stack);

// The factory's assembly with the session's processors given (the factory passes the stack's).
std::unique_ptr<NativeVoiceEndpoint> make_voice_endpoint(std::shared_ptr<VoiceStack> stack,
                                                         const std::string& session_id, VoiceEventSink sink,
                                                         std::function<void()> wake, AsrProcessor transcribe,
                                                         SmartTurnWorker::Predictor predictor);

}  // namespace win
}  // namespace pimlet
