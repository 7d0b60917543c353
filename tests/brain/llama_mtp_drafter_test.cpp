/*
 * Checks the MTP drafter built over a tiny Gemma target. It covers how make_mtp_drafter reads its
 * proposal mode from the environment, which files it refuses and the reason it logs, and that its
 * warm-up leaves the target's sequence 0 empty. It also checks that drafting reads the target's
 * hidden rows without adding to the shared cache. Each test runs twice, with the unified cache
 * (parameter 1) and the split one (0). Models come from a suite-wide cache that is cleared after
 * the last test, and each test routes the model's log lines into lines_ to check what the drafter
 * reported.
 */
#include "brain/generation/llama_mtp_drafter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain/model/gpu_turns.h"
#include "brain/model/llama_model.h"
#include "brain/model/llama_text_model.h"
#include "llama.h"
#include "tests/support/tiny_gguf.h"
#include "tests/support/tiny_model_rig.h"

namespace pimlet::llama {
namespace {

using test::ScopedEnv;
using Row = std::vector<float>;
using test::copy_row;
using test::max_difference;
using test::same_up_to_rounding;
using test::tokens;

class LlamaMtpDrafterTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    target_path_ = test::tiny_gemma_target();
    drafter_path_ = test::tiny_gemma_drafter();
    ASSERT_TRUE(std::filesystem::exists(target_path_)) << target_path_ << " is missing: run scripts/setup";
    ASSERT_TRUE(std::filesystem::exists(drafter_path_)) << drafter_path_ << " is missing: run scripts/setup";
    models().lines = &lines_;
    // A nonzero parameter asks the cache for the unified layout, so the same tests run over both
    // cache kinds.
    model_ = &models().get(1024, 2, GetParam() != 0, true);
    // Lines logged while the cache loaded or handed back the model are dropped, so each test sees
    // only its own.
    lines_.clear();
  }
  void TearDown() override { models().lines = nullptr; }
  static void TearDownTestSuite() { models().clear(); }
  static test::TinyModelCache& models() {
    static test::TinyModelCache cache;
    return cache;
  }

  // Expects the drafter to be refused and returns the first logged line that starts with the
  // 33-character unavailable prefix, with that prefix cut off. The placeholder text makes a
  // missing line fail the comparison with a readable value.
  std::string unavailable(const std::string& path) {
    lines_.clear();
    EXPECT_EQ(make_mtp_drafter(*model_, path), nullptr);
    for (const std::string& line : lines_)
      if (line.rfind("[llama] mtp drafter unavailable: ", 0) == 0) return line.substr(33);
    return "(no unavailable line)";
  }

  // Both variables are unset for the life of each test, so the shell running the suite cannot
  // change the drafter's mode or how the model is set up.
  ScopedEnv proposal_{"PIMLET_MTP_PROPOSAL", std::nullopt};
  ScopedEnv far_{"PIMLET_LLAMA_FAR", std::nullopt};
  std::filesystem::path target_path_;
  std::filesystem::path drafter_path_;
  std::vector<std::string> lines_;
  LlamaModel* model_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Cache, LlamaMtpDrafterTest, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "Unified" : "Split"; });

