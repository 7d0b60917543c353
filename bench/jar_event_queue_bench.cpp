// Per-event cost of the jar event queue on the transport thread under a burst of hundreds of page
// events, with every bound already full: 48 history entries, 8 pending, 128 seen ids, 64 chains and 64
// repeat records.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "life/jar_event_queue.h"
#include "text/js_string.h"

namespace {

using namespace pimlet;

constexpr int kBurst = 512;
constexpr const char16_t* kKinds[] = {u"ball.kicked", u"image.ready", u"touch.stroked", u"lighting.changed",
                                      u"sound.bark",  u"world.notice", u"action.failed", u"bowl.filled"};

// Distinct ids, targets and chains, so each event is admitted, makes its own repeat record and counts
// against its own chain: the tables evict on every admission.
std::vector<JarEvent> burst(int round) {
  std::vector<JarEvent> events;
  for (int i = 0; i < kBurst; ++i) {
    const std::u16string n = js_text::number_to_string(round * kBurst + i);
    JarEvent e;
    e.id = u"ev-" + n;
    e.kind = kKinds[i % 8];
    e.target = u"t" + n;
    e.summary = u"The human did something around the jar, and the companion noticed it at once.";
    e.facts = {{u"distance", 1.5 * i}, {u"object", u"ball"}, {u"shared", i % 2 == 0}};
    e.parent = EventParent{u"p-" + n, u"chain-" + n};
    events.push_back(std::move(e));
  }
  return events;
}

JarEventQueue full_queue(const std::vector<JarEvent>& events) {
  JarEventQueue queue;
  for (int i = 0; i < 200; ++i) queue.admit(events[i], i);
  queue.take_due(200, {});
  for (int i = 200; i < 300; ++i) queue.admit(events[i], i);
  return queue;
}

// Ids repeat every two bursts, far more than 128 admissions later, so each is admissible again.
void BM_AdmitBurst(benchmark::State& state) {
  const std::vector<std::vector<JarEvent>> bursts{burst(0), burst(1)};
  JarEventQueue queue = full_queue(burst(2));
  double now = 1000;
  std::size_t round = 0;
  for (auto _ : state) {
    for (const JarEvent& e : bursts[round++ % 2]) benchmark::DoNotOptimize(queue.admit(e, now += 1));
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_AdmitBurst);

// Proactive takes between the arrivals: each take orders the full pending list and describes up to
// four events with their chains from a full history.
void BM_TakeDueBurst(benchmark::State& state) {
  const std::vector<std::vector<JarEvent>> bursts{burst(0), burst(1)};
  JarEventQueue queue = full_queue(burst(2));
  double now = 1000;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::vector<JarEvent>& events = bursts[round++ % 2];
    for (std::size_t i = 0; i < events.size(); ++i) {
      queue.admit(events[i], now += 1);
      if (i % 8 == 7) benchmark::DoNotOptimize(queue.take_due(now, {}));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_TakeDueBurst);

}  // namespace
