/*
 * Builds fixture files for speech tests: paths to the set-up ONNX models, a temporary folder that
 * removes itself, in-memory .npy and WAV encodings, and a writer that puts a string's bytes on
 * disk.
 */
#include "tests/support/speech_fixtures.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "tests/support/tiny_gguf.h"

namespace pimlet::test {

std::filesystem::path speech_model(const std::string& name) {
  return test_models_dir() / "speech-onnx-r5" / (name + ".onnx");
}

SpeechTempDir::SpeechTempDir() {
  // The atomic serial keeps folders made in one process apart even when the random number repeats.
  static std::atomic<int> serial{0};
  path_ = std::filesystem::temp_directory_path() /
          ("pimlet-speech-" + std::to_string(std::random_device{}()) + "-" + std::to_string(serial++));
  std::filesystem::create_directories(path_);
}

SpeechTempDir::~SpeechTempDir() {
  // Removal errors are dropped so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string npy_header(const std::string& shape) {
  return "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }";
}

std::string npy_bytes(const std::string& header, const std::vector<float>& data, int major) {
  std::string out("\x93NUMPY", 6);
  out.push_back(static_cast<char>(major));
  out.push_back('\0');
  // Version 1 stores the header length in 2 bytes, later versions in 4.
  const std::size_t length_bytes = major == 1 ? 2 : 4;
  std::string text = header;
  while ((out.size() + length_bytes + text.size() + 1) % 64 != 0) text.push_back(' ');
  text.push_back('\n');
  // The length is written little-endian and counts the padding and the newline.
  for (std::size_t i = 0; i < length_bytes; ++i) out.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xff));
  out += text;
  out.append(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float));
  return out;
}

std::string wav_bytes(std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples, bool pcm16) {
  const std::uint16_t bits = pcm16 ? 16 : 32, format = pcm16 ? 1 : 3;
  // `samples` counts every interleaved value, so 100 stereo frames pass 200 samples: 800 data
  // bytes as float, 400 as PCM16.
  const std::uint32_t data_size = static_cast<std::uint32_t>(samples.size() * bits / 8);
  std::string out;
  auto put = [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
  auto u32 = [&](std::uint32_t v) { put(&v, 4); };
  auto u16 = [&](std::uint16_t v) { put(&v, 2); };
  out += "RIFF";
  // The 36 counts "WAVE", the 24-byte fmt chunk and the 8-byte data chunk header.
  u32(36 + data_size);
  out += "WAVEfmt ";
  u32(16);
  u16(format);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(static_cast<std::uint16_t>(channels * bits / 8));
  u16(bits);
  out += "data";
  u32(data_size);
  for (const float v : samples) {
    if (pcm16) {
      // 1.0 becomes 32767; -0.5 gives -16383.5, which lround takes away from zero to -16384.
      const auto q = static_cast<std::int16_t>(std::lround(v * 32767.0f));
      put(&q, 2);
    } else {
      put(&v, 4);
    }
  }
  return out;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot write " + path.string());
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace pimlet::test
