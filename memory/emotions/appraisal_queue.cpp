/*
 * Collects short experience texts by key until the companion has been quiet long enough and the
 * request interval has passed. build_request then packs the queued experiences, the rounded
 * current levels and the world into one JSON prompt. Every accepted experience bumps a generation
 * counter, and apply_result and on_timeout ignore requests from an older generation. awaiting_
 * blocks a second request until a result, a timeout, clear_awaiting or a new experience arrives.
 * apply_result turns the answer into deltas and keeps a trust step only when the experiences
 * justify its sign.
 */
#include "memory/emotions/appraisal_queue.h"

#include <algorithm>
#include <cmath>

#include "memory/emotions/appraisal.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// A fifth experience pushes out the oldest one.
constexpr std::size_t kMaxExperiences = 4;
// Texts are cut to this many UTF-16 units before they are stored or compared.
constexpr std::size_t kMaxExperienceUnits = 220;

// Prefixes of friendly interactions; only a request that holds one may raise trust.
const js_text::Rule& positive_rule() {
  static const js_text::Rule rule(
      u"^(?:touch\\.stroked|human\\.returned|ribbon\\.offered|ball\\.kicked|bowl\\.filled|snack\\.thrown): ", false,
      false);
  return rule;
}

// A slap lets trust fall on its own; otherwise falling trust also needs the harm flag and
// all-human lines.
const js_text::Rule& slap_rule() {
  static const js_text::Rule rule(u"^touch\\.slapped: ", false, false);
  return rule;
}

const js_text::Rule& interaction_rule() {
  static const js_text::Rule rule(
      u"^(?:touch\\.[a-z_]+|human\\.[a-z_]+|ribbon\\.[a-z_]+|ball\\.kicked|bowl\\.filled|snack\\.thrown): ", false,
      false);
  return rule;
}

// A line is human either when it is direct speech or when it is one of the interaction events.
bool is_human_line(std::u16string_view text) {
  return (text.size() >= 7 && text.starts_with(u"Human: ")) || interaction_rule().test(text);
}

// Rounds half up. Example: 0.127 scales to 12.7, the floor is 12, the fraction 0.7 is at least
// 0.5, so the result is 0.13.
double round_two_decimals(double level) {
  const double scaled = level * 100;
  double whole = std::floor(scaled);
  if (scaled - whole >= 0.5) whole += 1;
  return whole / 100;
}

}  // namespace

AppraisalQueue::AppraisalQueue(double request_interval_ms, double quiet_delay_ms)
    : request_interval_ms_(request_interval_ms), quiet_delay_ms_(quiet_delay_ms) {}

bool AppraisalQueue::add_experience(std::u16string_view key, std::u16string_view text, double now) {
  // Truncate first, so two texts that differ only past the limit count as the same.
  text = text.substr(0, kMaxExperienceUnits);
  if (text.empty()) return false;
  auto found = std::find_if(experiences_.begin(), experiences_.end(),
                            [&](const Experience& experience) { return experience.key == key; });
  // Resending the same text under a key changes nothing and neither bumps the generation nor
  // restarts the quiet delay.
  if (found != experiences_.end() && found->text == text) return false;
  // A new experience frees the queue to build another request; the outstanding one becomes stale
  // through the generation bump below.
  awaiting_ = false;
  if (found != experiences_.end()) {
    // A known key is updated in place and keeps its position in the order.
    found->text.assign(text);
  } else {
    experiences_.push_back({std::u16string(key), std::u16string(text)});
  }
  if (experiences_.size() > kMaxExperiences) experiences_.erase(experiences_.begin());
  ++generation_;
  last_experience_ms_ = now;
  return true;
}

std::optional<double> AppraisalQueue::next_delay(double now, bool busy) const {
  if (awaiting_ || experiences_.empty() || busy) return std::nullopt;
  // Example with the defaults: last experience at 10000, last request at 0, now 12000 gives max(0,
  // 6000, 48000) = 48000 ms. The initial -1e300 makes the interval term irrelevant before the
  // first request.
  return std::max({0.0, last_experience_ms_ + quiet_delay_ms_ - now, last_request_ms_ + request_interval_ms_ - now});
}

