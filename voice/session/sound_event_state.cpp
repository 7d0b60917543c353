/*
 * Turns one classifier result into an ordered list of sound effects. The loud-noise, siren,
 * per-class and music rules each read the result's scores and times against SoundEventState's
 * rate-limit clocks and runs, and push into the caller's SoundEffects buffer. update runs once per
 * result. check_music_stop runs per tick and ends music only after 4.5 s without a music result.
 * audio_gate and hold_off_until suppress rules just after a reset or while the assistant speaks.
 */
#include "voice/session/sound_event_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pimlet {
namespace {

// Start value of every "last fire" time: now minus minus infinity is infinite, so the first event
// of each kind always passes its interval check.
constexpr double kNever = -std::numeric_limits<double>::infinity();

// Minimum score and minimum ms between two reports of sound classes 0..6.
constexpr double kClassThreshold[7] = {0.65, 0.65, 0.55, 0.5, 0.5, 0.5, 0.5};
// Class k fires only when its score reaches kClassThreshold[k] and kClassInterval[k] ms have
// passed since its last report. For example, a whistle (2) scoring 0.6 fires, then stays silent
// for 4 s.
constexpr double kClassInterval[7] = {8'000, 8'000, 4'000, 2'500, 2'500, 5'000, 5'000};

// Action values follow SoundEffect's action list; codes index the observation and heard tables in
// sound_events.cpp.
constexpr std::uint32_t kObservation = 0, kHeard = 1, kBeatInactive = 2, kMusicPlaying = 3, kMusicStopped = 4;
constexpr std::uint32_t kSirenCode = 7, kLoudNoise = 8, kSustainedMusic = 9, kMusicStarted = 10, kMusicEnded = 11;

// 12,800 samples for 0.8 s means 16,000 samples per second; the window is checked as 8 blocks of
// 0.1 s.
constexpr std::size_t kLoudSamples = 12'800;  // 0.8 s
constexpr std::size_t kLoudBlock = 1'600;

// True when every 0.1 s block of the 0.8 s before end is loud (mean square at least 0.1024).
bool loud_window(const audio::PcmRingBuffer& ring, double end) {
  // end is a sample position that must lie inside the samples written so far and be at least a
  // full window from the start.
  if (end < static_cast<double>(kLoudSamples) || end > static_cast<double>(ring.total())) return false;
  const audio::RingView v = ring.clamp_range(end - static_cast<double>(kLoudSamples), end);
  // A ring that no longer holds all 12,800 samples yields a shorter view, so no loud noise is
  // reported.
  if (v.first_size + v.second_size != kLoudSamples) return false;
  // Maps a window index onto the first or second segment of the wrapped ring view.
  const auto at = [&](std::size_t i) { return i < v.first_size ? v.first[i] : v.second[i - v.first_size]; };
  for (std::size_t b = 0; b < kLoudSamples / kLoudBlock; ++b) {
    double sum = 0;
    for (std::size_t i = b * kLoudBlock; i < (b + 1) * kLoudBlock; ++i) sum += static_cast<double>(at(i)) * at(i);
    const double mean = sum / kLoudBlock;
    // 0.1024 is an RMS of 0.32; a block whose mean is not finite also rejects the window.
    if (!std::isfinite(mean) || mean < 0.1024) return false;
  }
  return true;
}

}  // namespace

// The fire clocks start at kNever so nothing is rate-limited at first; the gate starts at the
// session time.
SoundEventState::SoundEventState(double now)
    : last_siren_fire(kNever),
      last_loud_fire(kNever),
      last_sustained_fire(kNever),
      audio_gate(now),
      hold_off_until(0),
      last_siren_audio(kNever),
      last_music(0) {
  last_sound_fire.fill(kNever);
}

void SoundEventState::update(SoundEffects& out, const SoundContext& c, const audio::PcmRingBuffer& main_ring) {
  out.clear();
  const double now = c.now;
  // While blocked, the runs end and the gate moves to now, so fresh audio must pass the gate by
  // 800 ms (loud) or 975 ms (siren) before those rules fire again.
  if (!c.ready || c.assistant_audio || now < hold_off_until) {
    siren_run = false;
    music_run = false;
    audio_gate = now;
    return;
  }
  const double speech = c.scores[sound_slot::speech];
  const double music = c.scores[sound_slot::music];
  const double at = c.audio_time;

  // Loud noise: 0.8 s that are loud throughout, heard just now, with nothing speech- or music-like.
  if (c.evaluate && speech < 0.2 && music < 0.5 && std::isfinite(at) && std::isfinite(c.end_sample) &&
      c.end_sample == std::floor(c.end_sample) && now - at >= 0 && now - at <= 500 && at - 800 >= audio_gate &&
      now - last_loud_fire >= 5'000 && loud_window(main_ring, c.end_sample)) {
    // Example: now 10,000 and audio at 9,800 fires if the gate is at most 9,000 and the last loud
    // report was at or before 5,000.
    last_loud_fire = now;
    out.push({kHeard, kLoudNoise});
  }

  // Siren: a run of strong siren scores over at least 2.5 s of audio.
  if (std::isfinite(at) && now - at <= 500 && at <= now && at - 975 >= audio_gate) {
    // Only newer audio advances the run; a repeated audio time neither extends nor breaks it.
    if (at > last_siren_audio) {
      const double previous = last_siren_audio;
      last_siren_audio = at;
      const double s = c.scores[sound_slot::siren];
      if (std::isfinite(s) && s >= 0.85 && (!(music > 0.5) || s >= 0.95)) {
        // A gap of more than 750 ms between strong results starts a new run.
        if (!siren_run || at - previous > 750) {
          siren_run = true;
          siren_start = at;
        }
        // Example: strong results from audio 1,000 to 3,500 fire at 3,500 with a duration of
        // 2,500. The run goes on, but the next report needs 60 s of session time.
        if (at - siren_start >= 2'500 && now - last_siren_fire >= 60'000) {
          last_siren_fire = now;
          out.push({kObservation, kSirenCode, c.evaluate, s, at - siren_start});
          out.push({kHeard, kSirenCode});
        }
      } else {
        siren_run = false;
      }
    }
  } else {
    siren_run = false;
  }

  // Sound classes; during music only very confident ones.
  for (std::uint32_t k = 0; k < 7; ++k) {
    const double s = c.scores[k];
    // While the music score is above 0.5, a class needs at least 0.85.
    if (std::isfinite(s) && s >= kClassThreshold[k] && (!(music > 0.5) || s >= 0.85) &&
        now - last_sound_fire[k] >= kClassInterval[k]) {
      last_sound_fire[k] = now;
      out.push({kObservation, k, c.evaluate, s, 0});
      out.push({kHeard, k});
    }
  }

  if (music >= 0.5) {
    // When music first appears outside playback, the gate moves to 975 ms before now, so the siren
    // and loud-noise rules skip audio around the music's onset.
    if (!playing && music_count == 0) audio_gate = std::max(now - 975, audio_gate);
    // A gap of more than 1.5 s between music results starts a new run.
    if (!music_run || now - last_music > 1'500) {
      music_run = true;
      music_run_start = now;
    }
    // music_count saturates at 2; two consecutive music results start playback below.
    music_count = std::min<std::uint32_t>(music_count + 1, 2);
    last_music = now;
    // Sustained music needs 6.5 s of unbroken run and repeats at most every 5 s.
    if (c.evaluate && now - music_run_start >= 6'500 && now - last_sustained_fire >= 5'000) {
      last_sustained_fire = now;
      out.push({kHeard, kSustainedMusic});
    }
  } else {
    music_run = false;
    music_count = 0;
  }

  if (!playing && music_count == 2) {
    playing = true;
    out.push({kMusicPlaying, 0});
    out.push({kObservation, kMusicStarted, c.evaluate});
  }
  if (playing) {
    // While playing, the stop check is due 4.5 s after the last music result, and never earlier
    // than 1 ms after now.
    music_hold_due = std::max(last_music + 4'500, now + 1);
    music_hold_armed = true;
  }
}

bool SoundEventState::check_music_stop(SoundEffects& out, double now, bool assistant_audio, bool evaluate) {
  out.clear();
  if (!music_hold_armed || now < music_hold_due) return false;
  music_hold_armed = false;
  // Assistant audio or hold-off postpones the check by 1.5 s rather than dropping it.
  if (assistant_audio || now < hold_off_until) {
    music_hold_armed = true;
    music_hold_due = now + 1'500;
    return false;
  }
  // The check is disarmed here; the next update while playing arms it again.
  if (now - last_music < 4'500) return false;
  playing = false;
  music_count = 0;
  music_run = false;
  out.push({kBeatInactive, 0});
  out.push({kMusicStopped, 0});
  out.push({kObservation, kMusicEnded, evaluate});
  return true;
}

}  // namespace pimlet
