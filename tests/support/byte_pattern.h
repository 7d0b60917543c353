#pragma once

// Reproducible bytes for file and transfer tests: every byte position differs from its neighbours,
// so a chunk moved, dropped or repeated shows in the result.

#include <cstddef>
#include <cstdint>
#include <string>

namespace pimlet::test {

inline std::string patterned_bytes(std::size_t size, std::uint32_t seed = 12345) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace pimlet::test
