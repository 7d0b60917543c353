#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "speech/engine/config.h"

namespace pimlet::pocket_tts {

// Between the decoder and the float sink: the trim gate that holds back the silence at the start of a
// sentence (240-sample windows, a short preroll before the first voiced one) and the fade-in after it
// opens. Request thread only.
class AudioEmitter {
 public:
  using Sink = std::function<bool(const float*, std::size_t)>;
  static constexpr std::size_t kWindow = 240;
  static constexpr std::uint64_t kGiveUp = 24000;  // one second examined opens the gate anyway
  static constexpr std::uint64_t kFadeLength = 720;

  AudioEmitter(const Config& config, Sink sink);

  // Armed again for a new sentence.
  void reset();
  // False when the sink asked to stop.
  bool push(const float* samples, std::size_t count);
  // At the end of a sentence: audio still held in the armed gate goes out now.
  bool flush();
  // A new fade-in for what follows a sentence pause.
  void restart_fade() {
    fade_length_ = kFadeLength;
    fade_pos_ = 0;
  }

  bool armed() const { return armed_; }
  bool emitted() const { return emitted_; }
  std::uint64_t examined() const { return examined_; }

 private:
  void open();
  void fade_in(float* samples, std::size_t count);
  bool emit(const float* samples, std::size_t count);

  bool armed_ = true;
  std::vector<float> pending_, join_;
  std::uint64_t examined_ = 0;
  std::int32_t skip_, voiced_ = 0, preroll_windows_;
  std::vector<float> preroll_, collected_;
  std::int32_t collected_windows_ = 0, quiet_ = 0;
  std::int32_t min_voiced_, min_windows_, max_quiet_;
  std::uint64_t fade_length_ = kFadeLength, fade_pos_ = 0;
  bool emitted_ = false;
  Sink sink_;
  std::vector<float> faded_;
};

// w = x²(3 − 2x), the curve of both fades.
float smoothstep(float x);

// Multiplies sample j of n by 1 − w(j / (n − 1)), so the last one ends at zero.
void fade_out(std::vector<float>& samples);

// One decoder block through the emitter: crossfaded with the held tail, the middle pushed, the end
// kept as the new tail (for the last block of a sentence the final 480 samples are dropped). False
// when a push was refused; nothing more is pushed after that.
bool deliver_block(const float* audio, std::size_t count, bool last, std::vector<float>& tail, AudioEmitter& emitter);

}  // namespace pimlet::pocket_tts
