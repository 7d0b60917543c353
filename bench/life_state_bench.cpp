// The jar life state is saved after every change and its lived context is built for every prompt, both
// on the transport thread. A full state: 36 wants whose engines hold a dispatched intention and four
// deferred ones, 256 evidence entries, 32 dispositions. Beside them a plain nlohmann dump of the same
// document, the floor that the member-by-member writing of life.json is measured against.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "life/intention_arbitration.h"
#include "life/intentions.h"
#include "life/life_state.h"

namespace {

using namespace pimlet;
using Json = nlohmann::ordered_json;

constexpr double kNow = 1.7e12;
constexpr char16_t kBlock[] = u"STATE mood=calm\nt0=chew object / bone\nt1=play object / ball\nt2=bowl\nt3=water\n";

Json desire(const std::string& id, double salience) {
  return {{"id", id},
          {"ruleId", id},
          {"action", "F"},
          {"targetId", "t1"},
          {"salience", salience},
          {"tier", "autonomous"},
          {"allowAutonomousAction", true},
          {"validation", {{"ok", true}, {"arguments", {{"targetId", "t1"}}}}}};
}

// A dispatched current intention and four deferred ones, made by the lifecycle itself.
Json full_engine(const Json& world, int want) {
  IntentionEngine engine = make_intention_engine(engine_view(Json::object()), kNow);
  for (int i = 0; i < 4; ++i) {
    Json intention = create_intention(engine, desire("d" + std::to_string(want) + "-" + std::to_string(i), 0.5 + i * 0.01));
    // Each of the four intentions is created from its own desire, with salience 0.5 to 0.53, and
    // passed to defer_or_abandon_intention with the reason target_visible against the same world.
    defer_or_abandon_intention(engine, intention, "target_visible", world);
  }
  arbitrate_intentions(engine, world, desire("w" + std::to_string(want), 0.7));
  return intention_engine_to_json(engine);
}

LifeState full_state() {
  double now = kNow;
  LifeState state({[&now] { return now; }, {}});
  // World objects are set before the wants, since full_engine reads state.world for each want.
  state.set_world_objects(kBlock);
  for (int i = 0; i < 36; ++i) {
    Want want;
    want.id = "0b9e2c1d-7f3a-4c55-9d1e-" + std::to_string(100000000000 + i);
    want.code = i % 2 ? "F" : "L";
    want.target = i % 2 ? "t1" : "t0";
    want.trigger = "quiet";
    // The first four wants are pending with an empty reason; the other 32 are completed.
    want.status = i < 4 ? "pending" : "completed";
    want.source = "turn-" + std::to_string(i);
    // Creation times are spaced 1000 apart, from kNow − 36000 for want 0 up to kNow − 1000 for
    // want 35.
    want.created = kNow - 1000.0 * (36 - i);
    want.expires = want.created + 86'400'000;
    want.ready = 1;
    want.attempts = 1;
    want.reason = i < 4 ? "" : "completed";
    want.engine = full_engine(state.world, i);
    // Sequence numbers are taken in creation order, one per want.
    want.seq = state.take_seq();
    state.wants.push_back(std::move(want));
  }
  for (int i = 0; i < 256; ++i) state.add_evidence("result:jar-native-" + std::to_string(i));
  for (int i = 0; i < 32; ++i) {
    state.upsert_disposition(
        Json{{"kind", "familiarity"},
             {"subject", {{"type", "routine"}, {"id", "ritual:ball.kicked:F:t" + std::to_string(i)}, {"name", "fetch"}}},
             {"valence", 0.4},
             {"strength", 0.5 + i * 0.01},
             {"confidence", 0.8},
             {"provenanceEventIds", {"k1", "k2", "k3"}},
             {"metadata", {{"evidenceCount", 3}, {"cue", "ball.kicked"}, {"code", "F"}, {"target", "t1"}}}});
  }
  for (const char* target : {"t0", "t1", "t2", "t3"}) {
    // Four targets × five senses give 20 recorded encounters.
    for (const char* sense : {"smell", "taste", "touch", "motion", "sight"}) state.record_encounter(target, sense, "r");
  }
  // The clock is swapped for a constant because the first one captures the local now by reference,
  // which no longer exists once this function returns.
  state.clock = [] { return kNow; };
  return state;
}

void BM_LifeStateToJson(benchmark::State& bench) {
  const LifeState state = full_state();
  for (auto _ : bench) benchmark::DoNotOptimize(state.to_json());
  // The size counter comes from one extra serialization made after the timed loop.
  bench.counters["bytes"] = static_cast<double>(state.to_json().size());
}
BENCHMARK(BM_LifeStateToJson);

void BM_PlainDumpOfTheSameDocument(benchmark::State& bench) {
  // The document is parsed from the same output, and ordered_json keeps its member order, so the
  // plain dump writes the same members in the same order.
  const Json document = Json::parse(full_state().to_json());
  for (auto _ : bench) benchmark::DoNotOptimize(document.dump());
}
BENCHMARK(BM_PlainDumpOfTheSameDocument);

void BM_LifeStateLoad(benchmark::State& bench) {
  const std::string text = full_state().to_json();
  // Each iteration loads the whole document from the same text with a constant clock.
  for (auto _ : bench) benchmark::DoNotOptimize(LifeState::load({[] { return kNow; }, {}}, text));
}
BENCHMARK(BM_LifeStateLoad);

void BM_LivedContext(benchmark::State& bench) {
  const LifeState state = full_state();
  for (auto _ : bench) benchmark::DoNotOptimize(state.lived_context(kBlock, u"Where is the ball?"));
}
BENCHMARK(BM_LivedContext);

}  // namespace
