// Praise and scolding: the verdict on short spoken utterances and on long typed texts made mostly of filler
// words, and the whole-sentence feedback rules on those texts natively and in node's RegExp (the peer the
// patterns were written for).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/node_regexp_peer.h"
#include "memory/lexicon/feedback_lexicon.h"
#include "memory/lexicon/feedback_verdict.h"
#include "memory/lexicon/utterance_lexicon.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace {

using namespace pimlet;

const std::vector<std::u16string>& short_utterances() {
  static const std::vector<std::u16string> utterances = {
      u"Good boy!",           u"You're such a good boy!",
      u"Bad dog! Sit.",       u"good boy now fetch",
      u"I hate you, dog",     u"No, Pimlet!",
      u"good boy, thank you", u"bad dog, actually never mind",
      u"fetch the ball",      u"please be quiet",
      u"bite the bullet",     u"how are you",
      u"Well done, Pimlet.",  u"don't do that",
      u"shame on you",        u"tell me a story",
  };
  return utterances;
}

// "ha ha ... good boy ... ha ha" of about units code units.
std::u16string filler_text(std::size_t units) {
  std::u16string text;
  while (text.size() + 3 <= units / 2) text += u"ha ";
  text += u"good boy";
  while (text.size() + 3 <= units) text += u" ha";
  return text;
}

std::vector<js_text::Rule> whole_shape_rules() {
  std::vector<js_text::Rule> rules;
  const auto sources = feedback_rule_sources();
  for (std::size_t i = 0; i < 3; ++i) rules.push_back(lexicon_rule(sources[i]));
  return rules;
}

void BM_FeedbackVerdictShort(benchmark::State& state) {
  build_lexicon();
  std::int64_t found = 0;
  for (auto _ : state) {
    for (const auto& text : short_utterances()) found += static_cast<std::int64_t>(feedback_verdict(text));
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(short_utterances().size()));
}
BENCHMARK(BM_FeedbackVerdictShort)->Unit(benchmark::kMicrosecond);

void BM_FeedbackVerdictFiller(benchmark::State& state) {
  build_lexicon();
  const std::u16string text = filler_text(static_cast<std::size_t>(state.range(0)));
  std::int64_t found = 0;
  for (auto _ : state) found += static_cast<std::int64_t>(feedback_verdict(text));
  benchmark::DoNotOptimize(found);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size() * sizeof(char16_t)));
}
BENCHMARK(BM_FeedbackVerdictFiller)->RangeMultiplier(4)->Range(1024, 65536)->Unit(benchmark::kMicrosecond);

// The praise, scold and hostile rules on the normal form of a filler text.
void BM_WholeShapeRulesNative(benchmark::State& state) {
  const std::vector<js_text::Rule> rules = whole_shape_rules();
  const std::u16string text = filler_text(static_cast<std::size_t>(state.range(0)));
  std::int64_t hits = 0;
  for (auto _ : state) {
    for (const auto& rule : rules) hits += rule.test(text);
  }
  state.counters["hits_per_pass"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WholeShapeRulesNative)->RangeMultiplier(4)->Range(1024, 65536)->Unit(benchmark::kMicrosecond);

// The same pass in node; its time per pass is reported as the iteration time.
void BM_WholeShapeRulesNode(benchmark::State& state) {
  std::vector<std::string> sources;
  const auto all = feedback_rule_sources();
  for (std::size_t i = 0; i < 3; ++i) sources.push_back(js_text::to_utf8(all[i]));
  const auto run =
      bench::run_node_regexp(sources, {js_text::to_utf8(filler_text(static_cast<std::size_t>(state.range(0))))}, 50, 5);
  if (!run) {
    state.SkipWithError("node did not run the peer script");
    return;
  }
  for (auto _ : state) state.SetIterationTime(run->ns_per_pass / 1e9);
  state.counters["hits_per_pass"] = run->hits_per_pass;
}
BENCHMARK(BM_WholeShapeRulesNode)
    ->RangeMultiplier(4)
    ->Range(1024, 65536)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
