// The continuation check: once per reply, after its playback and a quiet spell, the brain decides
// whether the companion adds something of his own; the addition is spoken as a scripted line.

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "life/continuation_decision.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// An answer that comes this long after the quiet began would answer a moment that has passed.
constexpr double kStaleAfterMs = 10000;
// With no result 6000 ms after the request, the pass is cancelled with reason "timeout".
constexpr double kPassTimeoutMs = 6000;
// Passed as the mode argument of brain_->review for the continuation pass.
constexpr std::int64_t kContinuationMode = 1;

nlohmann::json status(std::string_view outcome) {
  return {{"type", "continuation_status"}, {"outcome", outcome}};
}

}  // namespace

// Any one of these blocks both starting a continuation check and using its answer.
bool Conversation::busy() const {
  return restoring_ || install_ticket_ != 0 || prepared_typed_.has_value() || prefill_armed_ || contemplating_ ||
         !jar_visible_ || jar_suspended_ || !jar_mode_ || active_reply_.has_value() || pending_turn_.has_value() ||
         voice_turn_open_ || page_playing_ || appraisal_->awaiting() || jar_events_.size() != 0;
}

void Conversation::check_continuation(double now) {
  // With a ticket out, this only waits for the result or the timeout; otherwise it may start a new
  // check.
  if (continuation_ticket_ != 0) {
    if (!continuation_result_) {
      if (now - continuation_request_time_ > kPassTimeoutMs) cancel_continuation("timeout");
      return;
    }
    // The result is taken out and the ticket cleared before it is inspected, so each answer is
    // handled once.
    const brain::TaskResult result = std::move(*continuation_result_);
    continuation_result_.reset();
    continuation_ticket_ = 0;
    ++counts_.continuation_checks;
    const bool occupied = busy();
    // Unusable if cancel_continuation ran since the pass started, if anything is busy, or if the
    // quiet began more than 10000 ms ago. For example, a quiet at 20000 handled at 30500 is stale.
    const bool unusable = continuation_generation_ != continuation_pass_generation_ || occupied ||
                          now - continuation_quiet_time_ > kStaleAfterMs;
    nlohmann::json message;
    // Checked in order: error, then skip or cancel, then blocked; only after those is the answer
    // parsed.
    if (!result.error.empty()) {
      message = status("failed");
      message["message"] = result.error;
    } else if (result.review.skipped || result.review.cancelled) {
      message = status("skipped");
    } else if (unusable) {
      message = status("blocked");
      message["reason"] = occupied ? "busy" : "stale";
    } else {
      const ContinuationDecision decision = parse_continuation_decision(js_text::utf8_to_utf16(result.review.text));
      message = status(js_text::utf16_to_utf8(decision.outcome));
      message["totalMs"] = result.review.total_ms;
      if (!decision.addition.empty()) message["addition"] = js_text::utf16_to_utf8(decision.addition);
      if (!decision.reason.empty()) message["reason"] = js_text::utf16_to_utf8(decision.reason);
      message["id"] = continuation_label_;
      send(std::move(message), now);
      // Only the outcome "continue" speaks, and only after the status message has been sent.
      if (decision.outcome == u"continue") speak_scripted(decision.addition, u"", "continuation", now);
      return;
    }
    message["id"] = continuation_label_;
    send(std::move(message), now);
    return;
  }

  // A candidate waits config_.continuation_ms after its quiet time; a negative time means its
  // quiet has not begun.
  if (!continuation_ || continuation_->time < 0 || now - continuation_->time < config_.continuation_ms) return;
  const ContinuationCandidate candidate = std::move(*continuation_);
  continuation_.reset();
  // The candidate is taken out first, so a blocked candidate is dropped rather than tried again.
  if (busy() || now - candidate.time > kStaleAfterMs) {
    nlohmann::json message = status("blocked");
    message["reason"] = busy() ? "busy" : "stale";
    send(std::move(message), now);
    return;
  }
  std::vector<HeardLine> heard;
  heard.reserve(candidate.dialogue.size());
  for (const DialogueLine& line : candidate.dialogue) heard.push_back({line.role, line.text});
  // The quiet so far, in seconds: 2500 ms gives 2.5.
  const std::u16string prompt = continuation_prompt(heard, candidate.facts, (now - candidate.time) / 1000);
  continuation_label_ = candidate.request_id + ":continuation";
  continuation_quiet_time_ = candidate.time;
  continuation_request_time_ = now;
  continuation_ticket_ = brain_->review(continuation_label_, js_text::utf16_to_utf8(prompt), kContinuationMode);
  // Both generations are recorded so that route_own_task_result and the unusable test can tell
  // whether a new context or a cancel came in between.
  continuation_context_generation_ = context_generation_;
  continuation_pass_generation_ = continuation_generation_;
  if (continuation_ticket_ != 0) {
    nlohmann::json message = status("checking");
    message["id"] = continuation_label_;
    send(std::move(message), now);
  } else {
    nlohmann::json message = status("blocked");
    message["reason"] = "queue full";
    send(std::move(message), now);
  }
}

void Conversation::cancel_continuation(std::string_view reason) {
  continuation_.reset();
  // Raising the generation marks any answer still on its way as blocked; the cancelled message
  // goes out only when a pass was outstanding, stamped with clock_.
  ++continuation_generation_;
  if (continuation_ticket_ != 0) {
    brain_->cancel_review(continuation_label_);
    nlohmann::json message = status("cancelled");
    message["reason"] = std::string(reason);
    message["id"] = continuation_label_;
    send(std::move(message), clock_);
  }
  continuation_ticket_ = 0;
  continuation_result_.reset();
}

// The results of the conversation's own background passes: the context install after a contemplation,
// the contemplation's passes and the continuation check. False for any other ticket.
bool Conversation::route_own_task_result(brain::TaskResult& result, double now) {
  // A ticket of 0 means no pass, so it never matches a stored ticket of 0.
  if (result.ticket == 0) return false;
  if (result.ticket == install_ticket_) {
    // The install ticket is cleared whether or not a contemplation is waiting on it.
    install_ticket_ = 0;
    if (!result.error.empty()) send({{"type", "brain_maintenance_error"}, {"message", result.error}}, now);
    if (contemplating_ && contemplation_ && contemplation_->phase == 3) {
      if (!result.error.empty()) {
        fail_contemplation("context install: " + result.error, now);
      } else {
        complete_contemplation(now);
      }
    }
    return true;
  }
  // Contemplation tickets are matched only while a contemplation runs.
  if (contemplating_ && contemplation_ && result.ticket == contemplation_->ticket) {
    contemplation_review_result(result, now);
    return true;
  }
  if (result.ticket == continuation_ticket_) {
    // An answer built against an older context is dropped without a message, and the ticket is
    // freed for a new check.
    if (context_generation_ == continuation_context_generation_) {
      continuation_result_ = std::move(result);
    } else {
      continuation_ticket_ = 0;
    }
    return true;
  }
  return false;
}

}  // namespace pimlet
