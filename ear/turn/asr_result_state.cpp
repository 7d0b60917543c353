/*
 * Admits one turn's transcription results. apply checks the turn and the pending request's
 * identity, normalises the text, gathers PCM evidence from a caller buffer or from the ring, runs
 * the acoustic filter, and stitches surviving text into the turn's transcript. It reports the
 * outcome as a result kind plus a commit intent for the session. reset must start every turn. Any
 * throw inside apply's main body marks the state poisoned, and every later apply throws until the
 * next reset.
 */
#include "ear/turn/asr_result_state.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "ear/pcm/pcm_ring_buffer.h"
#include "ear/turn/transcript_normalization.h"

namespace pimlet {

namespace {

constexpr std::size_t kMaxText = 65536;
// The same 202 ms bound below which acoustic_filter_verdict weighs voiced and speechlike frames.
constexpr double kShortSpeechMs = 202.0;

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

bool has_content(std::string_view text) { return !trim_unicode_space(text).empty(); }

}  // namespace

// Counters step by one and stop at 2^53 - 1, where doubles still hold them exactly; at the limit
// the counter is left unchanged and overflow_error is thrown.
void next_asr_identity(std::uint64_t& counter) {
  if (counter == kAsrIdentityLimit) throw std::overflow_error("ASR identity exhausted");
  ++counter;
}

void check_asr_time(double ms) {
  if (!finite_non_negative(ms)) throw std::invalid_argument("Invalid ASR time");
}

// Accepts only 0 through 2^53 - 1; the signed cast rejects any value with the top bit set.
void check_asr_sample(std::uint64_t sample) {
  if (static_cast<std::int64_t>(sample) < 0 || sample > kAsrIdentityLimit) {
    throw std::out_of_range("Invalid ASR sample");
  }
}

void check_repair_time(double ms) {
  if (!finite_non_negative(ms)) throw std::invalid_argument("Invalid repair time");
}

void set_asr_time(AsrResultState& state, double ms) {
  check_asr_time(ms);
  state.endpoint_ms = ms;
}

// The identity length and the counter are both checked before any field changes, so either failure
// leaves the previous turn intact. Clearing poisoned is what lets apply run again.
void AsrResultState::reset(std::string new_turn_id) {
  if (new_turn_id.empty() || new_turn_id.size() > 256) throw std::length_error("ASR turn identity length");
  next_asr_identity(turn_counter);
  turn_id = std::move(new_turn_id);
  request_counter = 0;
  revision = 0;
  reference_ms = 0.0;
  endpoint_ms.reset();
  filtered_probe_revision.reset();
  applied_identity.reset();
  has_pending = false;
  probe_snapshot.reset();
  stitched = StitchedTranscript{};
  poisoned = false;
}

// Returns true only when a request with this identity was pending and has now been dropped.
bool AsrResultState::clear_pending(std::uint64_t identity) {
  if (!has_pending || pending.identity != identity) return false;
  has_pending = false;
  return true;
}

AsrResultEffects AsrResultState::apply(const AsrResultInput& in) {
  if (poisoned) throw std::logic_error("ASR result state requires reset");
  AsrResultEffects fx;
  // A result for another turn gives kind 0 and changes nothing.
  if (in.turn_id != turn_id) return fx;
  // Kind 1: the result is not for the waiting request, so that request stays pending.
  if (!has_pending || in.identity != pending.identity) {
    fx.kind = 1;
    return fx;
  }
  // The request is consumed before any validation, so a result whose later checks throw still
  // leaves nothing pending and cannot be applied twice.
  applied_identity = pending.identity;
  has_pending = false;
  const AsrPendingRequest request = pending;
  // A failed request asks to drop the turn with "asr_error" only when a commit was requested;
  // otherwise the intent stays 0.
  fx.kind = in.failed ? 2 : 4;
  fx.request = request;
  if (in.failed) {
    fx.intent = in.commit_requested ? 1 : 0;
    return fx;
  }

  try {
    if (in.text.size() > kMaxText) throw std::length_error("ASR result exceeds 64 KiB");
    for (const double t : {in.t0, in.t1, in.t2, in.t3, in.t4}) {
      if (!finite_non_negative(t)) throw std::invalid_argument("Invalid ASR result timing");
    }
    NormalizedText normal = normalize_asr_text(in.text, request.continuation);
    fx.normalized = normal.changed;
    fx.text = std::string(trim_unicode_space(normalize_transcript(0, normal.text)));

    // Rolling requests never commit here; a commit request on one is turned into a request for the
    // tail at the end.
    const bool commit_now = in.commit_requested && request.kind != kAsrRolling;
    const bool current_probe = request.kind == kAsrPauseProbe && request.revision == revision && reference_ms != 0.0;
    // Empty text skips the filter and goes straight to stitching.
    if (!fx.text.empty()) {
      if (in.ring != nullptr && (in.samples != nullptr || in.sample_count != 0)) {
        throw std::invalid_argument("Ambiguous ASR audio source");
      }
      // A ring yields up to two pieces of the requested range. A range the ring no longer fully
      // holds yields fewer samples, or none.
      audio::RingView view{in.samples, 0, nullptr, 0};
      if (in.ring != nullptr) {
        view = in.ring->clamp_range(static_cast<double>(request.start_sample), static_cast<double>(request.end_sample));
      } else if (in.sample_count > kPcmEvidenceMaxSamples) {
        throw std::length_error("ASR evidence sample limit");
      } else {
        view.first_size = static_cast<std::size_t>(in.sample_count);
      }
      // Summed in 64 bits so the two sizes cannot wrap before the limit check.
      const std::uint64_t total = std::uint64_t{view.first_size} + view.second_size;
      if (total > kPcmEvidenceMaxSamples) throw std::length_error("ASR evidence sample limit");
      if (fx.text.size() > kMaxText) throw std::length_error("Acoustic filter text exceeds 64 KiB");
      if (!finite_non_negative(in.t0)) throw std::invalid_argument("Invalid acoustic evidence");
      bool detailed = false;
      // Detailed evidence is asked for when the speech is short and audio is present, or when
      // nothing is stitched yet and the text is an entry-1 phrase.
      if (in.t0 > 0.0 && in.t0 < kShortSpeechMs && total > 0) {
        detailed = true;
      } else if (stitched.text.empty()) {
        detailed = phrase_list_contains(1, comparison_form(fx.text));
      }
      const PcmEvidence evidence = audio::pcm_evidence(view.first, view.first_size, view.second, view.second_size,
                                                       in.evidence_threshold, in.evidence_floor, detailed);
      fx.verdict = acoustic_filter_verdict(fx.text, !stitched.text.empty(), in.t0, evidence);
    }

    if (fx.verdict) {
      fx.kind = 3;
      fx.ignored = true;
      if (commit_now) {
        // A filtered result on a commit commits what is already stitched if it has content;
        // otherwise it drops the turn as hallucination for reasons above 1 and as filtered for
        // reasons 0 and 1.
        fx.intent = has_content(stitched.text) ? 2 : fx.verdict->reason > 1 ? 4 : 3;
        return fx;
      }
      // Records that the current probe's revision produced only filtered text.
      if (current_probe) filtered_probe_revision = request.revision;
    } else {
      const StitchOutcome outcome =
          stitch_transcript(stitched, request, in.commit_requested, fx.text, in.t1, in.t2, in.t3);
      fx.stitch = outcome;
      fx.publish = !outcome.suppressed;
      if (commit_now) {
        // Commits the stitched text, or drops the turn as "empty_asr" when stitching left nothing.
        fx.intent = stitched.text.empty() ? 5 : 2;
        return fx;
      }
      if (!outcome.suppressed && current_probe) {
        if (fx.text.size() > kMaxText || stitched.text.size() > kMaxText) {
          throw std::length_error("ASR snapshot text limit");
        }
        check_asr_time(in.t3);
        check_asr_time(in.t4);
        if (stitched.end_sample) check_asr_sample(*stitched.end_sample);
        // Adding 32 to the stitch code keeps unaligned codes apart from alignment kinds in the one
        // field.
        AsrProbeSnapshot snap{request.revision,
                              request.start_sample,
                              request.end_sample,
                              fx.text,
                              stitched.text,
                              outcome.aligned ? outcome.mode : outcome.code + 32,
                              outcome.detail,
                              in.t3,
                              in.t4,
                              stitched.end_sample};
        // An existing snapshot is overwritten in place; otherwise one is created.
        if (probe_snapshot) {
          *probe_snapshot = std::move(snap);
        } else {
          probe_snapshot.emplace(std::move(snap));
        }
      }
    }
    if (in.commit_requested && request.kind == kAsrRolling) {
      fx.intent = 6;
    } else {
      fx.intent = 7;
      // Tells the caller that no reference time has been set for this turn yet.
      fx.reference_unset = reference_ms == 0.0;
    }
    return fx;
  } catch (...) {
    poisoned = true;
    throw;
  }
}

}  // namespace pimlet
