// The real loopback server driven with the inputs that once held its thread for seconds, one row each,
// and the longest transport iteration each row caused (the stall limit is 100 ms): closing the voice
// socket while a 3 s model run that never looks at its cancel flag is in progress; a game-world
// message with 1,000 forward targets, and one with 1,000 actors sharing one id, each planned as the
// game host plans a command; a typed line as long as a message may be; a line of two 30,000-unit words
// compared for sound-alike; nine silent game sockets, then the jar page's API call and voice upgrade.
// The game rows plan inside the fake game host's message hook, on the transport thread, as the real
// host does; the first of them is the first large plan on the server's thread. Four more rows are the
// worlds of one message whose records share one id and each bring a new tag (each merge into the
// shared record once scanned every tag gathered so far): the first held the thread for 22.5 s.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/hostile_worlds.h"
#include "game/host/utterance_text.h"
#include "game/scenes/cinderlane/cinderlane_planner.h"
#include "game/world/snapshot.h"
#include "game/world/word_matching.h"
#include "tests/support/fake_conversation_host.h"
#include "tests/support/fake_game_host.h"
#include "tests/support/fake_voice_endpoint.h"
#include "tests/support/http_client.h"
#include "tests/support/websocket_client.h"
#include "text/js_string.h"
#include "transport/loopback_transport.h"

