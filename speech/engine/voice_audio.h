#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pimlet::pocket_tts {

inline constexpr std::int32_t kSpeechRate = 24000;
inline constexpr std::size_t kLongestPrompt = 720000;  // 30 s at 24 kHz

struct AudioData {
  std::vector<float> samples;
  std::int32_t sample_rate = kSpeechRate;
};

// A voice prompt as 24 kHz mono: decoded by its extension (".flac" and ".ogg" as FLAC, ".mp3" as MP3,
// anything else as WAV), mixed to one channel, converted to 24 kHz and scaled down when louder than
// full scale. Throws "Failed to load audio: " + path when the file cannot be opened or decoded, and
// "Voice prompt holds no audio: " + path when nothing is left.
AudioData load_audio(const std::string& path);

// Windowed-sinc (Lanczos 16, 32 taps) conversion from `rate` to 24 kHz, each output normalised by
// the sum of its weights.
std::vector<float> resample(const std::vector<float>& input, double rate);

}  // namespace pimlet::pocket_tts
