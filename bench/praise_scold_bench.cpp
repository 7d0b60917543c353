// Per-utterance cost of the two word judgements made on every turn: the praise or scolding cue of the
// human's words and the speech style of a reply segment, over a few hundred short utterances.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "life/emotion_words.h"
#include "memory/emotions/praise_scold.h"
#include "memory/lexicon/utterance_lexicon.h"

namespace {

using namespace pimlet;

// These are sixteen short utterances from the human.
constexpr std::array<std::u16string_view, 16> kHuman{u"Good boy!",
                                                     u"You're a good boy, Pimlet!",
                                                     u"Bad dog! Sit.",
                                                     u"good boy now fetch",
                                                     u"No, Pimlet!",
                                                     u"you stupid mutt",
                                                     u"fetch the ball",
                                                     u"how are you",
                                                     u"Well done, Pimlet.",
                                                     u"don't do that",
                                                     u"shame on you",
                                                     u"tell me a story",
                                                     u"I feel so useless today.",
                                                     u"please keep me company",
                                                     u"what's in the jar?",
                                                     u"GOOD DOG"};

// The first reply uses U+2019 as its apostrophe, while the others use ASCII apostrophes.
constexpr std::array<std::u16string_view, 8> kReplies{u"I\u2019m sorry. That was my fault.",
                                                      u"Woof! Throw it again!",
                                                      u"I'm not angry. Just tired.",
                                                      u"You are not alone.",
                                                      u"Hmph. Fine.",
                                                      u"Take your time.",
                                                      u"The jar is cold tonight.",
                                                      u"I'm right here."};

// A few hundred utterances: the short ones above with a little variation in case and ending.
const std::vector<std::u16string>& utterances() {
  // Builds 5 endings × 4 rounds × 16 utterances = 320 strings. The rounds repeat identical
  // strings, so each ending-utterance pair appears four times. Endings are appended as they are,
  // including two trailing spaces and a bare "?".
  static const std::vector<std::u16string> all = [] {
    std::vector<std::u16string> out;
    for (const std::u16string_view ending : {u"", u"!", u"  ", u" okay", u"?"}) {
      for (int round = 0; round < 4; ++round) {
        for (const auto human : kHuman) out.push_back(std::u16string(human) + std::u16string(ending));
      }
    }
    return out;
  }();
  return all;
}

// build_lexicon runs before the timed loop, so its cost is not measured. The number of utterances
// that get a cue is kept alive through DoNotOptimize. Items processed are iterations × 320.
void BM_ClassifyPraiseScold(benchmark::State& state) {
  build_lexicon();
  std::int64_t cues = 0;
  for (auto _ : state) {
    for (const auto& text : utterances()) cues += classify_praise_scold(text).has_value();
  }
  benchmark::DoNotOptimize(cues);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(utterances().size()));
}
BENCHMARK(BM_ClassifyPraiseScold)->Unit(benchmark::kMicrosecond);

// The replies are cycled by i % 8, and i restarts at zero on each iteration, so every iteration
// judges the same 320 reply and utterance pairs under the fixed mood "angry". The count of "quiet"
// styles is kept alive through DoNotOptimize.
void BM_MoodForReplyText(benchmark::State& state) {
  std::int64_t quiet = 0;
  for (auto _ : state) {
    std::size_t i = 0;
    for (const auto& text : utterances()) {
      quiet += mood_for_reply_text(u"angry", kReplies[i++ % kReplies.size()], text).style == u"quiet";
    }
  }
  benchmark::DoNotOptimize(quiet);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(utterances().size()));
}
BENCHMARK(BM_MoodForReplyText)->Unit(benchmark::kMicrosecond);

}  // namespace
