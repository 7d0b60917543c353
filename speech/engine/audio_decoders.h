#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pimlet::pocket_tts {

enum class AudioFormat { wav, flac, mp3 };

// A decoded file mixed to one channel: each frame's channels summed in order, divided by their count.
struct MonoAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// Decodes the whole file with miniaudio's WAV, FLAC (native or in Ogg) or MP3 decoder. False when the
// file cannot be opened or the decoder rejects it.
bool decode_mono(const std::string& path, AudioFormat format, MonoAudio& out);

}  // namespace pimlet::pocket_tts
