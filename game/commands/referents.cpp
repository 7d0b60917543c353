/*
 * Finds what the object of an utterance refers to and builds {text, kind, strategy} target hints
 * for the planner. Every rule is compiled once, in a function static. In referent_hint a deictic
 * phrase (held item, pointing, looking) outranks a pronoun, which outranks a name and then a ready
 * hint. report_request_target and clause_target_hint cut the text after a marker where a report
 * request or a trailing clause begins, then judge what is left with strip_trailing_particles.
 * take_down_target first peels greetings, address words, request openers and courtesy tails, and
 * only then matches the take-down forms.
 */
#include "game/commands/referents.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "game/commands/command_lexicon.h"
#include "game/commands/object_reference.h"
#include "game/commands/pronouns.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// Bounds the cleaning of a take-down utterance, which could otherwise peel "please please ..." for ever.
constexpr int max_cleaning_passes = 8;

// Includes "em"; the callers pass it through canonical_pronoun, or rewrite it themselves, so that
// it comes out as "them".
constexpr std::u16string_view object_pronoun_words[] = {u"it", u"them", u"him", u"her", u"em"};
// Only exact matches of the captured object count as references. Any other text is treated as a
// name.
constexpr std::u16string_view take_down_references[] = {u"it",  u"that", u"this",     u"them",
                                                        u"him", u"her",  u"that one", u"this one"};

// Compares whole words only, so "item" is not taken for "it".
bool is_object_pronoun(std::u16string_view word) {
  return std::find(std::begin(object_pronoun_words), std::end(object_pronoun_words), word) !=
         std::end(object_pronoun_words);
}

Rule rule(std::u16string_view source) { return Rule::from_js(source, false); }

// Replaces only the first match with nothing. This is why take_down_target repeats its cleaners
// over several passes.
std::u16string remove_first(std::u16string_view text, const Rule& rule) {
  return js_text::replace_first(text, rule, u"");
}

}  // namespace

const std::u16string& held_object_words() {
  // Also allows "one" or "the one", as in "the one in my hand".
  static const std::u16string text = uR"((?:what|thing|item|object|that|this|it|(?:the\s+)?one))";
  return text;
}

const std::u16string& pointed_object_words() {
  static const std::u16string text = uR"((?:what|where|thing|item|object|that|this|it|(?:the\s+)?one))";
  return text;
}

// Three alternatives: "<word> i am/m holding|carrying", "what am/m i holding|carrying", and
// "<word>" followed by up to five words and then "in|from my [left|right] hand(s)".
const Rule& held_item_rule() {
  static const Rule r =
      rule(uR"(\b(?:)" + held_object_words() +
           uR"(\s+i\s+(?:am|m)\s+(?:holding|carrying)|what\s+(?:am|m)\s+i\s+(?:holding|carrying)|)" +
           held_object_words() + uR"((?:\s+[a-z0-9]+){0,5}\s+(?:in|from)\s+my\s+(?:(?:left|right)\s+)?hands?)\b)");
  return r;
}

// Group 1 captures the side, and held_item_referent uses it to build the strategy name.
const Rule& hand_side_rule() {
  static const Rule r = rule(uR"(\bmy\s+(left|right)\s+hand\b)");
  return r;
}

const Rule& pointing_rule() {
  static const Rule r =
      rule(uR"(\b(?:)" + pointed_object_words() +
           uR"(\s+i\s+(?:am|m)|(?:what|where)\s+(?:am|m)\s+i)\s+(?:pointing|aiming)\s+(?:at|to|toward)\b)");
  return r;
}

const Rule& looking_rule() {
  static const Rule r = rule(uR"(\b(?:)" + pointed_object_words() +
                             uR"(\s+i\s+(?:am|m)|(?:what|where)\s+(?:am|m)\s+i)\s+looking\s+(?:at|to|toward)\b)");
  return r;
}

