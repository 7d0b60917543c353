// pimlet for the end-to-end road: the program's own entry and host assembly (the conversation with the
// "fake:" brain and the speech controller, the game host, the voice stack on the generated models),
// with one stand-in. Random-weight ear models decode the spoken sentence to nothing, and an empty
// transcript ends the turn, so the ear's text is PIMLET_E2E_TRANSCRIPT (empty or unset: the real ear).
// With PIMLET_E2E_EAR_DECODE=1 the ear still decodes every job for real first (its full compute time,
// which on a loaded machine runs past the turn's transcript deadline); otherwise the text comes at once.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/make_host.h"
#include "app/program.h"
#include "ear/engine/transcriber.h"
#include "voice/session/native_voice_endpoint.h"
#include "voice/stack/voice_stack.h"

int main(int argc, char** argv) {
  using namespace pimlet;
  win::RunAppHooks hooks;
  hooks.factory = [](const win::HostContext& context) {
    win::HostSeams seams = win::default_host_seams();
    const char* scripted = std::getenv("PIMLET_E2E_TRANSCRIPT");
    const std::string transcript = scripted != nullptr ? scripted : "";
    const char* decode = std::getenv("PIMLET_E2E_EAR_DECODE");
    const bool real_decode = transcript.empty() || (decode != nullptr && std::string(decode) == "1");
    seams.voice = [transcript, real_decode](const win::VoiceFiles& files, std::shared_ptr<const SileroModel> silero,
                               const win::HostSeams::VoiceLog& log) {
      std::shared_ptr<win::VoiceStack> stack = win::load_voice(files, std::move(silero), log);
      win::gate_brain_with(*stack);
      win::HostSeams::Voice voice;
      voice.summary = stack->summary;
      voice.factory = [stack, transcript, real_decode](const std::string& session_id, win::VoiceEventSink sink,
                                          std::function<void()> wake) -> std::unique_ptr<win::VoiceEndpoint> {
        if (session_id.empty() || session_id.size() > 128 || !sink)
          throw std::invalid_argument("Session identity/sink required");
        AsrProcessor real = ear::decode_with(*stack->ear);
        AsrProcessor transcribe = [real, transcript, real_decode](const QwenJob& job, const std::atomic<bool>* cancel) {
          QwenTranscription heard;
          if (real_decode) heard = real(job, cancel);
          if (!transcript.empty() && heard.status != 2) heard.text = transcript;
          return heard;
        };
        return win::make_voice_endpoint(stack, session_id, std::move(sink), std::move(wake), std::move(transcribe),
                                        win::predict_of(*stack));
      };
      return voice;
    };
    return win::make_host(context, seams);
  };
  return win::run_program(argc, argv, hooks);
}
