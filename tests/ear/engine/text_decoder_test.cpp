// The token table and the text decoder on the set-up's one-layer decoder of the recogniser's sizes.
#include "ear/engine/text_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "tests/support/bit_compare.h"
#include "tests/support/ear_files.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::ear {
namespace {

// Every model here lives under the "ear" folder of the test models directory.
std::string ear_model(const char* name) { return (test::test_models_dir() / "ear" / name).string(); }

template <class Error, class F>
void expect_error(F f, const std::string& message, const char* what) {
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const Error& e) {
    // EXPECT_EQ between a const char* and a std::string compares the text, not the pointers.
    EXPECT_EQ(e.what(), message) << what;
  }
}

// One decoder for the suite: loading the 151,936-token vocabulary takes a moment.
class TextDecoderTest : public ::testing::Test {
 protected:
  // The suite's token budget of 1400 sets the limits the tests probe: a prefix of 1401 is refused,
  // and after 1202 active rows only 198 fit.
  static void SetUpTestSuite() {
    table_ = std::make_unique<TokenTable>(ear_model("decoder.gguf"));
    DecoderConfig config;
    config.path = ear_model("decoder.gguf");
    config.token_budget = 1400;
    config.threads = 2;
    decoder_ = std::make_unique<TextDecoder>(config, *table_);
  }
  static void TearDownTestSuite() {
    // The decoder goes first because it was built from *table_.
    decoder_.reset();
    table_.reset();
  }
  // Releasing after each test gives the next one an empty active cache, which
  // RefusedPrefixesAndDecodes checks. The saved prefix survives a release, as
  // PrefixIsSavedReusedAndTrimmedBack shows.
  void TearDown() override { decoder_->release(); }

  static std::vector<float> embed(const std::vector<std::int32_t>& ids) {
    // 1024 floats per id, the table's width.
    std::vector<float> out(ids.size() * 1024);
    table_->embed(ids, out.data());
    return out;
  }

  static std::unique_ptr<TokenTable> table_;
  static std::unique_ptr<TextDecoder> decoder_;
};
std::unique_ptr<TokenTable> TextDecoderTest::table_;
std::unique_ptr<TextDecoder> TextDecoderTest::decoder_;

TEST(EarTokenTable, RowsAndRefusals) {
  const TokenTable table(ear_model("decoder.gguf"));
  EXPECT_EQ(table.width(), 1024);
  EXPECT_EQ(table.rows(), 151936);
  std::vector<float> out(3 * 1024, 1.0F);
  table.embed(std::vector<std::int32_t>{0, 151935, 0}, out.data());
  // Clear low 16 bits mean every value is exactly representable in bf16, the upper half of a
  // float32.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(test::bits(out[i]) & 0xFFFFU, 0U) << "not bf16 at " << i;
  // Rows 0 and 2 both come from id 0 and must match, while row 1 from id 151935 must differ.
  EXPECT_EQ(std::memcmp(out.data(), out.data() + 2048, 1024 * sizeof(float)), 0);
  EXPECT_NE(std::memcmp(out.data(), out.data() + 1024, 1024 * sizeof(float)), 0);
  // 151936 is one past the last row, and negative ids are refused too.
  for (const std::int32_t id : {151936, -1}) {
    expect_error<std::invalid_argument>([&] { table.embed(std::vector<std::int32_t>{id}, out.data()); },
                                        "invalid embedding token", "out of the table");
  }
  // An empty id list writes nothing, so a null output is accepted.
  table.embed({}, nullptr);  // nothing to write

  // A float32 table is copied, then rounded.
  const TokenTable plain((test::test_models_dir() / "tiny-llama-f32.gguf").string());
  std::vector<float> row(static_cast<std::size_t>(plain.width()));
  plain.embed(std::vector<std::int32_t>{5}, row.data());
  EXPECT_EQ(plain.type(), 0U);
  EXPECT_TRUE(std::any_of(row.begin(), row.end(), [](float v) { return v != 0.0F; }));

  test::EarTempDir dir;
  // The whole file is read so it can be cut to its first quarter below.
  std::ifstream in(test::tiny_gemma_target(), std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"GGUF\x03\0\0\0garbage", "ear decoder GGUF unreadable: "},
      {whole.substr(0, whole.size() / 4), "ear token table past end of file"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("bad.gguf", c.bytes).string();
    try {
      const TokenTable bad(path);
      ADD_FAILURE() << c.message << ": read";
    } catch (const std::runtime_error& e) {
      // A message ending in a space expects the file path appended.
      const std::string want = c.message.back() == ' ' ? c.message + path : c.message;
      // ggml's reader may refuse a cut file itself: either way it is not read.
      if (std::string(e.what()) != "ear decoder GGUF unreadable: " + path) EXPECT_EQ(e.what(), want);
    }
  }
}

