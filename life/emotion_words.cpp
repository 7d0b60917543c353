/*
 * Turns emotion levels and utterances into mood words and voice settings for speech. choose_mood
 * ranks levels against thresholds and lets the current mood hold a little longer.
 * mood_for_reply_text overrides the requested mood based on what the human said and how the reply
 * opens. The rest map a bond to a catalog stage and a kind to a note, and test whether an
 * utterance is plain praise. Each pattern is compiled once into a function-local static.
 */
#include "life/emotion_words.h"

#include <array>

#include "memory/memory_text.h"
#include "text/js_rule.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

constexpr double kHoldMargin = 0.04;

const js_text::Rule& curly_apostrophe_rule() {
  static const js_text::Rule rule(uR"([\x{2019}])", false, false);
  return rule;
}

const js_text::Rule& feels_worthless_rule() {
  static const js_text::Rule rule(
      uR"((?:^|[.!][\t\n\v\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff}]+)I(?:'m| am| feel)[\t\n\v\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff}]+(?:(?:pretty|really|so|just|completely)[\t\n\v\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff}]+)?(?:worthless|useless|a failure|grieving)(?:[\t\n\v\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff}]+(?:right now|today))?[.!]*\z)",
      true, false);
  return rule;
}

const js_text::Rule& keep_me_company_rule() {
  static const js_text::Rule rule(
      uR"((?:^|[.!][\t\n\v\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff}]+)(?:please[ ,]+)?(?:just )?keep me company[.!]*\z)",
      true, false);
  return rule;
}

const js_text::Rule& comforting_reply_rule() {
  // Only the opening of the reply is tested, so a reply that begins "Take your time." is quiet
  // whatever follows.
  static const js_text::Rule rule(
      uR"(^(?:I'm (?:so |really )?sorry[.!\x{2026}]|I'm (?:right )?here[.!\x{2026}]|You(?:'re| are) not (?:worthless|a burden|alone)[.!\x{2026}]|You don't have to (?:earn|impress|explain|say anything)\b|Take your time[.!\x{2026}]|You can stay[.!\x{2026}]))",
      true, false);
  return rule;
}

const js_text::Rule& not_angry_rule() {
  static const js_text::Rule rule(uR"(^I'm not angry[.!\x{2026}])", true, false);
  return rule;
}

const js_text::Rule& apostrophe_rule() {
  static const js_text::Rule rule(uR"(['\x{2019}])", false, false);
  return rule;
}

const js_text::Rule& non_letter_rule() {
  static const js_text::Rule rule(uR"([^a-z ])", false, false);
  return rule;
}

const js_text::Rule& white_space_rule() {
  static const js_text::Rule rule(
      uR"([\t\n\v\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff}]+)", false,
      false);
  return rule;
}

const js_text::Rule& good_dog_rule() {
  static const js_text::Rule rule(
      uR"(^(?:(?:youre|you are|youve been|you have been) (?:a )?)?(?:really |very )?good (?:boy|dog|girl|pup|puppy|companion|friend)(?: pimlet)?\z)",
      false, false);
  return rule;
}

std::u16string normalize_for_mood(std::u16string_view text) {
  return std::u16string(js_text::trim_view(replace_all_matches(text, curly_apostrophe_rule(), u"'")));
}

// For overrides: the voice emotion is forced to neutral at intensity 0.
SpeechStyle fixed_style(std::u16string_view style) { return {std::u16string(style), u"neutral", 0.0}; }

}  // namespace

std::u16string choose_mood(const EmotionState& state, std::u16string_view current_mood) {
  struct Test {
    double level;
    double threshold;
    std::u16string_view word;
  };
  // Order is priority, and the first level to reach its threshold wins. With current mood "angry",
  // irritation 0.88 meets 0.86 and stays angry; from neutral it falls through to "annoyed". Since
  // "quiet" and "playful" appear twice, the hold lowers both of their thresholds.
  const std::array<Test, 7> tests{{{state.irritation, 0.9, u"angry"},
                                   {state.fear, 0.65, u"quiet"},
                                   {state.sadness, 0.5, u"quiet"},
                                   {state.irritation, 0.5, u"annoyed"},
                                   {state.playfulness, 0.45, u"happy"},
                                   {state.playfulness, 0.2, u"playful"},
                                   {state.affection, 0.3, u"playful"}}};
  for (const auto& test : tests) {
    const double threshold = current_mood == test.word ? test.threshold - kHoldMargin : test.threshold;
    // A NaN level fails the comparison and so passes no test.
    if (test.level >= threshold) return std::u16string(test.word);
  }
  return u"neutral";
}

SpeechStyle mood_for_reply_text(std::u16string_view requested_mood, std::u16string_view reply_text,
                                std::u16string_view human_words) {
  const std::u16string human = normalize_for_mood(human_words);
  // The human's words are checked first: despair or a plea for company makes the reply quiet even
  // when the reply itself is cheerful.
  if (feels_worthless_rule().test(human) || keep_me_company_rule().test(human)) return fixed_style(u"quiet");
  const std::u16string reply = normalize_for_mood(reply_text);
  if (comforting_reply_rule().test(reply)) return fixed_style(u"quiet");
  // Denying anger overrides only an angry or annoyed request.
  if ((requested_mood == u"angry" || requested_mood == u"annoyed") && not_angry_rule().test(reply)) {
    return fixed_style(u"neutral");
  }
  return {std::u16string(requested_mood), std::nullopt, std::nullopt};
}

RelationshipStage relationship_stage(double bond) {
  static const std::array<RelationshipStage, 4> stages{{{u"summoned stranger", catalog_wtext(108)},
                                                        {u"reluctant coexistence", catalog_wtext(109)},
                                                        {u"familiarity", catalog_wtext(110)},
                                                        {u"attachment", catalog_wtext(111)}}};
  // A NaN bond passes no comparison and lands on the last stage.
  if (bond < 0.25) return stages[0];
  // A boundary value belongs to the higher stage: 0.25 is the second stage and 0.75 the last.
  if (bond < 0.5) return stages[1];
  if (bond < 0.75) return stages[2];
  return stages[3];
}

std::u16string_view praise_scold_text(std::u16string_view kind) {
  if (kind == u"praise") return catalog_wtext(114);
  if (kind == u"scold") return catalog_wtext(115);
  return {};
}

bool is_good_dog_praise(std::u16string_view words) {
  std::u16string text = js_text::lower(words);
  // Example: "You're a GOOD boy, Pimlet!" becomes "youre a good boy pimlet" and matches; "good
  // boy, now sit" does not.
  text = replace_all_matches(text, apostrophe_rule(), u"");
  text = replace_all_matches(text, non_letter_rule(), u" ");
  text = replace_all_matches(text, white_space_rule(), u" ");
  return good_dog_rule().test(js_text::trim_view(text));
}

}  // namespace pimlet
