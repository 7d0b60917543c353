/*
 * Reduces an action result's loosely worded status to one of five statuses, and a failed result to
 * the condition under which it may be retried. Both first take the first truthy of status, state
 * and phase, lower-case it and look it up in fixed word lists. normalise_action_status then weighs
 * the error texts, the succeeded flag and terminal. classify_action_failure checks reason words,
 * then status timeouts, and finally tests the lower-cased message against two regular expressions,
 * each built once on first use.
 */
#include "life/action_status.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game/actions/json_reads.h"
#include "life/action_codes.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// The match is exact and case-sensitive, so callers lower-case the word first.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Some words sit in more than one list, for example "timeout" is both a failed word and a timeout
// reason. Where lists overlap, the order of the checks that read them decides.
constexpr std::array<std::string_view, 9> started_words{"started",  "accepted", "ack",       "acknowledged", "received",
                                                        "submitted", "queued",  "enqueued", "scheduled"};
constexpr std::array<std::string_view, 7> running_words{"in_progress", "progress", "running", "executing",
                                                        "pending",     "waiting",  "moving"};
constexpr std::array<std::string_view, 4> cancelled_words{"cancelled", "canceled", "aborted", "abort"};
constexpr std::array<std::string_view, 13> failed_words{
    "failed", "failure", "error",  "timeout", "timed_out", "bridge_timeout", "action_result_timeout",
    "rejected", "reject", "refused", "denied", "no_op",    "noop"};
constexpr std::array<std::string_view, 8> done_words{"succeeded", "satisfied", "success", "complete",
                                                     "completed", "done",      "ok",      "arrived"};

// Reason words by condition: detection gives crime_risk, path trouble gives target_visible, and
// timeouts give action_result_timeout.
constexpr std::array<std::string_view, 4> detection_reasons{"guard_intervened", "observed", "detection_risk",
                                                            "crime_risk"};
constexpr std::array<std::string_view, 5> path_reasons{"path_blocked", "path_not_found", "temporary_block",
                                                       "target_unreachable", "target_temporarily_unreachable"};
constexpr std::array<std::string_view, 4> timeout_reasons{"timeout", "timed_out", "bridge_timeout",
                                                          "action_result_timeout"};

const js_text::Rule& timeout_message_rule() {
  // Tested against a lower-cased message, so the lower-case pattern covers any casing in the
  // original text.
  static const js_text::Rule rule(u"\\b(?:timed out|timeout)\\b", false, false);
  return rule;
}

const js_text::Rule& path_message_rule() {
  // Catches free-text path failures such as "path not found", "cannot reach" or "out of range".
  // The \b boundaries stop longer words such as "navmeshes" from matching.
  static const js_text::Rule rule(
      u"\\b(?:path (?:not found|blocked|failed)|blocked path|target (?:temporarily )?unreachable|temporarily "
      u"(?:blocked|unreachable)|no route|navmesh|can'?t reach|cannot reach|out of range|too far)\\b",
      false, false);
  return rule;
}

const Json* member(const Json& result, const char* name) { return js_text::member(&result, name); }

// The first truthy of the members, else the last of them.
std::string first_text(const Json& result, std::initializer_list<const char*> names) {
  // Example: {"status": "", "state": "done"} gives "done". When no member is truthy, the value
  // read is the last member looked up.
  const Json* value = nullptr;
  for (const char* name : names) {
    value = member(result, name);
    if (js_text::truthy(value)) break;
  }
  return game::json_text_or(value, "");
}

std::string status_word(const Json& result) { return lower_utf8(first_text(result, {"status", "state", "phase"})); }

}  // namespace

// Order matters. Status words are checked first, so "running" with an error is still in_progress.
// Errors or succeeded=false beat done words. An unknown non-empty word counts as in_progress,
// while an empty word with no other signal counts as failed.
std::string normalise_action_status(const Json& result) {
  const std::string word = status_word(result);
  const std::string error = first_text(result, {"error", "errorText", "errorMessage"});
  const Json* terminal_member = member(result, "terminal");
  // "terminal" counts only as a boolean.
  const bool terminal_true = js_text::is_true(terminal_member);
  const bool terminal_false = js_text::is_false(terminal_member);
  const Json* succeeded = member(result, "succeeded");

  std::string status;
  if (in(started_words, word)) {
    status = "started";
  } else if (in(running_words, word)) {
    status = "in_progress";
  } else if (in(cancelled_words, word)) {
    status = "cancelled";
  } else if (in(failed_words, word) || js_text::is_false(succeeded) || !error.empty()) {
    status = "failed";
  } else if (in(done_words, word) || terminal_true || js_text::is_true(succeeded)) {
    status = "succeeded";
  } else if (terminal_false || !word.empty()) {
    status = "in_progress";
  } else {
    status = "failed";
  }
  // terminal=false turns started and succeeded into in_progress, so
  // {"status":"done","terminal":false} is in_progress. Failed and cancelled are left as they are.
  if (terminal_false && (status == "started" || status == "succeeded")) status = "in_progress";
  return status;
}

std::string classify_action_failure(const Json& result) {
  const std::string word = status_word(result);
  // Only "cancelled" or "canceled" with resumeWhenAvailable true counts as a player conflict;
  // "aborted" does not. Any other cancellation word returns empty before reasons are read.
  if (js_text::is_true(member(result, "resumeWhenAvailable")) && (word == "cancelled" || word == "canceled")) {
    return "player_command_conflict";
  }
  if (in(cancelled_words, word)) return "";
  // Reasons are checked before the status word's timeout, so reason "observed" with status
  // "timeout" gives crime_risk.
  const std::string reason = lower_utf8(first_text(result, {"reason", "failureReason"}));
  if (in(detection_reasons, reason)) return "crime_risk";
  if (in(path_reasons, reason)) return "target_visible";
  if (in(timeout_reasons, reason) || in(timeout_reasons, word)) return "action_result_timeout";
  // The message is tested last, timeout before path wording, so "timed out, path blocked" gives
  // action_result_timeout.
  const std::u16string message = js_text::utf8_to_utf16(lower_utf8(game::json_text_or(member(result, "message"), "")));
  if (timeout_message_rule().test(message)) return "action_result_timeout";
  if (path_message_rule().test(message)) return "target_visible";
  return "";
}

}  // namespace pimlet
