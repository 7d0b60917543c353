/*
 * Turns float audio into 16-bit PCM and hands it to the engine's consumer. pcm_sink cuts each
 * incoming block into pieces that fit the scratch and converts each piece with convert_pcm. The
 * result counts samples and chunks only for pieces the consumer accepted. The fade-in count in the
 * scratch carries across calls, so only a stream's first samples are faded.
 */
#include "speech/engine/pcm_delivery.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pimlet::pocket {

std::span<const std::int16_t> convert_pcm(PcmScratch& scratch, const float* samples, std::size_t count) {
  if (count > kPcmScratch) throw std::length_error("Pocket PCM scratch exceeded");
  for (std::size_t i = 0; i < count; ++i) {
    float x = samples[i];
    x = std::isnan(x) ? 1.0f : std::max(std::min(x, 1.0f), -1.0f);
    auto v = static_cast<std::int16_t>(std::nearbyint(x * 32767.0f));
    if (scratch.fade_count < kPcmFadeIn) {
      const auto k = static_cast<double>(++scratch.fade_count);
      // Sample k of the fade is scaled by k/432 and rounded half up; a full-scale 32767 at k = 1
      // becomes floor(75.85 + 0.5) = 76.
      v = static_cast<std::int16_t>(std::floor(v * (k / static_cast<double>(kPcmFadeIn)) + 0.5));
    }
    scratch.samples[i] = v;
  }
  return {scratch.samples.data(), count};
}

bool pcm_sink(const float* samples, std::size_t count, const std::atomic<bool>& cancel, Engine::Result& result,
              PcmScratch& scratch, const Engine::Consumer& consumer, std::exception_ptr& failure) {
  if (cancel.load()) {
    result.cancelled = true;
    return false;
  }
  for (std::size_t offset = 0; offset < count;) {
    if (cancel.load()) {
      result.cancelled = true;
      return false;
    }
    const std::size_t n = std::min(count - offset, kPcmScratch);
    bool more = false;
    try {
      more = consumer(convert_pcm(scratch, samples + offset, n));
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
    if (!more) {
      result.cancelled = true;
      return false;
    }
    result.samples += n;
    result.chunks += 1;
    offset += n;
  }
  return true;
}

}  // namespace pimlet::pocket
