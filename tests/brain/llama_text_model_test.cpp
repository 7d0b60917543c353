/*
 * Tests LlamaTextModel, the step decoder over the tiny Gemma target, once with the unified cache
 * and once with the split one. feed splits a token list into forward steps of at most 512 tokens,
 * and the tests compare the resulting logit rows. Refused steps and truncations must leave size
 * and logits as they were, a verify step's rows must match token-by-token decoding, and save,
 * clear and restore must give the logits of decoding the same tokens again. Further tests cover
 * foreign snapshots, the split cache's deferred clear, image prefill and the memory report.
 */
#include "brain/model/llama_text_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain/model/fake_text_model.h"
#include "brain/model/llama_model.h"
#include "brain/model/snapshot_store.h"
#include "llama.h"
#include "tests/support/tiny_gguf.h"
#include "tests/support/tiny_model_rig.h"

namespace pimlet::llama {
namespace {

using test::ScopedEnv;
using Row = std::vector<float>;
using test::copy_row;
using test::error_of;
using test::max_difference;
using test::same_up_to_rounding;
using test::tokens;

// A view of count ids starting at from, without copying them.
std::span<const std::int32_t> part(const std::vector<std::int32_t>& ids, std::size_t from, std::size_t count) {
  return std::span<const std::int32_t>(ids).subspan(from, count);
}

// The tiny Gemma model with a text model over it, unified (1) or split (0) cache.
class LlamaTextModelTest : public ::testing::TestWithParam<int> {
 protected:
  static void TearDownTestSuite() { models().clear(); }
  static test::TinyModelCache& models() {
    static test::TinyModelCache cache;
    return cache;
  }
  void SetUp() override {
    const auto path = test::tiny_gemma_target();
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/setup";
    models().lines = &lines_;
    // The first argument is the capacity the text model reports (2048). A nonzero parameter picks
    // the unified cache.
    model_ = &models().get(2048, 2, GetParam() != 0);
    text_ = std::make_unique<LlamaTextModel>(*model_);
  }
  void TearDown() override {
    // The text model goes before the log sink is detached, so anything it logs while closing still
    // reaches lines_.
    text_.reset();
    models().lines = nullptr;
  }

  // Feeds ids in steps of `chunk`, asking for the last row with the final step.
  void feed(const std::vector<std::int32_t>& ids, std::size_t chunk = 512) {
    // Only the final chunk asks for logits. For example, 700 ids in the default chunks give a
    // 512-token step with none and a 188-token step with the last row.
    for (std::size_t at = 0; at < ids.size(); at += chunk) {
      const std::size_t n = std::min(chunk, ids.size() - at);
      text_->forward(part(ids, at, n), at + n == ids.size() ? LogitsMode::last : LogitsMode::none);
    }
  }
  Row last() { return copy_row(text_->logits(-1)); }

