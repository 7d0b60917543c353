/*
 * Tests that load_text_tokenizer and tokenize_text give the SentencePiece processor's own ids as a
 * [1, n] int64 tensor, that a failed load throws with the processor's status text, and that
 * engine_config lays the engine's fixed choices over Config's defaults.
 */
#include "speech/engine/text_tokenizer.h"

#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "speech/engine/config.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::pocket_tts {
namespace {

TEST(TextTokenizer, TokenizesWithTheProcessorsOwnIds) {
  const auto tokenizer = load_text_tokenizer((test::test_models_dir() / "spm-tiny.model").string());
  // The empty string checks that an empty text gives shape [1, 0].
  for (const std::string text : {"License.", "The software is provided as is, without warranty.", ""}) {
    SCOPED_TRACE(text);
    std::vector<int> expected;
    ASSERT_TRUE(tokenizer->Encode(text, &expected).ok());
    const Int64Tensor t = tokenize_text(*tokenizer, text);
    ASSERT_EQ(t.shape, (std::vector<std::int64_t>{1, static_cast<std::int64_t>(expected.size())}));
    EXPECT_EQ(t.data, std::vector<std::int64_t>(expected.begin(), expected.end()));
  }
}

TEST(TextTokenizer, LoadFailuresCarrySentencepiecesStatus) {
  test::SpeechTempDir dir;
  test::write_bytes(dir / "garbage.model", std::string("\x0a\xff\xff\xff\xff\x0f", 6));
  // A missing file and an unreadable file must both give the prefix followed by the exact status a
  // direct Load reports.
  for (const std::string& path : {dir / "tokenizer.model", dir / "garbage.model"}) {
    SCOPED_TRACE(path);
    sentencepiece::SentencePieceProcessor probe;
    const std::string status = probe.Load(path).ToString();
    try {
      load_text_tokenizer(path);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to load tokenizer: " + status);
    }
  }
  sentencepiece::SentencePieceProcessor probe;
  // Confirms that the missing-file case really is a not-found status, so the two paths cover
  // different failures.
  EXPECT_EQ(probe.Load(dir / "tokenizer.model").ToString().rfind("Not found: ", 0), 0u);
}

TEST(EngineConfig, LaysTheEnginesChoicesOverTheBaseValues) {
  const Config base;
  EXPECT_FLOAT_EQ(base.temperature, 0.7f);
  EXPECT_EQ(base.ar_threads, 0);
  EXPECT_EQ(base.gate_min_windows, 15);

  // The third argument sets `soura`; the models folder also gives the tokenizer path.
  const Config c = engine_config("m", "v", true);
  EXPECT_EQ(c.models_dir, "m");
  EXPECT_EQ(c.tokenizer_path, "m/tokenizer.model");
  EXPECT_EQ(c.voices_dir, "v");
  EXPECT_TRUE(c.soura);
  EXPECT_EQ(c.precision, "int8");
  EXPECT_FLOAT_EQ(c.temperature, 0.6f);
  EXPECT_FLOAT_EQ(c.eos_threshold, -4.0f);
  EXPECT_EQ(c.profile_dir, "");
  EXPECT_EQ((std::vector<int>{c.flow_steps, c.intra_threads, c.first_chunk_frames, c.chunk_frames, c.ar_threads,
                              c.decoder_threads, c.full_threads, c.frames_after_eos, c.gate_min_voiced, c.gate_skip,
                              c.gate_preroll, c.gate_min_windows, c.gate_max_quiet}),
            (std::vector<int>{1, 0, 1, 15, 3, 4, 2, -1, 2, 480, 2, 10, 3}));
  EXPECT_FALSE(c.print_info);
  EXPECT_TRUE(c.delta_flow && c.fused_attention && c.fused_convtr && c.fused_flow);
}

}  // namespace
}  // namespace pimlet::pocket_tts