// Matches from the blank before "and", "then" or "and then", through an optional "please" and
// "can/could/will/would you", to a reporting verb. Where the match begins is where the object
// ends: "the red ball and tell me" leaves "the red ball".
const Rule& report_request_rule() {
  static const Rule r = rule(
      uR"(\s+(?:and\s+then|and|then)\s+(?:please\s+)?(?:(?:can|could|will|would)\s+you\s+)?(?:please\s+)?(?:tell|report|explain|say|let\s+me\s+know)\b)");
  return r;
}

// Starts at the blank before the pronoun, so cutting at the match start keeps the object without
// any trailing space.
const Rule& clause_pronoun_rule() {
  static const Rule r = rule(uR"(\s+(?:it|he|she|they)\s+(?:is|s|are|was|were|will|would|has|have|can|could)\b)");
  return r;
}

const Rule& clause_conjunction_rule() {
  static const Rule r =
      rule(uR"(\s+(?:and|so|because|before|although|though|since)\s+(?:it|he|she|they)\s+[a-z0-9]+\b)");
  return r;
}

// Anchored at the end, so it drops only a conjunction left dangling after the cut.
const Rule& trailing_conjunction_rule() {
  static const Rule r = rule(
      uR"(\s+(?:and|but|so|because|before|after|although|though|since|unless|until|while|if|when|whenever|once)\s*$)");
  return r;
}

// The four rules below are the cleaners for take_down_target. Each one is anchored at the start or
// the end of the text, so a single removal peels off just one layer.
const Rule& leading_greeting_rule() {
  static const Rule r = rule(uR"(^(?:hey|okay|ok|please)\s+)");
  return r;
}

const Rule& leading_address_rule() {
  static const Rule r = rule(uR"(^(?:pimlet|dog)\s+)");
  return r;
}

const Rule& leading_request_rule() {
  static const Rule r = rule(uR"(^(?:(?:can|could|will|would) you|you should|you go)\s+)");
  return r;
}

const Rule& trailing_courtesy_rule() {
  static const Rule r = rule(uR"(\s+(?:right now|please|now|for me|for us)$)");
  return r;
}

// take_down_target reads the object text from group 1 of this rule and of take_out_rule.
const Rule& take_down_rule() {
  static const Rule r = rule(uR"((?:^|\b)take down )" + object_reference_group() + u"$");
  return r;
}

const Rule& take_out_rule() {
  static const Rule r = rule(uR"((?:^|\b)take )" + object_reference_group() + u" (?:down|out)$");
  return r;
}

std::vector<const Rule*> referent_rules() {
  return {&held_item_rule(),        &hand_side_rule(),       &pointing_rule(),           &looking_rule(),
          &report_request_rule(),   &clause_pronoun_rule(),  &clause_conjunction_rule(), &trailing_conjunction_rule(),
          &leading_greeting_rule(), &leading_address_rule(), &leading_request_rule(),    &trailing_courtesy_rule(),
          &take_down_rule(),        &take_out_rule()};
}

// A missing text is stored as JSON null, not as an empty string.
Json make_target_hint(std::optional<std::u16string> text, std::u16string_view kind, std::u16string_view strategy) {
  Json hint = Json::object();
  hint["text"] = text ? Json(js_text::utf16_to_utf8(*text)) : Json(nullptr);
  hint["kind"] = js_text::utf16_to_utf8(kind);
  hint["strategy"] = js_text::utf16_to_utf8(strategy);
  return hint;
}

// With no side named, the hint is "held item" / "heldItem". "what is in my left hand" gives "left
// held item" / "leftHeldItem".
std::optional<Json> held_item_referent(std::u16string_view utterance) {
  if (!held_item_rule().test(utterance)) return std::nullopt;
  const js_text::Match side_match = hand_side_rule().match(utterance, 0);
  const std::u16string side(side_match.matched ? side_match.group(utterance, 1) : std::u16string_view());
  if (side.empty()) return make_target_hint(u"held item", u"deictic", u"heldItem");
  return make_target_hint(side + u" held item", u"deictic", side + u"HeldItem");
}