  // Each variable is unset for the life of each test, so the runner's environment cannot change
  // how the model is set up.
  ScopedEnv far_{"PIMLET_LLAMA_FAR", std::nullopt};
  ScopedEnv compact_{"PIMLET_LLAMA_COMPACT", std::nullopt};
  ScopedEnv threads_{"PIMLET_LLAMA_THREADS", std::nullopt};
  ScopedEnv flash_{"PIMLET_LLAMA_FLASH", std::nullopt};
  ScopedEnv device_{"PIMLET_BRAIN_DEVICE", std::nullopt};
  std::vector<std::string> lines_;
  LlamaModel* model_ = nullptr;
  std::unique_ptr<LlamaTextModel> text_;
};

INSTANTIATE_TEST_SUITE_P(Cache, LlamaTextModelTest, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "Unified" : "Split"; });

TEST_P(LlamaTextModelTest, ReportsItsShape) {
  EXPECT_EQ(text_->size(), 0);
  EXPECT_EQ(text_->capacity(), 2048);
  EXPECT_EQ(text_->sliding_window(), 128);
}

TEST_P(LlamaTextModelTest, RefusedStepsChangeNothing) {
  feed(tokens(10, 1));
  const Row before = last();
  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    LogitsMode mode;
    const char* message;
  };
  // Each refusal names its limit: a step takes 1..512 ids, ids must lie below the 262,144-token
  // vocabulary, and a step that keeps every row takes at most 8.
  const Case cases[] = {
      {"no tokens", {}, LogitsMode::last, "Gemma step requires 1..512 tokens"},
      {"513 tokens", tokens(513, 2), LogitsMode::none, "Gemma step requires 1..512 tokens"},
      {"id 262144", {5, 262144}, LogitsMode::last, "Invalid Gemma token"},
      {"id -1", {-1}, LogitsMode::last, "Invalid Gemma token"},
      {"9 tokens with every row", tokens(9, 3), LogitsMode::all, "Gemma verify step requires 1..8 tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { text_->forward(c.ids, c.mode); }), c.message);
    // Each refused step leaves the size at the 10 tokens fed before.
    EXPECT_EQ(text_->size(), 10);
  }
  EXPECT_EQ(max_difference(before, last()), 0.0f) << "the logits survive a refused step";

  // 2048 - 10 - 511 = 1527 more tokens bring the size to 1537, exactly 511 short of capacity. A
  // 512-token step is therefore refused, and a 511-token step fills the cache to 2048.
  feed(tokens(2048 - 10 - 511, 4));
  EXPECT_EQ(error_of([&] { text_->forward(tokens(512, 5), LogitsMode::none); }),
            "Gemma cache capacity/position exceeded");
  EXPECT_EQ(text_->size(), 2048 - 511);
  text_->forward(tokens(511, 5), LogitsMode::last);
  EXPECT_EQ(text_->size(), 2048);
}

TEST_P(LlamaTextModelTest, LogitsFollowTheModeOfTheLastStep) {
  const auto prompt = tokens(20, 6);
  feed(prompt);
  // After a last-mode step, rows 0 and -1 name the same single row, and rows 1 and -2 lie outside
  // it.
  EXPECT_EQ(text_->logits(0), text_->logits(-1));
  EXPECT_EQ(error_of([&] { text_->logits(1); }), "Gemma logits unavailable");
  EXPECT_EQ(error_of([&] { text_->logits(-2); }), "Gemma logits unavailable");

  // A step that keeps no logits drops those of the step before it as well.
  text_->forward(tokens(1, 7), LogitsMode::none);
  EXPECT_EQ(error_of([&] { text_->logits(-1); }), "Gemma logits unavailable");
  EXPECT_EQ(error_of([&] { text_->logits(0); }), "Gemma logits unavailable");

  // Every row of a verify step equals the row that stepping token by token leaves.
  const auto verify = tokens(4, 8);
  // Saving first lets the verify step be undone, so the same four tokens can then be decoded one
  // by one from the same state.
  const auto base = text_->save();
  text_->forward(verify, LogitsMode::all);
  std::vector<Row> rows;
  for (int i = 0; i < 4; ++i) rows.push_back(copy_row(text_->logits(i)));
  EXPECT_EQ(max_difference(rows.back(), copy_row(text_->logits(-1))), 0.0f);
  EXPECT_EQ(error_of([&] { text_->logits(4); }), "Gemma logits unavailable");
  text_->restore(base);
  for (int i = 0; i < 4; ++i) {
    text_->forward(part(verify, static_cast<std::size_t>(i), 1), LogitsMode::last);
    // Only equality up to rounding is required, since one batched step and four single steps need
    // not round alike.
    EXPECT_TRUE(same_up_to_rounding(rows[static_cast<std::size_t>(i)], last())) << "row " << i;
  }
}

TEST_P(LlamaTextModelTest, TruncationKeepsOrDropsTheLogits) {
  feed(tokens(30, 9));
  const Row before = last();
  // Truncation accepts 0..size, so 31 and -1 are both outside for 30 tokens.
  EXPECT_EQ(error_of([&] { text_->truncate(31); }), "Invalid Gemma truncation");
  EXPECT_EQ(error_of([&] { text_->truncate(-1); }), "Invalid Gemma truncation");
  text_->truncate(30);
  EXPECT_EQ(max_difference(before, last()), 0.0f) << "a cut to the current size keeps the logits";

  // Cutting even one token drops the logits, which belonged to the removed last token.
  text_->truncate(29);
  EXPECT_EQ(text_->size(), 29);
  EXPECT_EQ(error_of([&] { text_->logits(-1); }), "Gemma logits unavailable");
  // This is the 30th token fed before, so decoding it again must give the logits read before the
  // cut.
  text_->forward(part(tokens(30, 9), 29, 1), LogitsMode::last);
  EXPECT_TRUE(same_up_to_rounding(before, last())) << "decoding the cut token again gives its logits";

  text_->truncate(0);
  EXPECT_EQ(text_->size(), 0);
  // -1 means sequence 0 holds no cells, so truncate(0) empties the llama cache as well.
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(model_->context), 0), -1);
}

