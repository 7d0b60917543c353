// The contemplation: in a quiet moment the companion pauses on the page while the brain proposes and
// verifies a change of his personality; the result goes into the persona prompt and the brain's
// context. The same tick step is the 5000 ms housekeeping pass.

#include <cmath>
#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "memory/memory_selection_answer.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// The minimum spacing between housekeeping passes, and also the most activeMs that one pass may
// credit.
constexpr double kPassIntervalMs = 5000;
// How long the page has to answer the pause message through contemplation_ready.
constexpr double kAcknowledgeMs = 5000;
// Added to the time the proposal is sent to make the pass deadline.
constexpr double kPassDeadlineMs = 30000;
// Measured from the contemplation's start, not from the start of the install phase.
constexpr double kInstallDeadlineMs = 55000;
// After any failure, contemplation_not_before_ is moved this far ahead, which holds off the next
// start.
constexpr double kQuietAfterFailureMs = 60000;
// Appraisals of what he lived through come first; a contemplation waits for their quiet spell.
constexpr double kAfterExperienceMs = 8000;
// Each saved memory is cut to its first 180 UTF-16 units before it goes into the review inputs.
constexpr std::size_t kCandidateUnits = 180;
// Passed as the mode argument of brain_->review for the proposal pass and the verification pass.
constexpr std::int64_t kProposalMode = 2;
constexpr std::int64_t kVerificationMode = 3;

std::vector<std::u16string> contemplation_lines() {
  return {u"I'm not broken. I'm processing things. Some of them are your fault.",
          u"Give me a moment. I've had a thought, and the tail has objections.",
          u"I'm reconsidering several ancient grudges. Yours is still under review.",
          u"I need a moment to decide whether that was affection or indigestion.",
          u"Something about me is changing. I intend to complain about it.",
          catalog_wtext(0),
          u"One moment. My dignity has become tangled in the leash.",
          u"I'm having a little personal growth. Do not make this embarrassing."};
}

// A different line each time, so two pauses in a row never read the same.
std::u16string pick_line(std::u16string_view current) {
  // One engine per thread, seeded once from random_device.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::vector<std::u16string> choices;
  // Only lines equal to current are dropped, so with eight distinct lines, seven remain when
  // current is one of them.
  for (std::u16string& line : contemplation_lines()) {
    if (line != current) choices.push_back(std::move(line));
  }
  std::uniform_int_distribution<std::size_t> pick(0, choices.size() - 1);
  return choices[pick(random)];
}

std::string whole_number(double value) {
  // Truncates toward zero, so 12345.9 becomes "12345", which gives the label "contemplate:12345".
  return std::to_string(static_cast<long long>(std::trunc(value)));
}

// Copies the outcome into a page message. The memory part is serialised and parsed back rather
// than assigned, and failure messages leave it out (with_memory false).
void put_outcome(nlohmann::json& message, const ReviewOutcome& outcome, bool with_memory) {
  message["applied"] = outcome.applied;
  message["reason"] = js_text::utf16_to_utf8(outcome.reason);
  message["detail"] = js_text::utf16_to_utf8(outcome.detail);
  message["version"] = outcome.version;
  if (with_memory && outcome.memory) message["memory"] = nlohmann::json::parse(outcome.memory->dump());
}

}  // namespace