TEST(EarTextDecoder, RefusedConfigurations) {
  const TokenTable table(ear_model("decoder.gguf"));
  // Builds a valid config (budget 64, one thread) and applies one change, so each refusal comes
  // from that change alone.
  const auto with = [](auto change) {
    DecoderConfig c;
    c.path = ear_model("decoder.gguf");
    c.token_budget = 64;
    c.threads = 1;
    change(c);
    return c;
  };
  // Budgets of 0 and 4097 are refused, while the fixture's 1400 is accepted.
  expect_error<std::invalid_argument>([&] { TextDecoder d(with([](auto& c) { c.token_budget = 0; }), table); },
                                      "invalid decoder token budget", "budget 0");
  expect_error<std::invalid_argument>([&] { TextDecoder d(with([](auto& c) { c.token_budget = 4097; }), table); },
                                      "invalid decoder token budget", "budget 4097");
  expect_error<std::invalid_argument>([&] { TextDecoder d(with([](auto& c) { c.batch = 63; }), table); },
                                      "invalid decoder batch", "batch 63");
  // The check is case-sensitive: "BF16" is refused while kv_type_name reports "bf16".
  expect_error<std::invalid_argument>([&] { TextDecoder d(with([](auto& c) { c.kv_type = "BF16"; }), table); },
                                      "ear KV type must be auto, bf16 or f16", "BF16");
  // The wide table is 2048 wide against the 1024 of decoder.gguf.
  const TokenTable wide_table(ear_model("decoder-wide.gguf"));
  EXPECT_EQ(wide_table.width(), 2048);
  expect_error<std::runtime_error>(
      [&] { TextDecoder d(with([](auto& c) { c.path = ear_model("decoder-wide.gguf"); }), wide_table); },
      "ear decoder GGUF is not the Qwen3-ASR 0.6B decoder", "width 2048");
  const std::string other = (test::test_models_dir() / "tiny-llama-f32.gguf").string();
  // Its key length is read before the sizes are compared.
  expect_error<std::runtime_error>([&] { TextDecoder d(with([&](auto& c) { c.path = other; }), table); },
                                   "ear decoder GGUF lacks llama.attention.key_length", "another model");
  const std::string missing = (test::test_models_dir() / "ear" / "missing.gguf").string();
  // The error carries the full path that failed to open.
  expect_error<std::runtime_error>([&] { TextDecoder d(with([&](auto& c) { c.path = missing; }), table); },
                                   "cannot open " + missing, "missing file");
}

TEST(EarTextDecoder, FeedChunks) {
  // 1200 rows in chunks of at most 512 give 512, 512 and 1200 − 2 × 512 = 176, starting at 0, 512
  // and 1024. Only the last chunk asks for logits when the flag is set.
  const auto chunks = feed_chunks(1200, 512, true);
  ASSERT_EQ(chunks.size(), 3U);
  const std::uint64_t rows[] = {512, 512, 176};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].first, 512 * i);
    EXPECT_EQ(chunks[i].rows, rows[i]);
    EXPECT_EQ(chunks[i].logits, i == 2);
  }
  // Zero rows give no chunks at all.
  EXPECT_TRUE(feed_chunks(0, 512, true).empty());
  // With the flag false, not even the only chunk asks for logits.
  EXPECT_FALSE(feed_chunks(512, 512, false)[0].logits);
}

TEST_F(TextDecoderTest, ChoosesItsKvTypeAndReadsTheModel) {
  EXPECT_EQ(decoder_->kv_type_name(), "bf16");  // no device: flash attention on bf16
  EXPECT_TRUE(decoder_->flash_attention());
  EXPECT_EQ(decoder_->key_length(), 128);
  EXPECT_EQ(decoder_->scratch_rows(), 256U);
}

