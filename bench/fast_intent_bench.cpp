// Per-utterance cost of the web game's fast classifier and of the plain command test, which run on the
// transport thread for every utterance the player says in the game: a fixed corpus of about two hundred
// utterances that reaches every step of the cascade, with the median and the 99th percentile per call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/corpus_percentiles.h"
#include "game/commands/fast_intent_classifier.h"
#include "game/commands/plain_command.h"

namespace {

using namespace pimlet;

// Each step is one utterance; corpus() joins all 65 to each of three leads, which gives the 195
// utterances the benchmarks run over.
constexpr std::u16string_view kSteps[] = {u"...",
                                          u"Don't touch anything!",
                                          u"please be quiet please",
                                          u"you can talk more",
                                          u"I invoke the bornless one",
                                          u"I banish you to darkness",
                                          u"ok",
                                          u"I want to go hunting",
                                          u"I'm going to grab the sword",
                                          u"I keep seeing her face",
                                          u"actually you're carrying my ring",
                                          u"fetch it but actually no",
                                          u"cut to the chase",
                                          u"you don't need to guard me",
                                          u"help me pimlet",
                                          u"Hey Pimlet",
                                          u"when I whistle, attack the wolf",
                                          u"attack him, is that allowed?",
                                          u"how are you",
                                          u"who are you",
                                          u"tell me a story",
                                          u"say something funny",
                                          u"good boy",
                                          u"No biting, Pimlet!",
                                          u"what did you bring me",
                                          u"what are you carrying",
                                          u"do i smell",
                                          u"why do you bark",
                                          u"keep an eye on him",
                                          u"Be very quiet",
                                          u"wag your tail",
                                          u"head tilt",
                                          u"follow me",
                                          u"sit and stay",
                                          u"wait here",
                                          u"warp",
                                          u"back off",
                                          u"go to the apple and eat it",
                                          u"come here",
                                          u"sit",
                                          u"guard the camp",
                                          u"bark",
                                          u"lead me to the mill",
                                          u"walk to the tree",
                                          u"go get the rabbit",
                                          u"chase the deer",
                                          u"I'm scared, attack it!",
                                          u"attack the wolf",
                                          u"bite him",
                                          u"have some bread",
                                          u"loot the chest over here",
                                          u"bring me the apple",
                                          u"pick up the thing",
                                          u"don't give it to him",
                                          u"drop it",
                                          u"give it to me straight",
                                          u"hand it over",
                                          u"give me two apples you're carrying",
                                          u"give me the sword",
                                          u"drop the shield",
                                          u"drink the potion",
                                          u"read the letter",
                                          u"sniff the ground",
                                          u"look at this",
                                          u"the weather is lovely"};

// The corpus is built once, on the first call, through a function-local static that the language
// initialises a single time. Every later call returns that same vector, so both benchmarks see
// identical texts in identical order.
const std::vector<std::u16string>& corpus() {
  static const std::vector<std::u16string> all = [] {
    std::vector<std::u16string> out;
    // Leads form the outer loop and steps the inner one. So indices 0 to 64 are the bare steps, 65
    // to 129 begin with "hey pimlet ", and 130 to 194 begin with "okay ". Each non-empty lead ends
    // in a space, so it stays a separate word before the step.
    for (const std::u16string_view lead : {u"", u"hey pimlet ", u"okay "}) {
      for (const auto step : kSteps) out.push_back(std::u16string(lead) + std::u16string(step));
    }
    return out;
  }();
  return all;
}

void BM_ClassifyFastIntent(benchmark::State& state) {
  bench::run_with_percentiles(state, corpus(), [](const std::u16string& text) {
    // Only the size of the classifier's result is handed back, cast to a 64-bit integer. The
    // result itself is dropped after the call.
    return static_cast<std::int64_t>(game::classify_fast_intent(text).size());
  });
}
// Results are reported in microseconds, since one call costs far less than a millisecond.
BENCHMARK(BM_ClassifyFastIntent)->Unit(benchmark::kMicrosecond);

void BM_IsPlainCommand(benchmark::State& state) {
  // Every utterance is classified here, before any timing starts. The timed loop below then
  // measures is_plain_command alone and never pays for classify_fast_intent.
  std::vector<game::FastIntent> records;
  for (const auto& text : corpus()) records.push_back(game::classify_fast_intent(text));
  // The same snapshot is passed to every call, so each utterance is tested against a focus whose
  // look target is the item "apple".
  const game::Json snapshot = {{"focus", {{"lookTarget", {{"id", "apple"}, {"kind", "item"}}}}}};
  // The counter lives outside the lambda, so its value carries over from one call to the next.
  std::size_t i = 0;
  bench::run_with_percentiles(state, corpus(), [&](const std::u16string& text) {
    // The counter is taken modulo 195, so the records are walked in corpus order and wrap back to
    // the start after the last one. A text meets its own record only if the texts are also visited
    // in corpus order, starting from the first, in every pass.
    return static_cast<std::int64_t>(game::is_plain_command(text, records[i++ % records.size()], snapshot));
  });
}
// Reported in microseconds, like the classifier benchmark, so the two can be compared directly.
BENCHMARK(BM_IsPlainCommand)->Unit(benchmark::kMicrosecond);

}  // namespace