TEST_P(LlamaTextModelTest, RestoreReplaysLikeDecodingTheSameTokens) {
  const auto prompt = tokens(700, 10);
  const auto next = tokens(3, 11);
  feed(prompt);
  const auto entry = text_->save();
  EXPECT_EQ(entry->tokens(), 700);
  text_->forward(next, LogitsMode::last);
  const Row after_save = last();

  // After clear, the same feed runs the same chunks, so the logits must match exactly.
  text_->clear();
  EXPECT_EQ(text_->size(), 0);
  EXPECT_EQ(error_of([&] { text_->logits(-1); }), "Gemma logits unavailable");
  feed(prompt);
  text_->forward(next, LogitsMode::last);
  EXPECT_EQ(max_difference(after_save, last()), 0.0f) << "the same chunks give the same logits";

  // A restore brings back 700 positions but no logits, so the next step must be decoded before any
  // row can be read.
  text_->restore(entry);
  EXPECT_EQ(text_->size(), 700);
  EXPECT_EQ(error_of([&] { text_->logits(-1); }), "Gemma logits unavailable");
  text_->forward(next, LogitsMode::last);
  EXPECT_TRUE(same_up_to_rounding(after_save, last())) << "restored state equals the decoded one";

  text_->clear();
  // Chunks of 64 change the batching, so only agreement up to rounding is expected.
  feed(prompt, 64);
  text_->forward(next, LogitsMode::last);
  EXPECT_TRUE(same_up_to_rounding(after_save, last())) << "another chunking";

  text_->restore(entry);  // the same entry restores again
  text_->forward(next, LogitsMode::last);
  EXPECT_TRUE(same_up_to_rounding(after_save, last()));

  // Rounding is far below what another context changes.
  text_->clear();
  feed(tokens(700, 99));
  text_->forward(next, LogitsMode::last);
  // A different prompt moves some logit by more than 1.0, far above what same_up_to_rounding
  // tolerates.
  EXPECT_GT(max_difference(after_save, last()), 1.0f);
}

TEST_P(LlamaTextModelTest, RefusesEmptyAndForeignSnapshots) {
  feed(tokens(12, 12));
  const Row before = last();
  EXPECT_EQ(error_of([&] { text_->restore(nullptr); }), "Empty Gemma snapshot");
  EXPECT_EQ(max_difference(before, last()), 0.0f) << "an empty entry changes nothing";

  // A FakeTextModel snapshot is refused. The failed restore leaves the 12 tokens in sequence 0 but
  // drops the logits.
  FakeTextModel fake(100);
  fake.forward(tokens(5, 1), LogitsMode::none);
  EXPECT_EQ(error_of([&] { text_->restore(fake.save()); }), "Gemma snapshot belongs to another model");
  EXPECT_EQ(text_->size(), 12) << "sequence 0 stays as it was";
  EXPECT_EQ(error_of([&] { text_->logits(-1); }), "Gemma logits unavailable");

  // An entry of a text model that is gone stays foreign, even to a store built at the same place.
  const auto old_entry = text_->save();
  text_.reset();
  text_ = std::make_unique<LlamaTextModel>(*model_);
  EXPECT_EQ(text_->size(), 0);
  EXPECT_EQ(error_of([&] { text_->restore(old_entry); }), "Gemma snapshot belongs to another model");
}

