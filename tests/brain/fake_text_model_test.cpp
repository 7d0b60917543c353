/*
 * Tests a fake text model whose logit rows depend only on how many tokens it holds and on its last
 * eight tokens. The rows are produced by a mixing formula and fall in [-30, 20). The tests check
 * which rows each logits mode leaves readable and which later calls discard them. They also check
 * the limits on step size, capacity and truncation, how snapshot entries stay tied to the model
 * that saved them, and the checks on image prefill. The row_after helper feeds a fresh model in
 * steps and returns its last row, and the other tests compare against that row.
 */
#include "brain/model/fake_text_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/failure.h"
#include "tests/support/tiny_model_rig.h"

namespace pimlet::llama {
namespace {

using Row = std::vector<float>;
using test::copy_row;

// The row a fresh model gives after taking tokens in one step.
Row row_after(const std::vector<std::int32_t>& tokens) {
  // Capacity 4096 bounds what row_after can take, and each step is at most 512 tokens because
  // forward refuses larger steps. For example, 1030 tokens go in as steps of 512, 512 and 6.
  FakeTextModel model(4096);
  for (std::size_t at = 0; at < tokens.size(); at += 512) {
    const std::size_t n = std::min<std::size_t>(512, tokens.size() - at);
    // Only the final step asks for the last row; the earlier steps ask for none, so logits(-1)
    // reads the row after the final token.
    model.forward(std::span(tokens).subspan(at, n), at + n == tokens.size() ? LogitsMode::last : LogitsMode::none);
  }
  return copy_row(model.logits(-1));
}

std::vector<std::int32_t> sequence(std::size_t n, std::int32_t base) {
  std::vector<std::int32_t> v(n);
  // Each value is base plus (i * 37) mod 1000, so i = 1 gives base + 37, i = 27 gives base + 999
  // and i = 28 gives base + 36. Because 37 and 1000 share no factor, the first 1000 values are all
  // distinct.
  for (std::size_t i = 0; i < n; ++i) v[i] = base + static_cast<std::int32_t>(i * 37 % 1000);
  return v;
}

using test::failure;

// The logits depend on the count held and the last eight tokens, nothing else.
TEST(FakeTextModel, LogitsFollowCountAndLastEight) {
  // Twenty tokens put the ninth-last (index 11) just outside the last eight (indices 12 to 19).
  const auto base = sequence(20, 100);
  auto ninth_last_changed = base;
  ninth_last_changed[base.size() - 9] += 1;
  auto eighth_last_changed = base;
  eighth_last_changed[base.size() - 8] += 1;
  auto last_changed = base;
  last_changed.back() += 1;
  auto first_changed = base;
  first_changed.front() = 262143;
  // Prepending one token keeps the last eight tokens the same but raises the count from 20 to 21.
  std::vector<std::int32_t> longer = {5};
  longer.insert(longer.end(), base.begin(), base.end());
  // With only three tokens the first one lies inside the last eight, so changing it must change
  // the row.
  const std::vector<std::int32_t> short_a = {1, 2, 3}, short_b = {9, 2, 3};
  const struct {
    const char* name;
    std::vector<std::int32_t> a, b;
    bool equal;
  } cases[] = {
      {"same tokens", base, base, true},
      {"ninth-last token differs", base, ninth_last_changed, true},
      {"first token differs", base, first_changed, true},
      {"eighth-last token differs", base, eighth_last_changed, false},
      {"last token differs", base, last_changed, false},
      {"count differs, same last eight", base, longer, false},
      {"fewer than eight tokens, first differs", short_a, short_b, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row_after(c.a) == row_after(c.b), c.equal) << c.name;
  }
}

// SplitMix64 as published: the first output of a generator seeded with 0 is E220A8397B1DCDAF.
std::uint64_t reference_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

TEST(FakeTextModel, RowValuesFollowTheFormula) {
  constexpr std::uint64_t gamma = 0x9E3779B97F4A7C15ull;
  ASSERT_EQ(reference_mix(0 + gamma), 0xE220A8397B1DCDAFull);
  const std::vector<std::int32_t> tokens = {3, 262143};
  // The hash starts from the mixed count, here 2, and then folds in each token by xor, adding
  // gamma and mixing again: h = mix((mix(2 + gamma) ^ 3) + gamma), then that result is xored with
  // 262143 and mixed the same way.
  std::uint64_t h = reference_mix(2 + gamma);
  for (const std::int32_t id : tokens) h = reference_mix((h ^ static_cast<std::uint64_t>(id)) + gamma);
  const Row row = row_after(tokens);
  // Index 262143 is read, so a row holds at least 262144 entries.
  for (const std::size_t i : {0u, 1u, 4095u, 262143u}) {
    // Shifting right by 40 keeps the top 24 bits, and scaling by 2^-24 maps them to [0, 1).
    // Multiplying by 50 and subtracting 30 maps that to [-30, 20): u = 0 gives -30, and the
    // largest u gives just under 20.
    const float u = static_cast<float>(reference_mix(h + gamma + i) >> 40);
    EXPECT_EQ(row[i], u * 0x1p-24f * 50.0f - 30.0f) << i;
  }
  float low = row[0], high = row[0];
  for (const float v : row) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
  EXPECT_GE(low, -30.0f);
  EXPECT_LT(high, 20.0f);
  EXPECT_LT(low, -29.0f);  // the range is used, not one constant
  EXPECT_GT(high, 19.0f);
}

// Row i of a verify step is the row that follows token i.
TEST(FakeTextModel, EveryRowOfAVerifyStep) {
  // The step holds eight tokens, the most that a step asking for all rows accepts.
  FakeTextModel model(64);
  const std::vector<std::int32_t> prompt = {10, 11, 12};
  const std::vector<std::int32_t> step = {20, 21, 22, 23, 24, 25, 26, 27};
  model.forward(prompt, LogitsMode::none);
  model.forward(step, LogitsMode::all);
  EXPECT_EQ(model.size(), 11);
  std::vector<std::int32_t> held = prompt;
  for (std::size_t i = 0; i < step.size(); ++i) {
    held.push_back(step[i]);
    // Row i must equal the last row of a fresh model fed the prompt plus step tokens 0 to i; row
    // 0, for instance, follows {10, 11, 12, 20}.
    EXPECT_EQ(copy_row(model.logits(static_cast<std::int32_t>(i))), row_after(held)) << i;
  }
  // Index -1 names the final row of the step, here row 7.
  EXPECT_EQ(model.logits(-1), model.logits(7));
}

TEST(FakeTextModel, WhenLogitsAreAvailable) {
  const std::string gone = "Gemma logits unavailable";
  const std::vector<std::int32_t> two = {1, 2}, four = {1, 2, 3, 4};
  const struct {
    const char* name;
    std::function<void(FakeTextModel&)> act;
    // Each pair gives a row index and whether reading that row must succeed.
    std::vector<std::pair<std::int32_t, bool>> rows;  // row, readable
  } cases[] = {
      {"fresh model", [](FakeTextModel&) {}, {{-1, false}, {0, false}}},
      {"mode 1",
       [&](FakeTextModel& m) { m.forward(two, LogitsMode::last); },
       {{0, true}, {-1, true}, {1, false}, {-2, false}}},
      {"mode 0", [&](FakeTextModel& m) { m.forward(two, LogitsMode::none); }, {{-1, false}, {0, false}}},
      {"mode 2 of four",
       [&](FakeTextModel& m) { m.forward(four, LogitsMode::all); },
       {{0, true}, {3, true}, {-1, true}, {4, false}}},
      {"mode 1 then mode 0",
       [&](FakeTextModel& m) {
         m.forward(two, LogitsMode::last);
         m.forward(two, LogitsMode::none);
       },
       {{-1, false}}},
      {"truncate to the same size",
       [&](FakeTextModel& m) {
         m.forward(two, LogitsMode::last);
         m.truncate(2);
       },
       {{-1, false}}},
      {"truncate shorter",
       [&](FakeTextModel& m) {
         m.forward(two, LogitsMode::last);
         m.truncate(1);
       },
       {{-1, false}}},
      {"clear",
       [&](FakeTextModel& m) {
         m.forward(two, LogitsMode::last);
         m.clear();
       },
       {{-1, false}}},
      {"restore",
       [&](FakeTextModel& m) {
         m.forward(two, LogitsMode::last);
         m.restore(m.save());
       },
       {{-1, false}}},
      {"save keeps them",
       [&](FakeTextModel& m) {
         m.forward(two, LogitsMode::last);
         m.save();
       },
       {{-1, true}}},
      {"a refused step keeps them",
       [&](FakeTextModel& m) {
         m.forward(two, LogitsMode::last);
         EXPECT_THROW(m.forward(std::vector<std::int32_t>{-1}, LogitsMode::last), std::invalid_argument);
       },
       {{-1, true}}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh model so that no readable rows carry over from an earlier case.
    FakeTextModel model(16);
    c.act(model);
    for (const auto& [row, readable] : c.rows) {
      // failure gives the thrown message, or an empty string when the call returns.
      const std::string got = failure([&] { model.logits(row); });
      EXPECT_EQ(got, readable ? "" : gone) << c.name << " row " << row;
    }
  }
  // The unavailable case is a logic error.
  FakeTextModel model(16);
  EXPECT_THROW(model.logits(-1), std::logic_error);
}

TEST(FakeTextModel, StepsTruncateAndCapacity) {
  FakeTextModel model(600);
  const std::vector<std::int32_t> many(511, 1), full(512, 2), nine(9, 3);
  const std::string room = "Gemma cache capacity/position exceeded";
  model.forward(std::vector<std::int32_t>(89, 4), LogitsMode::none);  // 600 - 511 held
  // 89 held plus 512 makes 601, one more than the capacity of 600, so the step is refused and the
  // count stays at 89.
  EXPECT_EQ(failure([&] { model.forward(full, LogitsMode::last); }), room);
  EXPECT_EQ(model.size(), 89);
  EXPECT_EQ(failure([&] { model.forward(nine, LogitsMode::all); }), "Gemma verify step requires 1..8 tokens");
  EXPECT_EQ(failure([&] { model.forward({}, LogitsMode::last); }), "Gemma step requires 1..512 tokens");
  // 89 plus 511 fills the capacity of 600 exactly, which is allowed.
  EXPECT_EQ(failure([&] { model.forward(many, LogitsMode::none); }), "");
  EXPECT_EQ(model.size(), 600);
  EXPECT_EQ(failure([&] { model.forward(std::vector<std::int32_t>{1}, LogitsMode::last); }), room);

  // Truncation accepts any size from 0 to the count held: 601 and -1 are refused, and 600 at a
  // full cache is accepted.
  EXPECT_EQ(failure([&] { model.truncate(601); }), "Invalid Gemma truncation");
  EXPECT_EQ(failure([&] { model.truncate(-1); }), "Invalid Gemma truncation");
  EXPECT_EQ(failure([&] { model.truncate(600); }), "");
  model.truncate(2);
  EXPECT_EQ(model.size(), 2);
  model.forward(std::vector<std::int32_t>{7}, LogitsMode::last);
  // After truncating to 2 the model holds {4, 4}, so adding 7 gives the row that follows {4, 4,
  // 7}, which shows that truncation keeps the prefix.
  EXPECT_EQ(copy_row(model.logits(0)), row_after({4, 4, 7}));

  EXPECT_EQ(model.capacity(), 600);
  EXPECT_EQ(model.sliding_window(), 1024);
  const MemoryReport memory = model.memory();
  // 2400 is four per slot of the 600 capacity, the same rate as the 20 bytes reported for a
  // five-token snapshot.
  EXPECT_EQ(memory.kv, 2400u);
  // Summing the other fields checks with one comparison that every one of them is zero.
  EXPECT_EQ(memory.device_total + memory.device_free + memory.weights + memory.compute + memory.snapshot_bytes +
                memory.resident_count + memory.host_count,
            0u);
  bool called = false;
  // The callback is never called, so called stays false.
  model.maintain([&] { return called = true; });
  EXPECT_FALSE(called);

  // Valid capacities run from 1 to 262144, so 0, negative values and 262145 are refused.
  for (const std::int64_t capacity : {0ll, -5ll, 262145ll})
    EXPECT_EQ(failure([&] { FakeTextModel bad(capacity); }), "Invalid Gemma cache capacity") << capacity;
  EXPECT_EQ(failure([] { FakeTextModel largest(262144); }), "");
}

TEST(FakeTextModel, Snapshots) {
  FakeTextModel model(64), other(64);
  const std::vector<std::int32_t> tokens = {5, 6, 7, 8, 9};
  model.forward(tokens, LogitsMode::last);
  const Row before = copy_row(model.logits(-1));
  const auto entry = model.save();
  EXPECT_EQ(entry->tokens(), 5);
  EXPECT_EQ(entry->bytes(), 20u);

  model.clear();
  EXPECT_EQ(model.size(), 0);
  model.restore(entry);
  // Restoring does not use up the entry, so it can be restored again.
  model.restore(entry);  // an entry may be restored again
  EXPECT_EQ(model.size(), 5);
  model.truncate(4);
  model.forward(std::vector<std::int32_t>{9}, LogitsMode::last);
  // Dropping the fifth token and feeding it again restores the row of {5, 6, 7, 8, 9}, because the
  // row depends only on the tokens held.
  EXPECT_EQ(copy_row(model.logits(-1)), before);  // a replayed prompt reproduces its logits

  // An entry can only be restored into the model that saved it, even when the other model has the
  // same capacity.
  EXPECT_EQ(failure([&] { other.restore(entry); }), "Gemma snapshot belongs to another model");
  EXPECT_EQ(failure([&] { model.restore(nullptr); }), "Empty Gemma snapshot");
  EXPECT_THROW(model.restore(nullptr), std::invalid_argument);

  // This type implements the entry interface but was not made by any model, so it is refused with
  // the same message.
  struct Stranger final : Snapshot::Entry {
    std::int32_t tokens() const override { return 0; }
    std::uint64_t bytes() const override { return 0; }
  };
  EXPECT_EQ(failure([&] { model.restore(std::make_shared<const Stranger>()); }),
            "Gemma snapshot belongs to another model");

  // An entry outliving its model stays foreign to every other model.
  std::shared_ptr<const Snapshot::Entry> orphan;
  {
    FakeTextModel gone(64);
    gone.forward(tokens, LogitsMode::none);
    orphan = gone.save();
  }
  FakeTextModel fresh(64);
  EXPECT_EQ(failure([&] { fresh.restore(orphan); }), "Gemma snapshot belongs to another model");
  // The entry still reports its five tokens after the model that saved it has been destroyed.
  EXPECT_EQ(orphan->tokens(), 5);
}

TEST(FakeTextModel, ImagePrefill) {
  const std::vector<float> pixels(16 * 3840, 0.5f);
  // The second field, 16, matches the number of placeholder tokens in the prompt. A third field of
  // 2560 in place of 3840 is refused further down.
  const ImageInput image{pixels.data(), 16, 3840};
  std::vector<std::int32_t> prompt = {2, 105};
  // The prompt is 2, 105, sixteen placeholders and 106, nineteen tokens in all.
  prompt.insert(prompt.end(), 16, image_placeholder);
  prompt.push_back(106);

  FakeTextModel model(64);
  model.prefill_image(prompt, image);
  EXPECT_EQ(model.size(), static_cast<std::int32_t>(prompt.size()));
  // The prefill gives the same row as plain text steps over the same tokens, so the pixel values
  // do not affect the logits, and only row 0 is readable.
  EXPECT_EQ(copy_row(model.logits(0)), row_after(prompt));
  EXPECT_EQ(failure([&] { model.logits(1); }), "Gemma logits unavailable");

  // Holding tokens is refused only once the prompt itself passes.
  EXPECT_EQ(failure([&] { model.prefill_image(prompt, image); }), "Image prefill requires empty caches");
  // The two placeholders are split by another token, which makes two separate image spans.
  std::vector<std::int32_t> two_runs = {image_placeholder, 1, image_placeholder};
  EXPECT_EQ(failure([&] {
              model.prefill_image(two_runs, ImageInput{pixels.data(), 2, 3840});
            }),
            "Multiple image spans unsupported");
  EXPECT_EQ(failure([&] {
              model.prefill_image(prompt, ImageInput{pixels.data(), 16, 2560});
            }),
            "Invalid image prefill input");
  // Clearing empties the cache, so the same prefill is then accepted.
  model.clear();
  EXPECT_EQ(failure([&] { model.prefill_image(prompt, image); }), "");
}

}  // namespace
}  // namespace pimlet::llama
