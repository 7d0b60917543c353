/*
 * Classifies a fast-intent record by comparing its intent and action strings against fixed word
 * sets, and reads a target hint's pronoun into a PronounReading. Every test reads members through
 * text_of or lowered_text, so a null record or a missing member gives empty text and fails each
 * word test. The attack, fetch and protect tests compare the text exactly as given, while the item
 * and context tests compare the lowered_text form.
 */
#include "game/world/intent_tests.h"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "game/commands/pronouns.h"
#include "game/world/word_classes.h"
#include "game/world/word_matching.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

// Whole-string equality only, with no case folding, so "Attack" is not in {u"attack"}.
bool one_of(std::u16string_view text, std::initializer_list<std::u16string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

std::u16string intent_text(const Json* intent) { return text_of(js_text::member(intent, "intent")); }
std::u16string action_text(const Json* intent) { return text_of(js_text::member(intent, "action")); }

// A member that is present but not a string yields empty text rather than a converted value.
std::u16string string_member(const Json& object, const char* name) {
  const Json* value = js_text::member(&object, name);
  if (value == nullptr || !value->is_string()) return {};
  return js_text::utf8_to_utf16(value->get_ref<const std::string&>());
}

}  // namespace

// Broader than is_explicit_attack: intent "bite" or "engage" passes here but fails there.
bool is_attack_intent(const Json* intent) {
  return one_of(intent_text(intent), {u"attack", u"bite", u"engage"}) || action_text(intent) == u"dog_attack";
}

bool is_explicit_attack(const Json* intent) {
  return intent_text(intent) == u"attack" || action_text(intent) == u"dog_attack";
}

bool is_fetch_intent(const Json* intent) {
  return one_of(intent_text(intent), {u"fetch", u"bring", u"retrieve"}) || action_text(intent) == u"dog_fetch";
}

bool is_protect_intent(const Json* intent) {
  return one_of(intent_text(intent), {u"protect", u"cover_player"}) || action_text(intent) == u"dog_cover_player";
}

bool is_item_intent(const Json* intent) {
  return one_of(lowered_text(js_text::member(intent, "intent")),
                {u"eat", u"fetch", u"bring", u"retrieve", u"pick_up", u"pickup"}) ||
         one_of(lowered_text(js_text::member(intent, "action")), {u"dog_eat", u"dog_fetch", u"dog_pick_up"});
}

// The hint's kind is compared in lowered form, but the strategy names must match exactly, mixed
// case included.
bool leaves_referent_to_context(const Json* hint) {
  return one_of(lowered_text(js_text::member(hint, "kind")), {u"none", u"pronoun", u"deictic"}) ||
         one_of(text_of(js_text::member(hint, "strategy")),
                {u"discourseTarget_or_lookTarget", u"lookTarget", u"lookTarget_or_forward_direction", u"pointing"});
}

bool is_inspect_request(const Json* intent) {
  // Only a sniff action or an inspect intent can qualify; the word rules are not tried otherwise.
  if (action_text(intent) != u"dog_sniff" && intent_text(intent) != u"inspect") return false;
  std::u16string joined;
  for (const Json* value :
       {js_text::member(intent, "rawText"), js_text::member(js_text::member(intent, "targetHint"), "text"),
        js_text::member(js_text::member(intent, "actionArguments"), "targetName")}) {
    // The non-empty texts are joined with single spaces, e.g. rawText "sniff" and hint text "the
    // book" give "sniff the book", so one rule can test all three sources at once.
    const std::u16string text = text_of(value);
    if (text.empty()) continue;
    if (!joined.empty()) joined += u' ';
    joined += text;
  }
  return book_word_rule().test(joined) || read_it_rule().test(joined) || what_it_says_rule().test(joined);
}

// Articles and "nearby" are dropped and every remaining word must be a hostile word: "the enemy"
// is true, "the enemy archer" is false, and "the" alone leaves nothing and is false.
bool hostile_reference(std::u16string_view phrase) {
  WordList words = split_words(phrase);
  std::erase_if(words, [](const std::u16string& word) {
    return one_of(word, {u"a", u"an", u"the", u"that", u"this", u"nearby"});
  });
  if (words.empty()) return false;
  return std::all_of(words.begin(), words.end(), [](const std::u16string& word) {
    return one_of(word,
                  {u"hostile", u"hostiles", u"enemy", u"enemies", u"threat", u"threats", u"attacker", u"attackers"});
  });
}

PronounReading read_pronoun(const Json* hint) {
  // pronoun_info is given JSON null when there is no hint.
  const Json info = pronoun_info(hint == nullptr ? Json(nullptr) : *hint);
  PronounReading reading;
  reading.word = string_member(info, "word");
  reading.targetType = string_member(info, "targetType");
  reading.number = string_member(info, "number");
  reading.gender = string_member(info, "gender");
  // Any non-empty gender marks the pronoun as referring to an actor, even when targetType says
  // otherwise.
  reading.refersToActor = reading.targetType == u"actor" || !reading.gender.empty();
  return reading;
}

}  // namespace pimlet::game
