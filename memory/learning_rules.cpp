/*
 * Holds the fixed regular expressions used to learn facts and to recognise fact questions. Each is
 * a function-local static, compiled on its first call and shared afterwards. Most go through
 * Rule::from_js with a case flag; pet and study are built directly with both constructor flags
 * set. The white-space set is spelled out so it can sit inside both positive and negated character
 * classes.
 */
#include "memory/learning_rules.h"

#include <string_view>

// The JavaScript white-space set written out, as a class body.
#define PIMLET_WS \
  u"\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}"

namespace pimlet::learning_rules {

namespace {

js_text::Rule plain(std::u16string_view source, bool caseless) { return js_text::Rule::from_js(source, caseless); }

js_text::Rule unicode(std::u16string_view source) { return js_text::Rule(source, true, true); }

}  // namespace

const js_text::Rule& question() {
  // Matches only a question mark at the very end of the text.
  static const js_text::Rule rule = plain(uR"(\?\z)", false);
  return rule;
}

const js_text::Rule& hypothetical() {
  static const js_text::Rule rule = plain(uR"(\b(?:if|pretend|imagine|suppose)\b)", true);
  return rule;
}

const js_text::Rule& correction_prefix() {
  static const js_text::Rule rule = plain(u"^(?:actually|correction|no)[,:]?[" PIMLET_WS u"]+", true);
  return rule;
}

const js_text::Rule& name() {
  // The trailing class requires a non-space character after the lead-in, so "my name is " with
  // nothing after it does not match; home, work, relation and remember_request end the same way.
  static const js_text::Rule rule = plain(u"^my name is[" PIMLET_WS u"]+[^" PIMLET_WS u"]", true);
  return rule;
}

const js_text::Rule& home() {
  static const js_text::Rule rule = plain(u"^i (?:live|moved to|now live) (?:in |at )?[^" PIMLET_WS u"]", true);
  return rule;
}

const js_text::Rule& work() {
  static const js_text::Rule rule = plain(u"^i work (?:as|at|for)[" PIMLET_WS u"]+[^" PIMLET_WS u"]", true);
  return rule;
}

const js_text::Rule& relation() {
  static const js_text::Rule rule = plain(
      u"^my (?:dog|cat|partner|wife|husband|son|daughter)(?:'s name)? is[" PIMLET_WS u"]+[^" PIMLET_WS u"]", true);
  return rule;
}

const js_text::Rule& relation_word() {
  // Captures the word after "my", for example "dog" in "my dog is Rex".
  static const js_text::Rule rule = plain(uR"(^my (\w+))", true);
  return rule;
}

const js_text::Rule& preference() {
  // The lazy capture takes the liked thing up to any run of final periods or exclamation marks,
  // and cannot cross a line break.
  static const js_text::Rule rule = plain(
      uR"(^i (?:really )?(?:like|love|hate|dislike|prefer|(?:don't|do not|no longer) (?:like|love)) ([^\n\r\x{2028}\x{2029}]+?)[.!]*\z)",
      true);
  return rule;
}

const js_text::Rule& remember_request() {
  static const js_text::Rule rule = plain(u"^(?:please )?remember (?:that )?[^" PIMLET_WS u"]", true);
  return rule;
}

const js_text::Rule& remember_prefix() {
  // Same lead-in as remember_request, but nothing is required after it.
  static const js_text::Rule rule = plain(u"^(?:please )?remember (?:that )?", true);
  return rule;
}

const js_text::Rule& first_person() {
  static const js_text::Rule rule = plain(uR"(\b(?:my|i|we)\b)", true);
  return rule;
}

const js_text::Rule& life_event() {
  static const js_text::Rule rule = plain(
      uR"(\b(?:died|passed away|grieving|birthday|married|graduated|lost my|got a new|got promoted|anniversary)\b)",
      true);
  return rule;
}

const js_text::Rule& first_words() {
  // The capture takes everything after the lead-in, line breaks included.
  static const js_text::Rule rule =
      plain(u"^the first thing you said to the human was:[" PIMLET_WS u"]*([\\s\\S]*)\\z", true);
  return rule;
}

const js_text::Rule& quoted_words() {
  static const js_text::Rule rule = plain(uR"rule(^you said "([\s\S]*)"\z)rule", true);
  return rule;
}

const js_text::Rule& not_a_statement() {
  // True for a question mark anywhere, unlike question, or for a hypothetical word.
  static const js_text::Rule rule = plain(uR"(\?|\b(?:if|pretend|imagine|suppose)\b)", true);
  return rule;
}

const js_text::Rule& pet() {
  static const js_text::Rule rule = unicode(uR"(^I have a (cat|dog) (?:named|called) ([\p{L}'-]+)[.!]?\z)");
  return rule;
}

const js_text::Rule& study() {
  static const js_text::Rule rule = unicode(uR"(^I (?:started|am) learning ([\p{L} -]+)[.!]?\z)");
  return rule;
}

const js_text::Rule& fact_question() {
  // Group 1 holds "name", "cat" or "dog", possibly followed by "'s name", which fact_for_question
  // turns into a key.
  static const js_text::Rule rule =
      plain(uR"(^(?:what is|what's) my (name|cat(?:'s name)?|dog(?:'s name)?)[?!. ]*\z)", true);
  return rule;
}

const js_text::Rule& name_suffix() {
  // Case-sensitive, since it is applied to text already lower-cased.
  static const js_text::Rule rule = plain(uR"('s name\z)", false);
  return rule;
}

const js_text::Rule& white_space_run() {
  static const js_text::Rule rule = plain(u"[" PIMLET_WS u"]+", false);
  return rule;
}

#undef PIMLET_WS

}  // namespace pimlet::learning_rules
