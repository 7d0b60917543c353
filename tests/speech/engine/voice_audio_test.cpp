/*
 * Checks load_audio and resample through files on disk. Each test writes a WAV built by the
 * fixture helpers into a temporary directory, or converts one with the flac, lame and sox tools,
 * then loads it and compares the samples with vectors worked out here. Samples come back mono at
 * 24000 Hz. Failures are caught as std::runtime_error and matched by their full message, which
 * ends with the path.
 */
#include "speech/engine/voice_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/engine/audio_decoders.h"
#include "tests/support/speech_fixtures.h"

namespace pimlet::pocket_tts {
namespace {

// Samples amplitude * sin(step * i); with step 0.01, the 500- and 1000-sample tones pass sin = 1
// near i = 157, so their peak is about amplitude.
std::vector<float> tone(std::size_t n, float amplitude, float step = 0.01f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(step * static_cast<float>(i));
  return v;
}

// Runs a command line tool of the set-up (flac, lame, sox); the test needs it.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

TEST(LoadAudio, MixesLimitsAndKeepsFullScaleSignals) {
  test::SpeechTempDir dir;
  struct Case {
    const char* what;
    std::uint16_t channels;
    std::vector<float> interleaved;
    std::vector<float> expected;
  };
  const auto quiet = tone(500, 0.5f);
  auto loud = tone(500, 0.75f);
  // One sample of 1.5 becomes the peak, so loud_expected is every sample divided by 1.5, and the
  // 0.75 tone shrinks to 0.5.
  loud[123] = 1.5f;
  std::vector<float> loud_expected = loud;
  for (auto& v : loud_expected) v /= 1.5f;
  // Stereo frames are averaged: (0.25, 0.75) gives 0.5, (-1.0, 0.5) gives -0.25 and (0.1, 0.2)
  // gives 0.15. The lone -1.0 brings no scaling, because the mixed peak is only 0.5.
  const std::vector<Case> cases = {
      {"mono within full scale", 1, tone(1000, 0.9f), tone(1000, 0.9f)},
      {"peak 0.5 left as it is", 1, quiet, quiet},
      {"peak 1.5 scaled to 1.0", 1, loud, loud_expected},
      {"stereo averaged", 2, {0.25f, 0.75f, -1.0f, 0.5f, 0.1f, 0.2f}, {0.5f, -0.25f, (0.1f + 0.2f) / 2.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_bytes(dir / "voice.wav", test::wav_bytes(24000, c.channels, c.interleaved));
    const AudioData audio = load_audio(dir / "voice.wav");
    EXPECT_EQ(audio.sample_rate, 24000);
    EXPECT_EQ(audio.samples, c.expected);
  }
  test::write_bytes(dir / "voice.wav", test::wav_bytes(24000, 1, loud));
  EXPECT_EQ(load_audio(dir / "voice.wav").samples[123], 1.0f);  // exactly full scale
}

TEST(LoadAudio, PicksTheDecoderByExtension) {
  test::SpeechTempDir dir;
  const auto samples = tone(4800, 0.5f, 0.05f);
  const std::string wav = dir / "source.wav";
  test::write_bytes(wav, test::wav_bytes(24000, 1, samples, true));
  // The .Flac and .MP3 names mix upper and lower case, so the decoder must be chosen whatever the
  // case of the extension.
  run("flac -s -f -o '" + (dir / "prompt.Flac") + "' '" + wav + "'");
  run("flac -s -f --ogg -o '" + (dir / "prompt-flac.ogg") + "' '" + wav + "'");
  run("lame --quiet '" + wav + "' '" + (dir / "PROMPT.MP3") + "'");
  run("sox '" + wav + "' -C 3 '" + (dir / "vorbis.ogg") + "'");
  // A copy with no extension, inside a directory whose name holds a dot, is expected to load as
  // WAV.
  std::filesystem::create_directories(dir.path() / "voices.d");
  std::filesystem::copy_file(wav, dir.path() / "voices.d" / "prompt");

  const auto reference = load_audio(wav).samples;
  EXPECT_EQ(load_audio(dir / "prompt.Flac").samples, reference);  // FLAC is lossless
  EXPECT_EQ(load_audio(dir / "prompt-flac.ogg").samples, reference);
  EXPECT_EQ(load_audio((dir.path() / "voices.d" / "prompt").string()).samples, reference);  // no extension: WAV
  const auto mp3 = load_audio(dir / "PROMPT.MP3").samples;
  EXPECT_GT(mp3.size(), reference.size() / 2);  // decoded as MP3 (lossy, with its encoder delay)
  // Vorbis in Ogg is not FLAC; a WAV named .mp3 is not MP3; nothing falls back to another decoder.
  std::filesystem::copy_file(wav, dir.path() / "wave.mp3");
  // The last entry is the directory itself. Each path must throw with exactly 'Failed to load
  // audio: ' followed by that path.
  for (const std::string& bad : {dir / "vorbis.ogg", dir / "missing.wav", dir / "wave.mp3", dir.path().string()}) {
    SCOPED_TRACE(bad);
    try {
      load_audio(bad);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to load audio: " + bad);
    }
  }
}

TEST(LoadAudio, HostileAndEmptyFilesFail) {
  test::SpeechTempDir dir;
  const std::string good = test::wav_bytes(24000, 1, tone(100, 0.5f));
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  std::string huge_data = good;
  // Bytes 40 to 43 of the 44-byte header get the length 0xFFFFFFF0, written in host byte order, so
  // the data chunk claims far more bytes than the file holds.
  const std::uint32_t huge = 0xFFFFFFF0u;
  huge_data.replace(40, 4, reinterpret_cast<const char*>(&huge), 4);  // a data chunk far longer than the file
  // The empty, cut and random inputs fail with the generic message. A whole header with no samples
  // reaches the separate 'Voice prompt holds no audio' check instead.
  const std::vector<Case> cases = {
      {"empty file", "", "Failed to load audio: "},
      {"header only", good.substr(0, 44), "Voice prompt holds no audio: "},
      {"cut in the header", good.substr(0, 30), "Failed to load audio: "},
      {"random bytes", std::string(300, '\x5a'), "Failed to load audio: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_bytes(dir / "x.wav", c.bytes);
    try {
      load_audio(dir / "x.wav");
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message + (dir / "x.wav"));
    }
  }
  test::write_bytes(dir / "x.wav", huge_data);  // decoders read what is there
  // 100 is the tone's own sample count: only the samples present are decoded, not the claimed
  // length.
  EXPECT_EQ(load_audio(dir / "x.wav").samples.size(), 100u);
}

TEST(Resample, ConvertsRatesToTwentyFourKilohertz) {
  for (const std::size_t n : {1u, 2u, 3u, 101u, 4800u}) {
    SCOPED_TRACE(n);
    // Output length is n scaled to 24000 Hz in integer steps. At 48 kHz it halves (101 gives 50, 1
    // gives 0); at 16 kHz it becomes n * 3 / 2 (101 gives 151, 1 gives 1).
    EXPECT_EQ(resample(tone(n, 0.5f), 48000.0).size(), n / 2);
    EXPECT_EQ(resample(tone(n, 0.5f), 16000.0).size(), n * 3 / 2);
  }
  // A constant stays constant up to the ends (weights are normalised by their own sum), and a slow
  // tone at 48 kHz comes back at its samples taken every second one.
  for (const float v : resample(std::vector<float>(480, 0.25f), 44100.0)) EXPECT_NEAR(v, 0.25f, 1e-6f);
  const auto slow = tone(4800, 0.5f, 0.002f);
  const auto half = resample(slow, 48000.0);
  // Twenty samples at each end are left out, because the match with the tone only holds away from
  // the ends.
  for (std::size_t i = 20; i + 20 < half.size(); ++i) EXPECT_NEAR(half[i], slow[2 * i], 1e-4f) << i;
}

TEST(LoadAudio, ResamplesFilesOfOtherRates) {
  test::SpeechTempDir dir;
  test::write_bytes(dir / "a.wav", test::wav_bytes(48000, 1, tone(9601, 0.5f)));
  // 9601 samples at 48 kHz give 9601 / 2 = 4800, and 1001 at 16 kHz give 1001 * 3 / 2 = 1501.
  // These are resample's lengths, so load_audio resamples after decoding.
  EXPECT_EQ(load_audio(dir / "a.wav").samples.size(), 4800u);
  test::write_bytes(dir / "b.wav", test::wav_bytes(16000, 1, tone(1001, 0.5f)));
  EXPECT_EQ(load_audio(dir / "b.wav").samples.size(), 1501u);
}

}  // namespace
}  // namespace pimlet::pocket_tts
