// The transport thread's pass over the conversation while a reply streams in: what one tick costs as
// replies of 1k, 8k and 64k units arrive in small pieces (p99 and worst; a pass must stay far below
// the 100 ms at which the loop stalls, the goal is a p99 under 1 ms), and how long it takes from the
// brain's first piece to the first audio frame on the page with a speech output that answers at once.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "conversation/conversation.h"

namespace pimlet {
namespace {

using Clock = std::chrono::steady_clock;

// A brain whose reply pieces the benchmark pushes itself between ticks.
class PushedBrain : public ConversationBrain {
 public:
  brain::Started start(ResponseRequest request, brain::ChatRequest) override {
    brain::Started started;
    started.events = pipeline_.admit_request(std::move(request));
    stream_ = started.stream = pipeline_.open_handoff();
    started.ticket = active_ = 1;
    return started;
  }
  brain::Polled poll() override {
    brain::Polled polled;
    if (active_ == 0) return polled;
    polled.events = pipeline_.handoff_take({});
    if (finished_) {
      polled.result.emplace();
      active_ = 0;
    }
    return polled;
  }
  std::vector<ResponseItem> abort() override { return pipeline_.close(); }
  std::vector<ResponseItem> complete(std::uint64_t id) override { return pipeline_.complete(id); }
  std::uint64_t typing(std::string, bool, std::optional<brain::TurnContext>) override { return 0; }
  std::optional<brain::Typing> take_typing() override { return std::nullopt; }
  std::uint64_t reinstall(std::int32_t, std::optional<std::string>) override { return next_task_; }
  std::optional<brain::TaskResult> take_task_result() override {
    if (next_task_ == 0) return std::nullopt;
    brain::TaskResult result;
    result.ticket = next_task_;
    next_task_ = 0;
    return result;
  }
  std::optional<brain::Result> take_chat_result() override { return std::nullopt; }
  void set_wake(std::function<void()>) override {}
  bool running() override { return active_ != 0; }
  bool loaded() override { return true; }

  void push(std::string_view piece) { pipeline_.handoff_push(stream_, piece); }
  void finish() {
    pipeline_.handoff_finish(stream_, false, false);
    finished_ = true;
  }
  void reset() { finished_ = false; }

 private:
  ReplyPipeline pipeline_{brain::Response::chunk_limits};
  std::uint64_t active_ = 0;
  std::uint64_t stream_ = 0;
  std::uint64_t next_task_ = 1;
  bool finished_ = false;
};

// Speech that turns every segment into one chunk of audio at once.
class InstantSpeech : public ConversationSpeech {
 public:
  int feed(const ResponseItem& item, const pocket::Policy::Options&) override {
    if (item.kind == ResponseItem::speech) {
      SpeechEvent audio;
      audio.kind = SpeechEvent::audio;
      audio.response_id = item.reply_id;
      audio.segment = item.index;
      audio.samples.assign(1920, 100);
      ready_.push_back(std::move(audio));
    }
    return taken;
  }
  void drain(const std::function<void(SpeechEvent&)>& consumer) override {
    for (SpeechEvent& event : ready_) consumer(event);
    ready_.clear();
  }
  bool active() const override { return !ready_.empty(); }
  void set_wake(std::function<void()>) override {}

 private:
  std::vector<SpeechEvent> ready_;
};

struct Rig {
  PushedBrain* brain = nullptr;
  std::unique_ptr<Conversation> conversation;
  std::size_t frames = 0;
  double now = 0;

  Rig() {
    Conversation::Engines engines;
    engines.brain = [this](const Conversation::Config&) {
      auto made = std::make_unique<PushedBrain>();
      brain = made.get();
      return made;
    };
    engines.speech = [](const Conversation::Config&) { return std::make_unique<InstantSpeech>(); };
    conversation = std::make_unique<Conversation>(Conversation::Config{}, std::move(engines));
    conversation->attach([](std::string_view) {}, [this](std::string_view) { ++frames; }, nullptr);
  }

  void start_reply() {
    brain->reset();
    now += 10000;
    conversation->accept_human_turn(u"Tell me about your day.", 0, "text", now);
  }
};

// One reply's text just under `units` (the pipeline takes at most 65,536): sentences of plain words, in
// pieces of about the size a model streams.
std::vector<std::string> reply_pieces(std::size_t units) {
  std::vector<std::string> pieces{"\xE2\x91\xA2"};
  std::size_t length = 1;
  for (std::size_t i = 0;; ++i) {
    const std::string piece = i % 9 == 8 ? " ball." : " good";
    if (length + piece.size() >= units) break;
    pieces.push_back(piece);
    length += piece.size();
  }
  return pieces;
}

void BM_TickWhileStreaming(benchmark::State& state) {
  Rig rig;
  const std::vector<std::string> pieces = reply_pieces(static_cast<std::size_t>(state.range(0)));
  std::vector<double> ticks;
  for (auto _ : state) {
    state.PauseTiming();
    rig.start_reply();
    state.ResumeTiming();
    for (const std::string& piece : pieces) {
      rig.brain->push(piece);
      const auto begin = Clock::now();
      rig.conversation->tick(rig.now += 1);
      ticks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    rig.brain->finish();
    rig.conversation->tick(rig.now += 5000);
    rig.conversation->tick(rig.now += 5000);
  }
  std::sort(ticks.begin(), ticks.end());
  state.counters["p99_us"] = ticks[ticks.size() * 99 / 100];
  state.counters["worst_us"] = ticks.back();
}
BENCHMARK(BM_TickWhileStreaming)->Arg(1024)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_FirstPieceToFirstFrame(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    state.PauseTiming();
    rig.start_reply();
    const std::size_t frames = rig.frames;
    state.ResumeTiming();
    // The first sentence is cut as soon as the next one begins.
    rig.brain->push("\xE2\x91\xA2 Hello there. How");
    for (int pass = 0; rig.frames == frames; ++pass) {
      if (pass == 1000) {
        state.SkipWithError("no audio frame");
        return;
      }
      rig.conversation->tick(rig.now += 1);
    }
    state.PauseTiming();
    rig.brain->finish();
    rig.conversation->tick(rig.now += 5000);
    rig.conversation->tick(rig.now += 5000);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstPieceToFirstFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pimlet
