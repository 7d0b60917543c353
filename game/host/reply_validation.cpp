// GameReply's plan validation, early head plan and prefix salvage.

#include <algorithm>

#include "game/host/game_reply.h"
#include "text/js_rule.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// Each rule is compiled once through rules().
struct Rules {
  // Finds an ACT:, SAY: or N: tag at the start or after whitespace; validate_plan refuses speech
  // containing one.
  Rule speech_token = Rule::from_js(u"(?:^|\\s)(?:ACT:|SAY:|N:)", false);
  Rule malformed = Rule::from_js(u"(?:^|\\n)\\s*(?::|[NhCFSTRMGPVDLEUIJOQKHAYBWXZubectsdpraw]=)", false);
  // A lone "N:" or "N:-" ending its line, at the start, after whitespace or after a circled digit,
  // is rewritten to a full "ACT:N:-" line.
  Rule bare_none = Rule::from_js(u"(?:^|[\u2460-\u2465]|\\s)N:(?:-)?(?=\\s*$|\\n)", false);
  // Drops a trailing ":-" after a target, so "ACT:g:o3:-" becomes "ACT:g:o3".
  Rule trailing_dash = Rule::from_js(u"(^|\\n)([ \\t]*ACT:[A-Za-z]:(?:-|player|o\\d+)):-[ \\t]*(?=\\n|$)", false);
  // Two or more closing "thought" or "thinking" lines are removed once.
  Rule thinking = Rule::from_js(u"(?:\\n[ \\t]*(?:thought|thinking)[ \\t]*){2,}\\s*$", true);
  Rule action_line = Rule::from_js(u"(?:^|\\n)\\s*ACT:[^\\n]*", false);
  // Groups: the action letter, the target ("-", "player" or "o" plus digits), and an optional
  // one-line JSON object.
  Rule strict_line =
      Rule::from_js(u"^\\s*ACT:([A-Za-z]):(-|player|o\\d+)(?::(\\{[^\\n\\r\u2028\u2029]*\\}))?\\s*$", false);
  Rule act_start = Rule::from_js(u"(?:^|\\n)\\s*ACT:", false);
  Rule act_begin = Rule::from_js(u"^\\s*ACT:", false);
  Rule head_digit = Rule::from_js(u"^\\s*[\u2460-\u2465]\\s*", false);
  Rule stop_line = Rule::from_js(u"(?:^|\\n)\\s*ACT:[NC]:", false);
};

// A static local, so the rules compile on first use and are shared after that.
const Rules& rules() {
  static const Rules compiled;
  return compiled;
}

[[noreturn]] void refuse(const char* message) { throw ReplyError(message); }

bool is_none_or_stop(const ReplyStep& step) { return step.name == u"none" || step.name == u"stop"; }

