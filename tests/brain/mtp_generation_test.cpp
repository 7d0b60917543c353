/*
 * Checks MtpGeneration, which speculates one token at a time. After each target token a drafter
 * proposes the next, the target decodes both in one all-rows verify step, and a wrong proposal is
 * truncated away. Fake and scripted text models stand in for the target, wrapped by
 * RecordingTextModel, which logs each step's token count and logits mode and each truncation. The
 * fake drafters record every call with its token, hidden row and position. The main check is that
 * the reply equals the target-only TargetGeneration reply; other tests count decodes for
 * always-right and never-right drafters and pin down prompt handling, stops, drafter failures and
 * refusals.
 */
#include "brain/generation/mtp_generation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain/generation/target_generation.h"
#include "brain/model/fake_text_model.h"
#include "brain/sampling/gemma_policy.h"
#include "tests/support/failure.h"
#include "tests/support/fake_drafters.h"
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

// An end token no policy row names: replies run to their limit.
const std::int32_t unreachable_end[] = {100000};

using test::failure;

// Ids fall in 265..354 as 265 + (i*13 + salt) mod 90; for example, i = 1 with salt 0 gives 278.
Ids prompt_of(std::size_t n, std::int32_t salt = 0) {
  Ids ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = 265 + static_cast<std::int32_t>((i * 13 + salt) % 90);
  return ids;
}

// The number of steps logged after the prompt's own steps.
std::size_t decodes_after_prompt(const RecordingTextModel& model, std::size_t prompt_steps) {
  return model.steps().size() - prompt_steps;
}

enum class Kind { random_sampled, mirror_greedy, fixed_greedy, mirror_every_other_sampled };

// Only the two sampled kinds set MtpProposal::sample. The mirror drafters read the recording model
// they are given.
std::unique_ptr<test::CountingDrafter> make_drafter(Kind kind, const RecordingTextModel& model, std::uint64_t seed) {
  std::unique_ptr<test::CountingDrafter> drafter;
  switch (kind) {
    case Kind::random_sampled:
      drafter = std::make_unique<test::RandomDrafter>(seed);
      drafter->proposal = MtpProposal::sample;
      break;
    case Kind::mirror_greedy:
      drafter = std::make_unique<test::MirrorDrafter>(model);
      break;
    case Kind::fixed_greedy:
      drafter = std::make_unique<test::FixedDrafter>(fixture_id("e"));
      break;
    case Kind::mirror_every_other_sampled:
      drafter = std::make_unique<test::MirrorDrafter>(model, true);
      drafter->proposal = MtpProposal::sample;
      break;
  }
  return drafter;
}

