#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::test {

// A 16-bit PCM WAV file: samples interleaved by channel, each the file's value / 32768.
struct WavAudio {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;
};

// Reads RIFF/WAVE bytes with one "fmt " chunk of 16-bit integer PCM and one "data" chunk; other
// chunks are skipped. Throws std::runtime_error naming what is wrong with a malformed file.
WavAudio parse_wav(std::string_view bytes);
WavAudio read_wav(const std::filesystem::path& path);

// An English sentence that the set-up speaks with espeak-ng into the test models folder
// (speech-en-N.wav, 16 kHz mono, with its text in speech-en-N.txt).
struct SpeechClip {
  std::string name;  // "speech-en-1"
  std::string text;
  std::vector<float> samples;
};

// Every clip in test_models_dir(), in name order.
std::vector<SpeechClip> speech_clips();

}  // namespace pimlet::test