// Every ACT line must match the strict form, and the first that fails refuses the whole plan. When
// a match is empty, position still advances by one so the loop ends.
std::vector<ReplyStep> read_steps(std::u16string_view x) {
  const Rules& r = rules();
  std::vector<ReplyStep> steps;
  std::size_t position = 0;
  while (position <= x.size()) {
    const js_text::Match line = r.action_line.match(x, position);
    if (!line.matched) break;
    const auto [start, end] = line.groups[0];
    position = end > start ? end : start + 1;
    const std::u16string_view text = line.group(x, 0);
    const js_text::Match strict = r.strict_line.exec(text, 0);
    if (!strict.matched) refuse("Incomplete action plan.");
    const std::u16string_view name = reply_action_name(strict.group(text, 1)[0]);
    if (name.empty()) refuse("Incomplete action plan.");
    const std::u16string_view target = strict.group(text, 2);
    // none and stop accept only "-" as their target.
    if ((name == u"none" || name == u"stop") && target != u"-") refuse("none/stop do not take a target.");
    ReplyStep step{std::u16string(name), std::u16string(target), nlohmann::ordered_json::object()};
    // A step without arguments keeps an empty object; arguments that fail to parse refuse the
    // plan.
    if (const std::u16string_view args = strict.group(text, 3); !args.empty()) {
      try {
        step.args = parse_json<nlohmann::ordered_json>(js_text::utf16_to_utf8(args));
      } catch (const std::exception&) {
        refuse("Invalid action arguments.");
      }
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

// The speech is taken from feed before any check, then malformed controls are tested on the cached
// text and the ACT lines are normalized and read.
ReplyPlan GameReply::validate_actions() {
  const Rules& r = rules();
  ReplyPlan plan;
  plan.speech = feed(u"", true);
  if (r.malformed.test(cached_text())) refuse("Malformed action controls.");
  std::u16string x = normalize_act_lines(text_);
  x = js_text::replace_all(x, r.bare_none, u"\nACT:N:-");
  x = js_text::replace_all(x, r.trailing_dash, u"$1$2");
  x = js_text::replace_first(x, r.thinking, u"");
  plan.steps = read_steps(x);
  auto& steps = plan.steps;
  // A sniff or investigate of an object followed by a bare none loses the none, leaving a single
  // step.
  if (steps.size() == 2 && (steps[0].name == u"sniff" || steps[0].name == u"investigate") &&
      steps[0].target.starts_with(u"o") && steps[0].args.empty() && steps[1].name == u"none" && steps[1].args.empty()) {
    steps.pop_back();
  }
  // After that pruning, none or stop next to any other step is refused.
  if (steps.size() > 1 && std::any_of(steps.begin(), steps.end(), is_none_or_stop)) {
    refuse("none/stop must stand alone.");
  }
  bool stray_line = false;
  // From the first ACT line on, every non-blank line must begin with ACT:, so any trailing prose
  // counts as stray.
  const js_text::Match first = r.act_start.exec(x, 0);
  const std::u16string_view from = first.matched ? std::u16string_view(x).substr(first.groups[0].first) : x;
  for (const std::u16string_view line : split_lines(from)) {
    if (!js_text::trim_view(line).empty() && !r.act_begin.test(line)) stray_line = true;
  }
  // A plan needs 1 to 8 steps.
  if (steps.empty() || steps.size() > 8 || stray_line) refuse("Incomplete action plan.");
  return plan;
}

// Without SAY the reply is checked as a pure action plan; with SAY the actions come from
// head_plan, and the speech after "\nSAY:" must hold no tags.
ReplyPlan GameReply::validate_plan() {
  if (!has_say()) return validate_actions();
  ReplyPlan plan;
  std::optional<std::vector<ReplyStep>> steps = head_plan();
  if (!steps || steps->empty()) refuse("Incomplete action plan.");
  const std::u16string& c = cached_text();
  const std::u16string_view speech = std::u16string_view(c).substr(c.find(u"\nSAY:") + 5);
  if (rules().speech_token.test(speech)) refuse("Actions must precede speech.");
  plan.speech = feed(u"", true);
  plan.steps = std::move(*steps);
  return plan;
}

// The head before "\nSAY:" loses a leading circled digit, gains a fixed marker line, and is
// validated in a temporary reply, so its refusals propagate as ReplyError.
std::optional<std::vector<ReplyStep>> GameReply::head_plan() const {
  if (!has_say()) return std::nullopt;
  const std::u16string& c = cached_text();
  const std::u16string head = js_text::replace_first(c.substr(0, c.find(u"\nSAY:")), rules().head_digit, u"");
  GameReply temporary;
  temporary.set_text(u"\u2460\n" + head);
  return temporary.validate_actions().steps;
}

// Builds the reply up one trimmed ACT line at a time, validating and checking each candidate. When
// a later line throws, the last candidate that passed is returned: three lines with a bad third
// give the text through the second. Nullopt when the first line fails, all lines pass, or a none
// or stop appears.
std::optional<std::u16string> GameReply::recover_valid_prefix(
    const std::function<void(const std::vector<ReplyStep>&)>& check) const {
  const Rules& r = rules();
  if (has_say()) return std::nullopt;
  const std::u16string& c = cached_text();
  const js_text::Match first = r.act_start.exec(c, 0);
  if (!first.matched || r.stop_line.test(c)) return std::nullopt;
  const std::size_t p = first.groups[0].first;
  std::vector<std::u16string_view> lines = split_lines(js_text::trim_view(std::u16string_view(c).substr(p)));
  for (std::u16string_view& line : lines) line = js_text::trim_view(line);
  std::optional<std::u16string> best;
  std::u16string candidate = c.substr(0, p);
  try {
    for (const std::u16string_view line : lines) {
      candidate += u'\n';
      candidate += line;
      GameReply temporary;
      temporary.set_text(candidate);
      const std::vector<ReplyStep> steps = temporary.validate_actions().steps;
      if (std::any_of(steps.begin(), steps.end(), is_none_or_stop)) return std::nullopt;
      check(steps);
      best = candidate;
    }
  } catch (...) {
    return best;
  }
  return std::nullopt;
}

}  // namespace pimlet::game
