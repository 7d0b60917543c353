/*
 * Tests the Silero voice-activity code: SileroModel's checks on its weight blob, SileroVad's
 * stream count and staggered start offsets, NativeVoiceProbe's handling of results, resets and
 * switch-off, and agreement with ONNX Runtime running the same network. The tests that only check
 * bookkeeping use seeded random weights. The comparison uses the real blob and the .onnx model
 * from the test models directory. That comparison runs in child processes, one per SIMD level
 * chosen through PIMLET_SIMD, each re-running this binary filtered to the child test.
 */
#include "voice/vad/silero_vad.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/tiny_gguf.h"
#include "tests/support/wav_file.h"
#include "voice/vad/native_voice_probe.h"
#include "voice/vad/silero_model.h"

// For the whole voice test program: ONNX Runtime keeps one small allocation of its own until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace pimlet {
namespace {

// The exact number of floats a blob must hold; the malformed cases use one float fewer and one
// more than this.
constexpr std::size_t kFloats = SileroWeights::float_count;

// Small random weights: enough for the stream bookkeeping, which does not care what the network says.
std::vector<float> seeded_blob(std::uint32_t seed, std::size_t count = kFloats) {
  // A fixed seed gives the same blob on every run with the same standard library, so a failing
  // case can be repeated.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> blob(count);
  for (float& v : blob) v = normal(rng);
  return blob;
}

// The set-up's blob, taken from the 16 kHz branch of silero_vad_v5.onnx.
std::vector<float> setup_blob() {
  // Reads exactly kFloats floats in the machine's byte order, straight into the vector's storage.
  const auto path = test::test_models_dir() / "silero_vad_v5.bin";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + path.string() + " (run scripts/setup)");
  std::vector<float> blob(kFloats);
  in.read(reinterpret_cast<char*>(blob.data()), static_cast<std::streamsize>(blob.size() * sizeof(float)));
  // A file shorter than kFloats floats throws here instead of leaving zero weights at the end of
  // the blob.
  if (in.gcount() != static_cast<std::streamsize>(blob.size() * sizeof(float))) throw std::runtime_error("short blob");
  return blob;
}

// Seed 7 is shared by every bookkeeping test, and the const shared pointer is the form SileroVad
// and NativeVoiceProbe take.
std::shared_ptr<const SileroModel> seeded_model() { return std::make_shared<const SileroModel>(seeded_blob(7)); }

