/*
 * Builds the prompt that asks whether the companion should add to an exchange after his playback
 * ends, and parses the JSON answer into a decision. The prompt holds at most the last eight heard
 * lines, the factual context and the quiet time. Parsing accepts either a one-member silent
 * answer, or an addition whose flag, question marks, member count and word count all fit and which
 * has no markup or markers. Anything else, malformed JSON included, leaves the decision as
 * default-constructed.
 */
#include "life/continuation_decision.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

constexpr std::size_t kHeardLines = 8;
constexpr std::size_t kFewestWords = 4;
constexpr std::size_t kMostWords = 25;

// The whitespace set of JavaScript's \s, written out for the rule engine.
#define PIMLET_JS_SPACE u"\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}"

const js_text::Rule& space_rule() {
  static const js_text::Rule rule(u"[" PIMLET_JS_SPACE u"]+", false, false);
  return rule;
}

// Asterisks, brackets and circled numbers are the reply format's markup, never words to say.
const js_text::Rule& markup_rule() {
  static const js_text::Rule rule(u"[*\\[\\]\\x{2460}-\\x{2473}]", false, false);
  return rule;
}

const js_text::Rule& marker_rule() {
  // Reply markers such as "ACT:" or "WANT :" in an addition show it is format rather than speech.
  static const js_text::Rule rule(u"\\b(?:ACT|WANT|NOTE)[" PIMLET_JS_SPACE u"]*:", true, false);
  return rule;
}

#undef PIMLET_JS_SPACE

// Counts whitespace runs plus one: "a  b c" gives 3. Leading or trailing whitespace would add
// words, so callers pass trimmed text. The max keeps the position moving even if a match were
// empty.
std::size_t word_count(std::u16string_view text) {
  std::size_t words = 1;
  std::size_t at = 0;
  while (at <= text.size()) {
    const js_text::Match match = space_rule().match(text, at);
    if (!match.matched) break;
    ++words;
    at = std::max(match.groups[0].second, match.groups[0].first + 1);
  }
  return words;
}

// The type and the value must both match, so a number or a missing key never does.
bool is_string(const nlohmann::json& object, const char* key, std::string_view value) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}

bool is_bool(const nlohmann::json& object, const char* key, bool value) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>() == value;
}

}  // namespace

std::u16string continuation_prompt(const std::vector<HeardLine>& lines, std::u16string_view context, double quiet_seconds) {
  std::u16string prompt = u"HEARD CONVERSATION\n";
  // Only the last eight lines are sent: with 11 lines, indexes 3 to 10.
  const std::size_t first = lines.size() > kHeardLines ? lines.size() - kHeardLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) prompt += u"\n";
    // Any role other than human is shown as PIMLET.
    prompt += lines[i].role == u"human" ? u"HUMAN" : u"PIMLET";
    prompt += u": ";
    // Each text goes in as a quoted JavaScript string literal, keeping one turn per line.
    prompt += js_text::quote_js_string(lines[i].text);
  }
  prompt += u"\nFACTUAL CONTEXT\n";
  // An empty context is sent as {}.
  prompt += context.empty() ? std::u16string_view(u"{}") : context;
  prompt += u"\nHis playback finished. The human is present and has been quiet for ";
  prompt += js_text::number_to_string(quiet_seconds);
  prompt += u" seconds. No continuation has been used.";
  return prompt;
}

ContinuationDecision parse_continuation_decision(std::u16string_view answer) {
  ContinuationDecision decision;
  try {
    const nlohmann::json parsed = nlohmann::json::parse(js_text::utf16_to_utf8(answer));
    if (!parsed.is_object()) return decision;
    const std::size_t members = parsed.size();
    // Only a lone member can be silent: "wait" or "done" also sets a reason, and continue:false
    // sets none. With any extra member, these answers go to the addition checks instead.
    if (members == 1) {
      if (is_string(parsed, "decision", "wait") || is_string(parsed, "decision", "done")) {
        decision.outcome = u"silent";
        decision.reason = is_string(parsed, "decision", "wait") ? u"waiting for human" : u"exchange complete";
        return decision;
      }
      if (is_bool(parsed, "continue", false)) {
        decision.outcome = u"silent";
        return decision;
      }
    }
    const auto addition = parsed.find("addition");
    if (addition == parsed.end() || !addition->is_string()) return decision;
    const std::u16string whole = js_text::utf8_to_utf16(addition->get_ref<const std::string&>());
    const std::u16string text(js_text::trim_view(whole));
    // Empty text counts as one word, which still fails the four-word minimum.
    const std::size_t words = text.empty() ? 1 : word_count(text);
    // Both the ASCII and the fullwidth question mark are counted.
    const std::size_t questions =
        static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char16_t c) { return c == u'?' || c == u'\uFF1F'; }));
    const bool asking = is_string(parsed, "decision", "ask");
    const bool continuing = is_bool(parsed, "continue", true) || is_string(parsed, "decision", "add");
    // An ask must hold exactly one question mark and end with an ASCII "?"; an add must hold none.
    // Since members must be 2, the object can hold only the addition and one flag. For example,
    // {"decision":"ask","addition":"Did you like the meal today?"} passes with 6 words, while
    // continue:true together with decision:add fails.
    const bool shaped = asking ? questions == 1 && !text.empty() && text.back() == u'?' : continuing && questions == 0;
    if (shaped && members == 2 && words >= kFewestWords && words <= kMostWords && !markup_rule().test(text) &&
        !marker_rule().test(text)) {
      decision.outcome = u"continue";
      decision.addition = text;
    }
  } catch (const std::exception&) {
    // Whatever was decided so far stands.
  }
  return decision;
}

}  // namespace pimlet
