// The emotion appraisal turn: the experiences the appraisal queue gathered go to the brain as one
// background review pass when the companion is idle, and its answer moves his emotion levels.

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

constexpr double kAppraisalTimeoutMs = 4500;
constexpr double kPendingPollMs = 100;
constexpr double kPastDeadlineMs = 0.001;
constexpr std::size_t kWorldBytes = 500;
constexpr std::int64_t kAppraisalMode = 0;

// The state text before its RECENT section, at most 500 bytes of whole characters.
std::u16string world_text(std::u16string_view state) {
  std::string text = js_text::utf16_to_utf8(state);
  if (const std::size_t recent = text.find("\nRECENT"); recent != std::string::npos) text.resize(recent);
  if (text.size() > kWorldBytes) {
    std::size_t end = kWorldBytes;
    // Back to the first byte of the character that would cross the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
  }
  return js_text::utf8_to_utf16(text);
}

}  // namespace

void Conversation::appraise(double now) {
  if (pending_appraisal_) {
    const std::string label = js_text::utf16_to_utf8(pending_appraisal_->label);
    if (!appraisal_announced_ && brain_->review_label() == label) {
      send({{"type", "brain_review"}, {"id", label}, {"phase", "running"}}, now);
      appraisal_announced_ = true;
    }
    if (appraisal_result_) {
      const brain::TaskResult result = std::move(*appraisal_result_);
      appraisal_result_.reset();
      const llama::ReviewResult& review = result.review;
      const NamedLevels levels = emotions_ ? emotion_state_list(*emotions_) : NamedLevels{};
      const bool busy = busy_for_review();
      const AppraisalResult outcome =
          appraisal_->apply_result(*pending_appraisal_, review.skipped || review.cancelled, js_text::utf8_to_utf16(review.text),
                                   levels, review.total_ms, review.tokens, busy);
      const std::string status = js_text::utf16_to_utf8(outcome.status);
      trace("[appraisal] result skipped=%d cancelled=%d why=%s ms=%.0f busy=%d -> %s", review.skipped ? 1 : 0,
            review.cancelled ? 1 : 0, review.reason.c_str(), review.total_ms, busy ? 1 : 0, status.c_str());
      if (outcome.deltas) {
        NamedLevels moved = clamp_emotions(levels);
        apply_emotion_steps(moved, *outcome.deltas);
        emotions_ = emotion_state_from_list(moved);
        // The page shows what the appraisal asked for, not the clamped effect.
        send({{"type", "emotion_appraisal"}, {"id", label}, {"delta", named_values_to_json(*outcome.deltas)}}, now);
      }
      if (!outcome.status.empty()) {
        send({{"type", "emotion_appraisal_status"},
              {"id", label},
              {"outcome", status},
              {"totalMs", outcome.total_ms},
              {"tokens", outcome.tokens}},
             now);
      }
      pending_appraisal_.reset();
      appraisal_ticket_ = 0;
      ++voice_stats_.appraisals;
    } else if (now - appraisal_requested_at_ > kAppraisalTimeoutMs) {
      cancel_appraisal(now, true);
    }
    return;
  }

  if (appraisal_->experiences().empty() || !emotions_ || appraisal_->awaiting() || busy_for_review()) return;
  const NamedLevels levels = emotion_state_list(*emotions_);
  std::optional<AppraisalRequest> request = appraisal_->build_request(now, false, levels, world_text(jar_state_));
  if (!request) return;
  const std::uint64_t ticket =
      brain_->review(js_text::utf16_to_utf8(request->label), js_text::utf16_to_utf8(request->prompt), kAppraisalMode);
  appraisal_ticket_ = ticket;
  appraisal_requested_at_ = now;
  appraisal_generation_ = context_generation_;
  if (ticket == 0) {
    // The task queue is full: the experiences stay for the next request interval.
    appraisal_->clear_awaiting();
    return;
  }
  const std::string label = js_text::utf16_to_utf8(request->label);
  pending_appraisal_ = std::move(request);
  appraisal_announced_ = false;
  send({{"type", "emotion_appraisal_status"}, {"id", label}, {"outcome", "started"}}, now);
}

double Conversation::appraisal_deadline(double now, double next) const {
  const auto lower = [&](double t) {
    if (t > now && t < next) next = t;
  };
  if (pending_appraisal_) {
    lower(now + kPendingPollMs);
    lower(appraisal_requested_at_ + kAppraisalTimeoutMs + kPastDeadlineMs);
  } else if (emotions_) {
    if (const std::optional<double> delay = appraisal_->next_delay(now, busy_for_review()); delay) lower(now + *delay);
  }
  return next;
}

}  // namespace pimlet
