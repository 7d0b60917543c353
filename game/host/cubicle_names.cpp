/*
 * Rewrites misheard cubicle names in recognised speech into the names the office uses. The text is
 * turned into UTF-16 and run through six rules in a fixed order. The first three are plain
 * replacements; the last three fire only where the name follows a word of going or stands as a
 * whole clause. The text is turned back into UTF-8 only if something changed. The rules are
 * compiled once, on first use.
 */
#include "game/host/cubicle_names.h"

#include <array>
#include <functional>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Where a cubicle name is spoken as one: after a verb of going, or as a whole clause.
#define CUBICLE_LEAD u"(^|[,.!?;]\\s*|\\b(?:go|walk|run|move|head|hide|to|into|at|cubicle|desk)\\s+)"
// The tail is a lookahead, so the punctuation or word after a name is not consumed and can lead
// the next match.
#define CUBICLE_TAIL u"\\b(?=\\s*(?:$|[,.!?;]|(?:and|then|now|please|quickly|hurry)\\b))"

struct Rules {
  js_text::Rule four_c =
      js_text::Rule::from_js(u"\\b(?:f(?:or|ur)\\s+c|foresee|forc(?:[\u00e9\u00c9]|e\u0301)e)\\b", true);
  js_text::Rule four_b = js_text::Rule::from_js(u"\\b(?:furby|furbie)\\b", true);
  js_text::Rule three_d = js_text::Rule::from_js(u"\\bthree(?:\\s+|-)+dee\\b", true);
  js_text::Rule two_a = js_text::Rule::from_js(CUBICLE_LEAD u"(?:dubai|two\\s+eight)" CUBICLE_TAIL, true);
  // Group 2 holds the heard letter word; correct_cubicle_names maps it to a name.
  js_text::Rule to_letter = js_text::Rule::from_js(CUBICLE_LEAD u"to\\s+(be|b|see|a|eh|ay|way)" CUBICLE_TAIL, true);
  js_text::Rule do_a = js_text::Rule::from_js(CUBICLE_LEAD u"(?:to\\s+)?do\\s+a" CUBICLE_TAIL, true);
};

#undef CUBICLE_LEAD
#undef CUBICLE_TAIL

// A function-local static is built once, on first call, and its initialisation is thread-safe in
// C++11 and later.
const Rules& rules() {
  static const Rules compiled;
  return compiled;
}

// Every match becomes its lead (group 1) and the cubicle name; the lookahead stays for the next match.
std::u16string replace_led(std::u16string_view text, const js_text::Rule& rule,
                           const std::function<std::u16string_view(const js_text::Match&)>& name) {
  std::u16string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  // The <= lets an empty match at the very end of the text be found.
  while (at <= text.size()) {
    const js_text::Match found = rule.match(text, at);
    if (!found.matched) break;
    const auto [start, end] = found.groups[0];
    out.append(text.substr(copied, start - copied));
    out.append(found.group(text, 1));
    out.append(name(found));
    copied = end;
    // An empty match moves the search on by one character so the loop cannot stall.
    at = end > start ? end : end + 1;
    // The character stepped over by an empty match is copied here, because the next search starts
    // past it. For example, an empty match at 3 in "abcd" appends the lead and name, then "d", and
    // searching resumes at 4.
    if (end == start && end < text.size()) {
      out.push_back(text[end]);
      copied = end + 1;
    }
  }
  // Copies the text after the last match.
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string correct_cubicle_names(std::string_view text) {
  const Rules& r = rules();
  const std::u16string heard = js_text::to_utf16(text);
  std::u16string words = heard;
  words = js_text::replace_all_text(words, r.four_c, u"4 C");
  words = js_text::replace_all_text(words, r.four_b, u"4 B");
  words = js_text::replace_all_text(words, r.three_d, u"3 D");
  words = replace_led(words, r.two_a, [](const js_text::Match&) { return std::u16string_view(u"2 A"); });
  // The lambda reads group 2 from words, which still holds replace_led's input until the call
  // returns and its result is assigned.
  words = replace_led(words, r.to_letter, [&words](const js_text::Match& found) {
    const std::u16string letter = js_text::lower(found.group(words, 2));
    // "be" or "b" gives "Two B" and "see" gives "2 C". Every other heard word ("a", "eh", "ay",
    // "way") gives "2 A".
    if (letter == u"be" || letter == u"b") return std::u16string_view(u"Two B");
    return std::u16string_view(letter == u"see" ? u"2 C" : u"2 A");
  });
  words = replace_led(words, r.do_a, [](const js_text::Match&) { return std::u16string_view(u"2 A"); });
  // Unchanged text is handed back as it came: the conversions would mend or drop broken UTF-8.
  return words == heard ? std::string(text) : js_text::to_utf8(words);
}

}  // namespace pimlet
