/*
 * Shapes the start of each sentence's audio before it reaches the sink. push runs a voice gate
 * over fixed windows: it drops a lead-in, keeps quiet windows as preroll and collects windows
 * until enough are voiced. It then releases the collected audio with a smoothstep fade-in, and
 * later audio passes through emit. reset re-arms the gate for a new sentence, and flush releases
 * what an armed gate still holds at the sentence's end. deliver_block sits in front of push,
 * crossfading each decoder block with the tail kept from the previous block.
 */
#include "speech/engine/audio_emitter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace pimlet::pocket_tts {

float smoothstep(float x) { return x * x * (3.0f - 2.0f * x); }

void fade_out(std::vector<float>& samples) {
  const std::size_t n = samples.size();
  for (std::size_t j = 0; j < n; ++j) {
    // With a single sample, x is 0 and the sample is kept unchanged, which also avoids dividing by
    // n - 1 = 0.
    const float x = n == 1 ? 0.0f : static_cast<float>(j) / static_cast<float>(n - 1);
    samples[j] *= 1.0f - smoothstep(x);
  }
}

AudioEmitter::AudioEmitter(const Config& config, Sink sink)
    : skip_(config.gate_skip),
      preroll_windows_(config.gate_preroll),
      min_voiced_(std::max(1, config.gate_min_voiced)),
      min_windows_(std::max(config.gate_min_windows, std::max(1, config.gate_min_voiced))),
      max_quiet_(std::max(1, config.gate_max_quiet)),
      sink_(std::move(sink)) {}

void AudioEmitter::reset() {
  armed_ = true;
  examined_ = 0;
  voiced_ = collected_windows_ = quiet_ = 0;
  pending_.clear();
  preroll_.clear();
  collected_.clear();
  emitted_ = false;
}

void AudioEmitter::open() {
  armed_ = false;
  fade_length_ = kFadeLength;
  fade_pos_ = 0;
}

void AudioEmitter::fade_in(float* samples, std::size_t count) {
  // Only samples still inside the fade are scaled, but fade_pos_ advances by the whole count. With
  // a fade of 720 and two calls of 500, the first call scales 500 samples, the second scales 220,
  // and the position ends at 1000.
  if (fade_pos_ < fade_length_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(fade_length_ - fade_pos_, count));
    for (std::size_t i = 0; i < n; ++i) {
      const float x = static_cast<float>(fade_pos_ + i) / static_cast<float>(fade_length_);
      samples[i] *= smoothstep(x);
    }
  }
  fade_pos_ += count;
}

bool AudioEmitter::emit(const float* samples, std::size_t count) {
  emitted_ = true;
  // Past the fade, samples go to the sink uncopied. During the fade, they are copied into faded_
  // so the caller's buffer is left unchanged.
  if (fade_pos_ >= fade_length_) {
    fade_pos_ += count;
    return sink_(samples, count);
  }
  faded_.assign(samples, samples + count);
  fade_in(faded_.data(), count);
  return sink_(faded_.data(), count);
}

