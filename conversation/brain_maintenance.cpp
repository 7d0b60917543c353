// Finished background tasks of the brain, routed to their owners by ticket, and the cancellation of
// an emotion appraisal whose late result is still reported.

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// At most this many cancelled passes are remembered; the oldest is dropped first.
constexpr std::size_t kCancelledAppraisals = 8;

}  // namespace

void Conversation::maintenance_results(brain::TaskResult result, double now) {
  const std::uint64_t ticket = result.ticket;
  // Copied before any branch moves the result away.
  const std::string error = result.error;
  const auto cancelled = std::find_if(cancelled_appraisals_.begin(), cancelled_appraisals_.end(),
                                      [&](const CancelledAppraisal& entry) { return entry.ticket == ticket; });
  // The install, contemplation and continuation tickets first; a begin-again still settles below.
  if (route_own_task_result(result, now)) {
  } else if (ticket != 0 && picture_inspection_ && ticket == picture_inspection_->ticket) {
    apply_picture_inspection(std::move(result), now);
  } else if (ticket != 0 && ticket == appraisal_ticket_) {
    // The result is kept only if the context has not changed since the request.
    if (context_generation_ == appraisal_generation_) {
      appraisal_result_ = std::move(result);
    } else {
      // Appraised against a context that is gone; the experiences wait for the next request.
      pending_appraisal_.reset();
      appraisal_ticket_ = 0;
      appraisal_->clear_awaiting();
    }
  } else if (ticket != 0 && cancelled != cancelled_appraisals_.end()) {
    // Copied out before the erase, which invalidates the iterator.
    const CancelledAppraisal entry = std::move(*cancelled);
    cancelled_appraisals_.erase(cancelled);
    const std::string label = js_text::utf16_to_utf8(entry.request.label);
    const llama::ReviewResult& review = result.review;
    send({{"type", "brain_review"},
          {"id", label},
          {"settled", true},
          {"cancelled", review.cancelled},
          {"skipped", review.skipped},
          {"why", review.reason},
          {"prefillMs", review.prefill_ms},
          {"totalMs", review.total_ms},
          {"tokens", review.tokens},
          {"sinceCancelMs", now - entry.time},
          {"stale", context_generation_ != entry.generation}},
         now);
    // Only a timed-out cancel within the same context settles the appraisal through on_timeout.
    if (entry.timed_out && context_generation_ == entry.generation) {
      const AppraisalResult settled = appraisal_->on_timeout(entry.request);
      if (!settled.status.empty()) {
        send({{"type", "emotion_appraisal_status"}, {"id", label}, {"outcome", js_text::utf16_to_utf8(settled.status)}}, now);
      }
    }
  }

  // Searched with the ticket alone, so it still works after result has been moved.
  const auto again = std::find_if(begin_again_requests_.begin(), begin_again_requests_.end(),
                                  [&](const BeginAgain& entry) { return entry.ticket == ticket; });
  if (ticket != 0 && again != begin_again_requests_.end()) {
    if (error.empty()) {
      send({{"type", "begin_again_done"}, {"requestId", again->request_id}}, now);
    } else {
      send({{"type", "begin_again_error"}, {"requestId", again->request_id}, {"message", error}}, now);
    }
    begin_again_requests_.erase(again);
  }
}

// Records the cancelled pass with its ticket, context generation and time, so a late result can be
// matched and reported.
void Conversation::cancel_appraisal(double now, bool timed_out) {
  if (pending_appraisal_) {
    const std::string label = js_text::utf16_to_utf8(pending_appraisal_->label);
    send({{"type", "emotion_appraisal_status"}, {"id", label}, {"outcome", timed_out ? "cancelling timeout" : "cancelled"}},
         now);
    brain_->cancel_review(label);
    // The brain still reports the pass; the record lets its late result be settled.
    if (cancelled_appraisals_.size() >= kCancelledAppraisals) cancelled_appraisals_.pop_front();
    cancelled_appraisals_.push_back(
        CancelledAppraisal{appraisal_ticket_, std::move(*pending_appraisal_), timed_out, context_generation_, now});
    pending_appraisal_.reset();
    appraisal_ticket_ = 0;
    appraisal_result_.reset();
  }
  // Runs even when no appraisal is pending.
  appraisal_->clear_awaiting();
}

}  // namespace pimlet
