// The world view and one planned command over game-world messages far larger than a game sends: 1,000
// forward targets, and 1,000 nearby actors that share one id. Each runs on the transport thread for a
// planned utterance, whose stall limit is 100 ms. "LinearMerge" rows run a copy of the merge that
// compared every record pair through their freshly built id forms (the cost before the forms were
// indexed), so the ratio is printed in the same run; "peak_MB" is the most memory one call held at once.
// Beside them, the two other inputs that once held the thread for seconds: a 200,000-character typed
// line planned, and two 30,000-unit words compared for sound-alike, each beside the cost before.
// "bytes" is a world's compact size: the worlds of one id whose records each bring a new tag are the
// page messages that took 4 s to 105 s before the merged record kept its tags in a set, and 200
// random hostile worlds of at most one message give the slowest of them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/hostile_worlds.h"
#include "game/host/utterance_text.h"
#include "game/scenes/cinderlane/cinderlane_planner.h"
#include "game/world/entity_labels.h"
#include "game/world/snapshot.h"
#include "game/world/word_matching.h"
#include "game/world/world_view.h"
#include "text/js_string.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

}  // namespace

// Counts the bytes held, so a benchmark can report one call's peak. The benchmarks run on one thread,
// so plain loads and stores count exactly; a locked add per allocation cost a tenth of the time measured.
void* operator new(std::size_t size) {
  void* block = std::malloc(size + sizeof(std::max_align_t));
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = live_bytes.load(std::memory_order_relaxed) + size;
  live_bytes.store(now, std::memory_order_relaxed);
  if (now > peak_bytes.load(std::memory_order_relaxed)) peak_bytes.store(now, std::memory_order_relaxed);
  return static_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  char* start = static_cast<char*>(block) - sizeof(std::max_align_t);
  live_bytes.store(live_bytes.load(std::memory_order_relaxed) - *reinterpret_cast<std::size_t*>(start),
                   std::memory_order_relaxed);
  std::free(start);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

using namespace pimlet;
using game::Json;

Json actor(const std::string& id, int i) {
  return {{"id", id},
          {"name", i % 2 == 0 ? "Bandit" : "Bandit Archer"},
          {"kind", "actor"},
          {"tags", {"enemy", "bandit"}},
          {"isHostile", true},
          {"distance", 10 + i % 90},
          {"refId", "0x000A" + std::to_string(1000 + i % 9000)}};
}

// Every forward target its own entity.
Json forward_world(int count) {
  Json forward = Json::array();
  for (int i = 0; i < count; ++i) forward.push_back(actor("fwd-" + std::to_string(i), i));
  return {{"gameId", "pimlet_web"},
          {"companion", {{"id", "pimlet"}, {"health", 1}}},
          {"player", {{"id", "player"}, {"health", 1}}},
          {"focus", {{"lookTarget", forward[0]}, {"forwardTargets", forward}}},
          {"actors", {{"nearby", Json::array({actor("wolf-1", 1)})}}}};
}

// Every nearby actor the same id.
Json shared_id_world(int count) {
  Json actors = Json::array();
  for (int i = 0; i < count; ++i) actors.push_back(actor("bandit-1", i));
  return {{"gameId", "pimlet_web"},
          {"companion", {{"id", "pimlet"}, {"health", 1}}},
          {"player", {{"id", "player"}, {"health", 1}}},
          {"focus", {{"lookTarget", actors[0]}, {"forwardTargets", Json::array({actors[1]})}}},
          {"actors", {{"nearby", actors}}}};
}

game::Snapshot snapshot_of(Json world) {
  game::Snapshot snapshot;
  snapshot.at = 100000;
  snapshot.world = std::make_shared<const Json>(std::move(world));
  return snapshot;
}

// The merge as it was: every listed record compared with the merged record, both id forms rebuilt for
// each pair.
Json linear_merge(const Json* entity, const std::vector<const Json*>& records) {
  Json merged = entity != nullptr ? *entity : Json();
  for (const Json* other : records) {
    if (other == nullptr || other == entity) continue;
    if (game::same_identity(&merged, other)) merged = game::merge_entity(&merged, other);
  }
  return merged;
}

template <class Call>
void measured(benchmark::State& state, Call&& call) {
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = live_bytes.load();
    peak_bytes.store(before);
    call();
    peak = std::max(peak, peak_bytes.load() - before);
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

void BM_WorldView(benchmark::State& state, Json (*make)(int)) {
  const Json raw = make(static_cast<int>(state.range(0)));
  measured(state, [&] { benchmark::DoNotOptimize(game::build_world_view(raw, 100000)); });
}
BENCHMARK_CAPTURE(BM_WorldView, forward_targets, forward_world)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorldView, shared_id, shared_id_world)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PlanAttack(benchmark::State& state, Json (*make)(int)) {
  const game::Snapshot snapshot = snapshot_of(make(static_cast<int>(state.range(0))));
  measured(state, [&] { benchmark::DoNotOptimize(game::cinderlane::plan(u"attack the bandit", snapshot, nullptr)); });
}
BENCHMARK_CAPTURE(BM_PlanAttack, forward_targets, forward_world)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanAttack, shared_id, shared_id_world)->Arg(1000)->Unit(benchmark::kMillisecond);