namespace {

using namespace pimlet;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A server on a temporary port, run on its own thread, with fake hosts.
struct Server {
  Server() {
    std::random_device random;
    root = std::filesystem::temp_directory_path() / ("pimlet-holds-" + std::to_string(random()));
    std::filesystem::create_directories(root);
    std::ofstream(root / "index.html") << "<h1>the jar</h1>";
    win::TransportOptions options;
    options.web_root = root;
    options.conversation = &conversation;
    options.game_host = &game;
    options.voice_factory = voice->factory();
    options.port = 0;
    transport = std::make_unique<win::LoopbackTransport>(std::move(options));
    thread = std::thread([this] { transport->run(stop); });
  }
  ~Server() {
    halt();
    transport.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  // Stops the transport thread; its statistics then hold every pass it made.
  void halt() {
    if (!thread.joinable()) return;
    stop = true;
    transport->waker()();
    thread.join();
  }
  std::string upgrade(const std::string& target) const {
    return test::upgrade_request(target, transport->host_text(), "http://" + transport->host_text());
  }
  // A game page holds the run cookie as well as the page's Origin.
  std::string game_upgrade() const {
    return test::upgrade_request("/ws/game", transport->host_text(), "http://" + transport->host_text(),
                                 "dGhlIHNhbXBsZSBub25jZQ==", "Cookie: " + transport->run_cookie() + "\r\n");
  }
  std::string voice_target() const { return "/ws/pimlet?token=" + transport->session_token(); }
  double longest_iteration_ms() const { return static_cast<double>(transport->stats().max_iteration_us) / 1000.0; }

  std::filesystem::path root;
  test::FakeConversationHost conversation;
  test::FakeGameHost game;
  std::shared_ptr<test::FakeVoice> voice = test::FakeVoice::make();
  std::unique_ptr<win::LoopbackTransport> transport;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Short records, so 1,000 of them fit in one WebSocket message (64 KiB) as in the measured pages.
Json actor(const std::string& id, int i) { return {{"id", id}, {"name", i % 2 == 0 ? "Bandit" : "Wolf"}}; }

Json world_with(Json forward, Json nearby) {
  return {{"gameId", "pimlet_web"},
          {"companion", {{"id", "pimlet"}, {"health", 1}}},
          {"player", {{"id", "player"}, {"health", 1}}},
          {"focus", {{"lookTarget", forward[0]}, {"forwardTargets", forward}}},
          {"actors", {{"nearby", nearby}}}};
}

std::string forward_targets_message() {
  Json forward = Json::array();
  for (int i = 0; i < 1000; ++i) forward.push_back(actor("fwd-" + std::to_string(i), i));
  return Json{{"type", "world_state"}, {"world", world_with(forward, Json::array({actor("wolf", 1)}))}}.dump();
}

std::string shared_id_message() {
  Json nearby = Json::array();
  for (int i = 0; i < 1000; ++i) nearby.push_back(actor("bandit-1", i));
  return Json{{"type", "world_state"}, {"world", world_with(Json::array({nearby[0]}), nearby)}}.dump();
}

// Plans a command over the world the page sent last, as the game host does for the player's words.
std::atomic<int> planned{0};

void plan_in_hook(Server& server) {
  auto world = std::make_shared<Json>(world_with(Json::array({actor("wolf", 1)}), Json::array()));
  server.game.set_on_client_message([world](GameLink&, std::uint64_t, std::string_view text) {
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    std::u16string words = u"attack the bandit";
    if (message.value("type", "") == "world_state") {
      *world = message["world"];
    } else if (message.value("type", "") == "text_message") {
      words = game::utterance_text(message.value("text", ""));
    } else if (message.value("type", "") == "compare_words") {
      const std::u16string both = js_text::utf8_to_utf16(message.value("text", ""));
      const std::size_t space = both.find(u' ');
      benchmark::DoNotOptimize(game::within_one_edit(std::u16string_view(both).substr(0, space),
                                                     std::u16string_view(both).substr(space + 1)));
      return;
    }
    game::Snapshot snapshot;
    snapshot.at = 100000;
    snapshot.world = std::make_shared<const Json>(*world);
    benchmark::DoNotOptimize(game::cinderlane::plan(words, snapshot, nullptr));
    ++planned;
  });
}

// The reply a row waits for is written inside the pass that did the work, and that pass is counted
// only when it ends: the thread is stopped first, so a row never reads the statistics before it.
void report(benchmark::State& state, const char* row, Server& server) {
  server.halt();
  const double longest = server.longest_iteration_ms();
  state.counters["longest_iteration_ms"] = longest;
  std::printf("%s: longest transport iteration %.1f ms (%d planned)\n", row, longest, planned.exchange(0));
}

void BM_VoiceCloseDuringModelRun(benchmark::State& state) {
  for (auto _ : state) {
    Server server;
    server.voice->model_run(3s);
    test::WebSocketClient voice(server.transport->port());
    if (voice.handshake(server.upgrade(server.voice_target())).status != 101) state.SkipWithError("no voice socket");
    voice.next_message();
    voice.send_binary("pcm");
    voice.round_trip();
    voice.send(8, "");
    voice.read_until_close();
    server.voice->wait_live(0, 5s);
    report(state, "voice close during a 3 s model run", server);
  }
}
BENCHMARK(BM_VoiceCloseDuringModelRun)->Iterations(1)->Unit(benchmark::kMillisecond);

void game_row(benchmark::State& state, const char* row, const std::string& message, const std::string& line) {
  for (auto _ : state) {
    Server server;
    plan_in_hook(server);
    test::WebSocketClient game(server.transport->port());
    if (game.handshake(server.game_upgrade()).status != 101) state.SkipWithError("no game socket");
    if (!message.empty()) game.send_text(message);
    if (!line.empty()) game.send_text(line);
    game.round_trip("sync", 60000);
    report(state, row, server);
  }
}

// The first world a server's thread plans is its own row, run before the others: on a thread whose
// heap has not been readied it pays for every fresh page (on a virtual machine each fault is dear).
void BM_FirstWorldAfterStart(benchmark::State& state) {
  game_row(state, "1,000 forward targets, the first world planned after start", forward_targets_message(), "");
}
BENCHMARK(BM_FirstWorldAfterStart)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WorldWithForwardTargets(benchmark::State& state) {
  game_row(state, "1,000 forward targets", forward_targets_message(), "");
}
BENCHMARK(BM_WorldWithForwardTargets)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WorldWithSharedId(benchmark::State& state) {
  game_row(state, "1,000 actors sharing one id", shared_id_message(), "");
}
BENCHMARK(BM_WorldWithSharedId)->Iterations(1)->Unit(benchmark::kMillisecond);

// The page's message for the world, whose compact size the row names.
std::string world_message(const Json& world) { return Json{{"type", "world_state"}, {"world", world}}.dump(); }

void BM_WorldOfOneIdNewTags(benchmark::State& state) {
  game_row(state, "1,000 actors of id \"a\", a new tag each (26,913 bytes)", world_message(bench::new_tag_world(1000)),
           "");
}
BENCHMARK(BM_WorldOfOneIdNewTags)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WorldOfOneIdNewTags2000(benchmark::State& state) {
  game_row(state, "2,000 actors of id \"a\", a new tag each (54,913 bytes)", world_message(bench::new_tag_world(2000)),
           "");
}
BENCHMARK(BM_WorldOfOneIdNewTags2000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WorldOfBanditNewTags(benchmark::State& state) {
  game_row(state, "1,000 actors of id \"bandit-1\", a new tag each (62,913 bytes)",
           world_message(bench::named_new_tag_world(1000)), "");
}
BENCHMARK(BM_WorldOfBanditNewTags)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WorldOfOneIdSameTag(benchmark::State& state) {
  game_row(state, "1,000 actors of id \"a\", one tag for all (57,023 bytes)", world_message(bench::same_tag_world(1000)),
           "");
}
BENCHMARK(BM_WorldOfOneIdSameTag)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LongTypedLine(benchmark::State& state) {
  // As long as one message may be (64 KiB); the planners see the first 1,600 units of any line.
  std::string text = "attack the bandit ";
  while (text.size() < 65000) text += "and the bandit ";
  game_row(state, "65,000-character typed line", "", Json{{"type", "text_message"}, {"text", text}}.dump());
}
BENCHMARK(BM_LongTypedLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LongWordsCompared(benchmark::State& state) {
  std::string first(30000, 'a');
  std::string second = first;
  second[15000] = 'b';
  game_row(state, "two 30,000-unit words", "", Json{{"type", "compare_words"}, {"text", first + " " + second}}.dump());
}
BENCHMARK(BM_LongWordsCompared)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NineSilentGameSockets(benchmark::State& state) {
  for (auto _ : state) {
    Server server;
    server.game.set_reply({200, "application/json", "{}", {}, {}});
    std::vector<std::unique_ptr<test::WebSocketClient>> quiet;
    for (int i = 0; i < 9; ++i) {
      quiet.push_back(std::make_unique<test::WebSocketClient>(server.transport->port()));
      quiet.back()->handshake(server.game_upgrade());
    }
    const auto api = test::http_exchange(
        server.transport->port(), "GET /api/game HTTP/1.1\r\nHost: " + server.transport->host_text() + "\r\n\r\n");
    test::WebSocketClient voice(server.transport->port());
    const int upgraded = voice.handshake(server.upgrade(server.voice_target())).status;
    if (api.status != 200 || upgraded != 101) state.SkipWithError("the jar page was locked out");
    report(state, "nine silent game sockets", server);
  }
}
BENCHMARK(BM_NineSilentGameSockets)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
