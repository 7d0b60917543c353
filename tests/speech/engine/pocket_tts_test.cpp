/*
 * Tests how PocketTTS loads its models and voices. It picks model variants from the files in a
 * folder and the PIMLET_POCKET_DECODER setting, checks its optional npy tables, builds a flow step
 * schedule, and keeps voice embeddings in a per-name table backed by cache files. Each test builds
 * a ModelSet in a temporary folder, constructs the engine from its Config, and reads the engine's
 * accessors. The voice tests control file modification times so that the cache-or-encode choice in
 * voice_embedding can be seen from the shape of the result. The last test covers the Tensor
 * helpers squeeze, reshape and concat.
 */
#include "speech/engine/pocket_tts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/engine/voice_embedding_file.h"
#include "tests/speech/engine/ort_fixtures.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::pocket_tts {
namespace {

namespace fs = std::filesystem;

// A models folder of tiny stand-ins: the tokenizer, an encoder, and a plain model under each of the
// given file names (the loader only needs the names and the graphs to load).
class ModelSet {
 public:
  // The encoder argument picks which test graph is copied as mimi_encoder.onnx, so a test can vary
  // the encoder's output rank, width or failure. Every other graph is plain_add, copied once as
  // the text conditioner and once under each listed variant name.
  explicit ModelSet(const std::vector<std::string>& files, const std::string& encoder = "encoder_rank3") {
    fs::copy_file(test::test_models_dir() / "spm-tiny.model", models() + "/tokenizer.model");
    fs::copy_file(test::speech_model(encoder), models() + "/mimi_encoder.onnx");
    fs::copy_file(test::speech_model("plain_add"), models() + "/text_conditioner.onnx");
    for (const auto& f : files) fs::copy_file(test::speech_model("plain_add"), models() + "/" + f);
    fs::create_directories(voices());
  }
  std::string models() const { return dir_.path().string(); }
  std::string voices() const { return dir_ / "voices"; }
  // Only the two folders and the soura flag are passed to engine_config; tests that need other
  // fields, such as flow_steps, change the returned Config.
  Config config(bool soura = false) const { return engine_config(models(), voices(), soura); }

