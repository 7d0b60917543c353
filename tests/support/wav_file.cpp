/*
 * Parses RIFF/WAVE bytes chunk by chunk, keeping the format fields and the data span, then
 * converts 16-bit samples to floats; read_wav adds file reading and puts the path into any error,
 * and speech_clips gathers the set-up's speech files with their texts.
 */
#include "tests/support/wav_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "tests/support/tiny_gguf.h"

namespace pimlet::test {
namespace {

std::uint32_t le(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t v = 0;
  // Builds the value from the highest byte down: bytes 0x10 0x00 with size 2 give 16.
  for (std::size_t i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("malformed WAV: " + what); }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

WavAudio parse_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") fail("no RIFF/WAVE header");
  WavAudio wav;
  bool have_format = false;
  std::optional<std::string_view> data;
  std::size_t at = 12;
  while (bytes.size() - at >= 8) {
    const std::string_view id = bytes.substr(at, 4);
    const std::size_t size = le(bytes, at + 4, 4);
    at += 8;
    // Compared by subtraction so a huge declared size cannot overflow the sum.
    if (size > bytes.size() - at) fail("chunk \"" + std::string(id) + "\" runs past the end");
    const std::string_view body = bytes.substr(at, size);
    if (id == "fmt ") {
      if (size < 16) fail("short fmt chunk");
      // Offsets follow the fmt layout: format tag at 0, channels at 2, sample rate at 4, bits per
      // sample at 14.
      if (le(body, 0, 2) != 1) fail("not integer PCM");
      wav.channels = static_cast<std::uint16_t>(le(body, 2, 2));
      wav.sample_rate = le(body, 4, 4);
      if (le(body, 14, 2) != 16) fail("not 16-bit");
      if (wav.channels == 0 || wav.sample_rate == 0) fail("no channels or no sample rate");
      have_format = true;
    } else if (id == "data") {
      // A later data chunk replaces an earlier one, as a later fmt chunk does.
      data = body;
    }
    at += size + (size & 1);  // chunks are padded to an even size
    // An odd last chunk without its pad byte pushes at past the end; stopping here keeps the loop
    // test's subtraction from wrapping.
    if (at > bytes.size()) break;
  }
  if (!have_format) fail("no fmt chunk");
  if (!data) fail("no data chunk");
  // Mono data needs an even byte count, stereo a multiple of four.
  if (data->size() % (2u * wav.channels) != 0) fail("data is not whole frames");
  wav.samples.resize(data->size() / 2);
  for (std::size_t i = 0; i < wav.samples.size(); ++i) {
    // Reinterpreting as int16 makes 0x8000 give -1.0 and 0x7FFF give 32767/32768.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(le(*data, 2 * i, 2)));
    wav.samples[i] = static_cast<float>(v) / 32768.0f;
  }
  return wav;
}

WavAudio read_wav(const std::filesystem::path& path) {
  try {
    return parse_wav(read_text(path));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path.string() + ": " + e.what());
  }
}

std::vector<SpeechClip> speech_clips() {
  std::vector<SpeechClip> clips;
  const std::filesystem::path dir = test_models_dir();
  // A missing models folder gives no clips instead of an error.
  if (!std::filesystem::is_directory(dir)) return clips;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".wav" || path.stem().string().rfind("speech-en-", 0) != 0) continue;
    SpeechClip clip;
    clip.name = path.stem().string();
    std::filesystem::path text_path = path;
    text_path.replace_extension(".txt");
    // A clip without its .txt file throws from read_text.
    clip.text = read_text(text_path);
    while (!clip.text.empty() && (clip.text.back() == '\n' || clip.text.back() == '\r')) clip.text.pop_back();
    WavAudio wav = read_wav(path);
    if (wav.sample_rate != 16000 || wav.channels != 1) throw std::runtime_error(path.string() + ": not 16 kHz mono");
    clip.samples = std::move(wav.samples);
    clips.push_back(std::move(clip));
  }
  // Sorted since directory iteration order is unspecified.
  std::sort(clips.begin(), clips.end(), [](const SpeechClip& a, const SpeechClip& b) { return a.name < b.name; });
  return clips;
}

}  // namespace pimlet::test
