/*
 * Tests TargetGeneration, which decodes a prompt into a text model and then samples a reply one
 * token per step. Each generation is admitted with a model, a policy, a token limit, a temperature
 * and a seed. It is started once with a prompt, and optionally with a snapshot of a cached prefix,
 * then stepped for text deltas and finished, which clears the model. FakeTextModel supplies
 * logits, RecordingTextModel wraps it to record each decode's size and logits mode, and
 * ScriptedTextModel makes the model favour a scripted token sequence. The tests check the shape of
 * decodes, the counter-based random draws, limits and stop flags, refusals, statistics, the
 * first-token policy, the action grammar, and cleanup after errors.
 */
#include "brain/generation/target_generation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain/model/fake_text_model.h"
#include "brain/model/prefix_cache.h"
#include "brain/sampling/gemma_policy.h"
#include "tests/support/failure.h"
#include "tests/support/generation_rig.h"
#include "tests/support/generation_runs.h"
#include "tests/support/scripted_text_model.h"

namespace pimlet::llama {
namespace {

using test::fixture_admission;
using test::fixture_id;
using test::RecordingTextModel;
using test::run_generation;
using Ids = std::vector<std::int32_t>;
using Step = RecordingTextModel::Step;

using test::failure;

// Prompt ids cycle through 90 values from 265 in steps of 7; salt shifts the cycle. For example, n
// = 3 with salt 0 gives 265, 272, 279.
Ids prompt_of(std::size_t n, std::int32_t salt = 0) {
  Ids ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = 265 + static_cast<std::int32_t>((i * 7 + salt) % 90);
  return ids;
}

Ids pieces(std::initializer_list<const char*> list) {
  Ids ids;
  for (const char* p : list) ids.push_back(fixture_id(p));
  return ids;
}

// counter_uniform draws a double from (seed, stream, counter). Exact expected values pin the
// generator, so any change to it fails here.
TEST(CounterUniform, KnownDraws) {
  EXPECT_EQ(counter_uniform(0, 0, 0), 0.6524484863740322);
  EXPECT_EQ(counter_uniform(0, 0, 1), 0.36818951565166946);
  EXPECT_EQ(counter_uniform(0, 1, 0), 0.27623358227789463);
  EXPECT_EQ(counter_uniform(1, 0, 0), 0.03401170130434639);
  for (std::uint64_t c = 0; c < 1000; ++c) {
    // Arbitrary arguments, including large counters, must always give a value in [0, 1).
    const double u = counter_uniform(~c, c % 3, c * 0x9E3779B97F4A7C15ull);
    EXPECT_TRUE(u >= 0.0 && u < 1.0);
  }
}

// The prompt goes in chunks of at most 512 with logits only after the last one; each later token
// costs one single-token decode with the last row.
TEST(TargetGeneration, PromptChunksAndTokenDecodes) {
  const struct {
    std::size_t prompt;
    std::vector<Step> steps;
  } cases[] = {
      {600, {{512, LogitsMode::none}, {88, LogitsMode::last}}},
      {512, {{512, LogitsMode::last}}},
      {1025, {{512, LogitsMode::none}, {512, LogitsMode::none}, {1, LogitsMode::last}}},
      {1, {{1, LogitsMode::last}}},
  };
  const auto policy = test::fixture_policy();
  for (const auto& c : cases) {
    FakeTextModel fake(4096);
    RecordingTextModel model(fake);
    // Arguments after the policy are the limit of 4 tokens, temperature 0.7 and seed 3.
    TargetGeneration generation(fixture_admission(model, *policy, 4, 0.7, 3));
    const auto run = run_generation(generation, prompt_of(c.prompt));
    std::vector<Step> expected = c.steps;
    // The first reply token comes from the prompt's last row, so only the tokens after it cost a
    // decode each.
    for (std::size_t t = 1; t < run.tokens.size(); ++t) expected.push_back({1, LogitsMode::last});
    EXPECT_EQ(model.steps(), expected) << c.prompt;
    EXPECT_EQ(run.tokens.size(), 4u) << c.prompt;
    // Finishing the generation leaves the model holding no tokens.
    EXPECT_EQ(model.size(), 0) << "finish clears the model";
  }
}

// The n-th token of a reply is drawn with counter n - 1 on stream 0 from the target's own row.
TEST(TargetGeneration, DrawsFollowTheTokenPosition) {
  const auto policy = test::fixture_policy();
  for (const std::uint64_t seed : {0ull, 1ull, 99ull}) {
    for (const double temperature : {0.0, 0.6, 1.4}) {
      FakeTextModel model(2048);
      TargetGeneration generation(fixture_admission(model, *policy, 12, temperature, seed));
      const Ids prompt = prompt_of(30, static_cast<std::int32_t>(seed));
      const auto run = run_generation(generation, prompt);

      FakeTextModel reference(2048);
      // The reference replays the draws by hand. It samples the first token with counter 0 from
      // the prompt's row, then feeds each token back and samples with counter n, always on stream
      // 0.
      reference.forward(prompt, LogitsMode::last);
      Ids expected;
      std::int32_t token =
          policy->sample_first(reference.logits(-1), false, false, temperature, counter_uniform(seed, 0, 0));
      // The reference stops at the end token, which is not part of the reply, or at the limit of
      // 12.
      for (std::uint64_t n = 1; token != test::fixture_eos && expected.size() < 12; ++n) {
        expected.push_back(token);
        const Ids one = {token};
        reference.forward(one, LogitsMode::last);
        token = policy->sampler().sample(reference.logits(-1), policy->rows_mask(), temperature,
                                         counter_uniform(seed, 0, n));
      }
      EXPECT_EQ(run.tokens, expected) << seed << " " << temperature;
      // The streamed pieces joined together must equal the final text.
      EXPECT_EQ(run.joined(), run.text);
    }
  }
}

TEST(TargetGeneration, LimitsAndStop) {
  const auto policy = test::fixture_policy();
  const struct {
    const char* name;
    std::int32_t limit;
    int stop_before_step;  // -1: never
    std::size_t tokens;
    std::size_t steps;    // calls of step until the stream finished
    std::size_t decodes;  // single-token decodes after the prompt
    std::uint64_t sampled;
  } cases[] = {
      {"limit 0: one token sampled, no text", 0, -1, 0, 1, 0, 1},
      {"limit 1", 1, -1, 1, 2, 0, 1},
      {"limit 3", 3, -1, 3, 4, 2, 3},
      {"stop before the first step keeps the first token", 10, 0, 1, 2, 0, 1},
      {"stop before the third step", 10, 2, 2, 3, 1, 2},
  };
  for (const auto& c : cases) {
    FakeTextModel fake(2048);
    RecordingTextModel model(fake);
    GenerationStats stats;
    auto admission = fixture_admission(model, *policy, c.limit, 0.0, 5);
    admission.stats = &stats;
    admission.prefix = "①";
    TargetGeneration generation(std::move(admission));
    // The callback runs before step n and may raise the stop flag. Stopping before step 0 still
    // delivers the first token, because it was already sampled from the prompt's row.
    const auto run = run_generation(generation, prompt_of(20), nullptr, [&](int n, std::atomic<bool>& stop) {
      if (n == c.stop_before_step) stop = true;
    });
    EXPECT_EQ(run.pieces.front(), "①") << c.name;
    EXPECT_EQ(run.tokens.size(), c.tokens) << c.name;
    // Beyond one piece per step there are two more, the first of which is the "①" prefix.
    EXPECT_EQ(run.pieces.size(), c.steps + 2) << c.name;
    EXPECT_EQ(model.steps().size(), 1 + c.decodes) << c.name;
    // With limit 0 one token is still sampled, though none is delivered as text.
    EXPECT_EQ(stats.tokens, c.sampled) << c.name;
    EXPECT_EQ(run.joined(), run.text) << c.name;
    if (c.limit == 0) {
      EXPECT_EQ(run.text, "①") << c.name;
    }
    // After the stream has finished, step and finish return empty strings instead of throwing.
    EXPECT_EQ(generation.step(nullptr), "") << "finished";
    EXPECT_EQ(generation.finish(), "") << "closed";
  }
}

TEST(TargetGeneration, Refusals) {
  const auto policy = test::fixture_policy();
  // A model capacity of 100 tokens, which sets the capacity cases below.
  FakeTextModel model(100);
  const Ids ok = prompt_of(10);
  // 262,145 tokens is one over the prompt-length limit, and 262144 is one past the largest id of a
  // 262,144-entry vocabulary.
  const Ids too_long(262145, 300);
  const Ids big = {300, 262144};
  const Ids negative = {-1};
  const auto fresh = [&](std::int32_t limit) {
    return TargetGeneration(fixture_admission(model, *policy, limit, 0.5, 1));
  };
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"temperature not finite", [&] { TargetGeneration(fixture_admission(model, *policy, 5, std::nan(""), 1)); },
       "Invalid MTP generation admission"},
      {"infinite temperature",
       [&] { TargetGeneration(fixture_admission(model, *policy, 5, std::numeric_limits<double>::infinity(), 1)); },
       "Invalid MTP generation admission"},
      {"step before start", [&] { fresh(5).step(nullptr); }, "Start MTP generation before stepping"},
      {"finish before start", [&] { fresh(5).finish(); }, "Start MTP generation before finishing"},
      {"empty prompt", [&] { fresh(5).start(nullptr, {}); }, "Invalid MTP prompt length"},
      {"prompt too long", [&] { fresh(5).start(nullptr, too_long); }, "Invalid MTP prompt length"},
      {"token 262,144", [&] { fresh(5).start(nullptr, big); }, "Invalid MTP prompt token"},
      {"negative token", [&] { fresh(5).start(nullptr, negative); }, "Invalid MTP prompt token"},
      {"prompt plus limit over capacity", [&] { fresh(91).start(nullptr, ok); }, "MTP context capacity exceeded"},
      {"bad stream configuration", [&] { TargetGeneration(fixture_admission(model, *policy, 262145, 0.5, 1)); },
       "Invalid Gemma stream configuration"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.call), c.message) << c.name;
    // Every refusal leaves the model empty.
    EXPECT_EQ(model.size(), 0) << c.name;
  }
  TargetGeneration fits = fresh(90);
  // A 10-token prompt plus a limit of 90 exactly fills the 100 slots, while 91 is refused above.
  EXPECT_EQ(failure([&] { run_generation(fits, ok); }), "");
  // A limit below 2 reserves nothing: the prompt may fill the model.
  EXPECT_EQ(failure([&] { fresh(1).start(nullptr, prompt_of(100)); }), "");
  model.clear();

  // A model that holds tokens is refused, at admission and at start.
  model.forward(ok, LogitsMode::none);
  // Admission itself refuses a model that already holds tokens.
  EXPECT_EQ(failure([&] { fresh(5); }), "Invalid MTP generation admission");
  model.clear();
  TargetGeneration late = fresh(5);
  model.forward(ok, LogitsMode::none);
  // Tokens added after admission are caught at start, with the capacity message.
  EXPECT_EQ(failure([&] { late.start(nullptr, ok); }), "MTP context capacity exceeded");
  model.clear();

  // start runs once; a failed restore leaves the generation unstarted.
  FakeTextModel other(100);
  other.forward(ok, LogitsMode::none);
  const auto foreign = other.save();
  TargetGeneration once = fresh(5);
  // The snapshot comes from a different model instance, so it is refused. Because of the failure,
  // step below still reports the generation as unstarted.
  EXPECT_EQ(failure([&] { once.start(foreign, ok); }), "Gemma snapshot belongs to another model");
  EXPECT_EQ(failure([&] { once.step(nullptr); }), "Start MTP generation before stepping");
  EXPECT_EQ(once.start(nullptr, ok), "");
  // A second start is refused, and so is a start after finish.
  EXPECT_EQ(failure([&] { once.start(nullptr, ok); }), "MTP generation already started/closed");
  once.finish();
  EXPECT_EQ(failure([&] { once.start(nullptr, ok); }), "MTP generation already started/closed");
  EXPECT_EQ(model.size(), 0);
}

