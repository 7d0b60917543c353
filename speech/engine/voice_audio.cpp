/*
 * Turns a voice prompt file into 24 kHz mono floats. format_of picks the decoder from the
 * lowercased extension, decode_mono supplies the samples and their rate, resample converts any
 * other rate with a 32-tap windowed sinc, and load_audio finally divides by the peak when a sample
 * exceeds magnitude 1.
 */
#include "speech/engine/voice_audio.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "speech/engine/audio_decoders.h"
#include "text/ascii_text.h"

namespace pimlet::pocket_tts {
namespace {

constexpr float kPi = 3.1415927f;

float sinc(float u) {
  // Avoids 0/0 at u = 0, where sinc equals 1.
  if (std::fabs(u) < 1e-6f) return 1.0f;
  const float x = kPi * u;
  return std::sin(x) / x;
}

AudioFormat format_of(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : ascii_lower(std::string_view(path).substr(dot));
  if (ext == ".flac" || ext == ".ogg") return AudioFormat::flac;
  if (ext == ".mp3") return AudioFormat::mp3;
  return AudioFormat::wav;
}

}  // namespace

std::vector<float> resample(const std::vector<float>& x, double rate) {
  const double ratio = 24000.0 / rate;
  const auto n = static_cast<std::int64_t>(x.size());
  // The output length is n times 24000/rate, truncated: 44100 samples at 44100 Hz give 24000.
  const auto m = static_cast<std::int64_t>(static_cast<double>(n) * ratio);
  std::vector<float> y(static_cast<std::size_t>(m > 0 ? m : 0));
  for (std::int64_t i = 0; i < m; ++i) {
    const double p = static_cast<double>(i) / ratio;
    // Source position p splits into an integer k and a fraction t; taps run from k - 15 to k + 16,
    // and taps outside the input are skipped, so near the edges fewer taps are summed.
    const auto k = static_cast<std::int64_t>(p);
    const auto t = static_cast<float>(p - static_cast<double>(k));
    float s = 0.0f, a = 0.0f;
    for (std::int64_t j = -15; j <= 16; ++j) {
      if (k + j < 0 || k + j >= n) continue;
      const float d = static_cast<float>(j) - t;
      const float w = std::fabs(d) >= 16.0f ? 0.0f : sinc(d) * sinc(d / 16.0f);
      s += w;
      a += w * x[static_cast<std::size_t>(k + j)];
    }
    // Dividing by the weight sum keeps a constant input constant even where taps are skipped.
    y[static_cast<std::size_t>(i)] = s > 0.0f ? a / s : 0.0f;
  }
  return y;
}

AudioData load_audio(const std::string& path) {
  MonoAudio mono;
  if (!decode_mono(path, format_of(path), mono) || mono.sample_rate == 0) {
    throw std::runtime_error("Failed to load audio: " + path);
  }
  AudioData out;
  out.samples = mono.sample_rate == static_cast<std::uint32_t>(kSpeechRate)
                    ? std::move(mono.samples)
                    : resample(mono.samples, static_cast<double>(mono.sample_rate));
  if (out.samples.empty()) throw std::runtime_error("Voice prompt holds no audio: " + path);
  float peak = 0.0f;
  for (const float v : out.samples) peak = std::max(peak, std::fabs(v));
  // Only prompts louder than full scale are scaled; quieter ones keep their level.
  if (peak > 1.0f) {
    for (float& v : out.samples) v /= peak;
  }
  return out;
}

}  // namespace pimlet::pocket_tts