TEST_P(LlamaMtpDrafterTest, ProposalModeComesFromTheEnvironment) {
  if (GetParam() == 0) GTEST_SKIP() << "the proposal mode does not depend on the cache layout";
  struct Case {
    std::optional<std::string> value;
    std::optional<MtpProposal> proposal;  // none: refused
  };
  // Unset and empty both fall back to greedy. Matching is case-sensitive, so "Greedy" is refused
  // like any unknown word.
  const Case cases[] = {
      {std::nullopt, MtpProposal::greedy}, {"", MtpProposal::greedy}, {"greedy", MtpProposal::greedy},
      {"sample", MtpProposal::sample},     {"Greedy", std::nullopt},  {"random", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // This scoped value overrides the fixture's unset one for this case only.
    ScopedEnv env("PIMLET_MTP_PROPOSAL", c.value);
    lines_.clear();
    if (c.proposal) {
      const auto drafter = make_mtp_drafter(*model_, drafter_path_.string());
      ASSERT_NE(drafter, nullptr) << (lines_.empty() ? "" : lines_.back());
      EXPECT_EQ(drafter->proposal, *c.proposal);
      const std::string mode = *c.proposal == MtpProposal::greedy ? "greedy" : "sample";
      // The last log line of a built drafter reports its 2 layers, load and warm-up times, device
      // memory, and ends with the chosen mode.
      EXPECT_TRUE(
          std::regex_match(lines_.back(), std::regex(R"(\[llama\] mtp drafter .* layers=2 load=\d+ms warm-up=\d+ms )"
                                                     R"(device=\d+MB proposal=)" +
                                                     mode)))
          << lines_.back();
    } else {
      EXPECT_EQ(unavailable(drafter_path_.string()), "PIMLET_MTP_PROPOSAL must be sample or greedy");
    }
  }
}

TEST_P(LlamaMtpDrafterTest, RefusesWhatIsNotAMatchingDrafter) {
  const auto missing = (std::filesystem::temp_directory_path() / "pimlet-no-drafter.gguf").string();
  // A missing file and a directory both get the same not-found reason, and the target file itself
  // is refused by its architecture.
  EXPECT_EQ(unavailable(missing), "MTP drafter file not found: " + missing);
  const auto folder = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(unavailable(folder), "MTP drafter file not found: " + folder);
  EXPECT_EQ(unavailable(target_path_.string()),
            "MTP drafter architecture 'gemma4' is not supported (gemma4-assistant only)");
  // The refused drafter left the target as it was: it still decodes and gives logits.
  LlamaTextModel text(*model_);
  text.forward(tokens(5, 1), LogitsMode::last);
  EXPECT_NE(text.logits(-1), nullptr);
}

TEST_P(LlamaMtpDrafterTest, WarmUpLeavesTheTargetEmpty) {
  const auto drafter = make_mtp_drafter(*model_, drafter_path_.string());
  ASSERT_NE(drafter, nullptr);
  // The 32-wide embedding and 262,144-token vocabulary are the tiny fixture's shape.
  EXPECT_EQ(drafter->embedding_width(), 32);
  EXPECT_EQ(drafter->vocabulary_size(), 262144);
  EXPECT_EQ(drafter->nextn_layers(), 2);
  EXPECT_GT(drafter->warm_up_ms(), 0.0);
  EXPECT_EQ(drafter->draft_count(), 0u) << "the warm-up's drafts are not counted";
  // -1 means sequence 0 holds no positions: whatever the warm-up decoded was removed from the
  // target's cache.
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(model_->context), 0), -1);
}

TEST_P(LlamaMtpDrafterTest, DraftsFromTheTargetsHiddenState) {
  LlamaTextModel text(*model_);
  const auto drafter = make_mtp_drafter(*model_, drafter_path_.string());
  ASSERT_NE(drafter, nullptr);

  const auto prompt = tokens(40, 3);
  text.forward(prompt, LogitsMode::last);
  int entered = 0;
  int left = 0;
  // The hooks count GPU turns, and each of the three drafts must enter and leave exactly once.
  install_gpu_turns({[&] { ++entered; }, [&] { ++left; }});
  // The second argument picks the target row whose hidden state is read. -1 is the last decoded
  // row, as the row-1 check below confirms.
  const Row first = copy_row(drafter->draft(4242, -1, text.size()));
  const Row again = copy_row(drafter->draft(4242, -1, text.size()));
  const Row other = copy_row(drafter->draft(777, -1, text.size()));
  install_gpu_turns({});
  EXPECT_EQ(entered, 3);
  EXPECT_EQ(left, 3);
  EXPECT_EQ(drafter->draft_count(), 3u);
  EXPECT_EQ(max_difference(first, again), 0.0f) << "drafting does not change the target";
  EXPECT_GT(max_difference(first, other), 0.0f) << "the drafted token matters";
  EXPECT_EQ(text.size(), 40) << "the drafter adds nothing to the shared cache";

  // A verify step: both rows carry a hidden state; drafting from row 1 follows the second token.
  const std::int32_t pending = 4242;
  // The greedy proposal is the index of the largest drafted logit.
  const std::int32_t proposal = static_cast<std::int32_t>(std::max_element(first.begin(), first.end()) - first.begin());
  // Decoding both tokens with every row kept leaves a hidden state for rows 0 and 1.
  text.forward(std::vector<std::int32_t>{pending, proposal}, LogitsMode::all);
  const Row from_row1 = copy_row(drafter->draft(99, 1, text.size()));
  // Cutting the proposal and decoding it alone makes it the last row, so drafting from -1 must
  // match drafting from row 1 up to rounding.
  text.truncate(text.size() - 1);
  text.forward(std::vector<std::int32_t>{proposal}, LogitsMode::last);
  const Row from_last = copy_row(drafter->draft(99, -1, text.size()));
  EXPECT_TRUE(same_up_to_rounding(from_row1, from_last));

  // The last step decoded a single token, so there is no row 5 and draft must throw.
  try {
    drafter->draft(1, 5, text.size());
    ADD_FAILURE() << "an absent row was drafted from";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "MTP target hidden row unavailable");
  }
}

}  // namespace
}  // namespace pimlet::llama