 private:
  test::SpeechTempDir dir_;
};

// With every name present, the loader is expected to take flow_lm_main_delta_attn_flow and
// mimi_decoder_delta_convtr and to load no separate flow model.
const std::vector<std::string> kAllVariants = {
    "flow_lm_main_delta_attn_flow_int8.onnx", "flow_lm_main_delta_attn_int8.onnx", "flow_lm_main_delta_flow_int8.onnx",
    "flow_lm_main_delta_int8.onnx",           "flow_lm_main_int8.onnx",            "flow_lm_flow_int8.onnx",
    "mimi_decoder_delta_convtr_int8.onnx",    "mimi_decoder_delta_attn_int8.onnx", "mimi_decoder_delta_int8.onnx",
    "mimi_decoder_int8.onnx"};

// The expected label is the file name without ".onnx". Of the decoder settings tried, only exactly
// "0" moves the decoder down from delta_convtr to delta_attn; "00" and "1" act as if the variable
// were unset.
TEST(PocketTTSModelSet, TakesTheMostCapableVariantPresent) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::optional<std::string> decoder_setting;
    std::string main, flow, decoder;  // flow empty: none loaded
  };
  const std::vector<Case> cases = {
      {"all present", kAllVariants, std::nullopt, "flow_lm_main_delta_attn_flow_int8", "", "mimi_decoder_delta_convtr_int8"},
      {"decoder setting 0", kAllVariants, "0", "flow_lm_main_delta_attn_flow_int8", "", "mimi_decoder_delta_attn_int8"},
      {"decoder setting 00", kAllVariants, "00", "flow_lm_main_delta_attn_flow_int8", "", "mimi_decoder_delta_convtr_int8"},
      {"decoder setting 1", kAllVariants, "1", "flow_lm_main_delta_attn_flow_int8", "", "mimi_decoder_delta_convtr_int8"},
      {"delta main with its flow model",
       {"flow_lm_main_delta_int8.onnx", "flow_lm_flow_int8.onnx", "mimi_decoder_int8.onnx"},
       std::nullopt, "flow_lm_main_delta_int8", "flow_lm_flow_int8", "mimi_decoder_int8"},
      {"plain decoder delta", {"flow_lm_main_int8.onnx", "flow_lm_flow_int8.onnx", "mimi_decoder_delta_int8.onnx"},
       "0", "flow_lm_main_int8", "flow_lm_flow_int8", "mimi_decoder_delta_int8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // ScopedEnv sets the variable, or clears it for nullopt, and is declared before the engine so
    // it is still in force while the constructor reads it.
    test::ScopedEnv decoder("PIMLET_POCKET_DECODER", c.decoder_setting);
    ModelSet set(c.files);
    PocketTTS tts(set.config());
    EXPECT_EQ(tts.flow_lm_main()->label, c.main);
    // A fused flow is expected exactly when the case lists no separate flow model.
    EXPECT_EQ(tts.fused_flow(), c.flow.empty());
    EXPECT_EQ(tts.flow_lm_flow() == nullptr ? "" : tts.flow_lm_flow()->label, c.flow);
    EXPECT_EQ(tts.mimi_decoder()->label, c.decoder);
    EXPECT_EQ(tts.mimi_encoder()->label, "mimi_encoder");
    EXPECT_NE(tts.main_runner(), nullptr);
    EXPECT_NE(tts.decoder_runner(), nullptr);
    // The default config gives one flow step spanning 0 to 1, so dt is 1.
    EXPECT_EQ(tts.flow_schedule(), (std::vector<std::pair<float, float>>{{0.0f, 1.0f}}));
    EXPECT_EQ(tts.flow_dt(), 1.0f);
    // With no bos_before_voice.npy in the folder, the prefix tensor has an empty shape.
    EXPECT_TRUE(tts.bos_before_voice().shape.empty());
    EXPECT_EQ(tts.tokenize("License.").shape[0], 1);
  }
  // With no flow_lm_main file of any kind, construction must throw an Ort::Exception whose text
  // names flow_lm_main_int8.onnx.
  ModelSet none({"flow_lm_flow_int8.onnx", "mimi_decoder_int8.onnx"});
  try {
    PocketTTS tts(none.config());
    ADD_FAILURE() << "no exception";
  } catch (const Ort::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("flow_lm_main_int8.onnx"), std::string::npos) << e.what();
  }
}

