#include "memory/personality_tables.h"

// JavaScript white space written out, for the rules compiled unchanged.
#define PIMLET_JS_SPACE \
  u"[\\t\\n\\x0b\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]"

namespace pimlet {

const js_text::Rule& technical_field_rule() {
  static const js_text::Rule rule(
      u"\\b(?:CURRENT TRAITS|CURRENT PERSONALITY)\\b|\\b(?:PERSONALITY|STATE|dogInstinctShame|privatePraiseComfort|"
      u"publicHumiliationSensitivity|playerAttachment|fireAversion|commandResentment)" PIMLET_JS_SPACE u"*:",
      true, false);
  return rule;
}

// The inner groups do not capture: a match reports eight groups at most, and only the whole marker is
// ever read.
const js_text::Rule& episode_marker_rule() {
  static const js_text::Rule rule(
      u"\\b(after the|last night|yesterday|that (?:day|night|morning)|has escalated|the time (?:he|she|they)|"
      u"once,? (?:he|she|they)|when (?:the player|they) (?:struck|left|mocked|laughed|denied|shouted|hit|abandoned)|"
      u"(?:ha(?:s|ve) been|was|were) (?:struck|mocked|beaten|denied|abandoned|betrayed|dragged)|"
      u"(?:ha(?:s|ve) been|was|were) left(?! of))\\b",
      true, false);
  return rule;
}

const js_text::Rule& quoted_dialogue_rule() {
  static const js_text::Rule rule(u"\"[^\"]{4,}\"|'[^']{8,}'", false, false);
  return rule;
}

const js_text::Rule& contraction_rule() {
  static const js_text::Rule rule(u"\\b\\w+'s\\b|\\b\\w+n't\\b|\\b\\w+'ll\\b", true, false);
  return rule;
}

const js_text::Rule& proper_name_rule() {
  static const js_text::Rule rule(u"(?<![.!?]" PIMLET_JS_SPACE u")(?<!^)\\b([A-Z][a-z]{2,})\\b", false, false);
  return rule;
}

#undef PIMLET_JS_SPACE

}  // namespace pimlet