// For any seed, temperature, prompt, limit, stop and drafter, the speculative generator writes the
// reply of the target-only one: every token comes from the target's row with the target's draw.
TEST(MtpGeneration, YieldsExactlyTheTargetOnlyTokens) {
  const auto policy = test::fixture_policy();
  const struct {
    std::uint64_t seed;
    std::size_t prompt;
    std::int32_t limit;
    int stop_before_step;  // -1: never
  } runs[] = {
      {0, 1, 14, -1}, {1, 7, 14, -1}, {2, 600, 14, -1}, {3, 2, 15, -1}, {4, 1, 3, -1},  {5, 30, 2, -1},
      {6, 9, 1, -1},  {7, 9, 0, -1},  {8, 9, 14, 5},    {9, 1, 14, 0},  {10, 5, 14, 2},
  };
  const Kind kinds[] = {Kind::random_sampled, Kind::mirror_greedy, Kind::fixed_greedy,
                        Kind::mirror_every_other_sampled};
  for (const auto& r : runs) {
    for (const double temperature : {0.0, 0.8, 1.5}) {
      const Ids prompt = prompt_of(r.prompt, static_cast<std::int32_t>(r.seed));
      // The same stopper is applied to both generations at the same step count, so both replies
      // must stop at the same token.
      const auto stopper = [&](int n, std::atomic<bool>& stop) {
        if (n == r.stop_before_step) stop = true;
      };
      FakeTextModel target_model(2048);
      TargetGeneration target(fixture_admission(target_model, *policy, r.limit, temperature, r.seed));
      const auto expected = run_generation(target, prompt, nullptr, stopper);

      for (const Kind kind : kinds) {
        SCOPED_TRACE(testing::Message() << "seed " << r.seed << " temperature " << temperature << " drafter "
                                        << static_cast<int>(kind));
        FakeTextModel fake(2048);
        RecordingTextModel model(fake);
        const auto drafter = make_drafter(kind, model, r.seed);
        MtpGeneration mtp(fixture_admission(model, *policy, r.limit, temperature, r.seed), *drafter);
        const auto got = run_generation(mtp, prompt, nullptr, stopper);
        EXPECT_EQ(got.tokens, expected.tokens);
        EXPECT_EQ(got.text, expected.text);
        EXPECT_EQ(got.joined(), got.text);
        EXPECT_EQ(mtp.stats().tokens, target.stats().tokens);
        EXPECT_TRUE(mtp.stats().speculative);
        // Each draft leads to exactly one verify, and the model is empty once the run is over.
        EXPECT_EQ(mtp.stats().verify_count, drafter->calls().size());
        EXPECT_LE(mtp.stats().accepted_drafts, mtp.stats().verify_count);
        EXPECT_EQ(model.size(), 0);
      }
    }
  }
}

// A drafter that always proposes the target's choice: every second token needs no decode.
TEST(MtpGeneration, AnAlwaysRightDrafterHalvesTheDecodes) {
  const auto policy = test::fixture_policy();
  const Ids prompt = prompt_of(10);
  const std::int32_t limit = 41;

  FakeTextModel target_fake(2048);
  RecordingTextModel target_model(target_fake);
  auto target_admission = fixture_admission(target_model, *policy, limit, 0.0, 4);
  // No policy row names this end token, so both replies run the full 41 tokens.
  target_admission.end_tokens = unreachable_end;
  TargetGeneration target(std::move(target_admission));
  const auto expected = run_generation(target, prompt);

  FakeTextModel fake(2048);
  RecordingTextModel model(fake);
  test::MirrorDrafter drafter(model);
  auto admission = fixture_admission(model, *policy, limit, 0.0, 4);
  admission.end_tokens = unreachable_end;
  MtpGeneration mtp(std::move(admission), drafter);
  const auto got = run_generation(mtp, prompt);

  ASSERT_EQ(expected.tokens.size(), 41u);
  EXPECT_EQ(got.tokens, expected.tokens);
  // Both runs decode the prompt in one step. The first token comes from the prompt's logits, so
  // the target-only run needs 40 more decodes. With every draft accepted, each 2-token verify
  // yields two tokens, so the same 40 tokens take 20 decodes.
  EXPECT_EQ(decodes_after_prompt(target_model, 1), 40u);
  EXPECT_EQ(decodes_after_prompt(model, 1), 20u);
  EXPECT_EQ(mtp.stats().verify_count, 20u);
  EXPECT_EQ(mtp.stats().accepted_drafts, 20u);
  EXPECT_EQ(model.truncations(), 0u);
  // Every step after the prompt is a 2-token verify that keeps all rows.
  for (std::size_t i = 1; i < model.steps().size(); ++i) EXPECT_EQ(model.steps()[i], (Step{2, LogitsMode::all}));
  ASSERT_EQ(drafter.calls().size(), 20u);
  // The first draft reads the prompt's last row (-1). Later drafts read row 1 of the previous
  // verify, each two positions further on.
  EXPECT_EQ(drafter.calls()[0].hidden_row, -1);
  for (std::size_t i = 1; i < drafter.calls().size(); ++i) {
    EXPECT_EQ(drafter.calls()[i].hidden_row, 1);
    EXPECT_EQ(drafter.calls()[i].position, drafter.calls()[i - 1].position + 2);
  }
}

