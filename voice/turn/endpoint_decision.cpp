/*
 * Decides when an open voice turn has ended and how long to wait before closing it. endpoint_score
 * combines the ending of the stitched transcript with the lowest endpoint probability into a
 * reason code. close_delay maps that reason and the speech length to a wait in milliseconds.
 * endpoint sends each decision to a sink, and once the silence since the ASR reference reaches the
 * wait, it marks the turn endpointed and records the close timing. cancel_pending and deliver_drop
 * handle the other exits: dropping the in-flight ASR ticket, and closing the turn with no
 * transcript.
 */
#include "voice/turn/endpoint_decision.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ear/turn/utterance_ending.h"
#include "voice/turn/qwen_queue.h"
#include "voice/turn/turn_loop_settings.h"
#include "voice/turn/turn_records.h"

namespace pimlet {
namespace {

// The codes 0 to 6, in this order, are what EndpointScore carries and what endpoint passes back
// through reason.
enum Reason : std::uint32_t { open_text, pending, certain, near_certain, confident, low_confidence, uncertain };

constexpr std::size_t kTranscriptLimit = 65'536;

// a + (b - a)·t²(3 - 2t), t clamped to 0..1, rounded half up to a whole millisecond.
double ease(double a, double b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  // Example: a=200, b=160, t=0.5 gives t²(3-2t)=0.5, so 200 - 40·0.5 = 180.
  return std::floor(a + (b - a) * t * t * (3.0 - 2.0 * t) + 0.5);
}

double close_delay(std::uint32_t reason, double speech, const VoiceLoopConfig& s) {
  // cap is never below base_close_ms, so the open-text, low-confidence and pending branches never
  // go below base.
  const double cap = std::max(s.base_close_ms, s.max_close_ms);
  switch (reason) {
    case open_text:
      return std::max(s.base_close_ms, std::min(s.open_text_close_ms, cap));
    case low_confidence:
      return std::max(s.base_close_ms, std::min(s.low_confidence_close_ms, cap));
    case confident:
      return s.base_close_ms;
    case certain:
    case near_certain: {
      const double end = reason == certain ? s.certain_close_ms : s.near_certain_close_ms;
      double value = end;
      // Short speech shortens the wait for the certain reasons. Up to 500 ms of speech uses the
      // pending delay. The wait then eases to 160 ms by 650 ms, to the near-certain delay by 700
      // ms, and, for certain only, to the certain delay by 740 ms. For example, 575 ms of speech
      // gives t=0.5, halfway between the pending delay and 160. NaN speech keeps the reason's own
      // delay.
      if (std::isfinite(speech)) {
        if (speech <= 500.0) {
          value = s.pending_close_ms;
        } else if (speech < 650.0) {
          value = ease(s.pending_close_ms, 160.0, (speech - 500.0) / 150.0);
        } else if (speech < 700.0) {
          value = ease(160.0, s.near_certain_close_ms, (speech - 650.0) / 50.0);
        } else if (reason == certain && speech < 740.0) {
          value = ease(s.near_certain_close_ms, s.certain_close_ms, (speech - 700.0) / 40.0);
        }
      }
      // A non-finite configured delay falls back to base. Otherwise the wait is held between 80 ms
      // and cap, so it can fall below base_close_ms.
      if (!std::isfinite(value)) return s.base_close_ms;
      return std::max(80.0, std::min(value, cap));
    }
    default:  // pending, uncertain
      return std::max(s.base_close_ms, std::min(s.pending_close_ms, cap));
  }
}

}  // namespace

EndpointScore QwenTurn::endpoint_score(const EndpointScoreInput& score, const VoiceLoopConfig& settings) const {
  if (asr_state.poisoned) throw std::logic_error("ASR result state requires reset");
  if (!turn_active || score.turn != turn_number) throw std::logic_error("Endpoint score lifecycle does not match");
  if (settings.confirmations <= 0) throw std::invalid_argument("Endpoint confirmation count must be positive");
  const std::string& text = asr_state.stitched.text;
  if (text.size() > kTranscriptLimit) throw std::length_error("Endpoint transcript exceeds 64 KiB");

  EndpointScore out;
  // A score counts only if it was taken at the current ASR revision; a score from an earlier pause
  // is ignored. It is confirmed once there are at least settings.confirmations scores.
  out.has_probability =
      score.has_score && score.pause_identity == asr_state.revision && std::isfinite(score.lowest_probability);
  out.confirmed = out.has_probability && score.scores >= static_cast<std::uint64_t>(settings.confirmations);
  const double p = score.lowest_probability;
  // With no usable probability, speech is NaN, so close_delay keeps the reason's own delay.
  const double speech = out.has_probability ? score.speech_ms : std::numeric_limits<double>::quiet_NaN();

  const UtteranceEnding ending = classify_utterance_ending(text);
  const bool words = ending.has_content(), finished = ending.looks_complete();
  // A transcript that ends open keeps the turn open, whatever the model says.
  if (words && ending.ends_open()) {
    out.reason = open_text;
  } else if (!out.has_probability || !words) {
    out.reason = pending;
  } else {
    // A NaN long_pause_ms makes every speech length count as long. Example: confirmed, finished,
    // p=0.95 and 600 ms of speech miss certain (p<0.97) but give near_certain through medium.
    const bool long_speech = std::isnan(settings.long_pause_ms) || speech >= settings.long_pause_ms;
    const bool medium = speech >= 500.0;
    if (out.confirmed && p >= 0.97 && finished && (long_speech || medium)) {
      out.reason = certain;
    } else if (out.confirmed && p >= 0.93 && finished) {
      out.reason = long_speech || medium ? near_certain : pending;
    } else if (!long_speech) {
      out.reason = pending;
    } else if (p >= 0.85 && finished) {
      out.reason = confident;
    } else if (p <= 0.3) {
      out.reason = low_confidence;
    } else {
      out.reason = uncertain;
    }
  }
  out.close_delay_ms = close_delay(out.reason, speech, settings);
  return out;
}

int QwenTurn::endpoint(TurnCommitState& commit, TurnWindowState& windows, CloseTimingInput& close_input,
                       const EndpointScoreInput& score, const VoiceLoopConfig& settings, double now,
                       const std::function<void(const EndpointEvent&)>& on_endpoint, std::uint32_t* reason) {
  if (asr_state.poisoned || commit.delivering || commit.poisoned)
    throw std::logic_error("Turn requires delivery completion or reset");
  if (!turn_active || commit.turn != turn_number || score.turn != turn_number)
    throw std::logic_error("Endpoint lifecycle does not match");
  // A closed turn, or one with no ASR reference time yet, returns 0 and keeps waiting. An already
  // endpointed turn returns 1 without scoring again.
  if (!commit.open || asr_state.reference_ms == 0.0) return 0;
  if (windows.endpointed) return 1;
  if (!std::isfinite(now) || now < 0.0 || !std::isfinite(close_input.asr_pause_ms) || close_input.asr_pause_ms < 0.0)
    throw std::invalid_argument("Invalid endpoint timing");
  if (!on_endpoint) throw std::invalid_argument("Endpoint event sink is required");

  const EndpointScore decision = endpoint_score(score, settings);
  // Silence counts from the ASR reference time and is held at 0 if now is earlier.
  const double silence = std::max(0.0, now - asr_state.reference_ms);
  EndpointEvent event;
  event.kind = 0;
  event.score = decision;
  event.turn = turn_number;
  event.time = now;
  event.text = asr_state.stitched.text;
  // Every call that gets this far sends a kind 0 event with the current score, even when the turn
  // stays open.
  commit.guarded("Turn requires delivery completion or reset", [&] { on_endpoint(event); });
  // The turn closes at the smaller of the delay and max_close_ms: a delay of 400 with a maximum of
  // 300 closes at 300 ms of silence.
  if (silence < decision.close_delay_ms && silence < settings.max_close_ms) return 0;

  asr_state.endpoint_ms = now;
  windows.endpointed = true;
  close_input.endpoint_at = now;
  close_input.close_delay_ms = std::min(decision.close_delay_ms, settings.max_close_ms);
  event.kind = 1;
  commit.guarded("Turn requires delivery completion or reset", [&] { on_endpoint(event); });
  if (reason != nullptr) *reason = decision.reason;
  // Returns 2 while an ASR request is still pending, and 3 when none is.
  return asr_state.has_pending ? 2 : 3;
}

void QwenTurn::cancel_pending() {
  // The pending request is cleared only if it matches the cancelled ticket's identity, so a newer
  // pending request survives.
  if (!in_flight) return;
  queue->cancel(in_flight_ticket);
  if (asr_state.has_pending && asr_state.pending.identity == in_flight_identity) asr_state.has_pending = false;
  in_flight = false;
}

// open is cleared before the sink runs, so even a throwing sink leaves the turn closed. An already
// closed turn returns false and sends nothing.
bool TurnCommitState::deliver_drop(std::string_view reason, const EndpointTickCallbacks& callbacks) {
  if (delivering || poisoned) throw std::logic_error("Turn delivery requires completion or reset");
  if (!open) return false;
  if (!callbacks.on_commit || !callbacks.clock) throw std::invalid_argument("Turn drop sink and clock are required");
  open = false;
  guarded("Turn delivery requires completion or reset", [&] {
    CommitEvent event;
    event.kind = 2;
    event.turn = turn;
    event.at = callbacks.clock();
    event.reason = reason;
    callbacks.on_commit(event);
  });
  return true;
}

}  // namespace pimlet