// Restoring a cached prefix and feeding its held-back token gives the reply of the whole prompt.
TEST(TargetGeneration, StartsFromACachedPrefix) {
  const auto policy = test::fixture_policy();
  FakeTextModel fake(4096);
  RecordingTextModel model(fake);
  PrefixCache cache(model, test::fixture_tokenizer());
  std::string text;
  // 700 characters cycling through the digits '0' to '9'.
  for (int i = 0; i < 700; ++i) text.push_back(static_cast<char>('0' + i % 10));
  cache.prefill("k", text);
  // prepare gives the snapshot of the cached prefix and the tokens still to feed, including the
  // held-back token.
  const auto resume = cache.prepare("k", false);
  // Resetting the counts keeps the prefill's own calls out of the checks below.
  model.reset_counts();

  GenerationStats stats;
  stats.label = "t1p";
  stats.start_stamp = 1;  // a caller's stamp is kept
  auto admission = fixture_admission(model, *policy, 8, 0.9, 42);
  admission.stats = &stats;
  TargetGeneration cached(std::move(admission));
  const auto from_cache = run_generation(cached, resume.tokens, resume.snapshot);
  EXPECT_EQ(model.restores(), 1u);
  // After the restore, the first decode feeds a single token with the last row instead of the
  // whole prompt.
  EXPECT_EQ(model.steps().front(), (Step{1, LogitsMode::last}));
  EXPECT_GE(stats.restore_ms, 0.0);
  EXPECT_FALSE(stats.restored_from_host);
  EXPECT_EQ(stats.start_stamp, 1);
  EXPECT_EQ(stats.label, "t1p");
  EXPECT_FALSE(stats.speculative);

  FakeTextModel whole_model(4096);
  TargetGeneration whole(fixture_admission(whole_model, *policy, 8, 0.9, 42));
  const auto from_whole = run_generation(whole, test::fixture_tokenizer().encode(text));
  // Same seed and temperature, so restoring the cache must give the same tokens as decoding the
  // whole prompt.
  EXPECT_EQ(from_cache.tokens, from_whole.tokens);
  // Without a snapshot nothing is restored, so restore_ms stays 0.
  EXPECT_EQ(whole.stats().restore_ms, 0.0);
}