// Soura vectors are checked only when soura is on and must be 6 x 1024 finite floats; any fault
// gives one fixed message. bos_before_voice must be 1 x 4 x 1024.
TEST(PocketTTSModelSet, ChecksItsTables) {
  auto write_npy = [](const std::string& path, const std::string& shape, std::vector<float> data) {
    test::write_bytes(path, test::npy_bytes(test::npy_header(shape), data));
  };
  // 6144 = 6 x 1024 matches the accepted shape, so index 4000 puts the NaN inside otherwise valid
  // data.
  std::vector<float> soura(6144, 0.1f), nan_soura = soura;
  nan_soura[4000] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    bool soura;
    std::string file, shape;
    std::vector<float> data;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"soura of 6 x 1023", true, "soura_vectors.npy", "(6, 1023)", std::vector<float>(6138, 0.1f),
       "Missing or invalid Soura vectors; run tools/make_soura_onnx"},
      {"soura with a NaN", true, "soura_vectors.npy", "(6, 1024)", nan_soura,
       "Missing or invalid Soura vectors; run tools/make_soura_onnx"},
      {"soura missing", true, "", "", {}, "Missing or invalid Soura vectors; run tools/make_soura_onnx"},
      {"soura file not read without soura", false, "soura_vectors.npy", "(", {}, ""},
      {"bos of 1 x 4 x 512", false, "bos_before_voice.npy", "(1, 4, 512)", std::vector<float>(2048, 0.0f),
       "Unexpected bos_before_voice.npy shape"},
      {"bos of 1 x 4 x 1024", false, "bos_before_voice.npy", "(1, 4, 1024)", std::vector<float>(4096, 0.5f), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelSet set(kAllVariants);
    // The "soura missing" case has no file name, so nothing is written.
    if (!c.file.empty()) write_npy(set.models() + "/" + c.file, c.shape, c.data);
    try {
      PocketTTS tts(set.config(c.soura));
      // Getting here means construction succeeded, which a case may only do when it expects no
      // error.
      EXPECT_TRUE(c.error.empty());
      if (c.file == "bos_before_voice.npy") {
        EXPECT_EQ(tts.bos_before_voice().shape, (std::vector<std::int64_t>{1, 4, 1024}));
      }
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Four flow steps: (0, .25), (.25, .5), (.5, .75), (.75, 1).
  ModelSet set(kAllVariants);
  Config config = set.config();
  // Four steps give dt = 1 / 4 = 0.25, with intervals ending at 0.25, 0.5, 0.75 and 1.
  config.flow_steps = 4;
  PocketTTS tts(config);
  EXPECT_EQ(tts.flow_schedule().size(), 4u);
  EXPECT_EQ(tts.flow_schedule()[3], (std::pair<float, float>{0.75f, 1.0f}));
  EXPECT_EQ(tts.flow_dt(), 0.25f);
}

// Only the last component after either "/" or "\\" is kept, its last extension is replaced, and
// the result goes under folder/.cache. So "name.tar.gz" becomes "name.tar.emb", "noext" keeps its
// whole name, and ".hidden" is read as all extension, leaving ".emb".
TEST(VoiceCacheFile, NamesAndPaths) {
  EXPECT_EQ(cache_file_path("voices", "voices/a.wav", "emb"), "voices/.cache/a.emb");
  EXPECT_EQ(cache_file_path("voices", "voices/sub/a.mp3", "emb"), "voices/.cache/a.emb");
  EXPECT_EQ(cache_file_path("voices", "/abs/dir/x.wav", "kv"), "voices/.cache/x.kv");
  EXPECT_EQ(cache_file_path("v", "dir\\name.tar.gz", "emb"), "v/.cache/name.tar.emb");
  EXPECT_EQ(cache_file_path("v", "noext", "emb"), "v/.cache/noext.emb");
  EXPECT_EQ(cache_file_path("v", ".hidden", "emb"), "v/.cache/.emb");
}

// The file layout is a 4-byte magic, an int32 rank, rank int64 extents, then float32 data. Ranks 0
// and 11 are refused, as are non-positive extents and data shorter than the product of the
// extents. Floats past the product are tolerated but not kept.
TEST(VoiceCacheFile, RefusesMalformedFiles) {
  // Fields are appended in host byte order, the same way the parser reads them.
  auto bytes = [](std::uint32_t magic, std::int32_t rank, std::vector<std::int64_t> dims, std::size_t floats) {
    std::string b;
    auto put = [&](const void* p, std::size_t n) { b.append(static_cast<const char*>(p), n); };
    put(&magic, 4);
    put(&rank, 4);
    for (const auto d : dims) put(&d, 8);
    const std::vector<float> data(floats, 0.5f);
    put(data.data(), floats * 4);
    return b;
  };
  // The magic the parser accepts; the "wrong magic" case differs from it only in its lowest byte.
  const std::uint32_t emb1 = 0x31424D45;
  struct Case {
    const char* what;
    std::string file;
    bool ok;
  };
  const std::int64_t big = std::int64_t{1} << 40;
  // In "extents wrapping", 2^40 x 2^40 is already 2^80, which is 0 modulo 2^64, so the parser must
  // catch the overflow and not compare 6 floats against a wrapped count. The 20-byte cut keeps the
  // magic, the rank and one and a half extents.
  const std::vector<Case> cases = {
      {"good", bytes(emb1, 3, {1, 2, 3}, 6), true},
      {"good with bytes after", bytes(emb1, 3, {1, 2, 3}, 7), true},
      {"rank 0", bytes(emb1, 0, {}, 1), false},
      {"rank 11", bytes(emb1, 11, std::vector<std::int64_t>(11, 1), 1), false},
      {"zero extent", bytes(emb1, 2, {0, 3}, 3), false},
      {"negative extent", bytes(emb1, 2, {-1, 3}, 3), false},
      {"wrong magic", bytes(0x31424D46, 3, {1, 2, 3}, 6), false},
      {"short data", bytes(emb1, 3, {1, 2, 3}, 5), false},
      {"extents wrapping to a small count", bytes(emb1, 3, {big, big, big}, 6), false},
      {"cut in the extents", bytes(emb1, 3, {1, 2, 3}, 0).substr(0, 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = parse_embedding(reinterpret_cast<const unsigned char*>(c.file.data()), c.file.size());
    EXPECT_EQ(t.has_value(), c.ok);
    if (t) {
      // Only the 1 x 2 x 3 = 6 floats the extents call for are kept, even when a seventh follows.
      EXPECT_EQ(t->data.size(), 6u);
    }
  }
  test::SpeechTempDir dir;
  // A missing file reads as empty, and a write into a folder that does not exist returns false
  // instead of creating it.
  EXPECT_FALSE(read_embedding_file(dir / "missing.emb"));
  ASSERT_TRUE(write_embedding_file(dir / "a.emb", Tensor({1, 2, 2}, {1, 2, 3, 4})));
  const auto back = read_embedding_file(dir / "a.emb");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->shape, (std::vector<std::int64_t>{1, 2, 2}));
  EXPECT_EQ(back->data, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_FALSE(write_embedding_file(dir / "no-folder/a.emb", Tensor({1}, {1})));
}

// A prompt of n samples as a float WAV in the voices folder.
void write_prompt(const std::string& path, std::size_t n, float level = 0.25f) {
  // Writes a 24 kHz mono float WAV of a slow sine, creating parent folders first; with
  // encoder_rank3, n samples encode to n / 4 frames, for example 400 to 100.
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = level * std::sin(0.01f * static_cast<float>(i));
  fs::create_directories(fs::path(path).parent_path());
  test::write_bytes(path, test::wav_bytes(24000, 1, samples));
}

void set_age(const std::string& path, int seconds_ago) {
  // Moves the file's modification time into the past; voice_embedding compares these times to
  // choose between the cache and the encoder.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// A cache file is used when it is not older than its sample, or when there is no sample at all. An
// older one is encoded again and overwritten.
TEST(VoiceEmbedding, UsesFreshCacheFilesAndRewritesStaleOnes) {
  struct Case {
    const char* what;
    bool sample;
    int sample_age, cache_age;  // seconds
    bool cache_used;
  };
  const std::vector<Case> cases = {
      {"cache as new as the sample", true, 100, 100, true},
      {"cache newer", true, 100, 10, true},
      {"cache older", true, 10, 100, false},
      {"cache without its sample", false, 0, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelSet set(kAllVariants);
    PocketTTS tts(set.config());
    const std::string sample = set.voices() + "/a.wav", emb = set.voices() + "/.cache/a.emb";
    fs::create_directories(set.voices() + "/.cache");
    // A [1, 2, 4] tensor of nines cannot come from encoding 400 samples, which gives [1, 100, 4],
    // so the shape shows which path was taken.
    ASSERT_TRUE(write_embedding_file(emb, Tensor({1, 2, 4}, {9, 9, 9, 9, 9, 9, 9, 9})));
    if (c.sample) write_prompt(sample, 400);
    if (c.sample) set_age(sample, c.sample_age);
    set_age(emb, c.cache_age);
    const Tensor& e = tts.voice_embedding("a.wav");
    EXPECT_EQ(tts.fresh_encoding(), !c.cache_used);
    EXPECT_EQ(e.shape, c.cache_used ? (std::vector<std::int64_t>{1, 2, 4}) : (std::vector<std::int64_t>{1, 100, 4}));
    EXPECT_EQ(read_embedding_file(emb)->shape, e.shape);  // a stale file was rewritten with the new embedding
  }
}

// The cache file here is newer than its sample, so only its content can reject it.
TEST(VoiceEmbedding, IgnoresBrokenCacheFiles) {
  ModelSet set(kAllVariants);
  PocketTTS tts(set.config());
  write_prompt(set.voices() + "/b.wav", 40);
  set_age(set.voices() + "/b.wav", 100);
  fs::create_directories(set.voices() + "/.cache");
  const std::string emb = set.voices() + "/.cache/b.emb";
  std::string broken = "EMB1";
  // Rank 3 with three extents of 2^40 makes an element count that overflows, and the 64 zero bytes
  // cannot be mistaken for a short file. The engine must drop the file and encode 40 samples to
  // [1, 10, 4].
  const std::int32_t rank = 3;
  const std::int64_t big = std::int64_t{1} << 40;
  broken.append(reinterpret_cast<const char*>(&rank), 4);
  for (int i = 0; i < 3; ++i) broken.append(reinterpret_cast<const char*>(&big), 8);
  broken.append(64, '\0');
  test::write_bytes(emb, broken);
  EXPECT_EQ(tts.voice_embedding("b.wav").shape, (std::vector<std::int64_t>{1, 10, 4}));
  EXPECT_TRUE(tts.fresh_encoding());
}

// Rank 4 and rank 2 encoder outputs are both brought to [1, 20, 4] from 80 samples. A rank 1
// output, or a rank 4 output whose leading extent is 2, throws, and no cache file is left behind.
TEST(VoiceEmbedding, ShapesEncoderOutputs) {
  struct Case {
    const char* encoder;
    std::string error;  // empty: [1, T, 4] (or [1, T, 2])
  };
  for (const auto& c : std::vector<Case>{{"encoder_rank4", ""},
                                         {"encoder_rank2", ""},
                                         {"encoder_rank1", "Unexpected voice encoder output"},
                                         {"encoder_rank4_lead2", "Unexpected voice encoder output"}}) {
    SCOPED_TRACE(c.encoder);
    ModelSet set(kAllVariants, c.encoder);
    PocketTTS tts(set.config());
    write_prompt(set.voices() + "/v.wav", 80);
    if (c.error.empty()) {
      EXPECT_EQ(tts.voice_embedding("v.wav").shape, (std::vector<std::int64_t>{1, 20, 4}));
    } else {
      try {
        tts.voice_embedding("v.wav");
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      EXPECT_FALSE(fs::exists(set.voices() + "/.cache/v.emb"));
    }
  }
}

TEST(VoiceEmbedding, PrependsTheStartOfVoicePrefix) {
  // encoder_d1024 makes 1024-wide frames, one per 1024 samples here, so 60 x 1024 samples give 60
  // frames; the 4 bos rows bring that to 64.
  ModelSet set(kAllVariants, "encoder_d1024");
  std::vector<float> bos(4096);
  // A ramp makes each float unique, so the comparison below also checks where the prefix was
  // placed.
  for (std::size_t i = 0; i < bos.size(); ++i) bos[i] = 0.001f * static_cast<float>(i);
  test::write_bytes(set.models() + "/bos_before_voice.npy", test::npy_bytes(test::npy_header("(1, 4, 1024)"), bos));
  write_prompt(set.voices() + "/p.wav", 60 * 1024);
  // Backdating the sample makes every cache written later count as fresh, so later blocks test
  // only the prefix check.
  set_age(set.voices() + "/p.wav", 100);
  {
    PocketTTS tts(set.config());
    const Tensor& e = tts.voice_embedding("p.wav");
    EXPECT_EQ(e.shape, (std::vector<std::int64_t>{1, 64, 1024}));
    EXPECT_EQ(std::vector<float>(e.data.begin(), e.data.begin() + 4096), bos);
    EXPECT_TRUE(tts.fresh_encoding());
    // A 512-wide tensor cannot take the 1024-wide prefix and is refused.
    EXPECT_THROW(tts.prepend_bos(Tensor({1, 3, 512})), std::runtime_error);
    EXPECT_EQ(tts.prepend_bos(e).shape, e.shape);  // already prefixed
  }
  const std::string emb = set.voices() + "/.cache/p.emb";
  EXPECT_EQ(read_embedding_file(emb)->shape, (std::vector<std::int64_t>{1, 64, 1024}));
  {
    PocketTTS tts(set.config());
    EXPECT_EQ(tts.voice_embedding("p.wav").shape, (std::vector<std::int64_t>{1, 64, 1024}));
    EXPECT_FALSE(tts.fresh_encoding());  // the cached file passed the prefix check
  }
  // A cached embedding made without the prefix is encoded again.
  ASSERT_TRUE(write_embedding_file(emb, Tensor({1, 60, 1024})));
  PocketTTS tts(set.config());
  EXPECT_EQ(tts.voice_embedding("p.wav").shape, (std::vector<std::int64_t>{1, 64, 1024}));
  EXPECT_TRUE(tts.fresh_encoding());
}

// Entries are keyed by the name exactly as given. A repeat returns the same reference without
// encoding, while "./a.wav" gets its own entry, loaded from the a.emb file the first call wrote.
// Absolute names are cached by their last component.
TEST(VoiceEmbedding, KeepsOneEntryPerNameAndLimitsPrompts) {
  ModelSet set(kAllVariants);
  PocketTTS tts(set.config());
  write_prompt(set.voices() + "/a.wav", 40);
  const Tensor& first = tts.voice_embedding("a.wav");
  EXPECT_TRUE(tts.fresh_encoding());
  EXPECT_EQ(&tts.voice_embedding("a.wav"), &first);
  EXPECT_FALSE(tts.fresh_encoding());
  EXPECT_NE(&tts.voice_embedding("./a.wav"), &first);  // another name: another entry (from the cache file)
  EXPECT_EQ(tts.current_voice(), "./a.wav");
  // An absolute name is read from its own path and cached under the voices folder.
  test::SpeechTempDir elsewhere;
  write_prompt(elsewhere / "x.wav", 400);
  EXPECT_EQ(tts.voice_embedding(elsewhere / "x.wav").shape, (std::vector<std::int64_t>{1, 100, 4}));
  EXPECT_TRUE(fs::exists(set.voices() + "/.cache/x.emb"));
  // 40 s are cut to 720,000 samples; exactly 720,000 stay whole.
  for (const std::size_t n : {std::size_t{960000}, std::size_t{720000}}) {
    // 960,000 and 720,000 samples both end up with 720,000 / 4 = 180,000 frames.
    const std::string name = "long" + std::to_string(n) + ".wav";
    write_prompt(set.voices() + "/" + name, n);
    EXPECT_EQ(tts.voice_embedding(name).shape, (std::vector<std::int64_t>{1, 180000, 4}));
  }
}

TEST(VoiceEmbedding, EncoderFailureChangesNothing) {
  // Encoder errors pass through as Ort::Exception. Neither a cache file nor a table entry is kept,
  // so a repeat call runs the encoder again. A missing sample throws std::runtime_error instead.
  ModelSet set(kAllVariants, "encoder_sevens");
  PocketTTS tts(set.config());
  write_prompt(set.voices() + "/s.wav", 40);  // not a multiple of 7: the encoder fails
  EXPECT_THROW(tts.voice_embedding("s.wav"), Ort::Exception);
  EXPECT_FALSE(fs::exists(set.voices() + "/.cache/s.emb"));
  EXPECT_THROW(tts.voice_embedding("s.wav"), Ort::Exception);  // nothing was stored under the name
  EXPECT_THROW(tts.voice_embedding("missing.wav"), std::runtime_error);
}

TEST(TensorOps, SqueezeReshapeConcat) {
  // squeeze removes an axis only if its extent is 1, and a negative axis counts from the end.
  // Squeezing the only axis of a rank-1 tensor keeps its shape.
  const Tensor t({1, 3, 1, 2}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(t.squeeze(0).shape, (std::vector<std::int64_t>{3, 1, 2}));
  EXPECT_EQ(t.squeeze(-1).shape, (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(t.squeeze(1).shape, t.shape);
  EXPECT_EQ(Tensor({1}, {7}).squeeze(-1).shape, std::vector<std::int64_t>{1});
  Tensor r = t;
  // -1 is inferred from the element count: 6 / 2 = 3.
  r.reshape({2, -1});
  EXPECT_EQ(r.shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(Tensor(std::vector<std::int64_t>{0, 3}).data.size(), 3u);  // extents below 2 count as 1
  const Tensor a({2, 1, 2}, {1, 2, 3, 4}), b({2, 2, 2}, {5, 6, 7, 8, 9, 10, 11, 12});
  // For each of the 2 outer blocks, the output takes a's 1 row and then b's 2 rows: 1 2 | 5 6 7 8,
  // then 3 4 | 9 10 11 12.
  const Tensor joined = concat({&a, &b}, -2);
  EXPECT_EQ(joined.shape, (std::vector<std::int64_t>{2, 3, 2}));
  EXPECT_EQ(joined.data, (std::vector<float>{1, 2, 5, 6, 7, 8, 3, 4, 9, 10, 11, 12}));
  // An empty list and a tensor whose data is shorter than its shape both throw.
  EXPECT_THROW(concat({}, 0), std::runtime_error);
  const Tensor short_one({2, 2, 2}, {1, 2});
  EXPECT_THROW(concat({&a, &short_one}, 1), std::runtime_error);
}

}  // namespace
}  // namespace pimlet::pocket_tts