// Each malformed blob must throw std::invalid_argument with its exact message; any other exception
// type escapes the loop and fails the whole test.
TEST(SileroModel, RefusesMalformedBlobs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::vector<float> blob;
    const char* message;
  } cases[] = {
      {"973,312 bytes", seeded_blob(1, kFloats - 1), "Invalid VAD weights"},
      {"973,320 bytes", seeded_blob(1, kFloats + 1), "Invalid VAD weights"},
      {"empty", {}, "Invalid VAD weights"},
      {"NaN in the LSTM", [&] { auto b = seeded_blob(2); b[SileroWeights::lstm_offset + 5] = nan; return b; }(),
       "Non-finite VAD weight"},
      {"infinite output bias", [&] { auto b = seeded_blob(3); b.back() = -inf; return b; }(), "Non-finite VAD weight"},
      {"infinite first window value", [&] { auto b = seeded_blob(4); b.front() = inf; return b; }(),
       "Non-finite VAD weight"},
  };
  // If the constructor returns, the blob was accepted and the case fails by name; otherwise the
  // message is compared.
  for (const auto& c : cases) {
    try {
      SileroModel model(c.blob);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  // A well-formed blob must come out packed, with the LSTM and first convolution at the sizes the
  // kernels expect.
  SileroModel model(seeded_blob(5));
  EXPECT_TRUE(model.weights().packed);
  EXPECT_EQ(model.weights().lstm.rows, 512u);
  EXPECT_EQ(model.weights().conv1.cols, 387u);
}

// A null model must throw at once, before any stream is built.
TEST(SileroVad, StreamCountAndStagger) {
  try {
    SileroVad vad(nullptr, 2);
    ADD_FAILURE() << "built without a model";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Missing VAD model");
  }
  // The requested count is clamped to between 1 and 8, and stream i skips i × (512 / n) samples
  // with integer division, so 3 streams give 0, 170 and 340 (not 341).
  const struct {
    std::size_t asked, streams;
    std::vector<std::uint64_t> skips;
  } cases[] = {
      {0, 1, {0}}, {1, 1, {0}}, {2, 2, {0, 256}}, {3, 3, {0, 170, 340}}, {8, 8, {0, 64, 128, 192, 256, 320, 384, 448}},
      {9, 8, {0, 64, 128, 192, 256, 320, 384, 448}},
  };
  for (const auto& c : cases) {
    SileroVad vad(seeded_model(), c.asked);
    ASSERT_EQ(vad.stream_count(), c.streams) << c.asked;
    for (std::size_t i = 0; i < c.streams; ++i) EXPECT_EQ(vad.stream(i).skip, c.skips[i]) << c.asked << " stream " << i;
  }
  // Pins Stream at 3,344 bytes, so any change to its layout shows up here at compile time.
  static_assert(sizeof(SileroVad::Stream) == 3'344);
}

// Frames of two sizes; every result is checked against a lone stream run on the same 512 samples.
TEST(NativeVoiceProbe, TwoStreamsAlternateEvery256Samples) {
  // The probe and the lone reference runs share one model, so their results can be compared
  // exactly.
  const auto model = seeded_model();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-0.3f, 0.3f);
  std::vector<float> audio(4'096);
  for (float& v : audio) v = unit(rng);

  // What a stream reports for the chunk ending at sample `end`, its state carried from `first`.
  auto lone = [&](std::size_t first, std::size_t end) {
    // A fresh one-stream VAD with a zeroed Stream is the reference for what one staggered stream
    // should have reported.
    SileroVad one(model, 1);
    SileroVad::Stream stream{};
    float p = 0.0f;
    // Whole 512-sample chunks from `first` while one still fits before `end`; if none fits, p
    // stays 0.
    for (std::size_t at = first; at + 512 <= end; at += 512) p = one.run_chunk(stream, audio.data() + at);
    // Rounded to five decimals, matching the rounding the probe applies to the probabilities it
    // keeps.
    return std::nearbyint(static_cast<double>(p) * 100'000.0) / 100'000.0;
  };

  // 256 divides 512 evenly; 320 does not, so with 320 results fall inside a frame, not at its end.
  for (std::size_t frame : {256u, 320u}) {
    NativeVoiceProbe probe(model);
    std::vector<std::pair<double, double>> latest;  // (time, probability) after each frame
    for (std::size_t at = 0; at + frame <= audio.size(); at += frame) {
      // The time passed is milliseconds at 16 kHz, so sample 512 is 32 ms.
      probe.update(audio.data() + at, frame, static_cast<double>(at + frame) / 16.0);
      latest.emplace_back(probe.latest_time, probe.latest_probability);
    }
    SCOPED_TRACE(frame);
    // The first result is stream 0's at sample 512; stream 1 follows 256 samples later.
    const std::size_t first_frame = (512 + frame - 1) / frame - 1;
    // Until a stream completes a chunk, latest_time keeps its starting value of −1.
    for (std::size_t i = 0; i < first_frame; ++i) EXPECT_EQ(latest[i].first, -1.0) << i;
    EXPECT_EQ(latest[first_frame].first, 32.0);
    EXPECT_EQ(latest[first_frame].second, lone(0, 512));
    // Every result time is a multiple of 256 samples; stream 0's end on multiples of 512.
    for (std::size_t i = first_frame; i < latest.size(); ++i) {
      const double end_sample = latest[i].first * 16.0;
      const std::size_t frame_end = (i + 1) * frame;
      // The newest result ends at the last multiple of 256 in the audio so far; for example, the
      // 320 frame at index 2 ends at 960, so its result ends at 768.
      EXPECT_EQ(end_sample, static_cast<double>(frame_end - frame_end % 256)) << i;
      const std::size_t end = static_cast<std::size_t>(end_sample);
      // Ends on multiples of 512 belong to stream 0, which starts at sample 0; the others belong
      // to stream 1, which starts after its 256-sample skip.
      const double want = end % 512 == 0 ? lone(0, end) : lone(256, end);
      EXPECT_EQ(latest[i].second, want) << "result at sample " << end;
    }
    // The two kept results are the two newest, one stream each, 256 samples or 16 ms apart.
    EXPECT_EQ(probe.previous_time, probe.latest_time - 16.0);
    // A result arrives every 256 samples, so fewer than 256 can have built up since the last one.
    EXPECT_LT(probe.samples_since_result, 256u);
  }
}

// Builds a Result with the given time and probability and 0 in its third field.
SileroVad::Result at(double time, float p) { return {time, p, 0}; }

// Results fed one after another; the pairs, the accepted probability and the last speech time after.
TEST(NativeVoiceProbe, KeepsTheTwoNewestResults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<SileroVad::Result> results;
    std::array<double, 4> pairs;  // previous time, previous p, latest time, latest p
    double probability, last_speech;
  } cases[] = {
      {"newer results shift the pairs", {at(16, 0.2f), at(32, 0.9f)}, {16, 0.2, 32, 0.9}, 0.9, 32},
      {"an equal time keeps the later probability", {at(16, 0.2f), at(32, 0.9f), at(32, 0.1f)}, {16, 0.2, 32, 0.1},
       0.1, 32},
      {"an older time replaces only the previous pair", {at(16, 0.2f), at(48, 0.5f), at(32, 0.7f)},
       {32, 0.7, 48, 0.5}, 0.7, 48},
      {"a result older than both is dropped from the pairs", {at(32, 0.2f), at(48, 0.5f), at(16, 0.9f)},
       {32, 0.2, 48, 0.5}, 0.9, 48},
      {"the last speech time never goes back", {at(100, 0.9f), at(50, 0.95f)}, {50, 0.95, 100, 0.9}, 0.95, 100},
      {"five decimals and a tenth of a millisecond", {at(12.34, 0.123456f)}, {-1, 0, 12.34, 0.12346}, 0.12346, 0},
      {"at the threshold counts as speech", {at(12.34, 0.35f)}, {-1, 0, 12.34, 0.35}, 0.35, 12.3},
      {"a NaN probability reads as 0 and leaves the pairs", {at(16, 0.6f), at(32, nan)}, {-1, 0, 16, 0.6}, 0.0, 16},
      {"a NaN time is accepted as 0 speech time", {at(std::nan(""), 0.6f)}, {-1, 0, -1, 0}, 0.6, 0},
  };
  // Each case starts from a fresh probe with samples_since_result set to 100, so that any
  // on_result is seen to clear it to 0.
  const auto model = seeded_model();
  for (const auto& c : cases) {
    NativeVoiceProbe probe(model);
    probe.samples_since_result = 100;
    for (const auto& r : c.results) probe.on_result(r);
    EXPECT_EQ(probe.previous_time, c.pairs[0]) << c.name;
    EXPECT_EQ(probe.previous_probability, c.pairs[1]) << c.name;
    EXPECT_EQ(probe.latest_time, c.pairs[2]) << c.name;
    EXPECT_EQ(probe.latest_probability, c.pairs[3]) << c.name;
    EXPECT_EQ(probe.probability, c.probability) << c.name;
    EXPECT_EQ(probe.last_speech_time, c.last_speech) << c.name;
    EXPECT_EQ(probe.samples_since_result, 0u) << c.name;
  }
}

// The turn loop's reset when a turn opens: results are ignored while the depth is raised, accepted
// again at once after; the pairs survive.
TEST(NativeVoiceProbe, ResetAndSwitchedOff) {
  // Two results set the pairs before the reset sequence, so the test can show which of them
  // survive it.
  NativeVoiceProbe probe(seeded_model());
  probe.on_result(at(16, 0.8f));
  probe.on_result(at(32, 0.9f));
  std::vector<float> frame(320, 0.1f);
  // 320 samples complete no chunk: stream 0 needs 512, and stream 1 needs 256 skipped plus 512.
  // The count therefore just grows.
  probe.update(frame.data(), 320, 52.0);
  EXPECT_EQ(probe.samples_since_result, 320u);

  // The same steps the turn loop takes when a turn opens: raise the depth, clear the probability,
  // speech time and count, then reset the streams.
  ++probe.reset_depth;
  probe.probability = 0.0;
  probe.last_speech_time = 0.0;
  probe.samples_since_result = 0;
  probe.vad.reset();
  // A result arriving while the depth is raised still moves the pairs, with 32 becoming previous
  // and 48 latest, but leaves probability and last speech time at 0.
  probe.on_result(at(48, 0.7f));  // arrives while the streams reset
  EXPECT_EQ(probe.probability, 0.0);
  EXPECT_EQ(probe.last_speech_time, 0.0);
  --probe.reset_depth;
  EXPECT_EQ(probe.previous_time, 32.0);
  EXPECT_EQ(probe.latest_time, 48.0);
  EXPECT_EQ(probe.latest_probability, 0.7);
  // After vad.reset every stream's buffer is empty.
  for (std::size_t i = 0; i < probe.vad.stream_count(); ++i) EXPECT_EQ(probe.vad.stream(i).fill, 0u);
  // With the depth back at zero, the next result counts again, and 0.6 is at or above the speech
  // threshold, so the speech time moves to 64.
  probe.on_result(at(64, 0.6f));
  EXPECT_EQ(probe.probability, 0.6);
  EXPECT_EQ(probe.last_speech_time, 64.0);

  // Stale after 4,096 samples without a result, saturating there.
  NativeVoiceProbe quiet(seeded_model());
  // Resetting before each update keeps every stream from finishing a chunk, so 20 × 320 = 6,400
  // samples pass with no result; the count stops at 4,096 and valid() turns false.
  for (int i = 0; i < 20; ++i) quiet.vad.reset(), quiet.update(frame.data(), 320, 20.0 * i);
  EXPECT_EQ(quiet.samples_since_result, 4'096u);
  EXPECT_FALSE(quiet.valid());

  // Switched off: audio and results no longer count.
  probe.active = false;
  // While inactive, update adds no samples to the count.
  probe.update(frame.data(), 320, 100.0);
  EXPECT_EQ(probe.samples_since_result, 0u);
  // While inactive, a result still moves the pairs but not the probability.
  probe.on_result(at(200, 0.99f));
  EXPECT_EQ(probe.probability, 0.6);
  EXPECT_EQ(probe.latest_time, 200.0);
  EXPECT_FALSE(probe.valid());
  // A zero-length frame also leaves the count at 0.
  probe.update(frame.data(), 0, 120.0);
  EXPECT_EQ(probe.samples_since_result, 0u);
}

// ONNX Runtime's run of the original model, one 512-sample chunk after its 64 context samples.
class OrtSilero {
 public:
  // A single intra-op thread; the session starts null and is replaced once the environment exists.
  OrtSilero() : env_(ORT_LOGGING_LEVEL_WARNING, "silero-reference"), session_(nullptr) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    const std::string path = (test::test_models_dir() / "silero_vad_v5.onnx").string();
    session_ = Ort::Session(env_, path.c_str(), options);
  }

  // Takes 576 floats (64 context samples, then the 512-sample chunk) and carries the model's
  // 2×1×128 recurrent state in state_ from one call to the next.
  float run(const float* context_and_chunk) {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 2> input_shape{1, 576};
    const std::array<std::int64_t, 3> state_shape{2, 1, 128};
    std::int64_t rate = 16'000;
    // The tensors wrap the caller's buffer, state_ and rate without copying them; the sample rate
    // is a scalar tensor with no dimensions.
    std::array<Ort::Value, 3> inputs{
        Ort::Value::CreateTensor<float>(memory, const_cast<float*>(context_and_chunk), 576, input_shape.data(), 2),
        Ort::Value::CreateTensor<float>(memory, state_.data(), state_.size(), state_shape.data(), 3),
        Ort::Value::CreateTensor<std::int64_t>(memory, &rate, 1, nullptr, 0)};
    const char* input_names[] = {"input", "state", "sr"};
    const char* output_names[] = {"output", "stateN"};
    auto outputs = session_.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), 3, output_names, 2);
    // The returned stateN is copied back into state_ so that the next chunk continues the same
    // stream.
    const float* state = outputs[1].GetTensorData<float>();
    std::copy(state, state + state_.size(), state_.begin());
    // The first output is the speech probability for this chunk.
    return outputs[0].GetTensorData<float>()[0];
  }

 private:
  Ort::Env env_;
  Ort::Session session_;
  std::array<float, 256> state_{};
};

