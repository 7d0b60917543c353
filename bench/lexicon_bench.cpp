// The utterance lexicon: building every table at start-up, the matchers over a few hundred spoken
// sentences, and every lexicon pattern over the same sentences natively and in node's RegExp (the peer the
// patterns were written for).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/node_regexp_peer.h"
#include "memory/lexicon/request_lexicon.h"
#include "memory/lexicon/utterance_lexicon.h"
#include "memory/lexicon/utterance_matchers.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace {

using namespace pimlet;

// 330 sentences in normal form, made from templates of what the human says to the companion.
const std::vector<std::u16string>& corpus() {
  // Eleven bodies, six openers and five closers give 11 × 6 × 5 = 330 sentences, normalized once
  // here so normalization stays out of the timed loops.
  static const std::vector<std::u16string> sentences = [] {
    const std::vector<std::u16string> openers = {u"",           u"Hey Pimlet, ", u"okay buddy ",
                                                 u"Good dog! ", u"well, ",       u"so "};
    const std::vector<std::u16string> bodies = {
        u"loot the chest please",    u"when I whistle, attack",         u"fetch the ball but not now",
        u"sit and then stay",        u"you have a stick in your mouth", u"go after him and go after her",
        u"help me, I'm trapped",     u"don't talk for a bit",           u"thank you, you saved my life",
        u"could you tell me a joke", u"I love you, good boy",
    };
    const std::vector<std::u16string> closers = {u"", u"!", u" right now", u" okay?", u" for me"};
    std::vector<std::u16string> out;
    for (const auto& body : bodies) {
      for (const auto& opener : openers) {
        for (const auto& closer : closers) out.push_back(normalize_utterance(opener + body + closer).text);
      }
    }
    return out;
  }();
  return sentences;
}

void BM_BuildLexiconTables(benchmark::State& state) {
  // Each iteration compiles every lexicon source and builds the quiet phrase set afresh; the rules
  // counter records how many sources one iteration compiles.
  const std::vector<std::u16string_view> sources = lexicon_rule_sources();
  for (auto _ : state) {
    std::vector<js_text::Rule> rules;
    rules.reserve(sources.size());
    for (const auto source : sources) rules.push_back(lexicon_rule(source));
    PhraseSet quiet = build_quiet_phrases();
    benchmark::DoNotOptimize(rules.data());
    benchmark::DoNotOptimize(quiet);
  }
  state.counters["rules"] = static_cast<double>(sources.size());
}
BENCHMARK(BM_BuildLexiconTables)->Unit(benchmark::kMicrosecond);

void BM_Matchers(benchmark::State& state) {
  // Called before the timed loop, so its cost stays out of the matcher numbers.
  build_lexicon();
  std::int64_t yes = 0;
  for (auto _ : state) {
    for (const auto& text : corpus()) {
      // The booleans add up to the number of matcher acceptances, and the mark_go_after result
      // goes to DoNotOptimize, so no call can be dropped.
      yes += is_command_request(text) + is_conditional_command(text) + is_retraction(text) +
             is_multi_step_command(text) + is_plea_for_help(text) + is_inventory_claim(text);
      benchmark::DoNotOptimize(mark_go_after(text));
    }
  }
  benchmark::DoNotOptimize(yes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
}
BENCHMARK(BM_Matchers)->Unit(benchmark::kMicrosecond);

// One pass: every lexicon pattern tested on every sentence.
void BM_LexiconRulesNative(benchmark::State& state) {
  std::vector<js_text::Rule> rules;
  for (const auto source : lexicon_rule_sources()) rules.push_back(lexicon_rule(source));
  std::int64_t hits = 0;
  for (auto _ : state) {
    for (const auto& text : corpus()) {
      for (const auto& rule : rules) hits += rule.test(text);
    }
  }
  // Dividing by the iteration count gives the hits of one pass, which can be set beside node's
  // hits_per_pass to check both engines accept the same sentences.
  state.counters["hits_per_pass"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
}
BENCHMARK(BM_LexiconRulesNative)->Unit(benchmark::kMicrosecond);

// The same pass in node; its time per pass is reported as the iteration time.
void BM_LexiconRulesNode(benchmark::State& state) {
  std::vector<std::string> sources;
  // The node peer takes UTF-8 strings, so sources and sentences are converted once, before timing.
  for (const auto source : lexicon_rule_sources()) sources.push_back(js_text::to_utf8(source));
  std::vector<std::string> texts;
  for (const auto& text : corpus()) texts.push_back(js_text::to_utf8(text));
  const auto run = bench::run_node_regexp(sources, texts, 200, 20);
  if (!run) {
    state.SkipWithError("node did not run the peer script");
    return;
  }
  // Nothing runs in this loop: each iteration reports node's measured time per pass as its manual
  // time, so a fixed Iterations(10) is enough.
  for (auto _ : state) state.SetIterationTime(run->ns_per_pass / 1e9);
  state.counters["hits_per_pass"] = run->hits_per_pass;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
}
BENCHMARK(BM_LexiconRulesNode)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace
