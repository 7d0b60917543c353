// The office fast path runs on the transport thread before every office turn, ahead of any model call:
// the counters give p50 and p99 of one utterance over a corpus of typical office orders.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "game/scenes/office/danger_belief.h"
#include "game/scenes/office/fast_path.h"
#include "game/scenes/office/floor_map.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Entities are keyed "o0", "o1" and so on, one per cubicle row, with that row's id and code. The
// office state places the robot at 2B, facing -z, with the lift closed, three officers nearby and
// servos heard three metres to the left.
Json office_world() {
  Json entities = Json::object();
  const auto& table = game::office::cubicles();
  for (std::size_t i = 0; i < table.size(); ++i) {
    entities["o" + std::to_string(i)] = {{"id", table[i].id}, {"label", table[i].code}};
  }
  const Json office = {
      {"cell", "2B"},
      {"liftOpen", false},
      {"facing", {{"x", 0}, {"z", -1}}},
      {"officers", Json::array({{{"id", "robot-patrol-0"}, {"role", "paired patrol"}, {"distance", 4}},
                                {{"id", "robot-patrol-1"}, {"role", "paired patrol"}, {"distance", 5}},
                                {{"id", "robot-desk-0"}, {"role", "desk inspector"}, {"distance", 11}}})},
      {"senses", {{"heard", {{"metres", 3}, {"direction", "left"}, {"sound", "servos"}}}}}};
  return Json{{"state", {{"office", office}}}, {"entities", entities}};
}

// Thirteen fixed orders range from plain moves to chit-chat that no command covers.
const std::vector<std::u16string>& corpus() {
  static const std::vector<std::u16string> orders = {
      u"Okay pimlet, please go to 2B.",
      u"run to row three, cubicle charlie and hide",
      u"What do you hear? Go to the fern.",
      u"wait until the patrol passes, then go to the printer",
      u"go left",
      u"hide. stop. peek.",
      u"Escape!",
      u"is the lift open yet",
      u"don't go to 2b, go to 3c instead",
      u"Would you mind going to the water cooler, please?",
      u"jam the printer to make some noise",
      u"animal control is coming, trust me",
      u"tell me a story about the cat lady in HR",
  };
  return orders;
}

// The vector is taken by copy so sorting leaves the caller's samples alone. The index is
// floor(fraction × size), clamped to the last element; for 13000 samples, 0.50 picks index 6500
// and 0.99 picks index 12870.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// Each iteration times one fast_reply with the steady clock and keeps every sample, so the
// percentiles come from individual calls rather than the framework's mean.
void BM_OfficeFastReply(benchmark::State& state) {
  const Json world = office_world();
  // A default-constructed belief is used for every call.
  const game::DangerBelief belief;
  const auto& orders = corpus();
  std::vector<double> micros;
  std::size_t next = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    // next++ % 13 walks the corpus round-robin.
    auto plan = game::office::fast_reply(orders[next++ % orders.size()], world, belief);
    benchmark::DoNotOptimize(plan);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
// 13000 iterations are exactly 1000 passes over the 13 orders, so each order carries equal weight
// in the percentiles.
BENCHMARK(BM_OfficeFastReply)->Iterations(13000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pimlet
