/*
 * Drives ASR for one turn: it picks the audio range of each request, hands the request to the Qwen
 * queue, matches completions and refusals back to it, and decides at endpoint time whether to
 * reuse a pause probe's transcript or ask for a tail. submit_turn_asr records the request as
 * pending in asr_state before the queue sees it. It also keeps the ticket, identity and turn
 * counter in the in_flight fields that apply_asr_result compares a completion against.
 * endpoint_tick runs once per tick: after an endpoint it only checks the pending pause probe for
 * timeout. Before an endpoint it may send a pause probe, then runs the endpoint decision and
 * either reuses the probe's transcript or submits a tail. Sink calls go through commit.guarded.
 */
#include "voice/turn/turn_asr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ear/pcm/audio_buffer_pool.h"
#include "ear/pcm/pcm_ring_buffer.h"
#include "ear/turn/transcript_stitching.h"
#include "ear/turn/turn_coordinates.h"
#include "ear/turn/utterance_ending.h"
#include "voice/turn/commit_delivery.h"
#include "voice/turn/endpoint_decision.h"
#include "voice/turn/qwen_queue.h"
#include "voice/turn/turn_loop_settings.h"
#include "voice/turn/turn_records.h"

namespace pimlet {
namespace {

// Byte limit for the stitched transcript and for the context text sent with a request.
constexpr std::size_t kTextLimit = 65'536;
// Turn coordinates are checked against 2^52 - 1 before sums such as last_loud_sample +
// tail_pad_samples.
constexpr std::int64_t kTurnSampleLimit = (std::int64_t{1} << 52) - 1;
constexpr std::uint64_t kSampleLimit = 9'007'199'254'740'991;  // 2^53 - 1
constexpr const char* kDeliveryRefusal = "Turn requires delivery completion or reset";

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// The last 32 words of the transcript, joined by single spaces: what a tail request continues from.
std::string last_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  // Words are runs between Unicode space characters, decoded leniently, and any run of spaces
  // becomes one: "a  b\tc" gives "a b c".
  while (at < text.size()) {
    at = utf8_skip_space(text, at);
    std::size_t end = at;
    while (end < text.size()) {
      const LenientCodePoint cp = decode_lenient(text, end);
      if (cp.length == 0 || is_unicode_space(cp.code_point)) break;
      end += cp.length;
    }
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  std::string out;
  // With more than 32 words only the last 32 are kept: a 40-word text starts at index 8.
  for (std::size_t i = words.size() > 32 ? words.size() - 32 : 0; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// A chosen request: its sample range from start to end, padding in milliseconds, and the context
// text the decoder continues from.
struct Range {
  std::int64_t start = 0, end = 0;
  double padding_ms = 0;
  std::string context;
};

}  // namespace

AsrSubmission QwenTurn::submit_turn_asr(const TurnWindows& turn_windows, TurnWindowState& windows,
                                        audio::AudioBufferPool& pool, const audio::PcmRingBuffer& main_ring,
                                        const audio::PcmRingBuffer& quiet_ring, std::int32_t kind, double speech_ms,
                                        double now, QwenTranscriptionOptions& options) {
  if (asr_state.poisoned) throw std::logic_error("ASR result state requires reset");
  // Pending while a queue ticket is out or asr_state holds an undecoded request. It is passed to
  // the planner as asr_busy and blocks the non-rolling path below.
  windows.asr_pending = in_flight || asr_state.has_pending;
  windows.asr_audio_end.reset();
  // asr_audio_end marks where the already stitched transcript ends. It is cleared first, so a
  // stitch without an end sample leaves none.
  if (asr_state.stitched.end_sample) windows.asr_audio_end = static_cast<std::int64_t>(*asr_state.stitched.end_sample);
  const std::int64_t position = static_cast<std::int64_t>(main_ring.total());

  std::optional<Range> range;
  if (kind == 0) {
    // The ear's rolling planner works on its own coordinates record; the window state is its source.
    TurnCoordinates c;
    c.open = windows.open;
    c.ended = windows.endpointed;
    c.asr_busy = windows.asr_pending;
    // Negative window coordinates clamp to 0 to fit the planner's unsigned fields.
    c.start_sample = static_cast<std::uint64_t>(std::max<std::int64_t>(windows.start_sample, 0));
    c.opened_at_sample = c.start_sample;
    c.rolling_end_sample = static_cast<std::uint64_t>(std::max<std::int64_t>(windows.partial_end_sample, 0));
    c.rolling_ms = windows.partial_time;
    if (windows.repair_start) c.first_request_start = static_cast<std::uint64_t>(std::max<std::int64_t>(*windows.repair_start, 0));
    if (windows.asr_audio_end) c.stitched_end_sample = static_cast<std::uint64_t>(*windows.asr_audio_end);
    RollingWindows rolling;
    rolling.delay_ms = turn_windows.ms.partial_after_ms;
    rolling.interval_ms = turn_windows.ms.partial_step_ms;
    rolling.window_samples = static_cast<std::uint64_t>(turn_windows.partial_span_samples);
    rolling.hop_samples = static_cast<std::uint64_t>(turn_windows.partial_step_samples);
    rolling.margin_samples = static_cast<std::uint64_t>(turn_windows.partial_lead_samples);
    // The planner's advanced rolling_ms and rolling_end_sample are copied back only when it
    // returns a range, so the next call continues from that point.
    if (auto r = next_asr_range(rolling, c, static_cast<std::uint64_t>(position), speech_ms, now)) {
      windows.partial_time = c.rolling_ms;
      windows.partial_end_sample = static_cast<std::int64_t>(c.rolling_end_sample);
      range = Range{static_cast<std::int64_t>(r->start_sample), static_cast<std::int64_t>(r->end_sample),
                    r->padding_ms, std::move(r->context)};
    }
  } else {
    // Each coordinate used below must lie in 0..2^52 - 1; one out of range throws rather than
    // being skipped.
    for (std::int64_t s : {static_cast<std::int64_t>(position), windows.start_sample, windows.last_loud_sample,
                           windows.partial_end_sample, windows.repair_start.value_or(0),
                           windows.asr_audio_end.value_or(0)}) {
      if (s < 0 || s > kTurnSampleLimit) throw std::out_of_range("Turn sample coordinate");
    }
    if (!finite_non_negative(windows.partial_time)) throw std::invalid_argument("Turn timestamp");
    if (asr_state.stitched.text.size() > kTextLimit) throw std::length_error("Turn transcript exceeds 64 KiB");
    // Non-rolling kinds get a range only while the window is open and nothing is pending.
    if (windows.open && !windows.asr_pending) {
      Range r;
      // The tail ends tail_pad_samples after the last loud sample, capped at the ring's total.
      r.end = std::min(windows.last_loud_sample + turn_windows.tail_pad_samples, position);
      r.start = windows.repair_start.value_or(windows.start_sample);
      // When part of the turn is already transcribed, the request restarts lookback_samples before
      // that point, is never longer than lookback_max_samples, and carries the last 32 words as
      // context. Example: start 0, stitched end 40,000, lookback 8,000, end 50,000 and lookback
      // max 32,000 give max(0, 32,000, 18,000) = 32,000.
      if (windows.asr_audio_end && windows.start_sample < *windows.asr_audio_end) {
        r.start = std::max({r.start, *windows.asr_audio_end - turn_windows.lookback_samples,
                            r.end - turn_windows.lookback_max_samples});
        r.context = last_words(asr_state.stitched.text);
      }
      r.padding_ms = turn_windows.ms.asr_padding_ms;
      range = std::move(r);
    }
  }
  // status stays 0 when there is nothing to send. 1 means an empty audio range, 2 no pool block, 3
  // a queue refusal and 4 an admitted ticket.
  AsrSubmission out;
  if (!range) return out;

  // These limits are checked only once a range exists, so a tick with nothing to send never throws
  // here. Padding may be at most 1,200,000 ms.
  if (asr_state.has_pending) throw std::logic_error("ASR decode already pending");
  if (range->context.size() > kTextLimit) throw std::length_error("ASR context limit");
  if (!std::isfinite(range->padding_ms) || range->padding_ms < 0.0 || range->padding_ms > 1'200'000.0)
    throw std::invalid_argument("ASR padding duration");
  for (std::int64_t s : {range->start, range->end, windows.start_sample, windows.asr_audio_end.value_or(0)}) {
    if (s < 0 || static_cast<std::uint64_t>(s) > kSampleLimit) throw std::out_of_range("ASR sample coordinate");
  }
  if (!finite_non_negative(now)) throw std::invalid_argument("ASR request time");

  const audio::RingView held = range->start < range->end
                                   ? main_ring.clamp_range(static_cast<double>(range->start),
                                                           static_cast<double>(range->end))
                                   : audio::RingView{};
  if (held.first_size + held.second_size == 0) {
    out.status = 1;
    windows.asr_pending = asr_state.has_pending;
    return out;
  }
  // Padding converts at 16 samples per millisecond, rounded half up: 250 ms gives 4,000 samples.
  const auto padding = static_cast<std::size_t>(std::floor(range->padding_ms * 16.0 + 0.5));
  std::optional<audio::AudioBlock> block = pool.snapshot(main_ring, static_cast<double>(range->start),
                                                         static_cast<double>(range->end), padding, &quiet_ring);
  // Status 2 when no pool block is free. Like status 1, it uses up no request identity, because
  // the counter advances only below.
  if (!block) {
    out.status = 2;
    windows.asr_pending = asr_state.has_pending;
    return out;
  }
  if (asr_state.turn_id.empty()) throw std::logic_error("ASR request not admissible");
  // The request's identity is the request counter after next_asr_identity, and applied_identity is
  // cleared for the new request.
  next_asr_identity(asr_state.request_counter);
  asr_state.applied_identity.reset();
  AsrRequest request;
  request.identity = asr_state.request_counter;
  request.revision = asr_state.revision;
  request.kind = kind;
  request.start_sample = static_cast<std::uint64_t>(range->start);
  request.end_sample = static_cast<std::uint64_t>(range->end);
  request.request_ms = now;
  // A continuation follows already stitched audio and starts after the turn start.
  request.continuation = windows.asr_audio_end.has_value() && range->start > windows.start_sample;
  request.turn_counter = asr_state.turn_counter;
  // The request is recorded as pending before the queue sees it. on_asr_rejected later checks this
  // same identity and turn counter against asr_state.
  asr_state.pending = request;
  asr_state.has_pending = true;

  if (asr_state.poisoned || in_flight) throw std::logic_error("ASR turn is not ready for submission");
  // A new submission clears the previous refusal and its reported flag, so on_asr_rejected can
  // match only this request.
  refused.reset();
  refusal_reported = false;
  AsrPreparation preparation;
  preparation.request = request;
  preparation.has_request = true;
  preparation.audio = std::move(*block);
  preparation.context = std::move(range->context);
  const std::uint64_t ticket = queue->submit_prepared(asr_state, preparation, options);
  out.ticket = ticket;
  out.request = request;
  out.has_request = true;
  // An admitted ticket is remembered with the identity and turn counter that apply_asr_result must
  // see again. Ticket 0 keeps the request as refused for on_asr_rejected.
  if (ticket != 0) {
    in_flight = true;
    in_flight_ticket = ticket;
    in_flight_identity = request.identity;
    in_flight_turn_identity = request.turn_counter;
    out.status = 4;
  } else {
    refused = request;
    out.status = 3;
  }
  windows.asr_pending = asr_state.has_pending;
  return out;
}

// Commits from the pause probe's transcript instead of a new decode. This happens only when the
// snapshot belongs to the current revision, nothing is pending or in flight, and the user is
// silent. It returns false when reuse does not apply, and endpoint_tick then submits a tail.
bool QwenTurn::reuse_asr(TurnCommitState& commit, std::string_view reason, double& out_time,
                         const TurnVoiceFacts& facts, const audio::PcmRingBuffer& main_ring, double threshold,
                         double peak_loud_rms, const RepairWindows& repair_windows, CloseTimingInput& close_input,
                         const EndpointTickCallbacks& callbacks, const RepairSource* repair_source) {
  if (asr_state.poisoned || commit.delivering || commit.poisoned) throw std::logic_error(kDeliveryRefusal);
  if (!turn_active || commit.turn != turn_number) throw std::logic_error("ASR reuse lifecycle does not match");
  const auto& snapshot = asr_state.probe_snapshot;
  if (!commit.open || in_flight || asr_state.has_pending || !snapshot || snapshot->revision != asr_state.revision ||
      asr_state.reference_ms == 0.0)
    return false;
  if (!callbacks.on_final || !callbacks.on_commit || !callbacks.clock)
    throw std::invalid_argument("ASR reuse sinks and clock are required");
  // Set before any sink runs, on both the drop path and the commit path.
  close_input.reused = true;
  commit.guarded(kDeliveryRefusal, [&] { callbacks.on_final(*snapshot, callbacks.clock()); });
  const std::string& text = asr_state.stitched.text;
  // A transcript of only spaces is dropped as empty_asr rather than committed. The function still
  // returns true, because the endpoint has been handled.
  if (trim_unicode_space(text).empty()) {
    commit.deliver_drop("empty_asr", callbacks);
    return true;
  }
  out_time = commit.guarded(kDeliveryRefusal, [&] { return callbacks.clock(); });
  double committed_at = 0.0;
  // Any exception from deliver_commit poisons the commit state, so later ticks throw until reset.
  try {
    deliver_commit(commit, text, reason.empty() ? std::string_view("speculative_final") : reason, committed_at, facts,
                   main_ring, threshold, peak_loud_rms, repair_windows, &close_input, callbacks, repair_source);
  } catch (...) {
    commit.poisoned = true;
    throw;
  }
  return true;
}

bool QwenTurn::on_asr_rejected(const AsrSubmission& submission, TurnCommitState& commit, bool drop,
                               const EndpointTickCallbacks& callbacks) {
  if (asr_state.poisoned || commit.delivering || commit.poisoned) throw std::logic_error(kDeliveryRefusal);
  // The submission must be the latest refused request, and asr_state must not have moved on:
  // nothing pending or applied, and the same counters. Anything else is a logic error, not a stale
  // skip.
  const bool current = submission.status == 3 && submission.has_request && refused &&
                       refused->identity == submission.request.identity &&
                       refused->turn_counter == submission.request.turn_counter && !asr_state.has_pending &&
                       !asr_state.applied_identity && refused->turn_counter == asr_state.turn_counter &&
                       refused->identity == asr_state.request_counter;
  if (!current) throw std::logic_error("ASR admission rejection is not current");
  if (refusal_reported) return false;
  // on_commit is required only when drop could end an open turn.
  if (!callbacks.on_asr_rejected || !callbacks.clock || (drop && commit.open && !callbacks.on_commit))
    throw std::invalid_argument("ASR rejection sinks and clock are required");
  // Set before the sink runs, so a repeated call for the same refusal returns false.
  refusal_reported = true;
  commit.guarded(kDeliveryRefusal, [&] { callbacks.on_asr_rejected(*refused, callbacks.clock()); });
  if (drop) commit.deliver_drop("qwen_unavailable", callbacks);
  return true;
}

// Fires only after an endpoint, while a pause probe is still pending and the time since
// endpoint_ms strictly exceeds timeout. Example: endpoint 1,000 and timeout 2,000 time out at now
// 3,001, but not at 3,000.
AsrTimeout QwenTurn::on_asr_timeout(TurnCommitState& commit, const TurnWindows& turn_windows,
                                    TurnWindowState& windows, audio::AudioBufferPool& pool,
                                    const audio::PcmRingBuffer& main_ring, const audio::PcmRingBuffer& quiet_ring,
                                    double now, double timeout, const EndpointTickCallbacks& callbacks) {
  if (asr_state.poisoned || commit.delivering || commit.poisoned) throw std::logic_error(kDeliveryRefusal);
  if (!turn_active || commit.turn != turn_number) throw std::logic_error("ASR timeout lifecycle does not match");
  AsrTimeout out;
  if (!commit.open || asr_state.reference_ms == 0.0 || !windows.endpointed) return out;
  if (!callbacks.on_asr_timeout || !callbacks.clock)
    throw std::invalid_argument("ASR timeout sink and clock are required");
  if (!finite_non_negative(now) || !finite_non_negative(timeout)) throw std::invalid_argument("Invalid ASR time");
  if (!asr_state.has_pending || asr_state.pending.kind != kAsrPauseProbe || !asr_state.endpoint_ms ||
      !(now - *asr_state.endpoint_ms > timeout))
    return out;

  // The pending probe is abandoned on the ASR side first, and its snapshot is dropped so it cannot
  // be reused. The queue ticket is cancelled only when it is for that same identity.
  const std::uint64_t identity = asr_state.pending.identity;
  asr_state.has_pending = false;
  asr_state.applied_identity.reset();
  asr_state.probe_snapshot.reset();
  if (in_flight && in_flight_identity == identity) {
    queue->cancel(in_flight_ticket);
    in_flight = false;
  }
  commit.guarded(kDeliveryRefusal, [&] { callbacks.on_asr_timeout(identity, timeout, now); });
  const double at = commit.guarded(kDeliveryRefusal, [&] { return callbacks.clock(); });
  // Open is resynced so the resubmission below sees the commit's state. It is a
  // speculative-timeout request with speech time 0.
  windows.open = commit.open;
  QwenTranscriptionOptions options;
  out.timed_out_identity = identity;
  out.timed_out = true;
  out.resubmission = submit_turn_asr(turn_windows, windows, pool, main_ring, quiet_ring, kAsrSpeculativeTimeout, 0.0,
                                     at, options);
  return out;
}

// A completion counts only when it is for the ticket in flight and still matches the pending
// identity, turn counter and turn id. Anything else returns applied false and leaves all state
// untouched.
AsrApplication QwenTurn::apply_asr_result(const QwenQueue::Completion& completion, const TurnVoiceFacts& facts,
                                          const TurnWindowState& windows, const audio::PcmRingBuffer& main_ring,
                                          double threshold, double peak_loud_rms) {
  AsrApplication out;
  const bool current = in_flight && completion.ticket == in_flight_ticket && asr_state.has_pending &&
                       asr_state.pending.identity == in_flight_identity &&
                       asr_state.pending.turn_counter == in_flight_turn_identity &&
                       completion.identity == in_flight_identity && completion.turn_id == asr_state.turn_id;
  if (!current) return out;
  in_flight = false;
  if (asr_state.poisoned) throw std::logic_error("ASR result state requires reset");
  // Cancelled work only clears the pending request. Failed and transcribed outcomes both go to
  // asr_state.apply, with failed flagged.
  if (completion.outcome == QwenQueue::Outcome::cancelled) {
    asr_state.clear_pending(completion.identity);
    return out;
  }
  AsrResultInput input;
  input.turn_id = completion.turn_id;
  input.text = completion.text;
  input.identity = completion.identity;
  input.failed = completion.outcome == QwenQueue::Outcome::failed;
  // commit_requested follows whether the window is already endpointed.
  input.commit_requested = windows.endpointed;
  input.ring = &main_ring;
  input.evidence_threshold = threshold;
  input.evidence_floor = peak_loud_rms;
  input.t0 = facts.speech_ms;
  input.t1 = facts.time;
  input.t2 = facts.time;
  input.t3 = completion.decode_ms;
  input.t4 = completion.queue_ms;
  out.effects = asr_state.apply(input);
  out.applied = true;
  return out;
}

// One turn-loop tick, whose order matters. After an endpoint, only the pause probe timeout is
// checked. Before an endpoint, silence is reported, a pause probe may be sent, and then the
// endpoint decision runs and its commit is served by reuse or a tail request.
void QwenTurn::endpoint_tick(TurnCommitState& commit, TurnWindowState& windows, CloseTimingInput& close_input,
                             const EndpointScoreInput& score, const VoiceLoopConfig& settings,
                             const TurnWindows& turn_windows, audio::AudioBufferPool& pool,
                             const audio::PcmRingBuffer& main_ring, const audio::PcmRingBuffer& quiet_ring, double now,
                             double first_probe_ms, double asr_timeout_ms, const TurnVoiceFacts& facts,
                             double threshold, double peak_loud_rms, const RepairWindows& repair_windows,
                             const EndpointTickCallbacks& callbacks, const RepairSource* repair_source) {
  if (asr_state.poisoned || commit.delivering || commit.poisoned) throw std::logic_error(kDeliveryRefusal);
  if (!turn_active || commit.turn != turn_number || score.turn != turn_number)
    throw std::logic_error("Endpoint tick lifecycle does not match");
  if (!commit.open || asr_state.reference_ms == 0.0) return;
  if (!finite_non_negative(now) || !finite_non_negative(first_probe_ms) || !finite_non_negative(asr_timeout_ms) ||
      !finite_non_negative(close_input.asr_pause_ms))
    throw std::invalid_argument("Invalid endpoint tick timing");
  if (!callbacks.clock) throw std::invalid_argument("Endpoint tick clock is required");
  windows.open = commit.open;

  if (windows.endpointed) {
    const AsrTimeout t =
        on_asr_timeout(commit, turn_windows, windows, pool, main_ring, quiet_ring, now, asr_timeout_ms, callbacks);
    // A refused resubmission is reported, with drop set because this branch only runs once the
    // window is endpointed.
    if (t.resubmission.status == 3) on_asr_rejected(t.resubmission, commit, windows.endpointed, callbacks);
    return;
  }
  const double silence = std::max(0.0, now - asr_state.reference_ms);
  // on_silence runs on every tick from first_probe_ms on, not just once.
  if (silence >= first_probe_ms && callbacks.on_silence)
    commit.guarded(kDeliveryRefusal, [&] { callbacks.on_silence(silence); });

  // At most one pause probe per ASR revision: none while one is pending, once an answer exists for
  // this revision, or after the probe was filtered for it.
  const bool answered = asr_state.probe_snapshot && asr_state.probe_snapshot->revision == asr_state.revision;
  const bool filtered = asr_state.filtered_probe_revision == asr_state.revision;
  if (silence >= close_input.asr_pause_ms && !asr_state.has_pending && !answered && !filtered) {
    const double at = commit.guarded(kDeliveryRefusal, [&] { return callbacks.clock(); });
    QwenTranscriptionOptions options;
    const AsrSubmission s = submit_turn_asr(turn_windows, windows, pool, main_ring, quiet_ring, kAsrPauseProbe,
                                            facts.speech_ms, at, options);
    if (s.status == 3) on_asr_rejected(s, commit, windows.endpointed, callbacks);
  }

  std::uint32_t reason = 0;
  // An endpoint result of 3 means commit. reason indexes kEndpointReasons and becomes the reuse
  // reason.
  if (endpoint(commit, windows, close_input, score, settings, now, callbacks.on_endpoint, &reason) != 3) return;
  double reused_at = 0.0;
  if (reuse_asr(commit, kEndpointReasons[reason], reused_at, facts, main_ring, threshold, peak_loud_rms,
                repair_windows, close_input, callbacks, repair_source))
    return;
  // No reusable transcript: an endpoint tail request is sent, stamped with the clock's time.
  const double at = commit.guarded(kDeliveryRefusal, [&] { return callbacks.clock(); });
  QwenTranscriptionOptions options;
  const AsrSubmission s = submit_turn_asr(turn_windows, windows, pool, main_ring, quiet_ring, kAsrEndpointTail,
                                          facts.speech_ms, at, options);
  if (s.status == 3) on_asr_rejected(s, commit, windows.endpointed, callbacks);
}

}  // namespace pimlet
