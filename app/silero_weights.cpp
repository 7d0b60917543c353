/*
 * Reads a weights file as little-endian 32-bit floats, rejecting bad sizes, short reads and
 * non-finite values, and wraps the result in a shared SileroModel. The file is opened at its end
 * so that tellg gives its size before one whole read.
 */
#include "app/silero_weights.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "voice/vad/silero_model.h"

namespace pimlet::win {

namespace {
constexpr std::uint64_t max_vad_bytes = 4'194'304;
}

std::vector<float> read_vad_weights(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) throw std::runtime_error("Invalid native VAD resource");
  const std::streamoff end = file.tellg();
  // Example: a 10-byte file fails here, because 10 is not a multiple of 4.
  if (end <= 0 || static_cast<std::uint64_t>(end) > max_vad_bytes || end % 4 != 0) {
    throw std::runtime_error("Invalid native VAD resource");
  }
  const auto size = static_cast<std::size_t>(end);
  std::vector<unsigned char> bytes(size);
  file.seekg(0);
  if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)) ||
      file.gcount() != static_cast<std::streamsize>(size)) {
    throw std::runtime_error("Cannot read native VAD resource");
  }
  std::vector<float> values(size / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const unsigned char* b = bytes.data() + i * 4;
    // Bytes are assembled explicitly, so the value is read as little-endian on any host.
    const std::uint32_t u = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                            std::uint32_t{b[3]} << 24;
    // An all-ones exponent marks infinity or NaN in IEEE single precision; one such weight rejects
    // the whole file.
    if ((u & 0x7F80'0000u) == 0x7F80'0000u) throw std::runtime_error("Nonfinite native VAD weight");
    values[i] = std::bit_cast<float>(u);
  }
  return values;
}

std::shared_ptr<const SileroModel> load_silero_weights(const std::filesystem::path& path) {
  return std::make_shared<const SileroModel>(read_vad_weights(path));
}

}  // namespace pimlet::win
