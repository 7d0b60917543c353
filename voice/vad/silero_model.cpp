/*
 * Builds the shared voice-activity weights. The float blob is checked for exact size and
 * finiteness, then kept as it is, while the transform and five packed matrices are built over
 * slices of it at the fixed offsets.
 */
#include "voice/vad/silero_model.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace pimlet {
namespace {

// Validates before anything is packed, so a refused blob costs no packing work.
std::vector<float> checked(std::vector<float> values) {
  if (values.size() != SileroWeights::float_count) throw std::invalid_argument("Invalid VAD weights");
  for (float v : values) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    // All exponent bits set means an infinity or a NaN, so this one mask test catches both.
    if ((u & 0x7F80'0000u) == 0x7F80'0000u) throw std::invalid_argument("Non-finite VAD weight");
  }
  return values;
}

}  // namespace

// blob is declared before the matrices, so it is filled before they read blob.data() at their
// offsets.
SileroWeights::SileroWeights(std::vector<float> values)
    : blob(checked(std::move(values))),
      fft(8),
      conv1(blob.data() + conv1_offset, 128, 387, 387),
      conv2(blob.data() + conv2_offset, 64, 384, 384),
      conv3(blob.data() + conv3_offset, 64, 192, 192),
      conv4(blob.data() + conv4_offset, 128, 192, 192),
      lstm(blob.data() + lstm_offset, 512, 256, 256),
      packed(true) {}

SileroModel::SileroModel(std::vector<float> blob) : weights_(std::move(blob)) {}

}  // namespace pimlet