TEST_F(TextDecoderTest, PrefixIsSavedReusedAndTrimmedBack) {
  std::vector<std::int32_t> prefix(256);
  // The prefix is the 256 ids from 100 to 355.
  std::iota(prefix.begin(), prefix.end(), 100);
  const auto tail = embed({1, 2, 3});
  // Copies the 151936 logits of the last row so two runs can be compared with ==.
  const auto logits = [&] {
    const float* row = decoder_->decode(tail.data(), 3);
    return std::vector<float>(row, row + 151936);
  };
  const std::uint64_t hits = decoder_->prefix_hits();

  // A prefix not yet saved returns false and is decoded, leaving 256 active rows; the 3-row tail
  // then makes 259.
  EXPECT_FALSE(decoder_->restore_prefix(prefix));
  EXPECT_EQ(decoder_->active_length(), 256U);
  const auto fresh = logits();
  EXPECT_EQ(decoder_->active_length(), 259U);
  expect_error<std::logic_error>([&] { decoder_->restore_prefix(prefix); }, "prefix restore requires empty active cache",
                                 "restore while active");
  // Release empties the active cache but keeps the 256-token prefix saved.
  decoder_->release();
  EXPECT_EQ(decoder_->active_length(), 0U);
  EXPECT_EQ(decoder_->saved_prefix_length(), 256U);

  // The same head again: no decoding, and the tail sees exactly the cache it saw the first time.
  EXPECT_TRUE(decoder_->restore_prefix(prefix));
  EXPECT_EQ(decoder_->prefix_hits(), hits + 1);
  // The restored cache must give bit-identical logits to the first decode.
  EXPECT_EQ(logits(), fresh);
  decoder_->release();

  // 257 tokens are decoded but not kept.
  prefix.push_back(7);
  // The 257-token prefix returns false. After release nothing stays saved, so the earlier
  // 256-token prefix is gone too and the same 257 tokens miss again.
  EXPECT_FALSE(decoder_->restore_prefix(prefix));
  decoder_->release();
  EXPECT_EQ(decoder_->saved_prefix_length(), 0U);
  EXPECT_FALSE(decoder_->restore_prefix(prefix));
  decoder_->release();

  // A dropped prefix is decoded afresh.
  prefix.pop_back();
  // Nothing is saved at this point, so the 256 tokens are decoded again. drop_prefix then discards
  // them, so the next restore misses once more, yet the logits still match fresh.
  EXPECT_FALSE(decoder_->restore_prefix(prefix));
  decoder_->release();
  decoder_->drop_prefix();
  EXPECT_FALSE(decoder_->restore_prefix(prefix));
  EXPECT_EQ(logits(), fresh);
}

TEST_F(TextDecoderTest, RefusedPrefixesAndDecodes) {
  const std::vector<std::int32_t> empty;
  // Empty and 1401 tokens (one past the budget of 1400) are both refused as extents.
  expect_error<std::invalid_argument>([&] { decoder_->restore_prefix(empty); }, "invalid prefix extent", "empty");
  expect_error<std::invalid_argument>([&] { decoder_->restore_prefix(std::vector<std::int32_t>(1401, 1)); },
                                      "invalid prefix extent", "beyond the budget");
  for (const std::int32_t id : {151936, -1}) {
    expect_error<std::invalid_argument>([&] { decoder_->restore_prefix(std::vector<std::int32_t>{5, id}); },
                                        "invalid prefix token", "id out of range");
  }
  // The refusals leave the active cache empty.
  EXPECT_EQ(decoder_->active_length(), 0U);
  // {5, 6} is not saved, so it is decoded and leaves 2 active rows.
  ASSERT_FALSE(decoder_->restore_prefix(std::vector<std::int32_t>{5, 6}));
  const auto one = embed({9});
  // A count of 0 is refused with the same budget message.
  expect_error<std::length_error>([&] { decoder_->decode(one.data(), 0); }, "transcription exceeds decoder budget",
                                  "count 0");
  // 1,200 embeddings go in three feeds of at most 512 rows; the budget then leaves 198 positions.
  std::vector<float> many(1200 * 1024);
  for (std::size_t i = 0; i < 1200; ++i) std::memcpy(many.data() + i * 1024, one.data(), 1024 * sizeof(float));
  const float* logits = decoder_->decode(many.data(), 1200);
  EXPECT_TRUE(std::isfinite(logits[0]));
  // 2 prefix rows plus 1200 embeddings.
  EXPECT_EQ(decoder_->active_length(), 1202U);
  expect_error<std::length_error>([&] { decoder_->decode(many.data(), 199); }, "transcription exceeds decoder budget",
                                  "past the budget");
  // 198 rows fill the budget exactly, to 1400.
  decoder_->decode(many.data(), 198);
  EXPECT_EQ(decoder_->active_length(), 1400U);
}

}  // namespace
}  // namespace pimlet::ear
