#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ear/pcm/pcm_ring_buffer.h"

namespace pimlet {

// Score slots of a classifier result, by event name; 0..6 are the sound classes.
namespace sound_slot {
inline constexpr std::size_t bark = 0, meow = 1, whistle = 2, snap = 3, clap = 4, burp = 5, fart = 6, siren = 7,
                             music = 8, speech = 9, count = 10;
}

// One classifier result as the sound rules see it (times in ms of the session clock).
struct SoundContext {
  bool ready = false;
  bool evaluate = false;         // the host flag
  bool assistant_audio = false;  // the assistant's voice is audible
  double now = 0;
  double audio_time = 0;
  double end_sample = 0;
  std::array<double, sound_slot::count> scores{};  // 0 when absent, speech NaN when absent
};

// Actions: 0 sound observation, 1 heard sound, 2 music beat inactive, 3 music playing, 4 music stopped.
struct SoundEffect {
  std::uint32_t action = 0;
  std::uint32_t code = 0;
  bool evaluate = false;
  double confidence = 0;
  double duration_ms = 0;
};

struct SoundEffects {
  static constexpr std::size_t kCapacity = 22;
  std::array<SoundEffect, kCapacity> items{};
  std::size_t count = 0;

  void clear() { count = 0; }
  void push(const SoundEffect& e) { items[count++] = e; }  // a result yields at most 20
  const SoundEffect* begin() const { return items.data(); }
  const SoundEffect* end() const { return items.data() + count; }
};

// The session's memory of sounds and music, turned into effects per classifier result.
struct SoundEventState {
  std::array<double, 7> last_sound_fire{};
  double last_siren_fire = 0, last_loud_fire = 0, last_sustained_fire = 0;
  double audio_gate = 0;      // audio before this time is not trusted
  double hold_off_until = 0;  // no rules before this time
  double last_siren_audio = 0;
  double last_music = 0;
  double siren_start = 0;
  bool siren_run = false;
  double music_run_start = 0;
  bool music_run = false;
  double music_hold_due = 0;
  bool music_hold_armed = false;
  bool playing = false;
  std::uint32_t music_count = 0;  // consecutive results with music, at most 2

  // The initial values at session time now.
  explicit SoundEventState(double now = 0);

  // The effects of one classifier result, in order; reads the loud-noise window from the main ring.
  void update(SoundEffects& out, const SoundContext& c, const audio::PcmRingBuffer& main_ring);

  // The music stop check of a tick: true when music stopped (effects written).
  bool check_music_stop(SoundEffects& out, double now, bool assistant_audio, bool evaluate);
};

}  // namespace pimlet
