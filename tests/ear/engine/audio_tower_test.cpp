// The set-up's audio tower at the real sizes: what only loading needs them for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ear/engine/audio_encoder.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::ear {
namespace {

TEST(EarAudioTower, LoadsAtTheRealSizesAndEncodes) {
  const std::string path = (test::test_models_dir() / "ear" / "encoder.gguf").string();
  // 30 s and one packet of audio: the capacity the voice input asks for.
  const auto encoder = AudioEncoder::load(path, nullptr, 480320 / 160, 4, ConvMode::standard);
  EXPECT_EQ(encoder->frame_capacity(), 3002U);
  EXPECT_EQ(encoder->width(), 896);
  EXPECT_EQ(encoder->projection(), 1024);
  std::vector<float> features(128 * 150);
  for (std::size_t i = 0; i < features.size(); ++i) features[i] = std::sin(0.01F * static_cast<float>(i)) - 0.5F;
  std::vector<float> out(audio_token_count(150) * 1024);
  encoder->encode(features.data(), 150, out.data());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0F; }));
}

}  // namespace
}  // namespace pimlet::ear