// The held item is tried before pointing and pointing before looking, so the first one that
// matches decides.
std::optional<Json> deictic_referent(std::u16string_view utterance) {
  if (std::optional<Json> held = held_item_referent(utterance)) return held;
  if (pointing_rule().test(utterance)) return make_target_hint(std::nullopt, u"deictic", u"pointing");
  if (looking_rule().test(utterance)) return make_target_hint(std::nullopt, u"deictic", u"lookTarget");
  return std::nullopt;
}

// The priority is deictic text (only when it is not empty), then pronoun, then name, then a ready
// hint. When none of these is given, the result is an untexted look-target-or-forward hint.
Json referent_hint(std::u16string_view deictic_text, std::optional<std::u16string> name,
                   std::optional<std::u16string> pronoun, std::optional<Json> ready, std::u16string_view kind,
                   std::u16string_view strategy) {
  if (!deictic_text.empty()) {
    if (std::optional<Json> deictic = deictic_referent(deictic_text)) return std::move(*deictic);
  }
  // The pronoun is canonicalised, so "em" becomes "them". A pronoun always outranks a name.
  if (pronoun) return make_target_hint(canonical_pronoun(*pronoun), u"pronoun", u"discourseTarget_or_lookTarget");
  if (name) return make_target_hint(std::move(name), kind, strategy);
  if (ready) return std::move(*ready);
  return make_target_hint(std::nullopt, u"deictic", u"lookTarget_or_forward_direction");
}

// Returns the earliest object pronoun in word order, as written (not canonicalised).
std::optional<std::u16string> first_object_pronoun(std::u16string_view text) {
  const js_text::Words split = js_text::words(text);
  for (const std::u16string_view word : split.words) {
    if (is_object_pronoun(word)) return std::u16string(word);
  }
  return std::nullopt;
}

// Markers are tried in order. The first marker whose following text holds an object pronoun wins,
// and markers that are absent are skipped.
std::optional<std::u16string> pronoun_after_markers(std::u16string_view utterance,
                                                    const std::vector<std::u16string_view>& markers) {
  for (const std::u16string_view marker : markers) {
    const std::optional<std::u16string_view> rest = text_after_marker(utterance, marker);
    if (!rest) continue;
    if (std::optional<std::u16string> pronoun = first_object_pronoun(*rest)) return canonical_pronoun(*pronoun);
  }
  return std::nullopt;
}

// Only a marker whose following text holds a report request is used. If the reference fails the
// outer test, the next marker is tried. If its inner value is empty, the hint falls back to the
// first object pronoun of the object.
std::optional<Json> report_request_target(std::u16string_view utterance,
                                          const std::vector<std::u16string_view>& markers) {
  for (const std::u16string_view marker : markers) {
    const std::optional<std::u16string_view> rest = text_after_marker(utterance, marker);
    if (!rest) continue;
    const js_text::Match request = report_request_rule().match(*rest, 0);
    if (!request.matched) continue;
    const std::u16string_view object = rest->substr(0, request.groups[0].first);
    ObjectReference reference = strip_trailing_particles(object);
    if (!reference) continue;
    if (!*reference) {
      return referent_hint(utterance, std::nullopt, first_object_pronoun(object), std::nullopt, u"entity",
                           u"nearbyEntities");
    }
    const js_text::Words object_words = js_text::words(object);
    const std::u16string_view first = object_words.words.empty() ? std::u16string_view() : object_words.words[0];
    // A leading demonstrative ("that box") points at something. So a deictic phrase in the whole
    // utterance is tried first, and otherwise the name goes into a look-target hint.
    const bool demonstrative = first == u"this" || first == u"that" || first == u"these" || first == u"those";
    if (!demonstrative) {
      return referent_hint(utterance, std::move(*reference), std::nullopt, std::nullopt, u"entity", u"nearbyEntities");
    }
    if (std::optional<Json> deictic = deictic_referent(utterance)) return deictic;
    return make_target_hint(std::move(*reference), u"deictic", u"lookTarget_or_forward_direction");
  }
  return std::nullopt;
}

