// The scene prompt of one speaking turn on a 40-entity web-game world (it runs on the transport thread
// every turn), with the pointing section written from the same snapshot.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/scenes/world/game_world.h"
#include "memory/backstory.h"
#include "memory/cached_memory_store.h"

namespace {

using pimlet::game::Json;

// Builds one snapshot from a parsed base with scene, player, companion, focus and puzzle fields,
// then adds 10 actors and 28 objects under "actors.nearby" and "objects.nearby". The focus
// lookTarget "obj3" is one of the generated objects.
Json world_state() {
  Json state = Json::parse(R"({"gameId":"pimlet_web","full":true,"seq":1,
    "scene":{"cellId":"crypt","location":"Old Crypt","danger":0.4},
    "player":{"health":0.7,"level":12,"hands":{"left":{"grabbedItem":{"id":"torch","name":"Torch"}}}},
    "companion":{"bodyMode":"walking","isFollowing":true,"position":{"x":0,"y":0,"z":0},
                 "inventory":{"items":[{"id":"bone","name":"Bone","kind":"item"}]}},
    "focus":{"lookTarget":{"id":"obj3"},"lookSurface":{"id":"floor","name":"Floor"}},
    "puzzles":{"companionChamber":"warden","warden":{"progress":1,"total":3,"gate":"closed"}}})");
  Json actors = Json::array();
  for (int i = 0; i < 10; ++i) {
    // Even-numbered actors are hostile. Distance grows by 90 per index, from 300 for actor0 to
    // 1110 for actor9. Health grows by 0.1, from 0 to 0.9.
    actors.push_back({{"id", "actor" + std::to_string(i)}, {"name", "Skeleton " + std::to_string(i)}, {"kind", "actor"},
                      {"isHostile", i % 2 == 0}, {"level", 5 + i}, {"health", 0.1 * i}, {"distance", 300 + 90 * i},
                      {"tags", {"undead", "actor"}}});
  }
  Json objects = Json::array();
  for (int i = 0; i < 28; ++i) {
    // Every fifth object (obj0, obj5, ... obj25) is tagged "plate" and "stone", which matches the
    // plate named in the benchmark's question. Every third object is an item.
    objects.push_back({{"id", "obj" + std::to_string(i)},
                       {"name", "Thing number " + std::to_string(i)},
                       {"kind", i % 3 == 0 ? "item" : "object"},
                       {"tags", i % 5 == 0 ? Json{"plate", "stone"} : Json{"old", "dusty", "object"}},
                       {"distance", 50 + 37 * i},
                       {"position", {{"x", 10 * i}, {"y", 0}, {"z", 5 * i}}}});
  }
  state["actors"] = {{"nearby", actors}};
  state["objects"] = {{"nearby", objects}};
  return state;
}

void BM_ScenePrompt(benchmark::State& state) {
  // The callable passed with the game id always returns 1000.0, so every iteration gets the same
  // value from it.
  pimlet::game::GameWorld world({"pimlet_web", [] { return 1000.0; }});
  world.update(world_state());
  world.note_event(u"The gate rumbled.");
  pimlet::MemoryStore::Options options;
  options.cap = 160;
  options.records = pimlet::seed_backstory([] { return 0.5; }, {}, 0, u"bench");
  pimlet::CachedMemoryStore store(std::move(options));
  // Each iteration's wall time is kept so that tail percentiles can be reported beside the
  // library's mean.
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto snapshot = world.scene_prompt(store, u"what is that plate near you?");
    // pointing_prompt reads the snapshot that scene_prompt just returned, so both prompts come
    // from one world state and their combined time is what is recorded.
    benchmark::DoNotOptimize(pimlet::game::GameWorld::pointing_prompt(*snapshot, u"what is that plate near you?", false));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // Takes the sorted sample at index floor(fraction × count), clamped to the last one. With 2000
  // iterations, p50 is index 1000 and p99 is index 1980.
  const auto at = [&](double fraction) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(micros.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}
// A fixed 2000 iterations gives both percentiles the same sample size on every run.
BENCHMARK(BM_ScenePrompt)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