// Times: first token, ninth word (white space and delivery tokens separate words), last token.
TEST(TargetGeneration, StatisticsAndWordCount) {
  const auto policy = test::fixture_policy();
  // The bytes E2 91 A0 are the UTF-8 encoding of "①", fed as three byte tokens.
  const Ids e2 = {test::fixture_byte(0xE2), test::fixture_byte(0x91), test::fixture_byte(0xA0)};
  // Builds words alternating "yz" and "xz" with a separator between them. For example, spaced("▁",
  // 2) gives y z ▁ x z.
  const auto spaced = [&](const char* separator, int words) {
    Ids script;
    for (int w = 0; w < words; ++w) {
      if (w > 0) {
        if (std::string(separator) == "①") {
          script.insert(script.end(), e2.begin(), e2.end());
        } else {
          script.push_back(fixture_id(separator));
        }
      }
      script.push_back(fixture_id(w % 2 ? "x" : "y"));
      script.push_back(fixture_id("z"));
    }
    return script;
  };
  const struct {
    const char* name;
    Ids script;
    bool ninth;
  } cases[] = {
      {"nine words", spaced("▁", 9), true},
      {"eight words", spaced("▁", 8), false},
      {"tabs and line feeds", spaced("\t", 9), true},
      {"line feeds", spaced("\n", 9), true},
      {"delivery tokens separate words", spaced("①", 9), true},
      {"one long word", spaced("-", 9), false},
  };
  for (const auto& c : cases) {
    test::ScriptedTextModel model(4096, c.script, 5, test::fixture_eos);
    TargetGeneration generation(fixture_admission(model, *policy, 200, 0.8, 7));
    const auto run = run_generation(generation, prompt_of(5));
    const GenerationStats& stats = generation.stats();
    EXPECT_EQ(run.tokens, c.script) << c.name;
    // The end token that stops the script is sampled too, so the count is one more than the
    // script's length.
    EXPECT_EQ(stats.tokens, c.script.size() + 1) << c.name << ": the end token is sampled too";
    EXPECT_GE(stats.start_ms, 0.0) << c.name;
    EXPECT_GE(stats.first_ms, stats.start_ms) << c.name;
    EXPECT_GE(stats.last_ms, stats.first_ms) << c.name;
    // word9_ms reaches first_ms only when a ninth word appears. Eight words, or words joined by
    // "-", leave it below first_ms.
    EXPECT_EQ(stats.word9_ms >= stats.first_ms, c.ninth) << c.name;
    EXPECT_GE(stats.prefill_ms, 0.0) << c.name;
    EXPECT_GE(stats.decode_ms, 0.0) << c.name;
    EXPECT_GT(stats.sample_us, 0.0) << c.name;
    EXPECT_EQ(stats.verify_count, 0u) << c.name;
  }
}

