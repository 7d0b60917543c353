// One planned utterance's world work: normalising a 200-entity snapshot, building the per-call world view
// from it, and resolving the target of a dozen typical intents (look, pointing, deictic, pronoun,
// misheard names). It runs on the transport thread for every planned utterance, whose stall limit is
// 100 ms, so the tail matters: the counters give p50 and p99 per step and each step's share.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/world/target_resolver.h"
#include "game/world/world_json.h"
#include "game/world/world_view.h"

namespace {

using namespace pimlet;
using game::Json;
using Clock = std::chrono::steady_clock;

// Cycles ten names over 200 entities with ids "ent-<i>-x". Indexes ending in 0, 1, 7 or 8 become
// actors (80 in all), and the rest become objects (120). Those ending in 6 are containers, those
// ending in 1 are tagged enemy and bandit, and those ending in 3 are tagged food.
Json snapshot() {
  static const char* const names[] = {"Wolf",        "Bandit", "Rabbit", "Apple", "Iron Sword",
                                      "Old Journal", "Barrel", "Lydia",  "Bear",  "Cheese Wheel"};
  Json actors = Json::array();
  Json objects = Json::array();
  for (int i = 0; i < 200; ++i) {
    Json entity = Json::object();
    const std::string name = names[i % 10];
    entity["id"] = "ent-" + std::to_string(i) + "-x";
    entity["name"] = name;
    // Spreads distances over 10 to 909. For example, i = 25 gives 925 % 900 = 25, so the distance
    // is 35.
    entity["distance"] = 10 + (i * 37) % 900;
    // baseId repeats every ten entities. Entities 3, 13, 23 and so on all get "00001003", the same
    // digits one intent names as targetEntityId.
    entity["baseId"] = "0000" + std::to_string(1000 + i % 10);
    const bool actor = i % 10 == 0 || i % 10 == 1 || i % 10 == 7 || i % 10 == 8;
    entity["kind"] = actor ? "actor" : (i % 10 == 6 ? "container" : "item");
    if (i % 10 == 1) entity["tags"] = Json::array({"enemy", "bandit"});
    if (i % 10 == 3) entity["tags"] = Json::array({"food"});
    (actor ? actors : objects).push_back(std::move(entity));
  }
  Json raw = Json::object();
  raw["companion"] = {{"id", "pimlet"}, {"name", "Pimlet"}};
  raw["player"] = {{"name", "Ann"}};
  // Focus entries copy generated entities. objects[3] is ent-5 (Old Journal), actors[5] is ent-11
  // (Bandit), and the forward targets objects[7] and objects[9] are ent-13 (Apple) and ent-15 (Old
  // Journal).
  raw["focus"] = {{"lookTarget", objects[3]},
                  {"lookSurface", {{"id", "surface:floor:zz"}, {"name", "floor"}, {"distance", 40}}},
                  {"pointing", {{"target", actors[5]}, {"confidence", 0.8}}},
                  {"forwardTargets", Json::array({objects[7], objects[9]})}};
  raw["actors"] = {{"nearby", actors}};
  raw["objects"] = {{"nearby", objects}};
  return raw;
}

// Twelve target hints of different forms: strategies, a "none" kind, pronouns, misspelled names, a
// role and explicit ids. They are parsed once, outside the timed loop.
std::vector<Json> intents() {
  const char* const texts[] = {
      R"({"intent":"fetch","targetHint":{"strategy":"lookTarget"}})",
      R"({"intent":"attack","targetHint":{"kind":"none"}})",
      R"({"action":"dog_go_to","rawText":"go over there","targetHint":{"strategy":"lookTarget_or_forward_direction"}})",
      R"({"action":"dog_sniff","rawText":"what does this say","targetHint":{"strategy":"lookTarget_or_forward_direction"}})",
      R"({"intent":"attack","targetHint":{"strategy":"pointing"}})",
      R"({"intent":"fetch","targetHint":{"kind":"pronoun","text":"it"}})",
      R"({"intent":"attack","targetHint":{"kind":"pronoun","text":"him"}})",
      R"({"intent":"fetch","targetHint":{"kind":"entity","text":"the rabit"}})",
      R"({"intent":"attack","targetHint":{"kind":"role","text":"the bandit archer"}})",
      R"({"intent":"eat","targetHint":{"kind":"entity","text":"chese"}})",
      R"({"intent":"fetch","targetHint":{"targetEntityId":"skyrim:form:00001003"}})",
      R"({"intent":"attack","targetHint":{"targetId":"ent-1-x"}})",
  };
  std::vector<Json> out;
  for (const char* text : texts) out.push_back(Json::parse(text));
  return out;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes the values by copy, so sorting leaves the caller's samples in step order. It picks index
// floor(fraction × count), clamped to the last; 600 samples give p50 at index 300 and p99 at index
// 594.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

void BM_PlannedUtteranceWorldWork(benchmark::State& state) {
  const Json raw = snapshot();
  const std::vector<Json> all = intents();
  std::vector<double> normalize_us, view_us, resolve_us, total_us;
  std::size_t next = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    // Each step is stamped as it ends, so per-step and total times come from the same clock reads.
    // The normalised result is only kept alive by DoNotOptimize and is not passed on.
    Json world = game::normalize_snapshot(raw, 100000);
    benchmark::DoNotOptimize(world);
    const Clock::time_point normalized = Clock::now();
    // build_world_view is given `raw`, not the normalised `world` from the step before.
    game::WorldView view = game::build_world_view(raw, 100000);
    const Clock::time_point viewed = Clock::now();
    game::TargetResolver resolver(view);
    // `next` walks the intents in order, so 600 iterations resolve each of the twelve exactly 50
    // times.
    Json record = resolver.resolve(all[next++ % all.size()]);
    benchmark::DoNotOptimize(record);
    const Clock::time_point resolved = Clock::now();
    normalize_us.push_back(micros(normalized - start));
    view_us.push_back(micros(viewed - normalized));
    resolve_us.push_back(micros(resolved - viewed));
    total_us.push_back(micros(resolved - start));
  }
  // Each share divides one step's summed time by the sum over all three steps, so the three shares
  // add to 1.
  double normalize_sum = 0, view_sum = 0, resolve_sum = 0;
  for (std::size_t i = 0; i < total_us.size(); ++i) {
    normalize_sum += normalize_us[i];
    view_sum += view_us[i];
    resolve_sum += resolve_us[i];
  }
  const double sum = normalize_sum + view_sum + resolve_sum;
  state.counters["p50_us"] = percentile(total_us, 0.50);
  state.counters["p99_us"] = percentile(total_us, 0.99);
  state.counters["resolve_p50_us"] = percentile(resolve_us, 0.50);
  state.counters["resolve_p99_us"] = percentile(resolve_us, 0.99);
  state.counters["normalize_share"] = normalize_sum / sum;
  // The view's build normalises the snapshot again: its share includes that second pass.
  state.counters["view_share"] = view_sum / sum;
  state.counters["resolve_share"] = resolve_sum / sum;
}
// A fixed 600 iterations keeps the p99 sample at the same index on every run.
BENCHMARK(BM_PlannedUtteranceWorldWork)->Iterations(600)->Unit(benchmark::kMillisecond);

}  // namespace