std::optional<AppraisalRequest> AppraisalQueue::build_request(double now, bool busy,
                                                              const std::optional<NamedLevels>& levels,
                                                              std::u16string_view world) {
  if (experiences_.empty() || busy || awaiting_ || !levels) return std::nullopt;
  // Repeats the timing in next_delay, so a timer that fires early still gets nothing.
  if (now < std::max(last_request_ms_ + request_interval_ms_, last_experience_ms_ + quiet_delay_ms_)) {
    return std::nullopt;
  }
  AppraisalRequest request;
  request.all_human = true;
  for (const auto& experience : experiences_) {
    request.keys.push_back(experience.key);
    // positive and slapped are set if any experience matches; all_human only if every one does.
    request.positive = request.positive || positive_rule().test(experience.text);
    request.slapped = request.slapped || slap_rule().test(experience.text);
    request.all_human = request.all_human && is_human_line(experience.text);
  }
  ++request_counter_;
  // Example: the first request is labelled "native:emotion:1", assuming the number formats like a
  // JavaScript integer.
  request.label = label_prefix_ + u":emotion:" + js_text::number_to_string(static_cast<double>(request_counter_));

  // Levels are rounded to two decimals for the prompt only; the caller's list is left as is.
  NamedLevels rounded = *levels;
  for (auto& entry : rounded) entry.level = round_two_decimals(entry.level);
  request.prompt = u"{\"current\":" + emotion_levels_json(rounded) + u",\"world\":" + js_text::quote_js_string(world) +
                   u",\"experiences\":[";
  for (std::size_t i = 0; i < experiences_.size(); ++i) {
    if (i > 0) request.prompt += u',';
    request.prompt += js_text::quote_js_string(experiences_[i].text);
  }
  request.prompt += u"]}";

  // The generation snapshot is what apply_result and on_timeout compare against.
  awaiting_ = true;
  last_request_ms_ = now;
  request.generation = generation_;
  return request;
}

void AppraisalQueue::remove_keys(const std::vector<std::u16string>& keys) {
  std::erase_if(experiences_, [&](const Experience& experience) {
    return std::find(keys.begin(), keys.end(), experience.key) != keys.end();
  });
}

AppraisalResult AppraisalQueue::apply_result(const AppraisalRequest& request, bool skipped, std::u16string_view answer,
                                             const NamedLevels& levels, double total_ms, std::uint64_t tokens,
                                             bool busy) {
  // Cleared on every path, including the busy and stale ones.
  awaiting_ = false;
  AppraisalResult result;
  // A busy or stale answer leaves status empty and keeps the experiences for a later request.
  if (busy || request.generation != generation_) return result;
  result.total_ms = total_ms;
  result.tokens = tokens;
  // A skipped request keeps its experiences too, since removal comes only after this point.
  if (skipped) {
    result.status = u"skipped";
    return result;
  }
  // Removed before parsing, so even an unreadable answer consumes its experiences.
  remove_keys(request.keys);
  const auto parsed = parse_appraisal(answer);
  if (!parsed) {
    result.status = u"failed";
    return result;
  }
  auto deltas = appraisal_deltas(*parsed, levels);
  if (deltas) {
    // A rise in trust stays only if some experience was positive. A fall stays if something was
    // slapped, or if the model reported harm and every line was human. Example: trust +0.02 with
    // no positive line is dropped, and if it was the only step the status becomes "unchanged".
    std::erase_if(*deltas, [&](const NamedLevel& entry) {
      if (entry.name != u"trust") return false;
      if (entry.level > 0) return !request.positive;
      if (entry.level < 0) return !(request.slapped || (parsed->harm && request.all_human));
      return false;
    });
    if (deltas->empty()) deltas.reset();
  }
  result.status = deltas ? u"applied" : u"unchanged";
  result.deltas = std::move(deltas);
  return result;
}

AppraisalResult AppraisalQueue::on_timeout(const AppraisalRequest& request) {
  awaiting_ = false;
  AppraisalResult result;
  // A stale timeout leaves status empty and keeps the experiences.
  if (request.generation != generation_) return result;
  remove_keys(request.keys);
  result.status = u"timeout";
  return result;
}

}  // namespace pimlet