bool AudioEmitter::push(const float* p, std::size_t n) {
  if (n == 0) return true;
  if (!armed_) return emit(p, n);
  // A remainder shorter than a window, left from the previous call, is put in front of the new
  // samples so windows stay contiguous across calls.
  if (!pending_.empty()) {
    join_ = std::move(pending_);
    join_.insert(join_.end(), p, p + n);
    pending_.clear();
    p = join_.data();
    n = join_.size();
  }
  std::size_t pos = 0;
  // The first skip_ samples of each sentence are dropped and never reach the sink, yet they count
  // toward examined_ and so toward kGiveUp. A negative skip_ counts as 0.
  if (examined_ < static_cast<std::uint64_t>(std::max(skip_, 0))) {
    const auto drop = std::min<std::uint64_t>(static_cast<std::uint64_t>(skip_) - examined_, n);
    pos = static_cast<std::size_t>(drop);
    examined_ += drop;
  }
  while (armed_ && n - pos >= kWindow) {
    const float* w = p + pos;
    double squares = 0.0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < kWindow; ++i) {
      squares += static_cast<double>(w[i]) * w[i];
      peak = std::max(peak, std::fabs(w[i]));
    }
    // A window is voiced only when both hold: its RMS is at least 0.006 and its peak magnitude is
    // at least 0.025.
    const bool voiced = std::sqrt(squares / kWindow) >= 0.006 && peak >= 0.025f;
    // Before any voiced window, quiet windows only feed the preroll, which keeps the newest
    // preroll_windows_ windows. With the default of 2, that is 480 samples.
    if (voiced_ == 0 && !voiced) {
      if (preroll_windows_ > 0) {
        preroll_.insert(preroll_.end(), w, w + kWindow);
        const std::size_t keep = static_cast<std::size_t>(preroll_windows_) * kWindow;
        if (preroll_.size() > keep)
          preroll_.erase(preroll_.begin(), preroll_.end() - static_cast<std::ptrdiff_t>(keep));
      }
    } else {
      if (voiced_ == 0) {
        // The preroll becomes the head of the collected audio, so the quiet onset just before the
        // first voiced window is kept.
        collected_ = std::move(preroll_);
        preroll_.clear();
        collected_windows_ = 0;
        quiet_ = 0;
      }
      collected_.insert(collected_.end(), w, w + kWindow);
      ++collected_windows_;
      if (voiced) {
        ++voiced_;
        quiet_ = 0;
      } else if (++quiet_ >= max_quiet_) {
        // A false start: what was collected is dropped and the gate waits for voice again.
        collected_.clear();
        voiced_ = collected_windows_ = quiet_ = 0;
      }
    }
    pos += kWindow;
    examined_ += kWindow;
    // The loop condition checks armed_, so once the gate opens the rest of this block is no longer
    // windowed and goes out through emit below.
    if ((voiced_ >= min_voiced_ && collected_windows_ >= min_windows_) || examined_ >= kGiveUp) open();
  }
  if (armed_) {
    // Still armed: the remainder shorter than a window waits in pending_ for the next push.
    pending_.assign(p + pos, p + n);
    return true;
  }
  // Just opened: the collected audio leaves first and starts the fade that open() reset. The rest
  // of the block then continues that same fade through emit.
  if (!collected_.empty()) {
    std::vector<float> out = std::move(collected_);
    collected_.clear();
    fade_in(out.data(), out.size());
    emitted_ = true;
    if (!sink_(out.data(), out.size())) return false;
  }
  preroll_.clear();
  if (pos >= n) return true;
  return emit(p + pos, n - pos);
}

bool AudioEmitter::flush() {
  pending_.clear();
  preroll_.clear();
  if (!armed_ || collected_.empty()) return true;
  // Flushing releases the collected audio even if the gate never reached its thresholds, with a
  // fresh fade. If the gate is already open or nothing was collected, only pending_ and preroll_
  // are cleared.
  armed_ = false;
  fade_pos_ = 0;
  std::vector<float> out = std::move(collected_);
  collected_.clear();
  fade_in(out.data(), out.size());
  emitted_ = true;
  return sink_(out.data(), out.size());
}

bool deliver_block(const float* audio, std::size_t z, bool last, std::vector<float>& tail, AudioEmitter& emitter) {
  if (z == 0) return true;
  // m is how much of the block's end is held back: 120 samples normally, 1440 for a sentence's
  // last block, and never more than z.
  const std::size_t m = std::min<std::size_t>(z, last ? 1440 : 120);
  bool ok = true;
  std::size_t y = 0;
  if (!tail.empty()) {
    // The crossfade covers the overlap of the held tail and the block's start. The weight rises
    // from 0 to 1, so the mix begins as pure tail and ends as pure new audio.
    y = std::min(z, tail.size());
    std::vector<float> mixed(y);
    for (std::size_t j = 0; j < y; ++j) {
      const float w = smoothstep(y == 1 ? 0.0f : static_cast<float>(j) / static_cast<float>(y - 1));
      mixed[j] = w * audio[j] + (1.0f - w) * tail[j];
    }
    ok = emitter.push(mixed.data(), y);
  }
  // The middle runs from the end of the crossfade to the start of the held-back end. For z = 200
  // with a 120-sample tail, y = 120 and m = 120, so z - m = 80 is not above y and no middle is
  // pushed.
  if (ok && z - m > y) ok = emitter.push(audio + y, z - m - y);
  // For a last block of at least 1440 samples, the tail keeps 960 samples starting 1440 from the
  // end. A last block shorter than 480 samples keeps none.
  const std::size_t kept = last ? m - std::min<std::size_t>(m, 480) : m;
  tail.assign(audio + (z - m), audio + (z - m) + kept);
  return ok;
}

}  // namespace pimlet::pocket_tts
