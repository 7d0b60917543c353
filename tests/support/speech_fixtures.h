#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pimlet::test {

// A tiny ONNX graph made by the set-up for the speech tests (scripts/setup, speech-onnx-r5).
std::filesystem::path speech_model(const std::string& name);

// A fresh empty folder under the system's temporary folder, removed with the object.
class SpeechTempDir {
 public:
  SpeechTempDir();
  ~SpeechTempDir();
  SpeechTempDir(const SpeechTempDir&) = delete;
  SpeechTempDir& operator=(const SpeechTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The bytes of a ".npy" file: magic, version `major`.0, the header padded as numpy pads it, then the
// raw bytes of `data`.
std::string npy_bytes(const std::string& header, const std::vector<float>& data, int major = 1);

// A float32 C-order header for the shape text, e.g. "(6, 1024)".
std::string npy_header(const std::string& shape);

// A WAV file's bytes: interleaved samples as 32-bit floats (format 3), or as 16-bit PCM when `pcm16`
// (each sample times 32767, rounded).
std::string wav_bytes(std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples, bool pcm16 = false);

void write_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace pimlet::test
