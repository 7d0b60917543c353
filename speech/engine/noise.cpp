/*
 * Draws normal noise from one shared xoshiro256** state. seed_noise fills its four words, and
 * next_noise_bits advances them and returns a scrambled word. normal_noise turns two such words
 * into uniform floats and combines them by Box-Muller.
 */
#include "speech/engine/noise.h"

#include <cmath>

namespace pimlet::pocket_tts {
namespace {

std::array<std::uint64_t, 4> state{};

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Keeps the top 53 bits and scales them by 2^-53, giving a value in [0, 1). A result of 0 is
// possible, which normal_noise rejects for u1.
float unit_float(std::uint64_t bits) { return static_cast<float>(bits >> 11) * 0x1p-53f; }

}  // namespace

void seed_noise(std::uint64_t seed) {
  // SplitMix64 spreads any seed, 0 included, into a state that is never all zero.
  for (std::uint64_t i = 1; i <= 4; ++i) {
    std::uint64_t z = seed + i * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    state[i - 1] = z ^ (z >> 31);
  }
}

std::uint64_t next_noise_bits() {
  auto& s = state;
  const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

std::array<std::uint64_t, 4> noise_state() { return state; }

float normal_noise(float mean, float deviation) {
  float u1 = unit_float(next_noise_bits());
  const float u2 = unit_float(next_noise_bits());
  // ln(0) would make the draw infinite.
  while (u1 <= 1e-10f) u1 = unit_float(next_noise_bits());
  return mean + deviation * std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2);
}

}  // namespace pimlet::pocket_tts