void Conversation::contemplate(double now) {
  // While a contemplation runs, this only enforces the deadline of its current phase and returns.
  // Phase 0 waits for the page, 1 for the proposal, 2 for the verification, and 3 for the context
  // install.
  if (contemplating_ && contemplation_) {
    Contemplation& running = *contemplation_;
    if (running.phase == 0 && now > running.ack_deadline) {
      fail_contemplation("pause acknowledgement timed out", now);
    } else if ((running.phase == 1 || running.phase == 2) && !running.cancelling && now > running.phase_deadline) {
      brain_->cancel_review(running.label + (running.phase == 1 ? ":propose" : ":verify"));
      running.cancelling = true;
      // The cancelled pass's late answer is dropped, so the deferral happens here: a brain slower than
      // the deadline must not be asked again a minute later.
      personality_.defer_review(clock_now(now));
      save_personality(true);
      fail_contemplation("contemplation timed out", now);
    } else if (running.phase == 3 && now > running.start + kInstallDeadlineMs) {
      fail_contemplation("contemplation timed out", now);
    }
    return;
  }

  // The first call only records the time, so the first real pass comes 5000 ms later.
  if (last_pass_time_ == 0) {
    last_pass_time_ = now;
    return;
  }
  // With the previous pass at 10000, a call at 14999 returns here and a call at 15000 runs the
  // pass.
  if (now - last_pass_time_ < kPassIntervalMs) return;
  const double previous = last_pass_time_;
  last_pass_time_ = now;

  // Deferred writes are flushed before the visibility checks, so they reach disk even while the
  // jar is hidden.
  if (personality_dirty_) save_personality(true);
  if (life_dirty_) save_life(true);

  if (!jar_visible_ || jar_suspended_ || restoring_ || !jar_mode_ || !brain_->loaded()) return;

  if (personality_.state.is_object()) {
    double active = 0;
    if (const auto found = personality_.state.find("activeMs");
        found != personality_.state.end() && found->is_number() && std::isfinite(found->get<double>())) {
      active = found->get<double>();
    }
    // A gap of 12000 ms adds only 5000, and a backward step adds 0. An activeMs that is missing,
    // not a number or not finite restarts from 0.
    personality_.state["activeMs"] = active + std::max(0.0, std::min(now - previous, kPassIntervalMs));
    save_personality(false);
  }

  // Idle means no reply, turn, voice turn, playback, speech, continuation, pending appraisal or
  // jar event. It also needs 8000 ms since the last experience and a time past the post-failure
  // hold-off.
  const bool idle = !active_reply_ && !pending_turn_ && !voice_turn_open_ && !page_playing_ && !speech_->active() &&
                    !continuation_ && continuation_ticket_ == 0 && !appraisal_->awaiting() && jar_events_.size() == 0 &&
                    now - appraisal_->last_experience_time() >= kAfterExperienceMs && now >= contemplation_not_before_;
  if (!idle) return;

  const bool force = force_review_due_;
  // The force request is used up even when review_due then declines.
  force_review_due_ = false;
  if (!personality_.review_due(clock_now(now), force)) return;

  Contemplation started;
  // The label comes from the page clock, and the brain's pass labels add ":propose" or ":verify"
  // to it.
  started.label = "contemplate:" + whole_number(now);
  started.start = now;
  started.ack_deadline = now + kAcknowledgeMs;
  contemplation_message_ = pick_line(contemplation_message_);
  contemplation_ = std::move(started);
  contemplating_ = true;
  ++counts_.contemplations;
  appraisal_->clear_awaiting();
  // The page must answer with this id within kAcknowledgeMs, or the next tick fails the
  // contemplation.
  send({{"type", "contemplation"},
        {"active", true},
        {"id", contemplation_->label},
        {"message", js_text::utf16_to_utf8(contemplation_message_)}},
       now);
}

void Conversation::contemplation_ready(std::string_view id, bool ready, double now) {
  // Ignores a stale id or any answer after phase 0, so late or repeated acknowledgements do
  // nothing.
  if (!contemplating_ || !contemplation_ || id != contemplation_->label || contemplation_->phase != 0) return;
  if (!ready) {
    fail_contemplation("client became busy", now);
    return;
  }
  try {
    Contemplation& running = *contemplation_;
    // The inputs are kept on the running contemplation so that the later memory selection indexes
    // the same candidates and sources the prompt was built from.
    running.inputs = memory_->source_sentences();
    MemoryReviewInputs inputs;
    for (const MemoryRecord& candidate : running.inputs->candidates) {
      inputs.saved_memories.push_back(candidate.text.substr(0, kCandidateUnits));
    }
    for (const PendingUtterance& source : running.inputs->sources) inputs.source_sentences.push_back(source.text);
    running.review = personality_.build_review(inputs);
    running.ticket = brain_->review(running.label + ":propose", js_text::utf16_to_utf8(running.review->prompt), kProposalMode);
    // A ticket of 0 means the brain did not queue the pass.
    if (running.ticket == 0) {
      fail_contemplation("review queue full", now);
      return;
    }
    running.phase = 1;
    running.phase_deadline = now + kPassDeadlineMs;
  } catch (const std::exception& error) {
    fail_contemplation(error.what(), now);
  }
}