// In the split cache, clear only resets the size and leaves the cells, which a restore of the same
// entry then reuses. The unified cache removes them at once.
TEST_P(LlamaTextModelTest, ClearDefersOnlyInTheSplitCache) {
  llama_memory_t memory = llama_get_memory(model_->context);
  const auto prompt = tokens(40, 13);
  const auto other = tokens(5, 14);
  feed(other);
  const Row other_alone = last();
  text_->clear();
  feed(prompt);
  const auto entry = text_->save();
  text_->clear();
  EXPECT_EQ(text_->size(), 0);
  const bool split = GetParam() == 0;
  EXPECT_EQ(llama_memory_seq_pos_max(memory, 0), split ? 39 : -1) << "the split cache keeps the cells";

  text_->restore(entry);
  EXPECT_EQ(text_->size(), 40);
  EXPECT_EQ(llama_memory_seq_pos_max(memory, 0), 39);
  // No tier line is logged, showing that saving and restoring a resident entry copied no data.
  for (const std::string& line : lines_)
    EXPECT_EQ(line.find("[llama] tier"), std::string::npos) << "resident saves and restores copy nothing";

  // A step after a deferred clear starts from an empty sequence.
  text_->clear();
  feed(other);
  EXPECT_EQ(text_->size(), 5);
  // A maximum position of 4 after five tokens shows the deferred cells were dropped rather than
  // appended to.
  EXPECT_EQ(llama_memory_seq_pos_max(memory, 0), 4);
  EXPECT_TRUE(same_up_to_rounding(other_alone, last()));
}

TEST_P(LlamaTextModelTest, PrefillsAnImageSpan) {
  // Each image row is input_width floats, and four rows fill the four placeholder positions.
  const std::int32_t width = static_cast<std::int32_t>(model_->input_width);
  std::vector<float> image(static_cast<std::size_t>(4 * width));
  // Sine values make the rows differ from each other.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::sin(static_cast<float>(i));
  const ImageInput input{image.data(), 4, width};

  // Three ordinary ids and then four placeholders, one per image row, so the image span ends the
  // prompt.
  std::vector<std::int32_t> at_end = {
      2, 105, 9000, image_placeholder, image_placeholder, image_placeholder, image_placeholder};
  text_->prefill_image(at_end, input);
  EXPECT_EQ(text_->size(), 7);
  const Row image_last = last();
  // After prefill, only the last row's logits exist.
  EXPECT_EQ(error_of([&] { text_->logits(1); }), "Gemma logits unavailable");
  EXPECT_EQ(error_of([&] { text_->prefill_image(at_end, input); }), "Image prefill requires empty caches");

  text_->clear();
  std::vector<std::int32_t> with_text = at_end;
  with_text.push_back(777);
  // A token after the span is decoded in the same prefill. Truncating it and decoding it alone
  // must give the same logits.
  text_->prefill_image(with_text, input);
  EXPECT_EQ(text_->size(), 8);
  const Row text_after = last();
  text_->truncate(7);
  text_->forward(std::vector<std::int32_t>{777}, LogitsMode::last);
  EXPECT_TRUE(same_up_to_rounding(text_after, last())) << "the tokens after the run continue the image";
  EXPECT_GT(max_difference(image_last, text_after), 0.0f);

  text_->clear();
  std::vector<std::int32_t> two_runs = {image_placeholder, image_placeholder, 5, image_placeholder, image_placeholder};
  // Two separate placeholder runs are refused, and so is a row width one over input_width. Neither
  // refusal leaves tokens behind.
  EXPECT_EQ(error_of([&] { text_->prefill_image(two_runs, input); }), "Multiple image spans unsupported");
  const ImageInput wrong_width{image.data(), 4, width + 1};
  EXPECT_EQ(error_of([&] { text_->prefill_image(at_end, wrong_width); }), "Invalid image prefill input");
  EXPECT_EQ(text_->size(), 0);
}

TEST_P(LlamaTextModelTest, ReportsMemory) {
  feed(tokens(100, 15));
  // The save keeps one resident entry and none on the host, and snapshot_bytes stays 0 for it.
  const auto a = text_->save();
  const MemoryReport report = text_->memory();
  EXPECT_GT(report.device_total, 0u);
  EXPECT_GT(report.weights, 16u << 20) << "the 262,144-row embedding at least";
  EXPECT_EQ(report.resident_count, 1u);
  EXPECT_EQ(report.host_count, 0u);
  EXPECT_EQ(report.snapshot_bytes, 0u);
}

}  // namespace
}  // namespace pimlet::llama
