#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ear/pcm/pcm_ring_buffer.h"
#include "voice/session/sound_event_state.h"
#include "voice/sound/tempo_feed.h"

namespace pimlet {

class YamnetFeed;

// What the turn loop is told about music by each classifier result.
struct MusicMark {
  double score = 0;
  double audio_time = 0;
  std::uint64_t first_sample = 0;  // of the analysed window
  std::uint64_t end_sample = 0;
};

// The sound, music and beat events of one voice session: the session state holds one, with the
// members these events use, and forwards its tick steps to it. Everything runs on the transport thread.
class SoundEvents {
 public:
  // What the session reads at each call.
  struct Session {
    double now = 0;
    double last_audio_time = 0;
    bool host_flag = false;
    bool assistant_audio = false;
  };
  struct Links {
    YamnetFeed* feed = nullptr;                                // absent: no events at all
    const audio::PcmRingBuffer* main_ring = nullptr;           // the session's 30 s ring
    std::function<void(nlohmann::json)> emit;                  // the session's single delivery path
    std::function<void(std::optional<MusicMark>)> music_mark;  // cleared (none) or set per result
    // 16 bytes from the system's random source; false on failure.
    std::function<bool(void*, std::size_t)> random;
  };

  explicit SoundEvents(Links links);
  ~SoundEvents();

  // The session's first time check initialises the sound state at that time, when there is a
  // classifier feed.
  void initialise(double now);
  bool initialised() const { return initialised_; }

  void on_yamnet(const Session& s);
  void send_music_beat(const Session& s);
  void reset_music(const Session& s);
  // The first step of every tick; applies the stop effects when music ended.
  void check_music_stop(const Session& s);
  void apply_sound_effects(const SoundEffects& effects);
  // Throws std::runtime_error "System random source failed".
  nlohmann::json send_sound_observed(const SoundEffect& effect);
  std::unique_ptr<TempoFeed> make_tempo();
  // The "music_beat" event of a fresh tempo outcome at session time now, or none when the outcome is
  // not a usable beat (an error, not ok, confidence below 12, a period outside 300..1,100 ms).
  static std::optional<nlohmann::json> beat_event(const TempoOutcome& outcome, double now);
  // The classifier's inference time as "inferenceMs" writes it: 3 decimals, halves to even.
  static double inference_ms(double ms);

  // The wake function, handed to the classifier's worker, to the tempo feed if there is one and to
  // a tempo feed made later. Each worker calls it with its own lock held when a result is ready.
  void set_wake(std::function<void()> wake);
  // The stop check's deadline while it is armed, for the endpoint's next tick.
  std::optional<double> music_hold_due() const;

  SoundEventState& state() { return state_; }
  TempoFeed* tempo() { return tempo_.get(); }
  const std::string& music_chain_id() const { return music_chain_; }

 private:
  Links links_;
  SoundEventState state_;
  bool initialised_ = false;
  SoundEffects effects_;
  std::unique_ptr<TempoFeed> tempo_;
  std::string music_chain_;
  std::function<void()> wake_;
};

}  // namespace pimlet
