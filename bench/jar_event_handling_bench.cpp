// One jar event through the conversation: the queue rules, what life and personality learn, and the
// proactive check over a full pending list (8 events), per call.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "conversation/conversation.h"

namespace pimlet {
namespace {

// A brain that is never asked for a reply here: the jar mode stays off, so the events stay pending.
class IdleBrain : public ConversationBrain {
 public:
  brain::Started start(ResponseRequest, brain::ChatRequest) override { return {}; }
  brain::Polled poll() override { return {}; }
  std::vector<ResponseItem> abort() override { return {}; }
  std::vector<ResponseItem> complete(std::uint64_t) override { return {}; }
  std::uint64_t typing(std::string, bool, std::optional<brain::TurnContext>) override { return 0; }
  std::optional<brain::Typing> take_typing() override { return std::nullopt; }
  std::uint64_t reinstall(std::int32_t, std::optional<std::string>) override { return ticket_; }
  std::optional<brain::TaskResult> take_task_result() override {
    if (ticket_ == 0) return std::nullopt;
    brain::TaskResult result;
    result.ticket = ticket_;
    ticket_ = 0;
    return result;
  }
  std::optional<brain::Result> take_chat_result() override { return std::nullopt; }
  void set_wake(std::function<void()>) override {}
  bool running() override { return false; }
  bool loaded() override { return true; }

 private:
  std::uint64_t ticket_ = 1;
};

class MuteSpeech : public ConversationSpeech {
 public:
  int feed(const ResponseItem&, const pocket::Policy::Options&) override { return taken; }
  void drain(const std::function<void(SpeechEvent&)>&) override {}
  bool active() const override { return false; }
  void set_wake(std::function<void()>) override {}
};

void BM_HandleJarEventWithEightPending(benchmark::State& state) {
  Conversation::Engines engines;
  engines.brain = [](const Conversation::Config&) { return std::make_unique<IdleBrain>(); };
  engines.speech = [](const Conversation::Config&) { return std::make_unique<MuteSpeech>(); };
  Conversation conversation(Conversation::Config{}, std::move(engines));
  const char16_t* kinds[] = {u"sound.clap", u"ball.kicked", u"touch.stroked", u"snack.thrown"};
  double now = 100000;
  std::uint64_t serial = 0;
  const auto next_event = [&] {
    JarEvent event;
    const std::u16string number = std::u16string(u"e") + std::u16string(1, static_cast<char16_t>(u'a' + serial % 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'a' + (serial / 26) % 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'a' + (serial / 676) % 26));
    event.id = number + std::u16string(1, static_cast<char16_t>(u'a' + (serial / 17576) % 26));
    event.kind = kinds[serial % 4];
    event.target = u"t" + number;  // a target of its own keeps each event in the pending list
    event.summary = u"The human did something nearby";
    event.facts.push_back({u"distance", 2.5});
    ++serial;
    return event;
  };
  for (int i = 0; i < 8; ++i) conversation.handle_jar_event(next_event(), now += 1);
  for (auto _ : state) {
    conversation.handle_jar_event(next_event(), now += 1);
    conversation.proactive_tick(now);
  }
}
BENCHMARK(BM_HandleJarEventWithEightPending)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pimlet
