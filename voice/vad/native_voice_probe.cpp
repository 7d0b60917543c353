/*
 * Feeds each microphone frame to a two-stream SileroVad and records what it reports. The probe
 * passes itself as the receiver, so on_result runs inside update. It keeps the two most recent
 * result times with their probabilities, and, while active and not inside a reset, the current
 * probability, the latest time at or above speech_threshold, and a sample counter that valid()
 * compares with stale_samples.
 */
#include "voice/vad/native_voice_probe.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace pimlet {

NativeVoiceProbe::NativeVoiceProbe(std::shared_ptr<const SileroModel> model) : vad(std::move(model), 2) {
  vad.reset();
}

void NativeVoiceProbe::update(const float* frame, std::size_t count, double time) {
  if (count == 0 || !active) return;
  // The counter is capped at stale_samples and goes back to 0 when on_result accepts a result
  // during the push below.
  samples_since_result = std::min<std::uint64_t>(stale_samples, samples_since_result + count);
  try {
    vad.push(frame, count, time, *this);
  } catch (...) {
    active = false;
  }
}

void NativeVoiceProbe::on_result(const SileroVad::Result& result) {
  const double time = result.time;
  // Rounds to five decimals, e.g. 0.123456 becomes 0.12346.
  const double q = std::nearbyint(static_cast<double>(result.probability) * 100'000.0) / 100'000.0;
  if (std::isfinite(time) && std::isfinite(q)) {
    // A newer time shifts latest into previous. An equal time overwrites latest. An older time
    // that is not older than previous replaces previous.
    if (time > latest_time) {
      previous_time = latest_time;
      previous_probability = latest_probability;
      latest_time = time;
      latest_probability = q;
    } else if (time == latest_time) {
      latest_probability = q;  // the later stream wins
    } else if (time >= previous_time) {
      previous_time = time;
      previous_probability = q;
    }
  }
  // While inactive or inside a reset, results update only the history above.
  if (!active || reset_depth != 0) return;
  probability = std::isnan(q) ? 0.0 : q;
  // Rounds to one decimal, e.g. 1.234 becomes 1.2. A NaN becomes 0, and last_speech_time only ever
  // grows.
  const double rounded = std::nearbyint(time * 10.0) / 10.0;
  const double r = std::isnan(rounded) ? 0.0 : rounded;
  if (probability >= speech_threshold) last_speech_time = std::max(last_speech_time, r);
  samples_since_result = 0;
}

}  // namespace pimlet