// The first token: among the tones with the delivery flag, unless a prefix is forced.
TEST(TargetGeneration, DeliveryFlagAndForcedPrefix) {
  const auto policy = test::fixture_policy();
  const std::int32_t z = fixture_id("z");
  const struct {
    bool delivery;
    std::string prefix;
    // A delivery flag without a prefix makes the first token a tone, while a forced prefix
    // overrides the flag.
    bool tone;
  } cases[] = {{false, "", false}, {true, "", true}, {true, "ACT:", false}, {false, "ACT:", false}};
  for (const auto& c : cases) {
    test::ScriptedTextModel model(64, Ids{z}, 3, z);
    auto admission = fixture_admission(model, *policy, 1, 0.7, 11);
    admission.delivery = c.delivery;
    admission.prefix = c.prefix;
    admission.game_kind = 1;
    TargetGeneration generation(std::move(admission));
    const auto run = run_generation(generation, prompt_of(3));
    ASSERT_EQ(run.tokens.size(), 1u);
    const auto& tones = policy->tones();
    EXPECT_EQ(std::find(tones.begin(), tones.end(), run.tokens[0]) != tones.end(), c.tone)
        << c.delivery << " " << c.prefix;
    if (!c.tone) {
      // If the first token is not a tone, it is the model's scripted favourite z.
      EXPECT_EQ(run.tokens[0], z);
    }
  }
}

