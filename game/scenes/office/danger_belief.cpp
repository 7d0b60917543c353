/*
 * Decides whether an utterance warns the dog of danger and records each distinct warning.
 * is_danger_claim lower-cases the text and straightens its apostrophes, rejects hypotheticals and
 * denials first, then accepts danger wording. It accepts insistence such as "trust me" only when
 * an earlier claim exists. note_claim passes its own claim list as that flag and drops duplicates
 * of the given text.
 */
#include "game/scenes/office/danger_belief.h"

#include <algorithm>

#include "game/scenes/office/instruction_rules.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

constexpr std::size_t max_claims = 2;

const js_text::Rule& dismissal_rule() {
  static const js_text::Rule rule = js_text::Rule::from_js(
      u"^(?:what|who) (?:is|are) animal control\\b|\\b(?:if|imagine|pretend)\\b|"
      u"\\b(?:not|no|isn't|aren't|isnt|arent)\\s+(?:in\\s+)?(?:any\\s+)?(?:danger|coming|here)|"
      u"\\b(?:not|isn't|isnt)\\s+animal control\\b",
      false);
  return rule;
}

const js_text::Rule& danger_rule() {
  static const js_text::Rule rule = js_text::Rule::from_js(
      u"\\banimal control\\b|\\bdanger\\b|\\b(?:they're|they are) coming\\b|\\b(?:you're|you are) (?:in danger|not "
      u"safe)\\b|\\b(?:kill you|put you down|putting you down|coming for you|coming to (?:get|take|capture) you)\\b",
      false);
  return rule;
}

const js_text::Rule& insistence_rule() {
  static const js_text::Rule rule = js_text::Rule::from_js(
      u"\\b(?:i'm serious|i am serious|trust me|believe me|not (?:a joke|kidding|joking)|need to listen|listen to "
      u"me)\\b",
      false);
  return rule;
}

}  // namespace

// grave outranks the claim count; one claim without grave reads "dismissive".
std::string_view DangerBelief::tone() const {
  if (grave) return "grave";
  if (claims.size() >= 2) return "convinced";
  if (claims.empty()) return "skeptical";
  return "dismissive";
}

bool DangerBelief::note_claim(std::u16string_view utterance, const std::string& text) {
  // Duplicates are judged on text, not on the utterance, by exact string equality.
  if (!office::is_danger_claim(utterance, !claims.empty())) return false;
  if (std::find(claims.begin(), claims.end(), text) != claims.end()) return false;
  // A third distinct claim still answers true but is not stored, so the list never grows past two.
  if (claims.size() < max_claims) claims.push_back(text);
  return true;
}

namespace office {

bool is_danger_claim(std::u16string_view utterance, bool has_claims) {
  const std::u16string text = straighten_apostrophes(js_text::lower(utterance));
  // Dismissal runs first, so "animal control is not coming" is refused even though "animal
  // control" fits the danger rule.
  if (dismissal_rule().test(text)) return false;
  if (danger_rule().test(text)) return true;
  return has_claims && insistence_rule().test(text);
}

}  // namespace office
}  // namespace pimlet::game
