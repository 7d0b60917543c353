#pragma once

// Word lists kept out of the binary's plain strings: each byte is stored XOR-ed with a fixed key, scrambled at
// compile time and restored once when first used.

#include <array>
#include <cstddef>
#include <string>

namespace pimlet {

inline constexpr unsigned char kScrambleKey = 0xA5;

template <std::size_t N>
struct ScrambledText {
  std::array<unsigned char, N - 1> bytes{};
  std::string decode() const {
    std::string text(bytes.size(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<char>(bytes[i] ^ kScrambleKey);
    return text;
  }
};

template <std::size_t N>
consteval ScrambledText<N> scramble(const char (&text)[N]) {
  ScrambledText<N> out;
  for (std::size_t i = 0; i + 1 < N; ++i)
    out.bytes[i] = static_cast<unsigned char>(static_cast<unsigned char>(text[i]) ^ kScrambleKey);
  return out;
}

}  // namespace pimlet