// The object is cut where the earlier of the two clause rules begins. For "the box but it is
// heavy", the pronoun rule cuts at " it is", giving "the box but", and then the
// trailing-conjunction rule removes " but".
std::optional<Json> clause_target_hint(std::u16string_view utterance, const std::vector<std::u16string_view>& markers) {
  for (const std::u16string_view marker : markers) {
    const std::optional<std::u16string_view> rest = text_after_marker(utterance, marker);
    if (!rest) continue;
    const js_text::Match pronoun = clause_pronoun_rule().match(*rest, 0);
    const js_text::Match conjunction = clause_conjunction_rule().match(*rest, 0);
    if (!pronoun.matched && !conjunction.matched) continue;
    std::size_t cut = rest->size();
    if (pronoun.matched) cut = std::min(cut, pronoun.groups[0].first);
    if (conjunction.matched) cut = std::min(cut, conjunction.groups[0].first);
    const std::u16string object = remove_first(rest->substr(0, cut), trailing_conjunction_rule());
    ObjectReference reference = strip_trailing_particles(object);
    if (!reference) continue;
    if (*reference)
      return referent_hint(u"", std::move(*reference), std::nullopt, std::nullopt, u"entity", u"nearbyEntities");
    return referent_hint(u"", std::nullopt, first_object_pronoun(object), std::nullopt, u"entity", u"nearbyEntities");
  }
  return std::nullopt;
}

// A deictic phrase anywhere in the utterance wins. Otherwise the name, then the pronoun, is tried
// against nearby entities.
Json deictic_or_nearby_hint(std::u16string_view utterance, std::optional<std::u16string> name,
                            std::optional<std::u16string> pronoun) {
  if (std::optional<Json> deictic = deictic_referent(utterance)) return std::move(*deictic);
  return referent_hint(u"", std::move(name), std::move(pronoun), std::nullopt, u"entity", u"nearbyEntities");
}

std::optional<TakeDownTarget> take_down_target(std::u16string_view utterance) {
  std::u16string t(utterance);
  // Example: "hey please pimlet take down it please". Pass one removes "hey " and the trailing "
  // please". Pass two removes "please " and then "pimlet ". Pass three changes nothing, so the
  // loop stops.
  for (int pass = 0; pass < max_cleaning_passes; ++pass) {
    const std::u16string before = t;
    for (const Rule* cleaner :
         {&leading_greeting_rule(), &leading_address_rule(), &leading_request_rule(), &trailing_courtesy_rule()}) {
      t = remove_first(t, *cleaner);
    }
    t = js_text::trim(t);
    // The loop stops as soon as a pass leaves the text unchanged, or after max_cleaning_passes
    // passes at most.
    if (t == before) break;
  }

  js_text::Match match = take_down_rule().match(t, 0);
  // "take down X" is tried first, then "take X down|out".
  if (!match.matched) match = take_out_rule().match(t, 0);
  if (!match.matched) return std::nullopt;
  std::u16string x(match.group(t, 1));
  if (x == u"em") x = u"them";

  TakeDownTarget target;
  if (std::find(std::begin(take_down_references), std::end(take_down_references), x) !=
      std::end(take_down_references)) {
    // "that one" and "this one" are cut down to "that" and "this". The other references are kept
    // as they are.
    if (x.ends_with(u" one")) x.resize(x.size() - 4);
    target.reference = std::move(x);
  } else {
    // Any text that is not a reference becomes a name through object_name, and reference is left
    // unset.
    target.name = object_name(x);
  }
  return target;
}

}  // namespace pimlet::game
