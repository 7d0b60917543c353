#include "tests/support/speech_fixtures.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "tests/support/tiny_gguf.h"

namespace pimlet::test {

std::filesystem::path speech_model(const std::string& name) {
  return test_models_dir() / "speech-onnx-r3" / (name + ".onnx");
}

SpeechTempDir::SpeechTempDir() {
  static std::atomic<int> serial{0};
  path_ = std::filesystem::temp_directory_path() /
          ("pimlet-speech-" + std::to_string(std::random_device{}()) + "-" + std::to_string(serial++));
  std::filesystem::create_directories(path_);
}

SpeechTempDir::~SpeechTempDir() {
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
  const std::size_t length_bytes = major == 1 ? 2 : 4;
  std::string text = header;
  while ((out.size() + length_bytes + text.size() + 1) % 64 != 0) text.push_back(' ');
  text.push_back('\n');
  for (std::size_t i = 0; i < length_bytes; ++i) out.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xff));
  out += text;
  out.append(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float));
  return out;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot write " + path.string());
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace pimlet::test
