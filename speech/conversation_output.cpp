/*
 * Adapts the speech controller to the conversation's speech interface. feed and active pass
 * straight to the controller, and set_wake passes to the controller's worker. drain turns each
 * controller event into a SpeechEvent and hands it to the consumer. make_conversation_output
 * builds the policy and worker settings from the configuration's groups and constructs the
 * adapter.
 */
#include "speech/conversation_output.h"

#include <utility>

#include "conversation/conversation_config.h"

namespace pimlet::pocket {

ConversationOutput::ConversationOutput(Policy::Settings policy, Worker::Settings worker)
    : speech_(std::move(policy), std::move(worker)) {}

int ConversationOutput::feed(const ResponseItem& item, const Policy::Options& style) {
  return speech_.feed(item, style);
}

void ConversationOutput::drain(const std::function<void(SpeechEvent&)>& consumer) {
  speech_.drain([&](const ResponseSpeech::Event& event) {
    SpeechEvent out;
    switch (event.kind) {
      case ResponseSpeech::audio:
        out.kind = SpeechEvent::audio;
        // assign copies count samples into the event's own vector, so the SpeechEvent no longer
        // depends on event.samples once the callback returns.
        out.samples.assign(event.samples, event.samples + event.count);
        break;
      case ResponseSpeech::segment_end:
        out.kind = SpeechEvent::end;
        break;
      case ResponseSpeech::failure:
        out.kind = SpeechEvent::failure;
        out.error = event.error;
        break;
      // Kinds not mapped above return here without reaching the consumer; only audio, segment ends
      // and failures get through.
      default:
        return;
    }
    // The reply and segment are set after the switch, so they are filled in the same way for all
    // three kinds that reach this point.
    out.response_id = event.reply;
    out.segment = event.segment;
    consumer(out);
  });
}

bool ConversationOutput::active() const { return speech_.active(); }

void ConversationOutput::set_wake(std::function<void()> wake) { speech_.worker().set_wake(std::move(wake)); }

std::unique_ptr<ConversationSpeech> make_conversation_output(const ConversationConfig& config) {
  Policy::Settings policy{config.voice_files, config.default_voice, config.voice_profile, config.policy_flag};
  // A negative entry count would wrap to a huge capacity; the queue refuses it as out of range instead.
  const std::uint64_t capacity =
      config.audio_queue_entries < 0 ? 0 : static_cast<std::uint64_t>(config.audio_queue_entries);
  Worker::Settings worker{config.pocket_models, config.pocket_voices, config.speech_flag, config.clips_root,
                          capacity};
  return std::make_unique<ConversationOutput>(std::move(policy), std::move(worker));
}

}  // namespace pimlet::pocket