// A drafter that never matches: each cycle decodes two tokens and cuts the proposal again.
TEST(MtpGeneration, ANeverRightDrafterCostsOneDecodePerToken) {
  const auto policy = test::fixture_policy();
  const Ids script = {fixture_id("a"), fixture_id("b"), fixture_id("c"), fixture_id("d"), fixture_id("f")};
  test::ScriptedTextModel scripted(64, script, 4, test::fixture_eos);
  RecordingTextModel model(scripted);
  test::FixedDrafter drafter(fixture_id("z"));
  MtpGeneration mtp(fixture_admission(model, *policy, 10, 0.9, 1), drafter);
  const auto got = run_generation(mtp, prompt_of(4));
  EXPECT_EQ(got.tokens, script);
  EXPECT_EQ(got.text, "abcdf");
  EXPECT_EQ(mtp.stats().accepted_drafts, 0u);
  EXPECT_EQ(mtp.stats().verify_count, 5u) << "four tokens after the first, then the end token";
  // Each of the five proposals is rejected and cut off again.
  EXPECT_EQ(model.truncations(), 5u);
  ASSERT_EQ(drafter.calls().size(), 5u);
  EXPECT_EQ(drafter.calls()[0].hidden_row, -1);
  for (std::size_t i = 1; i < drafter.calls().size(); ++i) {
    // After a rejection, the draft reads row 0 (the kept target token), one position further on,
    // and drafts from the token the script gave.
    EXPECT_EQ(drafter.calls()[i].hidden_row, 0);
    EXPECT_EQ(drafter.calls()[i].position, drafter.calls()[i - 1].position + 1);
    EXPECT_EQ(drafter.calls()[i].token, script[i]);
  }
}

// How the prompt and the last tokens before the limit are decoded.
TEST(MtpGeneration, PromptAndPlainSteps) {
  const auto policy = test::fixture_policy();
  const struct {
    const char* name;
    std::int32_t capacity;
    std::size_t prompt;
    std::int32_t limit;
    std::vector<Step> steps;
    std::size_t truncations;
    std::size_t drafts;
  } cases[] = {
      {"one-token prompt is doubled; its copy is cut before the first draft",
       64,
       1,
       3,
       {{2, LogitsMode::all}, {2, LogitsMode::all}, {2, LogitsMode::all}},
       2,
       1},
      {"no room to double", 1, 1, 1, {{1, LogitsMode::last}}, 0, 0},
      {"limit 1: no draft", 64, 5, 1, {{5, LogitsMode::last}}, 0, 0},
      {"limit 2: one plain step, doubled", 64, 5, 2, {{5, LogitsMode::last}, {2, LogitsMode::all}}, 0, 0},
      {"600-token prompt", 2048, 600, 0, {{512, LogitsMode::none}, {88, LogitsMode::last}}, 0, 0},
  };
  for (const auto& c : cases) {
    FakeTextModel fake(c.capacity);
    RecordingTextModel model(fake);
    test::FixedDrafter drafter(1000);  // a token no row names: never right
    auto admission = fixture_admission(model, *policy, c.limit, 0.5, 6);
    admission.end_tokens = unreachable_end;
    MtpGeneration mtp(std::move(admission), drafter);
    const auto got = run_generation(mtp, prompt_of(c.prompt));
    EXPECT_EQ(model.steps(), c.steps) << c.name;
    EXPECT_EQ(model.truncations(), c.truncations) << c.name;
    EXPECT_EQ(drafter.calls().size(), c.drafts) << c.name;
    // Whichever path is taken, the reply has exactly limit tokens, because no end token can come.
    EXPECT_EQ(got.tokens.size(), static_cast<std::size_t>(c.limit)) << c.name;
  }

  // The first draft after a doubled prompt comes from the first copy's hidden state.
  FakeTextModel fake(64);
  RecordingTextModel model(fake);
  test::FixedDrafter drafter(1000);
  MtpGeneration mtp(fixture_admission(model, *policy, 5, 0.5, 6), drafter);
  mtp.start(nullptr, prompt_of(1));
  mtp.step(nullptr);
  EXPECT_EQ(model.size(), 2);
  mtp.step(nullptr);
  ASSERT_EQ(drafter.calls().size(), 1u);
  EXPECT_EQ(drafter.calls()[0].hidden_row, 0);
  EXPECT_EQ(drafter.calls()[0].position, 1);
}

