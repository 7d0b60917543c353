#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "speech/engine/kv_file.h"
#include "speech/engine/pocket_tts.h"
#include "speech/engine/sentence_stream.h"
#include "speech/engine/stateful_session.h"
#include "speech/engine/text_preparation.h"
#include "tests/speech/engine/tts_model_set.h"

namespace pimlet::pocket_tts {
namespace {

namespace fs = std::filesystem;

// The test main model counts its runs in its one state.
std::int64_t main_runs(PocketTTS& tts) {
  auto& states = tts.main_runner()->states();
  return states.i64[states.current][0][0];
}

struct Frames {
  std::vector<float> firsts;  // element 0 of each frame
  bool done = false;
  std::int32_t eos_frame = -1;
};

Frames generate(PocketTTS& tts, const std::string& sentence, bool last, std::int32_t max_frames) {
  const Tensor& voice = tts.voice_embedding("a.wav");
  const PreparedText prepared = prepare_text(sentence, tts.config().frames_after_eos);
  GenerationContext context = tts.condition(voice, tts.tokenize(prepared.text), max_frames,
                                            eos_allowance(sentence, prepared.frames_after_eos, last));
  Frames out;
  float frame[32];
  while (context.can_continue() && context.next_latent(frame)) out.firsts.push_back(frame[0]);
  out.done = context.done;
  out.eos_frame = context.eos_frame;
  return out;
}

TEST(Synthesis, FramesEndWithTheAllowanceAfterTheEndOfSpeech) {
  // Generation steps are the main model's runs 2, 3, ...; its logit is -4.0 at run 4 (no end: the test
  // is strictly greater) and -3.9 at run 5, the fourth frame's step.
  struct Case {
    const char* what;
    const char* sentence;
    bool last;
    std::int32_t max_frames;
    std::size_t frames;
    bool done;
  };
  const std::vector<Case> cases = {
      {"one word: five frames from the end's step on", "Hello.", true, 500, 3 + 5, true},
      {"last sentence ending in a comma: none", "Well, hello,", true, 500, 3, true},
      {"not last, no full stop: one", "and then", false, 500, 3 + 1, true},
      {"frame limit first", "Hello.", true, 2, 2, false},
  };
  test::TtsModelSet set;
  PocketTTS tts(set.config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Frames f = generate(tts, c.sentence, c.last, c.max_frames);
    EXPECT_EQ(f.firsts.size(), c.frames);
    EXPECT_EQ(f.done, c.done);
    EXPECT_EQ(f.eos_frame, c.max_frames < 4 ? -1 : 3);
    // The flow step returns cond - noise: each latent is the main model's 0.1 + 0.01 * run.
    for (std::size_t k = 0; k < f.firsts.size(); ++k) EXPECT_NEAR(f.firsts[k], 0.1f + 0.01f * (k + 2), 1e-5f);
  }
}

TEST(Conditioning, SameVoiceAgainRestoresTheSnapshotWithoutFileOrVoicePass) {
  test::TtsModelSet set;
  PocketTTS tts(set.config());
  const std::string kv = set.voices() + "/.cache/a.kv";
  (void)generate(tts, "Hello.", true, 500);
  ASSERT_TRUE(fs::exists(kv));  // written after the fresh pass
  const VoiceSnapshot* snapshot = tts.voice_snapshot();
  fs::remove(kv);
  (void)generate(tts, "Hello.", true, 1);
  EXPECT_FALSE(fs::exists(kv));  // neither read nor rewritten: no voice pass ran
  EXPECT_EQ(tts.voice_snapshot(), snapshot);
  EXPECT_EQ(main_runs(tts), 3);  // the snapshot's run, the text's pass, one step
}

// A voice state cache file holding the main model's state with its run count at 40.
void write_marked_kv(PocketTTS& tts, const std::string& path) {
  auto& states = tts.main_runner()->states();
  states.i64[states.current][0][0] = 40;
  ASSERT_TRUE(write_kv_file(states.serialize(states.snapshot()), path));
}

TEST(Conditioning, VoiceStateFileIsUsedByItsTimeAndRebuiltOtherwise) {
  struct Case {
    const char* what;
    int sample_age, emb_age, kv_age;  // seconds; emb_age -1: no embedding cache (fresh encoding)
    bool blob_fits;
    bool used;
  };
  const std::vector<Case> cases = {
      {"as new as the sample", 100, 100, 100, true, true},
      {"newer than both", 100, 100, 10, true, true},
      {"older than the sample", 100, 100, 101, true, false},
      {"older than the embedding file", 200, 100, 150, true, false},
      {"freshly encoded voice", 100, -1, 0, true, false},
      {"blob of another model", 100, 100, 10, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TtsModelSet set;
    const std::string sample = set.voices() + "/a.wav", emb = set.voices() + "/.cache/a.emb",
                      kv = set.voices() + "/.cache/a.kv";
    {
      PocketTTS first(set.config());
      (void)first.voice_embedding("a.wav");  // writes the embedding cache file
      write_marked_kv(first, kv);
    }
    if (!c.blob_fits) {
      ASSERT_TRUE(write_kv_file({1, 0, 0, 0, 5, 0, 0, 0}, kv));
    }
    test::set_file_age(sample, c.sample_age);
    if (c.emb_age < 0) {
      fs::remove(emb);
    } else {
      test::set_file_age(emb, c.emb_age);
    }
    test::set_file_age(kv, c.kv_age);

    PocketTTS tts(set.config());
    (void)generate(tts, "Hello.", true, 1);
    EXPECT_EQ(main_runs(tts), c.used ? 40 + 2 : 1 + 2);
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(read_kv_file(kv, blob));
    PocketTTS check(set.config());
    ASSERT_TRUE(check.main_runner()->states().load(blob));
    EXPECT_EQ(main_runs(check), c.used ? 40 : 1);  // a stale file was rebuilt by the fresh pass
  }
}

TEST(Conditioning, FingerprintAndCacheNames) {
  EXPECT_EQ(cache_file_path("voices", "a.wav", "kv"), "voices/.cache/a.kv");
  EXPECT_EQ(cache_file_path("voices", "sub/a.mp3", "kv"), "voices/.cache/a.kv");
  const Tensor a({1, 2, 4}, {1, 2, 3, 4, 5, 6, 7, 8});
  Tensor b = a;
  EXPECT_EQ(PocketTTS::voice_fingerprint(a), PocketTTS::voice_fingerprint(b));
  b.data[7] = 9;  // the last value is always sampled
  EXPECT_NE(PocketTTS::voice_fingerprint(a), PocketTTS::voice_fingerprint(b));
  b = a;
  b.shape = {1, 4, 2};
  EXPECT_NE(PocketTTS::voice_fingerprint(a), PocketTTS::voice_fingerprint(b));
  // An empty tensor hashes its shape only; one value is taken once.
  EXPECT_NE(PocketTTS::voice_fingerprint(Tensor({1}, {})), PocketTTS::voice_fingerprint(Tensor({1}, {0.0f})));
}

// Every call of the float sink; `refuse_at` the call that returns false.
struct Calls {
  std::vector<std::vector<float>> calls;
  int refuse_at = -1;
  FloatSink sink() {
    return [this](const float* p, std::size_t n) {
      calls.emplace_back(p, p + n);
      return static_cast<int>(calls.size()) - 1 != refuse_at;
    };
  }
  // Indices of the calls that hold only zeros.
  std::vector<std::size_t> silent() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      bool zero = !calls[i].empty();
      for (const float v : calls[i]) zero = zero && v == 0.0f;
      if (zero) out.push_back(i);
    }
    return out;
  }
};

TEST(Synthesis, SentencesAreSeparatedByTheirPause) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t pause;
  };
  std::string long_piece;
  while (long_piece.size() < 400) long_piece += "word ";
  const std::vector<Case> cases = {
      {"two sentences ending in full stops", "Hello there. Good day.", 6360},
      {"a piece cut at 300 bytes", long_piece, 3600},
  };
  test::TtsModelSet set;
  PocketTTS tts(set.config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(split_sentences(c.text).size(), 2u);
    Calls out;
    tts.synthesize(c.text, "a.wav", out.sink(), 500);
    const auto silent = out.silent();
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(out.calls[silent[0]].size(), c.pause);
    EXPECT_GT(silent[0], 0u);
    EXPECT_LT(silent[0] + 1, out.calls.size());
    // The first sentence's tail is faded out to zero just before the pause.
    EXPECT_EQ(out.calls[silent[0] - 1].back(), 0.0f);
  }
}

TEST(Synthesis, RefusingSinkEndsTheRequestWithoutPauseOrNextSentence) {
  test::TtsModelSet set;
  PocketTTS tts(set.config());
  Calls out;
  out.refuse_at = 0;
  tts.synthesize("Hello there. Good day.", "a.wav", out.sink(), 500);
  EXPECT_EQ(out.calls.size(), 1u);
  EXPECT_TRUE(out.silent().empty());
}

}  // namespace
}  // namespace pimlet::pocket_tts
