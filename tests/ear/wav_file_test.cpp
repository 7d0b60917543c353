// The test WAV reader that the voice tests share, and the set-up's spoken sentences it reads.
#include "tests/support/wav_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/tiny_gguf.h"

namespace pimlet::test {
namespace {

// Encodes the low bytes of v little-endian, as RIFF fields need: le(16000, 4) gives 0x80, 0x3E, 0,
// 0.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A chunk is id, size field and body, plus a pad byte after an odd body. The explicit size_field
// lets a test declare a length that disagrees with the body.
std::string chunk(const std::string& id, const std::string& body, std::uint32_t size_field) {
  std::string out = id + le(size_field, 4) + body;
  if (body.size() % 2 == 1) out.push_back('\0');
  return out;
}
std::string chunk(const std::string& id, const std::string& body) {
  return chunk(id, body, static_cast<std::uint32_t>(body.size()));
}

// Byte rate and block align are derived from the arguments: 16000 Hz mono 16-bit gives 32000 and
// 2.
std::string fmt(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  return chunk("fmt ", le(format, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                           le(channels * bits / 8, 2) + le(bits, 2));
}

// The RIFF size counts the WAVE tag plus the chunks, hence the 4.
std::string riff(const std::string& chunks) {
  return "RIFF" + le(static_cast<std::uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}

// Four samples at the extremes and one step either side of zero. They read back as -1,
// 32767/32768, 2^-15 and -2^-15, so the reader divides by 32768.
const std::string kSamples = le(0x8000, 2) + le(0x7FFF, 2) + le(0x0001, 2) + le(0xFFFF, 2);

TEST(WavFile, ReadsSixteenBitPcm) {
  // The LIST chunk has an odd body, so the reader must skip its pad byte to reach data.
  const WavAudio mono = parse_wav(riff(fmt(1, 1, 16000, 16) + chunk("LIST", "odd") + chunk("data", kSamples)));
  EXPECT_EQ(mono.sample_rate, 16000u);
  EXPECT_EQ(mono.channels, 1u);
  EXPECT_EQ(mono.samples, (std::vector<float>{-1.0f, 0.999969482421875f, 0x1p-15f, -0x1p-15f}));

  // Chunk order is free: data before fmt still parses, and stereo keeps four interleaved values
  // for two frames.
  const WavAudio stereo = parse_wav(riff(chunk("data", kSamples) + fmt(1, 2, 48000, 16)));
  EXPECT_EQ(stereo.channels, 2u);
  EXPECT_EQ(stereo.samples.size(), 4u);
}

// Each case breaks one rule and must throw std::runtime_error: wrong tags, a missing chunk,
// anything but 16-bit PCM, zero channels, a 14-byte fmt body, a data size past the file, or data
// that is not whole frames.
TEST(WavFile, RefusesMalformedFiles) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not RIFF", "RIFX" + le(4, 4) + "WAVE"},
      {"not WAVE", "RIFF" + le(4, 4) + "AVI "},
      {"no fmt", riff(chunk("data", kSamples))},
      {"no data", riff(fmt(1, 1, 16000, 16))},
      {"float samples", riff(fmt(3, 1, 16000, 32) + chunk("data", kSamples))},
      {"8-bit samples", riff(fmt(1, 1, 16000, 8) + chunk("data", kSamples))},
      {"no channels", riff(fmt(1, 0, 16000, 16) + chunk("data", kSamples))},
      {"short fmt", riff(chunk("fmt ", std::string(14, '\1')) + chunk("data", kSamples))},
      {"data past the end", riff(fmt(1, 1, 16000, 16) + chunk("data", kSamples, 0xFFFFFFFFu))},
      {"half a stereo frame", riff(fmt(1, 2, 16000, 16) + chunk("data", kSamples.substr(0, 6)))},
      {"half a sample", riff(fmt(1, 1, 16000, 16) + chunk("data", kSamples.substr(0, 3)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_wav(c.bytes), std::runtime_error);
  }
}

// Each clip the set-up wrote needs text, more than 16000 samples and a peak above 0.1, so a silent
// file fails.
TEST(WavFile, SetUpSpeaksEnglishSentences) {
  const auto clips = speech_clips();
  ASSERT_GE(clips.size(), 3u) << "the set-up writes speech-en-*.wav into " << test_models_dir();
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.name);
    EXPECT_FALSE(clip.text.empty());
    EXPECT_GT(clip.samples.size(), 16'000u);  // each sentence takes more than a second
    float peak = 0;
    for (const float x : clip.samples) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.1f);
  }
}

}  // namespace
}  // namespace pimlet::test
