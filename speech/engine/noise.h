#pragma once

#include <array>
#include <cstdint>

namespace pimlet::pocket_tts {

// The process-wide xoshiro256** generator behind the flow model's noise. It has no lock: it is
// seeded on the request thread before a sentence's generation thread starts, and drawn from only
// on that thread.
void seed_noise(std::uint64_t seed);

// One generator step.
std::uint64_t next_noise_bits();

// The four state words s0 to s3, for checks.
std::array<std::uint64_t, 4> noise_state();

// One Box-Muller draw (the cosine half) in single precision.
float normal_noise(float mean, float deviation);

}  // namespace pimlet::pocket_tts