// Silence, espeak-ng speech and faint noise, back to back.
std::vector<float> speech_and_silence() {
  // Half a second of silence at 16 kHz, then each speech clip followed by faint noise, and a
  // quarter second of silence to close.
  std::vector<float> audio(8'000, 0.0f);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> faint(-0.002f, 0.002f);
  for (const auto& clip : test::speech_clips()) {
    audio.insert(audio.end(), clip.samples.begin(), clip.samples.end());
    for (int i = 0; i < 6'000; ++i) audio.push_back(faint(rng));
  }
  audio.resize(audio.size() + 4'000, 0.0f);
  return audio;
}

// The largest difference seen is far below this bound, which leaves room for differences between
// SIMD levels.
constexpr double kOrtTolerance = 1e-5;  // measured: 1.4e-6 at every level

TEST(SileroVadChild, MatchesOnnxRuntime) {
  // Only a child process started by the parent test runs this test; run directly, it is skipped.
  if (!test::in_child()) GTEST_SKIP() << "runs as a child of SileroVad.MatchesOnnxRuntimeAtEveryLevel";
  const auto audio = speech_and_silence();
  // Without speech clips, the audio is only the 12,000 samples of silence, far below 40,000.
  ASSERT_GT(audio.size(), 40'000u) << "no speech clips: run scripts/setup";
  SileroVad vad(std::make_shared<const SileroModel>(setup_blob()), 1);
  SileroVad::Stream stream{};
  OrtSilero reference;
  // The first 64 context samples are zeros, as at the start of a stream.
  std::vector<float> window(576, 0.0f);
  double worst = 0.0, loudest = 0.0, quietest = 1.0;
  for (std::size_t at = 0; at + 512 <= audio.size(); at += 512) {
    // The new chunk goes after the 64-sample context.
    std::copy(audio.begin() + at, audio.begin() + at + 512, window.begin() + 64);
    const double want = reference.run(window.data());
    // run_chunk gets only the 512 new samples, so matching the reference shows the stream keeps
    // its own 64-sample context and state.
    const double got = vad.run_chunk(stream, audio.data() + at);
    EXPECT_NEAR(got, want, kOrtTolerance) << "chunk at sample " << at;
    worst = std::max(worst, std::fabs(got - want));
    loudest = std::max(loudest, want);
    quietest = std::min(quietest, want);
    // The last 64 samples of this chunk become the context of the next one.
    std::copy(window.end() - 64, window.end(), window.begin());
  }
  // The clips must reach both ends of the scale, or the comparison proves little.
  EXPECT_GT(loudest, 0.9);
  EXPECT_LT(quietest, 0.05);
  // The largest difference goes to the child's output, which the parent prints when a level fails.
  std::printf("largest difference %.3g\n", worst);
}

// Each SIMD level runs in its own child process, because PIMLET_SIMD has to be set in the
// environment before the program starts.
TEST(SileroVad, MatchesOnnxRuntimeAtEveryLevel) {
  for (const char* level : {"scalar", "sse2", "avx2"}) {
    const auto r = test::run_self({"--gtest_filter=SileroVadChild.MatchesOnnxRuntime"}, {{"PIMLET_SIMD", level}});
    EXPECT_EQ(r.exit_code, 0) << level << ":\n" << r.output;
    // Checking for gtest's pass line as well as the exit code catches a child that skipped its
    // test, since a skipped run also exits with 0.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << level << ":\n" << r.output;
  }
}

}  // namespace
}  // namespace pimlet
