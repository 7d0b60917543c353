#pragma once

// Experiences wait here until the companion has been quiet for a while; then one request asks the model
// to appraise them all, and its answer becomes bounded emotion and trust steps. Transport thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/emotions/emotion_levels.h"

namespace pimlet {

struct AppraisalRequest {
  std::u16string label;
  std::u16string prompt;
  std::uint64_t generation = 0;
  std::vector<std::u16string> keys;
  bool positive = false;
  bool slapped = false;
  bool all_human = false;
};

struct AppraisalResult {
  // Empty, "skipped", "failed", "applied", "unchanged" or "timeout".
  std::u16string status;
  double total_ms = 0;
  std::uint64_t tokens = 0;
  // Only with "applied".
  std::optional<NamedLevels> deltas;
};

class AppraisalQueue {
 public:
  struct Experience {
    std::u16string key;
    std::u16string text;
  };

  explicit AppraisalQueue(double request_interval_ms = 60000, double quiet_delay_ms = 8000);

  bool add_experience(std::u16string_view key, std::u16string_view text, double now);
  std::optional<double> next_delay(double now, bool busy) const;
  std::optional<AppraisalRequest> build_request(double now, bool busy, const std::optional<NamedLevels>& levels,
                                                std::u16string_view world);
  AppraisalResult apply_result(const AppraisalRequest& request, bool skipped, std::u16string_view answer,
                               const NamedLevels& levels, double total_ms, std::uint64_t tokens, bool busy);
  AppraisalResult on_timeout(const AppraisalRequest& request);

  // Restarts the quiet delay (the jar shown again, a restore or a contemplation finished).
  void set_last_experience_time(double now) { last_experience_ms_ = now; }
  // The conversation cancelled the request it handed out.
  void clear_awaiting() { awaiting_ = false; }

  const std::vector<Experience>& experiences() const { return experiences_; }
  std::uint64_t generation() const { return generation_; }
  bool awaiting() const { return awaiting_; }
  double last_experience_time() const { return last_experience_ms_; }

 private:
  void remove_keys(const std::vector<std::u16string>& keys);

  double request_interval_ms_;
  double quiet_delay_ms_;
  std::u16string label_prefix_ = u"native";
  std::vector<Experience> experiences_;
  std::uint64_t generation_ = 0;
  std::uint64_t request_counter_ = 0;
  double last_experience_ms_ = 0;
  double last_request_ms_ = -1e300;
  bool awaiting_ = false;
};

}  // namespace pimlet
