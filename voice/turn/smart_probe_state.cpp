/*
 * Tracks SmartTurn probes for one pause at a time. capture cuts a window of recent audio from the
 * ring into a pool block and marks it in flight. The host's answer comes back through
 * deliver_score or deliver_error, and either one is accepted only while it names the current
 * probe, turn and pause revision. A series belongs to one pause revision, and a new revision
 * restarts the score count and the lowest probability. deliver_score keeps the lowest finite
 * probability as the effective score, sends an event to the session sinks and then runs the turn
 * loop's endpoint tick.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "ear/pcm/audio_buffer_pool.h"
#include "ear/pcm/pcm_ring_buffer.h"
#include "voice/turn/smart_probe.h"
#include "voice/turn/turn_records.h"

namespace pimlet {
namespace {

// Longest probe window: the last 8 s of audio, so older speech in a long turn is left out.
constexpr std::int64_t kProbeWindow = 128'000;  // 8 s
constexpr std::int64_t kAfterLoud = 2'400;      // 150 ms after the last loud frame, then as much silence
// Bound on sample coordinates, 2^52 - 1: adding kAfterLoud cannot overflow, and the values convert
// to double exactly.
constexpr std::int64_t kCoordinateLimit = (std::int64_t{1} << 52) - 1;

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// Only probe_id, turn and pause revision identify an answer; index, at and request_silence are
// carried in the key but not compared.
bool names_current(const SmartProbeState& s, const ProbeKey& key) {
  return key.probe_id == s.probe_id && key.turn == s.probe_turn && key.pause_identity == s.probe_pause;
}

// Refuses a new delivery while another is running (delivering), or after a throw has poisoned the
// commit or ASR state.
void refuse_delivery(const QwenTurn& turn, const TurnCommitState& commit) {
  if (commit.delivering || commit.poisoned || turn.asr_state.poisoned)
    throw std::logic_error("Smart score delivery requires reset or completion");
}

}  // namespace

// Starts a new series: lowest_probability and speech_ms are NaN until a score arrives.
// next_probe_id is left alone, so identities keep growing across turns and series.
void SmartProbeState::reset(std::uint64_t turn) {
  series_turn = turn;
  scored_pause.reset();
  lowest_probability = std::numeric_limits<double>::quiet_NaN();
  speech_ms = std::numeric_limits<double>::quiet_NaN();
  scores = 0;
  probe_in_flight = false;
  series_active = false;
}

SmartProbe SmartProbeState::capture(QwenTurn& turn, TurnCommitState& commit, const TurnWindowState& windows,
                                    audio::AudioBufferPool& pool, const audio::PcmRingBuffer& ring, double silence,
                                    double now, std::uint64_t max_probes, double probe_gap) {
  const AsrResultState& asr = turn.asr_state;
  if (asr.poisoned || commit.poisoned || !turn.turn_active || commit.turn != turn.turn_number)
    throw std::logic_error("Smart probe lifecycle does not match");
  SmartProbe probe;
  // The user's silence: the pause's start time, 0 while speaking.
  if (!commit.open || asr.reference_ms == 0.0) return probe;
  if (!finite_non_negative(silence) || !finite_non_negative(now) || !finite_non_negative(probe_gap) ||
      max_probes == 0)
    throw std::invalid_argument("Invalid smart probe timing/configuration");

  // A pause is named by the ASR revision. When speech bumps the revision, the next capture starts
  // a fresh series with its count and minimum cleared.
  const std::uint64_t pause = asr.revision;
  if (!series_active || series_pause != pause) {
    reset(turn.turn_number);
    series_active = true;
    series_pause = pause;
  }
  // One probe at a time and at most max_probes per pause. After the first score, a new probe waits
  // for probe_gap of silence: with probe_gap 400, a second probe at silence 250 returns status 0,
  // and at silence 400 it goes out.
  if (probe_in_flight || scores >= max_probes || (scores > 0 && silence < probe_gap)) return probe;

  if (windows.start_sample < 0 || windows.last_loud_sample > kCoordinateLimit)
    throw std::invalid_argument("Invalid smart probe capture coordinates");
  // Checked before the increment below, so the identity never wraps to 0; the first probe gets
  // identity 1.
  if (next_probe_id == std::numeric_limits<std::uint64_t>::max())
    throw std::overflow_error("Smart probe identity exhausted");

  // The window ends 2,400 samples after the last loud sample, never past what the ring holds, and
  // reaches back at most 8 s but not before the turn start. Example: last loud 100,000, total
  // 101,000 and start_sample 10,000 give end 101,000 and start max(10,000, -27,000) = 10,000.
  const std::int64_t end = std::min<std::int64_t>(windows.last_loud_sample + kAfterLoud,
                                                  static_cast<std::int64_t>(ring.total()));
  const std::int64_t start = std::max(windows.start_sample, end - kProbeWindow);
  // kAfterLoud is also passed as the padding count, and no quiet ring is given.
  std::optional<audio::AudioBlock> block =
      pool.snapshot(ring, static_cast<double>(start), static_cast<double>(end), kAfterLoud, nullptr);
  // No free pool block gives status 1. Nothing is marked in flight, so a later capture retries.
  if (!block) {
    probe.status = 1;
    return probe;
  }

  ++next_probe_id;
  probe_id = next_probe_id;
  probe_turn = turn.turn_number;
  probe_pause = series_pause;
  probe_index = scores + 1;
  probe_at = now;
  // Request silence is rounded half up to a whole number: 249.5 becomes 250.
  probe_request_silence = std::floor(silence + 0.5);
  probe_start = start;
  probe_end = end;
  probe_in_flight = true;
  probe = {2, probe_id, probe_turn, probe_pause, probe_index, probe_at, probe_request_silence, start, end,
           std::move(block)};
  return probe;
}

// Drops the in-flight mark for a matching key without scoring. A stale or unknown key returns
// false and changes nothing.
bool SmartProbeState::release(QwenTurn&, const ProbeKey& key) {
  if (!probe_in_flight || !names_current(*this, key)) return false;
  probe_in_flight = false;
  return true;
}

bool SmartProbeState::deliver_score(QwenTurn& turn, const ProbeKey& key, TurnCommitState& commit,
                                    const SmartScore& score, const SmartScoreCallbacks& callbacks) {
  refuse_delivery(turn, commit);
  if (!callbacks.clock || !callbacks.on_score || !callbacks.after_score)
    throw std::invalid_argument("Smart score sinks and clock required");
  const AsrResultState& asr = turn.asr_state;
  // An answer counts only for the pause it was asked in: speech since then discards it.
  if (!probe_in_flight || !names_current(*this, key) || !commit.open || commit.turn != key.turn ||
      turn.turn_number != key.turn || asr.reference_ms == 0.0 || asr.revision != key.pause_identity)
    return false;

  // A matching answer always ends the flight, even when its probability is NaN. Only finite
  // probabilities count toward scores and the minimum: 0.7 then 0.9 gives scores 2 and effective
  // 0.7.
  probe_in_flight = false;
  if (std::isfinite(score.probability)) {
    lowest_probability = scores == 0 || std::isnan(lowest_probability)
                             ? score.probability
                             : std::min(lowest_probability, score.probability);
    ++scores;
  }
  scored_pause = key.pause_identity;
  speech_ms = score.speech_ms;

  // delivering stays set while on_score runs, so a nested delivery is refused. It is cleared
  // before after_score, so the endpoint tick that after_score drives is not refused. Any throw
  // from the sinks or the clock poisons the commit and is rethrown.
  commit.delivering = true;
  try {
    SmartScoreEvent event;
    event.turn = key.turn;
    if (std::isfinite(score.probability)) event.p_complete = score.probability;
    if (scores > 0) event.effective = lowest_probability;
    event.probe = key.index;
    event.probes = scores;
    // Silence and round trip are rounded half up to whole milliseconds, and the clock is read
    // separately for each field.
    event.silence_ms = std::floor(std::max(0.0, callbacks.clock() - asr.reference_ms) + 0.5);
    event.request_silence_ms = key.request_silence;
    event.rtt_ms = std::floor(callbacks.clock() - key.at + 0.5);
    event.at = callbacks.clock();
    event.worker_ms = score.worker_ms;
    event.inference_ms = score.inference_ms;
    event.inference_speech_ms = score.inference_speech_ms;
    event.model = score.model.empty() ? std::string_view("unknown") : score.model;
    callbacks.on_score(event);
    const double after = callbacks.clock();
    commit.delivering = false;
    callbacks.after_score(after);
  } catch (...) {
    commit.delivering = false;
    commit.poisoned = true;
    throw;
  }
  return true;
}

bool SmartProbeState::deliver_error(QwenTurn& turn, const ProbeKey& key, TurnCommitState& commit,
                                    std::string_view text, const SmartScoreCallbacks& callbacks) {
  refuse_delivery(turn, commit);
  if (!callbacks.clock || !callbacks.on_log) throw std::invalid_argument("Smart score error sink and clock required");
  // An error answer for the current probe only releases it: nothing is counted and no score event
  // is sent.
  if (commit.turn != key.turn || !release(turn, key)) return false;
  commit.guarded("Smart score delivery requires reset or completion", [&] { callbacks.on_log(text, callbacks.clock()); });
  return true;
}

}  // namespace pimlet