// Walks the grammar tables from the initial state over the text, then checks that the token is in
// the allowed list of the state reached.
bool allowed_after(ActGrammar::Tables& tables, const std::string& text, std::int32_t token) {
  const std::int32_t state = tables.walk(ActGrammar::Tables::initial, text);
  const auto& list = tables.allowed(state);
  return std::find(list.begin(), list.end(), token) != list.end();
}

// Jar chats mask the logits with the action grammar once the action part has begun: from the first
// token with the "ACT:" prefix, else from the token after the one that completes "\nACT:".
TEST(TargetGeneration, ActionGrammarMasksTheActionPart) {
  const auto policy = test::fixture_policy();
  const std::int32_t e_acute = fixture_id("é");
  {
    // With the prefix the model's favourite "é" can never come first; a game chat has no grammar.
    for (const std::int32_t game : {0, 1}) {
      test::ScriptedTextModel model(64, Ids{e_acute}, 3, e_acute);
      auto admission = fixture_admission(model, *policy, 1, 1.0, 3);
      admission.prefix = "ACT:";
      admission.game_kind = game;
      TargetGeneration generation(std::move(admission), test::fixture_act_vocab());
      // Only game kind 0 gets a grammar, and only this constructor, which also takes a llama
      // vocabulary, can build one.
      EXPECT_EQ(generation.grammar().has_value(), game == 0);
      const auto run = run_generation(generation, prompt_of(3));
      ASSERT_EQ(run.tokens.size(), 1u);
      if (game == 0) {
        EXPECT_TRUE(generation.grammar_active());
        // The mask removes the model's favourite token, and what is sampled must be allowed after
        // "ACT:".
        EXPECT_NE(run.tokens[0], e_acute);
        EXPECT_TRUE(allowed_after(generation.grammar()->tables(), "ACT:", run.tokens[0]));
      } else {
        EXPECT_EQ(run.tokens[0], e_acute);
      }
    }
  }
  {
    // Without it the speech is free ("é" twice), the line that completes "\nACT:" too; the token
    // after it is masked, and so is every token that follows.
    const Ids script = pieces({"é", "é", "\n", "A", "C", "T", ":", "é", "é", "é"});
    test::ScriptedTextModel model(64, script, 3, e_acute);
    auto admission = fixture_admission(model, *policy, 20, 1.0, 8);
    admission.action_words = {"sniff", "Bad"};
    TargetGeneration generation(std::move(admission), test::fixture_act_vocab());
    std::atomic<bool> stop{false};
    generation.start(nullptr, prompt_of(3));
    std::string text;
    // Seven steps deliver é, é, \n, A, C, T and ":". The grammar may turn on only at the seventh
    // step, the ":" that completes "\nACT:".
    for (int n = 0; n < 7; ++n) {
      text += generation.step(&stop);
      EXPECT_FALSE(generation.grammar_active() && n < 6) << n;
    }
    EXPECT_EQ(text, "éé\nACT:");
    EXPECT_TRUE(generation.grammar_active());
    for (int n = 0; n < 3; ++n) {
      const std::string before = generation.stream().text();
      const std::string delta = generation.step(&stop);
      EXPECT_FALSE(delta.empty());
      // Masked steps must not produce the favoured "é".
      EXPECT_EQ(delta.find("é"), std::string::npos) << "masked: " << before << delta;
      // The text from "ACT:" onward, including the new delta, must not walk the grammar into the
      // dead state.
      const std::string action = (before + delta).substr(before.find("ACT:"));
      EXPECT_NE(generation.grammar()->tables().walk(ActGrammar::Tables::initial, action), ActGrammar::dead) << action;
    }
  }
  {
    // Without a llama vocabulary the plain constructor builds no grammar.
    FakeTextModel model(64);
    auto admission = fixture_admission(model, *policy, 1, 1.0, 3);
    admission.prefix = "ACT:";
    TargetGeneration generation(std::move(admission));
    // The constructor without a vocabulary never builds a grammar, even with the "ACT:" prefix.
    EXPECT_FALSE(generation.grammar().has_value());
  }
}