// One id, a new tag on every record: the page messages that once held the thread for seconds.
void BM_PlanSharedIdTags(benchmark::State& state, Json (*make)(int)) {
  const Json raw = make(static_cast<int>(state.range(0)));
  const game::Snapshot snapshot = snapshot_of(raw);
  measured(state, [&] { benchmark::DoNotOptimize(game::cinderlane::plan(u"attack the bandit", snapshot, nullptr)); });
  state.counters["bytes"] = static_cast<double>(raw.dump().size());
}
BENCHMARK_CAPTURE(BM_PlanSharedIdTags, a_new_tag_each, bench::new_tag_world)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanSharedIdTags, bandit_new_tag_each, bench::named_new_tag_world)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanSharedIdTags, a_same_tag, bench::same_tag_world)->Arg(1000)->Unit(benchmark::kMillisecond);

// 200 random hostile worlds of at most one message, the same in every run; each is planned three
// times and its fastest time kept, so the slowest world is not a preempted run.
void BM_PlanHostileWorlds(benchmark::State& state) {
  const std::vector<Json> worlds = bench::hostile_worlds(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    double slowest = 0;
    std::size_t which = 0;
    for (std::size_t i = 0; i < worlds.size(); ++i) {
      const game::Snapshot snapshot = snapshot_of(worlds[i]);
      double fastest = 1e300;
      for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(game::cinderlane::plan(u"attack the bandit", snapshot, nullptr));
        fastest = std::min(fastest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      if (fastest > slowest) {
        slowest = fastest;
        which = i;
      }
    }
    const std::size_t bytes = worlds[which].dump().size();
    state.counters["slowest_ms"] = slowest;
    state.counters["slowest_world"] = static_cast<double>(which);
    state.counters["slowest_bytes"] = static_cast<double>(bytes);
    std::printf("hostile worlds: slowest is world %zu (%zu bytes), %.1f ms\n", which, bytes, slowest);
  }
}
BENCHMARK(BM_PlanHostileWorlds)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

// The merge as it was, of every listed record with the snapshot's records: the step that grew with the
// square of the count, for either world.
void BM_LinearMerge(benchmark::State& state, Json (*make)(int), const char* listed) {
  const Json raw = make(static_cast<int>(state.range(0)));
  const Json& merged = raw.at(Json::json_pointer(listed));
  std::vector<const Json*> records;
  for (const Json& entry : raw["focus"]["forwardTargets"]) records.push_back(&entry);
  for (const Json& entry : raw["actors"]["nearby"]) records.push_back(&entry);
  measured(state, [&] {
    for (const Json& entry : merged) benchmark::DoNotOptimize(linear_merge(&entry, records));
  });
}
BENCHMARK_CAPTURE(BM_LinearMerge, forward_targets, forward_world, "/focus/forwardTargets")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LinearMerge, shared_id, shared_id_world, "/actors/nearby")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A typed line of 200,000 characters, planned as the game host plans the player's words: cut to the
// planners' length, then planned over a world of thirty forward targets. "Uncapped" plans the whole
// line, as before the cut, for the ratio.
std::string long_typed_line() {
  std::string line = "attack the bandit";
  while (line.size() < 200000) line += " and the bandit";
  return line.substr(0, 200000);
}

void BM_PlanLongTypedLine(benchmark::State& state) {
  const game::Snapshot snapshot = snapshot_of(forward_world(30));
  const std::string line = long_typed_line();
  for (auto _ : state) {
    benchmark::DoNotOptimize(game::cinderlane::plan(game::utterance_text(line), snapshot, nullptr));
  }
}
BENCHMARK(BM_PlanLongTypedLine)->Unit(benchmark::kMillisecond);

void BM_PlanLongTypedLineUncapped(benchmark::State& state) {
  const game::Snapshot snapshot = snapshot_of(forward_world(30));
  const std::u16string words = js_text::utf8_to_utf16(long_typed_line());
  for (auto _ : state) benchmark::DoNotOptimize(game::cinderlane::plan(words, snapshot, nullptr));
}
BENCHMARK(BM_PlanLongTypedLineUncapped)->Iterations(1)->Unit(benchmark::kMillisecond);

// Two 30,000-unit words one letter apart, compared for sound-alike. "FullTable" works out the whole
// edit-distance table, as a quadratic check does, for the ratio.
std::pair<std::u16string, std::u16string> long_words() {
  std::u16string first(30000, u'a');
  std::u16string second = first;
  second[15000] = u'b';
  return {first, second};
}

void BM_CompareLongWords(benchmark::State& state) {
  const auto [first, second] = long_words();
  for (auto _ : state) benchmark::DoNotOptimize(game::within_one_edit(first, second));
}
BENCHMARK(BM_CompareLongWords)->Unit(benchmark::kMicrosecond);

bool full_table_within_one_edit(std::u16string_view first, std::u16string_view second) {
  std::vector<std::size_t> row(second.size() + 1);
  std::vector<std::size_t> next(second.size() + 1);
  for (std::size_t j = 0; j <= second.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= first.size(); ++i) {
    next[0] = i;
    for (std::size_t j = 1; j <= second.size(); ++j) {
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (first[i - 1] == second[j - 1] ? 0 : 1)});
    }
    std::swap(row, next);
  }
  return row[second.size()] <= 1;
}

void BM_CompareLongWordsFullTable(benchmark::State& state) {
  const auto [first, second] = long_words();
  for (auto _ : state) benchmark::DoNotOptimize(full_table_within_one_edit(first, second));
}
BENCHMARK(BM_CompareLongWordsFullTable)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
