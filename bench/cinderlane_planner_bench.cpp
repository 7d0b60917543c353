// Per-utterance cost of the web game's planner, which runs on the transport thread for every utterance the
// player says in the web game: a 30-entity snapshot and a corpus of scene-rule hits, main-road commands
// (fast intent, plain-command gate, world view, resolver and semantic decision) and chat that declines
// early, with the median and the 99th percentile per call for each group and for the mix.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/corpus_percentiles.h"
#include "game/scenes/cinderlane/cinderlane_planner.h"

namespace {

using namespace pimlet;
using Json = nlohmann::ordered_json;

// Each corpus is a fixed array of views on string literals; texts() copies one into owned
// u16strings before it is timed.
constexpr std::u16string_view kSceneRules[] = {
    u"sniff this",
    u"investigate that letter",
    u"run",
    u"get out of the gap",
    u"chase the rabbit",
    u"hunt the bunny and bring it back",
    u"go into the farmhouse and get the charm",
    u"fetch the ball",
    u"pick up the apple",
    u"can you stand on the plate",
    u"the one i'm pointing at, press the wolf plate",
    u"oh, there's a new gap here, can you slip through it?",
    u"run through the gap",
    u"go through the crawl space",
};

constexpr std::u16string_view kMainRoad[] = {
    u"attack",
    u"attack the wolf",
    u"attack the enemy",
    u"follow me",
    u"sit",
    u"come here",
    u"wait here",
    u"protect me",
    u"bark",
    u"guard the camp",
    u"give me the sword",
    u"drop it",
};

constexpr std::u16string_view kChat[] = {
    u"good dog",
    u"how are you",
    u"tell me a story",
    u"are you still following me?",
    u"I keep seeing her face",
    u"what do you think of this place",
    u"when I whistle, attack the wolf",
    u"you can talk more",
};

// 30 entities: hostiles, rabbits, villagers, items, passages and plates at spread distances.
game::Snapshot scene() {
  // Actors and objects go both into the world JSON's two "nearby" lists and, in that order, into
  // the snapshot entries. That gives 12 actors and 18 objects, 30 in all.
  Json actors = Json::array();
  Json objects = Json::array();
  for (int i = 0; i < 4; ++i) {
    // The wolves are the only entities marked hostile and alive, at distances 8, 11, 14 and 17 for
    // i = 0..3.
    actors.push_back({{"id", "wolf" + std::to_string(i)}, {"name", "Wolf"}, {"kind", "actor"}, {"tags", {"enemy", "wolf"}},
                      {"isHostile", true}, {"isAlive", true}, {"health", 1}, {"distance", 8 + i * 3}});
  }
  for (int i = 0; i < 3; ++i) {
    // The rabbits carry no isHostile field and stand at 5, 7 and 9.
    actors.push_back({{"id", "rabbit" + std::to_string(i)}, {"name", "Rabbit"}, {"kind", "actor"}, {"tags", {"rabbit"}},
                      {"distance", 5 + i * 2}});
  }
  for (int i = 0; i < 5; ++i) {
    actors.push_back({{"id", "villager" + std::to_string(i)}, {"name", "Villager"}, {"kind", "actor"},
                      {"tags", {"npc"}}, {"distance", 20 + i}});
  }
  const char* items[] = {"Apple", "Ball", "Stick", "Sword", "Bread", "Old Paper", "Lantern", "Rope"};
  for (int i = 0; i < 8; ++i) {
    // Only i == 5 ("Old Paper") is tagged "note"; the rest are "loot". Items stand at distances 2
    // through 9, and item5 is also the world's focus lookTarget.
    objects.push_back({{"id", "item" + std::to_string(i)}, {"name", items[i]}, {"kind", "item"},
                       {"tags", {i == 5 ? "note" : "loot"}}, {"distance", 2 + i}});
  }
  const char* gaps[] = {"Fence gap", "Wall gap", "Hedge gap"};
  for (int i = 0; i < 3; ++i) {
    objects.push_back({{"id", "gap" + std::to_string(i)}, {"name", gaps[i]}, {"kind", "object"}, {"tags", {"passage"}},
                       {"distance", 4 + i * 5}});
  }
  // This passage has a different id form from gap0..gap2 and, at 30, is farther than any other
  // passage.
  objects.push_back({{"id", "obj:farmhouse_gap"}, {"name", "Farmhouse gap"}, {"kind", "object"},
                     {"tags", {"passage"}}, {"distance", 30}});
  const char* plates[] = {"The Moon Plate", "The Flame Plate", "The Wolf Plate", "Counterweight"};
  for (int i = 0; i < 4; ++i) {
    objects.push_back({{"id", "plate" + std::to_string(i)}, {"name", plates[i]}, {"kind", "object"}, {"tags", {"plate"}},
                       {"distance", 6 + i}});
  }
  objects.push_back({{"id", "chest0"}, {"name", "Chest"}, {"kind", "container"}, {"tags", {"chest"}}, {"distance", 9}});
  objects.push_back({{"id", "well0"}, {"name", "Well"}, {"kind", "object"}, {"tags", {"scenery"}}, {"distance", 40}});

  // The world is built from copies of the two arrays, so later reads of actors and objects are
  // unaffected by the move below.
  Json world = {{"gameId", "pimlet_web"},
                {"companion", {{"id", "pimlet"}, {"health", 1}}},
                {"player", {{"id", "player"}, {"health", 1}}},
                {"focus", {{"lookTarget", {{"id", "item5"}}}}},
                {"actors", {{"nearby", actors}}},
                {"objects", {{"nearby", objects}}}};
  game::Snapshot snapshot;
  snapshot.at = 100000;
  // Both facts predate snapshot.at (100000): "thrown" by 5000 and "discussed" by 2000. They name
  // item1 and plate2 from the lists above.
  snapshot.facts = {{"thrown", {{"id", "item1"}, {"at", 95000}}}, {"discussed", {{"id", "plate2"}, {"at", 98000}}}};
  for (const Json* list : {&actors, &objects}) {
    for (const Json& entity : *list) {
      // Keys come from the entry count before each push, so they run o0..o29 in list order. Actors
      // take o0..o11, which makes item5 the key "o17" stored as look_target.
      const std::string key = "o" + std::to_string(snapshot.entries.size());
      if (entity["id"] == "item5") snapshot.look_target = key;
      snapshot.entries.push_back({key, entity});
    }
  }
  // The world is moved in last, after the loop has finished reading the local arrays it was built
  // from.
  snapshot.world = std::make_shared<const Json>(std::move(world));
  return snapshot;
}

template <std::size_t N>
std::vector<std::u16string> texts(const std::u16string_view (&list)[N]) {
  return {std::begin(list), std::end(list)};
}

void plan_with_percentiles(benchmark::State& state, const std::vector<std::u16string>& corpus) {
  // The snapshot is built once per benchmark, outside the timed calls, and every utterance is
  // planned against that same snapshot.
  const game::Snapshot snapshot = scene();
  bench::run_with_percentiles(state, corpus, [&](const std::u16string& text) {
    // has_value() becomes 0 or 1, so the helper's sink counts the utterances that produced a plan.
    return static_cast<std::int64_t>(game::cinderlane::plan(text, snapshot, nullptr).has_value());
  });
}

void BM_PlanSceneRules(benchmark::State& state) { plan_with_percentiles(state, texts(kSceneRules)); }
// Unit only changes how Google Benchmark reports times; the percentile counters are already in
// microseconds.
BENCHMARK(BM_PlanSceneRules)->Unit(benchmark::kMicrosecond);

void BM_PlanMainRoad(benchmark::State& state) { plan_with_percentiles(state, texts(kMainRoad)); }
BENCHMARK(BM_PlanMainRoad)->Unit(benchmark::kMicrosecond);

void BM_PlanChat(benchmark::State& state) { plan_with_percentiles(state, texts(kChat)); }
BENCHMARK(BM_PlanChat)->Unit(benchmark::kMicrosecond);

void BM_PlanMix(benchmark::State& state) {
  std::vector<std::u16string> all = texts(kSceneRules);
  // The mix concatenates scene rules, main road and chat in that order: 14 + 12 + 8 = 34
  // utterances per iteration.
  for (const auto& more : {texts(kMainRoad), texts(kChat)}) all.insert(all.end(), more.begin(), more.end());
  plan_with_percentiles(state, all);
}
BENCHMARK(BM_PlanMix)->Unit(benchmark::kMicrosecond);

}  // namespace