// A failure while stepping clears the model and closes the generation.
TEST(TargetGeneration, ErrorsCloseTheGeneration) {
  const auto policy = test::fixture_policy();
  test::ScriptedTextModel model(64, pieces({"h", "i"}), 3, fixture_id("."));
  model.fail_after(2);  // the prompt and one token decode go through
  TargetGeneration generation(fixture_admission(model, *policy, 20, 1.0, 2));
  generation.start(nullptr, prompt_of(3));
  EXPECT_EQ(generation.step(nullptr), "h");
  EXPECT_EQ(generation.step(nullptr), "i");
  // The third token decode fails, and its error reaches the caller unchanged.
  EXPECT_EQ(failure([&] { generation.step(nullptr); }), "scripted model failure");
  EXPECT_EQ(model.size(), 0);
  // After the failure the generation is closed, so step and finish return empty strings.
  EXPECT_EQ(generation.step(nullptr), "");
  EXPECT_EQ(generation.finish(), "");

  // The destructor of a started generation clears the model too.
  FakeTextModel fake(64);
  {
    TargetGeneration dropped(fixture_admission(fake, *policy, 5, 1.0, 2));
    dropped.start(nullptr, prompt_of(3));
    dropped.step(nullptr);
    // The prompt and one step leave tokens in the model until the generation is destroyed.
    EXPECT_GT(fake.size(), 0);
  }
  EXPECT_EQ(fake.size(), 0);
}

}  // namespace
}  // namespace pimlet::llama
