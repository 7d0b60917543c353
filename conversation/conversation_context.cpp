// Making the engines ready: the speech warm-up and the base prompt install in the brain.

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "conversation/brain_wait.h"
#include "conversation/conversation.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

// The warm-up's events all belong to reply 1.
ResponseItem warm_up_item(std::uint32_t kind, std::u16string text) {
  ResponseItem item;
  item.kind = kind;
  item.reply_id = 1;
  item.text = std::move(text);
  return item;
}

}  // namespace

void Conversation::warm() {
  const ResponseItem begin = warm_up_item(ResponseItem::started, {});
  const ResponseItem segment = warm_up_item(ResponseItem::speech, u"Ready.");
  const ResponseItem stop = warm_up_item(ResponseItem::stop_playing, {});
  pocket::Policy::Options style;
  style.mood = "neutral";

  if (speech_->feed(begin, style) != ConversationSpeech::taken || speech_->feed(segment, style) != ConversationSpeech::taken) {
    throw std::runtime_error("TTS warm-up not admitted");
  }
  std::exception_ptr failure;
  // At least one drain, so a failure of a controller that finished at once is still seen.
  for (int round = 0; round < limits_.warm_rounds; ++round) {
    speech_->drain([&failure](SpeechEvent& event) {
      if (event.kind == SpeechEvent::failure && event.error) failure = event.error;
    });
    if (!speech_->active()) break;
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  }
  if (failure) std::rethrow_exception(failure);
  if (speech_->active()) throw std::runtime_error("TTS warm-up did not finish");
  speech_->feed(stop, style);
  speech_->drain([](SpeechEvent&) {});
}

void Conversation::install_context() {
  memory_->persona.set_block(personality_.block_text);
  ++context_generation_;
  const std::string persona = js_text::utf16_to_utf8(memory_->persona.render());
  const auto start = std::chrono::steady_clock::now();
  install_ticket_ = brain_->reinstall(config_.keep_turns, config_.base_text + "\n\n" + persona);
  ++base_prompt_installs_;
  // A refused install would leave the brain with its load-time base while the persona prompt records
  // this one as installed, so no later prompt would carry the persona: that is no success.
  if (install_ticket_ == 0) throw std::runtime_error("context install: refused");

  std::string error;
  {
    BrainWait wait(*brain_);
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double, std::milli>(limits_.install_wait_ms));
    while (install_ticket_ != 0) {
      if (std::optional<brain::TaskResult> result = brain_->take_task_result()) {
        if (result->ticket == install_ticket_) {
          install_ticket_ = 0;
          error = result->error;
        }
        continue;
      }
      if (!wait.wait_until(deadline)) break;
    }
  }
  if (install_ticket_ != 0) throw std::runtime_error("context install did not finish");
  if (!error.empty()) throw std::runtime_error("context install: " + error);
  live_tokens_ = 0;
  compaction_needed_ = false;
}

bool Conversation::compaction_due() {
  return compaction_needed_ && jar_visible_ && !jar_suspended_ && !restoring_ && !voice_turn_open_ &&
         !prefill_armed_ && !prepared_typed_ && !contemplating_ && !appraisal_->awaiting() &&
         continuation_ticket_ == 0 && !active_reply_ && !pending_turn_ && install_ticket_ == 0 && !brain_->running();
}

}  // namespace pimlet
