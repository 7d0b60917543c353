/*
 * Turns a finished voice turn into a commit record and delivers that record once as commit events.
 * build_commit trims and bounds the text and runs the acoustic filter through
 * commit_acoustic_step, which measures ring-buffer audio for only one phrase. It then turns the
 * record into a drop, or into a commit, absorption, merge or revision according to the repair
 * outcome. CommitDelivery walks the built record through the callbacks and closes the
 * TurnCommitState it is given. deliver_commit joins the two and holds the state's delivering flag
 * while the sinks run.
 */
#include "voice/turn/commit_delivery.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "ear/pcm/pcm_ring_buffer.h"
#include "ear/turn/acoustic_filter.h"
#include "ear/turn/utterance_ending.h"

namespace pimlet {
namespace {

constexpr std::size_t kTextLimit = 65'536;
constexpr std::size_t kReasonLimit = 256;
constexpr double kTimeLimit = 9'007'199'254'740'991.0;  // 2^53 - 1

// Rejects NaN, infinities, negatives and anything above the limit; 0 is accepted.
bool valid_time(double v) { return std::isfinite(v) && v >= 0.0 && v <= kTimeLimit; }

// The result is a view into text, so it lives only as long as the caller's string.
std::string_view trimmed(std::string_view text) {
  const std::size_t begin = utf8_skip_space(text, 0);
  const std::size_t end = utf8_trim_space_back(text, text.size(), begin);
  return text.substr(begin, end - begin);
}

}  // namespace

// Every input is checked before any member is set, so a CloseTiming either exists whole or not at
// all. This body stores only the speech length, the Silero peak and the reuse flag.
CloseTiming::CloseTiming(const CloseTimingInput& input, double now, double speech) {
  if (!valid_time(input.opened_at) || !valid_time(input.asr_pause_ms) || !valid_time(input.silero_peak) ||
      !valid_time(now) || !valid_time(speech))
    throw std::invalid_argument("Invalid close timing input");
  speech_ms = speech;
  silero_peak = input.silero_peak;
  speculative_reuse = input.reused;
}

CommitAcoustic commit_acoustic_step(std::string_view text, const TurnVoiceFacts& facts,
                                    const audio::PcmRingBuffer& ring, double threshold, double peak_loud_rms) {
  // Negative sample positions are clamped to 0 before the unsigned cast, so a start of -5 becomes
  // sample 0 rather than a huge index.
  CommitAcousticContext context;
  context.now_ms = facts.time;
  context.speech_ms = facts.speech_ms;
  context.end_score = facts.peak_probability;
  context.start_sample = static_cast<std::uint64_t>(facts.start_sample < 0 ? 0 : facts.start_sample);
  context.end_sample = static_cast<std::uint64_t>(facts.ring_end < 0 ? 0 : facts.ring_end);
  context.score_valid = facts.probe_valid;
  context.flagged = facts.under_assistant_audio;
  context.flag_exempt = facts.barge_in_sent;
  context.late_score_ms = facts.certain_speech_time;

  CommitAcoustic out;
  // The first pass uses empty evidence. A verdict of 0 ends the step here, and the ring is never
  // read.
  out.verdict = asr_acoustic_filter(text, context, PcmEvidence{});
  if (out.verdict && *out.verdict == 0) return out;
  if (text.size() > kTextLimit) throw std::length_error("Acoustic filter text exceeds 64 KiB");
  // Only this phrase is judged on the audio itself: the recogniser writes it on noise as readily as on speech.
  if (trim_unicode_space(text) != phrase_table_entry(6)) return out;
  // The ring clamps the turn's sample range and may return it in two pieces where it wraps;
  // pcm_evidence takes both pieces.
  const audio::RingView view =
      ring.clamp_range(static_cast<double>(context.start_sample), static_cast<double>(context.end_sample));
  out.evidence = audio::pcm_evidence(view.first, view.first_size, view.second, view.second_size, threshold,
                                     peak_loud_rms, true);
  // The second pass uses measured evidence. Its verdict replaces the first one, and the evidence
  // stays in the result for the record.
  out.verdict = asr_acoustic_filter(text, context, *out.evidence);
  return out;
}

BuiltCommit build_commit(const TurnCommitState& commit, std::string_view text, std::string_view reason,
                         const TurnVoiceFacts& facts, const audio::PcmRingBuffer& ring, double threshold,
                         double peak_loud_rms, const RepairWindows& repair_windows,
                         const CloseTimingInput* close_input, const RepairSource* repair_source) {
  // A closed turn or blank text returns an empty BuiltCommit. Its action 0 makes delivery a no-op,
  // and the turn stays as it was.
  if (commit.delivering || commit.poisoned)
    throw std::logic_error("Commit state requires delivery completion or reset");
  BuiltCommit built;
  if (!commit.open) return built;
  if (text.size() > kTextLimit) throw std::length_error("Commit text exceeds limit");
  const std::string_view clean = trimmed(text);
  if (clean.empty()) return built;  // the turn stays open
  if (reason.size() > kReasonLimit) throw std::length_error("Commit reason exceeds limit");

  CommitRecord& r = built.record;
  r.turn = commit.turn;
  r.at = facts.time;
  CommitAcoustic acoustic = commit_acoustic_step(clean, facts, ring, threshold, peak_loud_rms);
  r.verdict = acoustic.verdict;
  r.evidence = std::move(acoustic.evidence);
  // Any verdict at all turns the record into a drop (action 1). It carries only the turn, time,
  // verdict and evidence, with no text or close timing.
  if (r.verdict) {
    r.action = 1;
    return built;
  }
  // Close timing is built only for kept turns. deliver_commit later requires it for every action
  // of 2 or more.
  if (close_input != nullptr) r.close_timing = CloseTiming(*close_input, facts.time, facts.speech_ms);
  r.text = clean;
  r.reason = reason;
  if (repair_source != nullptr) {
    if (auto outcome = repair_transcript(repair_windows, *repair_source, commit.turn, clean)) {
      CommitRepair repair;
      repair.mode = outcome->action;
      repair.root_turn = outcome->source_ref;
      repair.text = std::move(outcome->text);
      repair.reason = static_cast<std::uint32_t>(outcome->rule);
      if (outcome->alignment_kind) repair.merge_branch = static_cast<std::uint32_t>(*outcome->alignment_kind);
      r.repair = std::move(repair);
    }
    // previous takes the source text even when repair_transcript returned nothing.
    r.previous = repair_source->text;
  }
  // With no repair the action is 3, a commit. Repair mode 0 gives 2 (absorbed), mode 1 gives 4
  // (merge) and any other mode gives 5 (revision). An absorption sends no message, a revision
  // sends a revision message, and a commit or merge sends a user message.
  r.action = !r.repair ? 3 : r.repair->mode == 0 ? 2 : r.repair->mode == 1 ? 4 : 5;
  r.message = r.action == 2 ? 0 : r.action == 5 ? 2 : 1;
  // With a repair, the last commit names the root turn and the repaired text: a merge into turn 7
  // stores turn 7 with the merged text. Otherwise it names the current turn and its clean text.
  built.last_commit = r.repair ? LastCommit{r.repair->root_turn, r.repair->text, r.at} : LastCommit{r.turn, r.text, r.at};
  return built;
}

// state_ is 0 for new, 1 for delivering and 2 for delivered. State 1 is set before the first sink
// call and becomes 2 only at the end, so after a throwing sink every later call throws.
bool CommitDelivery::deliver(const EndpointTickCallbacks& callbacks, TurnCommitState* commit) {
  if (state_ == 2) return false;
  if (state_ == 1) throw std::logic_error("Commit delivery cannot be retried or reentered");
  const CommitRecord& r = built_.record;
  // Action 0 finishes without checking any callback.
  if (r.action == 0) {
    state_ = 2;
    return false;
  }
  if (!callbacks.on_commit) throw std::invalid_argument("Commit event sink is required");
  if (r.action == 1 && !callbacks.clock) throw std::invalid_argument("Turn drop clock is required");
  state_ = 1;

  // A drop closes the turn and stamps its event with the clock, not the record time.
  // last_commit_at and last_commit are left unchanged.
  if (r.action == 1) {
    if (commit) commit->open = false;
    CommitEvent drop;
    drop.kind = 2;
    drop.turn = r.turn;
    drop.at = callbacks.clock();
    drop.filter = 3;
    callbacks.on_commit(drop);
    state_ = 2;
    return true;
  }

  if (commit) {
    commit->open = false;
    commit->last_commit_at = r.at;
  }
  CommitEvent close;
  close.kind = 3;
  close.turn = r.turn;
  close.at = r.at;
  close.text = r.text;
  close.reason = r.reason;
  close.close_timing = r.close_timing ? &*r.close_timing : nullptr;
  callbacks.on_commit(close);

  // This event is declared outside the branch because a revision message sends the same event
  // again below. Kind 4 is absorbed, 5 merged and 6 revision. An absorbed repair stays on the
  // current turn. The other modes name the root turn and carry the current turn's text as the
  // continuation.
  CommitEvent repair_event;
  if (r.repair) {
    const CommitRepair& p = *r.repair;
    repair_event.kind = p.mode == 0 ? 4 : p.mode == 1 ? 5 : 6;
    repair_event.turn = p.mode == 0 ? r.turn : p.root_turn;
    repair_event.at = r.at;
    repair_event.repair_root_turn = p.root_turn;
    repair_event.text = p.text;
    repair_event.previous = r.previous;
    repair_event.repair_reason = p.reason;
    repair_event.merge_branch = p.merge_branch;
    repair_event.absorbed = p.mode == 0;
    repair_event.replace = p.mode >= 2;
    if (p.mode >= 1) {
      repair_event.continuation_turn = r.turn;
      repair_event.continuation = r.text;
    }
    callbacks.on_commit(repair_event);
  }
  // last_commit changes only after the close and repair sinks return, so a sink that throws leaves
  // the old value.
  if (commit && built_.last_commit) commit->last_commit = built_.last_commit;

  // A missing optional sink just skips its message. A merge sends the merged text under the root
  // turn, and a plain commit sends the turn's own text.
  if (r.message == 1 && callbacks.on_voice_message) {
    CommitEvent message;
    message.kind = 3;
    message.at = r.at;
    if (r.repair && r.repair->mode == 1) {
      message.turn = r.repair->root_turn;
      message.text = r.repair->text;
      message.merge_branch = r.repair->merge_branch;
    } else {
      message.turn = r.turn;
      message.text = r.text;
    }
    callbacks.on_voice_message(message);
  } else if (r.message == 2 && callbacks.on_revision_message) {
    callbacks.on_revision_message(repair_event);
  }
  state_ = 2;
  return true;
}

std::uint32_t deliver_commit(TurnCommitState& commit, std::string_view text, std::string_view reason, double& out_time,
                             const TurnVoiceFacts& facts, const audio::PcmRingBuffer& ring, double threshold,
                             double peak_loud_rms, const RepairWindows& repair_windows,
                             const CloseTimingInput* close_input, const EndpointTickCallbacks& callbacks,
                             const RepairSource* repair_source) {
  BuiltCommit built = build_commit(commit, text, reason, facts, ring, threshold, peak_loud_rms, repair_windows,
                                   close_input, repair_source);
  const std::uint32_t action = built.record.action;
  // This check runs before delivering is set, so throwing here leaves the commit state untouched.
  if (action >= 2 && !built.record.close_timing)
    throw std::invalid_argument("Commit delivery requires close timing");
  CommitDelivery delivery(std::move(built));
  // delivering stays set while the sinks run, so build_commit and the endpoint calls refuse this
  // state meanwhile. It is cleared on both the normal path and the throwing path.
  commit.delivering = true;
  try {
    delivery.deliver(callbacks, &commit);
  } catch (...) {
    commit.delivering = false;
    throw;
  }
  commit.delivering = false;
  // out_time keeps its old value when nothing was delivered.
  if (action != 0) out_time = delivery.record().at;
  return action;
}

}  // namespace pimlet