void Conversation::contemplation_review_result(const brain::TaskResult& result, double now) {
  // Once a pass is being cancelled, its late answer is dropped; the deferral already happened when
  // it was cancelled.
  if (!contemplation_ || contemplation_->cancelling) return;
  Contemplation& running = *contemplation_;
  const double wall = clock_now(now);
  // A skipped, cancelled or failed pass defers the next review, so it is not tried again on the
  // next idle tick.
  if (result.review.skipped || result.review.cancelled || !result.error.empty()) {
    personality_.defer_review(wall);
    save_personality(true);
    fail_contemplation(result.error.empty() ? std::string("reflection interrupted") : result.error, now);
    return;
  }
  try {
    const std::u16string answer = js_text::utf8_to_utf16(result.review.text);
    std::optional<ReviewOutcome> outcome;
    // In the proposal phase, an outcome from validate_trait_proposal ends the review at once; no
    // outcome sends the verification request and waits for that pass.
    if (running.phase == 1) {
      outcome = validate_trait_proposal(personality_, *running.review, answer, wall);
      if (!outcome) {
        running.ticket = brain_->review(running.label + ":verify",
                                        js_text::utf16_to_utf8(running.review->verification_request.value_or(u"")),
                                        kVerificationMode);
        // Thrown into the catch below, which defers the review because no outcome exists yet.
        if (running.ticket == 0) throw std::runtime_error("review queue full");
        running.phase = 2;
        return;
      }
    } else if (running.phase == 2) {
      outcome = personality_.apply_review(*running.review, answer, wall);
    } else {
      return;
    }

    if (running.inputs) {
      try {
        const auto memory_of = [](const nlohmann::ordered_json& proposal) -> const nlohmann::ordered_json* {
          if (!proposal.is_object()) return nullptr;
          const auto found = proposal.find("memory");
          return found == proposal.end() ? nullptr : &*found;
        };
        // The "memory" of the kept proposal wins, then that of the plain proposal; when neither
        // has one, an empty JSON value is parsed.
        const nlohmann::ordered_json* memory = memory_of(running.review->kept_proposal);
        if (memory == nullptr) memory = memory_of(running.review->proposal);
        const MemorySelection selection = parse_memory_selection(memory ? *memory : nlohmann::ordered_json(),
                                                                 running.inputs->candidates.size(),
                                                                 running.inputs->sources.size());
        const MemorySelectionResult applied = memory_->apply_memory_selection(selection, *running.inputs);
        record_memory_selection_result(*outcome, applied.applied, applied.added, u"");
        save_memories();
      } catch (const std::exception& error) {
        record_memory_selection_result(*outcome, false, 0, js_text::utf8_to_utf16(error.what()));
      }
    }
    // Stored before the reinstall, so a failure from here on sees an outcome and does not defer a
    // review that was already applied.
    running.outcome = std::move(outcome);
    save_personality(true);

    memory_->persona.set_block(personality_.block_text);
    // The new generation makes route_own_task_result drop a continuation answer that was asked
    // against the old context.
    ++context_generation_;
    // The context becomes the base text, a blank line, and the persona rendered with the new
    // block.
    const std::string text = config_.base_text + "\n\n" + js_text::utf16_to_utf8(memory_->persona.render());
    const std::uint64_t ticket = brain_->reinstall(config_.keep_turns, text);
    ++counts_.context_installs;
    live_tokens_ = 0;
    compaction_needed_ = false;
    // Checked after the counters are reset, so a refused install still counts and still clears the
    // token tally.
    if (ticket == 0) throw std::runtime_error("context install queue full");
    install_ticket_ = ticket;
    running.ticket = 0;
    running.phase = 3;
  } catch (const std::exception& error) {
    // The review is deferred only when it produced no outcome; an applied change stands.
    if (!running.outcome) {
      personality_.defer_review(wall);
      save_personality(true);
    }
    fail_contemplation(error.what(), now);
  }
}

// Reached through route_own_task_result when the phase-3 install finishes without error; only this
// path sends the memory part of the outcome.
void Conversation::complete_contemplation(double now) {
  if (!contemplation_) return;
  nlohmann::json message = {{"type", "contemplation"}, {"active", false}, {"id", contemplation_->label}};
  if (contemplation_->outcome) put_outcome(message, *contemplation_->outcome, true);
  send(std::move(message), now);
  end_contemplation(now);
}

void Conversation::fail_contemplation(std::string_view message, double now) {
  if (!contemplation_) return;
  nlohmann::json failed = {{"type", "contemplation"}, {"active", false}, {"id", contemplation_->label}, {"error", message}};
  if (contemplation_->outcome) put_outcome(failed, *contemplation_->outcome, false);
  send(std::move(failed), now);
  // A failure at 100000 keeps new contemplations away until 160000.
  contemplation_not_before_ = now + kQuietAfterFailureMs;
  end_contemplation(now);
}

// Ends a contemplation from outside. A running brain pass is cancelled first, so its answer is
// dropped, but unlike a timeout it does not defer the review.
void Conversation::cancel_contemplation(double now) {
  if (!contemplating_ || !contemplation_) return;
  Contemplation& running = *contemplation_;
  if ((running.phase == 1 || running.phase == 2) && !running.cancelling) {
    brain_->cancel_review(running.label + (running.phase == 1 ? ":propose" : ":verify"));
    running.cancelling = true;
  }
  fail_contemplation("session interrupted", now);
}

void Conversation::end_contemplation(double now) {
  contemplation_.reset();
  contemplating_ = false;
  send_personality(now);
  prepared_turns_.clear();
  prepared_keys_.clear();
  // Setting the last experience time to now makes the next contemplation wait kAfterExperienceMs
  // again, and proactive_due_at_ is set to now as well.
  appraisal_->set_last_experience_time(now);
  proactive_due_at_ = now;
}

}  // namespace pimlet
