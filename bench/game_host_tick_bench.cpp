// The game host's pass over an active web-game session, as the transport thread runs it every 10 ms:
// GameHost::tick with the companion's runtime, idle, and while a 240-token reply streams through the
// runtime's mailbox at model speed (25 tokens a second, so a piece lands every fourth pass). Each pass
// is timed alone; p99 and worst are reported beside the mean, against the 10 ms poll of an active
// session (a pass should take a small part of it) and the 100 ms at which the loop counts as stalled.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "game/host/game_host.h"
#include "tests/support/companion_runtime_rig.h"
#include "tests/support/game_session_doubles.h"
#include "transport/game_link.h"

namespace pimlet {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPollMs = 10;
constexpr int kPassesPerToken = 4;  // 25 tokens a second
constexpr int kReplyTokens = 240;

// A socket that takes every message and keeps none, as a fast page would.
class DiscardingLink : public GameLink {
 public:
  void send_text(std::uint64_t, std::string_view text) override { bytes += text.size(); }
  void close(std::uint64_t) override {}
  void ping(std::uint64_t) override {}
  void send_voice_text(std::string_view text) override { bytes += text.size(); }
  bool voice_connected() const override { return true; }
  void to_voice_endpoint(std::string_view) override {}
  std::size_t bytes = 0;
};

struct Session {
  Session() {
    conversation = conversation_rig.build();
    GameHost::Options options;
    options.random = [] { return 0.5; };
    options.make_runtime = [this](GameRuntime::Deps deps, GameRuntime::Options runtime_options, double now) {
      deps.conversation = conversation.get();
      runtime_options.visit = nullptr;  // the scripted companion's visit is an opaque stand-in
      auto made = std::make_unique<test::CompanionRuntimeProbe>(std::move(deps), std::move(runtime_options), now);
      runtime = made.get();
      return made;
    };
    host = std::make_unique<GameHost>(companion, std::move(options));
    host->set_link(&link);
    host->client_opened(1, now);
    host->client_message(1, R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":"pimlet_web"})", now);
    companion.hooks.task_result(companion.lease_answer(200));
  }
  ~Session() {
    host.reset();
    if (conversation_rig.brain != nullptr) conversation_rig.brain->stop_running();
  }

  // One pass of the host, timed alone.
  double pass() {
    now += kPollMs;
    host->client_activity(1, now);  // the page's pongs keep the session alive
    const auto begin = Clock::now();
    host->tick(now);
    return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
  }

  test::ConversationRig conversation_rig;
  std::unique_ptr<Conversation> conversation;
  test::ScriptedGameCompanion companion;
  DiscardingLink link;
  std::unique_ptr<GameHost> host;
  test::CompanionRuntimeProbe* runtime = nullptr;
  double now = 1000;
};

// A reply of 240 tokens in the game's format, one piece a token.
std::vector<std::string> reply_tokens() {
  std::vector<std::string> tokens{"ACT:N:-\nSAY:"};
  for (int i = 1; i < kReplyTokens; ++i) tokens.push_back(i % 12 == 0 ? " stick." : " good");
  return tokens;
}

void report(benchmark::State& state, std::vector<double>& passes) {
  if (passes.empty()) return;
  std::sort(passes.begin(), passes.end());
  double total = 0;
  for (double pass : passes) total += pass;
  state.counters["mean_us"] = total / static_cast<double>(passes.size());
  state.counters["p99_us"] = passes[passes.size() * 99 / 100];
  state.counters["worst_us"] = passes.back();
  state.counters["poll_share_p99"] = passes[passes.size() * 99 / 100] / (kPollMs * 1000);
  state.counters["stall_share_worst"] = passes.back() / 100000;
}

void BM_HostTickIdle(benchmark::State& state) {
  Session session;
  if (session.runtime == nullptr || !session.host->active()) {
    state.SkipWithError("no active session");
    return;
  }
  std::vector<double> passes;
  for (auto _ : state) {
    const double took = session.pass();
    passes.push_back(took);
    state.SetIterationTime(took / 1e6);
  }
  report(state, passes);
}
// Bounded, so the kept pass times stay a few megabytes.
BENCHMARK(BM_HostTickIdle)->UseManualTime()->Iterations(200000)->Unit(benchmark::kMicrosecond);

// One iteration is one whole reply: 960 passes, the brain's pieces posted between them.
void BM_HostTickWhileStreaming(benchmark::State& state) {
  Session session;
  if (session.runtime == nullptr || !session.host->active()) {
    state.SkipWithError("no active session");
    return;
  }
  const std::vector<std::string> tokens = reply_tokens();
  const brain::ReplyView view;
  std::vector<double> passes;
  std::uint64_t serial = 0;
  for (auto _ : state) {
    test::CompanionRuntimeProbe& runtime = *session.runtime;
    CompanionRuntime::Active reply;
    reply.request_id = "game:" + std::to_string(++serial);
    reply.started_at = session.now;
    reply.utterance = u"Tell me about the stick.";
    reply.turn = runtime.turn_context(std::nullopt, reply.utterance, session.now);
    runtime.begin_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "text"}}, session.now);
    runtime.generate_reply(*runtime.active, runtime.active->utterance, session.now);
    const brain::ChatCallback callback = runtime.callbacks.back();

    double reply_time = 0;
    for (const std::string& token : tokens) {
      callback(runtime.active->ticket, brain::Event::text, token, view);
      for (int i = 0; i < kPassesPerToken; ++i) {
        const double took = session.pass();
        passes.push_back(took);
        reply_time += took;
      }
    }
    callback(runtime.active->ticket, brain::Event::done, "", view);
    state.SetIterationTime(reply_time / 1e6);
    // The next reply starts from a quiet session.
    runtime.cancel_reply("superseded", session.now);
    runtime.chats.clear();
    runtime.callbacks.clear();
    session.conversation_rig.speech->fed.clear();
  }
  if (!session.host->active() || session.link.bytes == 0) {
    state.SkipWithError("the session ended or sent nothing");
    return;
  }
  report(state, passes);
}
BENCHMARK(BM_HostTickWhileStreaming)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pimlet
