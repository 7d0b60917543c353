#pragma once

// The speech controller as the conversation's speech output: the conversation feeds reply events and
// drains audio through its own interface, the controller and its worker do the work.

#include <functional>
#include <memory>

#include "conversation/conversation_speech.h"
#include "speech/response_speech.h"

namespace pimlet {
struct ConversationConfig;
}

namespace pimlet::pocket {

class ConversationOutput final : public ConversationSpeech {
 public:
  ConversationOutput(Policy::Settings policy, Worker::Settings worker);

  int feed(const ResponseItem& item, const Policy::Options& style) override;
  // Audio, segment ends and failures; the controller's begin and stop reports stay inside.
  void drain(const std::function<void(SpeechEvent&)>& consumer) override;
  bool active() const override;
  void set_wake(std::function<void()> wake) override;

  ResponseSpeech& controller() { return speech_; }

 private:
  ResponseSpeech speech_;
};

// The policy and worker settings of the configuration's speech groups. Throws what the worker's
// construction throws (a faulty clip manifest, a queue size out of range).
std::unique_ptr<ConversationSpeech> make_conversation_output(const ConversationConfig& config);

}  // namespace pimlet::pocket
