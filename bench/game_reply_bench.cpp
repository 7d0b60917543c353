// A game reply is re-canonicalised whole on every streamed chunk, on the transport thread, whose stall
// limit is 100 ms: a 240-token reply and one four times longer, fed in 1 to 4 character pieces. The
// counters give the worst single feed next to the total per reply.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "game/host/game_reply.h"

namespace pimlet {
namespace {

using Clock = std::chrono::steady_clock;

std::u16string reply_text(int sentences) {
  std::u16string text = u"\u2463\nACT:F:player\nACT:G:o12:{\"why\":\"the player asked; twice\"}\nSAY: ";
  for (int i = 0; i < sentences; ++i) {
    text += u"Right behind you, boss, sniffing every corner of this place for that shiny key you wanted. ";
  }
  return text;
}

void BM_GameReplyFeed(benchmark::State& state) {
  // About 20 tokens per sentence: 12 sentences make the 240-token reply.
  const std::u16string text = reply_text(static_cast<int>(state.range(0)));
  double worst_us = 0;
  for (auto _ : state) {
    game::GameReply reply;
    std::size_t at = 0;
    std::size_t piece = 1;
    while (at < text.size()) {
      const std::size_t length = std::min(piece, text.size() - at);
      const Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(reply.feed(std::u16string_view(text).substr(at, length), false));
      worst_us = std::max(worst_us, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      at += length;
      piece = piece % 4 + 1;
    }
    benchmark::DoNotOptimize(reply.feed(u"", true));
  }
  state.counters["chars"] = static_cast<double>(text.size());
  state.counters["worst_feed_us"] = worst_us;
}
BENCHMARK(BM_GameReplyFeed)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pimlet
