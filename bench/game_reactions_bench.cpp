// The reaction engine's share of each web-game world pass: digesting a 40-actor snapshot and
// comparing it with the previous one (observe), and the speaking tick's take of the due line. Both
// run on the transport thread on every pass, so the counters give p50 and p99 per call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/scenes/reactions/game_reactions.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Forty actors around the player: hostiles closing in and wounded, animals, corpses; one step of a
// fight moves them all, so every comparison rule has work to do.
std::shared_ptr<const Json> snapshot(int step) {
    Json nearby = Json::array();
    for (int i = 0; i < 40; ++i) {
        Json actor = {{"id", "actor:" + std::to_string(i)},
                      {"name", "Creature " + std::to_string(i % 7)},
                      {"kind", i % 9 == 8 ? "corpse" : "actor"},
                      {"relation", i % 3 == 0 ? "neutral" : "hostile"},
                      {"health", std::max(0.0, 1.0 - 0.05 * ((i + step) % 21))},
                      {"distance", 200.0 + ((i * 97 + step * 31) % 2400)},
                      {"level", 3 + i % 5},
                      {"tags", {"beast"}}};
        nearby.push_back(std::move(actor));
    }
    Json world = {{"gameId", "pimlet_web"},
                  {"scene", {{"cellId", "crypt"}, {"location", step % 2 ? "the hall" : "the stair"}, {"notable", true}}},
                  {"player", {{"health", 1.0 - 0.01 * (step % 50)}, {"isInCombat", step % 4 == 0}, {"level", 4},
                              {"position", {{"x", 10}, {"y", 0}, {"z", 10}}}}},
                  {"companion", {{"health", 0.9}, {"isInCombat", true}, {"distanceToPlayer", 150}}},
                  {"actors", {{"nearby", std::move(nearby)}}}};
    return std::make_shared<const Json>(std::move(world));
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

void BM_ObserveFortyActors(benchmark::State& state) {
    std::vector<std::shared_ptr<const Json>> worlds;
    for (int step = 0; step < 64; ++step) worlds.push_back(snapshot(step));
    double now = 1e6;
    pimlet::GameReactions engine([&now] { return now; }, [] { return 0.5; });
    std::vector<double> times;
    std::size_t next = 0;
    for (auto _ : state) {
        now += 250;
        const auto start = Clock::now();
        engine.observe(worlds[next++ % worlds.size()]);
        times.push_back(micros(Clock::now() - start));
    }
    state.counters["p50_us"] = percentile(times, 0.50);
    state.counters["p99_us"] = percentile(times, 0.99);
}
BENCHMARK(BM_ObserveFortyActors)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// A take that speaks: a pooled line checked against the 40-actor world, recorded and filled.
void BM_TakeLine(benchmark::State& state) {
    const auto world = snapshot(1);
    double now = 1e6;
    pimlet::GameReactions engine([&now] { return now; }, [] { return 0.5; });
    engine.observe(world);
    const Json& target = world->at("actors").at("nearby").at(11);  // hostile, health 0.4
    std::vector<double> times;
    Json out;
    for (auto _ : state) {
        now += 70000;  // past every cooldown, window and rate limit
        engine.battle_at.reset();
        engine.drop_held();
        engine.offer("enemy_wounded", &target);
        const auto start = Clock::now();
        engine.take_line(out, false);
        times.push_back(micros(Clock::now() - start));
        if (out.is_null()) {
            state.SkipWithError("the wounded-enemy line was not spoken");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["p50_us"] = percentile(times, 0.50);
    state.counters["p99_us"] = percentile(times, 0.99);
}
BENCHMARK(BM_TakeLine)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