// A stop that arrives while the drafter works costs no target decode; a drafter that fails closes
// the generation and leaves the model empty.
TEST(MtpGeneration, StopDuringDraftAndDrafterErrors) {
  const auto policy = test::fixture_policy();
  {
    FakeTextModel fake(256);
    RecordingTextModel model(fake);
    test::RandomDrafter drafter(3);
    std::atomic<bool> stop{false};
    // Setting the stop flag while the first draft runs must end the generation before the verify
    // decode.
    drafter.on_draft = [&] { stop = true; };
    MtpGeneration mtp(fixture_admission(model, *policy, 20, 0.7, 2), drafter);
    mtp.start(nullptr, prompt_of(8));
    const std::string first = mtp.step(&stop);
    const std::size_t steps = model.steps().size();
    EXPECT_EQ(mtp.step(&stop), "");
    EXPECT_TRUE(mtp.stream().finished());
    EXPECT_EQ(model.steps().size(), steps) << "no verify decode";
    EXPECT_EQ(drafter.calls().size(), 1u);
    // Only the token from the prompt's logits was produced.
    EXPECT_EQ(mtp.stream().tokens().size(), 1u);
    EXPECT_EQ(mtp.finish(), "");
    EXPECT_EQ(model.size(), 0);
  }
  {
    FakeTextModel fake(256);
    test::RandomDrafter drafter(3);
    // The drafter's error passes out of step and the model is emptied. Afterwards step and finish
    // return empty strings.
    drafter.on_draft = [] { throw std::runtime_error("drafter failed"); };
    MtpGeneration mtp(fixture_admission(fake, *policy, 20, 0.7, 2), drafter);
    mtp.start(nullptr, prompt_of(8));
    mtp.step(nullptr);
    EXPECT_EQ(failure([&] { mtp.step(nullptr); }), "drafter failed");
    EXPECT_EQ(fake.size(), 0);
    EXPECT_EQ(mtp.step(nullptr), "");
    EXPECT_EQ(mtp.finish(), "");
  }
}

TEST(MtpGeneration, Refusals) {
  const auto policy = test::fixture_policy();
  FakeTextModel model(50);
  test::RandomDrafter drafter(1);
  // Each case gets a new generation over the same 50-token model.
  const auto fresh = [&](std::int32_t limit) {
    return MtpGeneration(fixture_admission(model, *policy, limit, 0.5, 1), drafter);
  };
  const Ids ok = prompt_of(10);
  const Ids empty;
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"temperature", [&] { MtpGeneration(fixture_admission(model, *policy, 5, std::nan(""), 1), drafter); },
       "Invalid MTP generation admission"},
      {"step before start", [&] { fresh(5).step(nullptr); }, "Start MTP generation before stepping"},
      {"finish before start", [&] { fresh(5).finish(); }, "Start MTP generation before finishing"},
      {"empty prompt", [&] { fresh(5).start(nullptr, empty); }, "Invalid MTP prompt length"},
      {"bad token", [&] { fresh(5).start(nullptr, Ids{262144}); }, "Invalid MTP prompt token"},
      {"over capacity", [&] { fresh(41).start(nullptr, ok); }, "MTP context capacity exceeded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.call), c.message) << c.name;
    // No refusal leaves tokens in the shared model.
    EXPECT_EQ(model.size(), 0) << c.name;
  }
  MtpGeneration once = fresh(40);
  once.start(nullptr, ok);
  // A second start on the same generation is refused.
  EXPECT_EQ(failure([&] { once.start(nullptr, ok); }), "MTP generation already started/closed");
}

}  // namespace
}  // namespace pimlet::llama
