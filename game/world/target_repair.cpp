/*
 * Scores how well one entity answers to a heard target phrase. The phrase is split into words, and
 * stop words are dropped. Each remaining word is tried against fixed word classes (edible,
 * hostile, dangerous, big), then tags and kind, then the name at one tier, then caster, person
 * class, ranged and melee words. Every hit adds to a running score. If words remain but none hit,
 * the result is zero with no repair. Otherwise hostility, line of sight and threat add to the
 * score, and distance takes away. A name matched only by sound yields a repair record, completed
 * from the final score.
 */
#include "game/world/target_repair.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "game/world/entity_tests.h"
#include "game/world/resolver_words.h"
#include "game/world/value_accessors.h"
#include "game/world/word_matching.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

const Json* member(const Json* entity, const char* name) { return js_text::member(entity, name); }
// A missing or non-text value gives the empty text.
std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

bool one_of(std::u16string_view word, std::initializer_list<std::u16string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool has_any(const Json* entity, std::initializer_list<std::u16string_view> tags) {
  return std::any_of(tags.begin(), tags.end(), [&](std::u16string_view tag) { return entity_has_tag(entity, tag); });
}

bool truthy(const Json* entity, const char* name) { return js_text::truthy(member(entity, name)); }

// Turns a missing or non-numeric threat into 0, so it adds nothing to a bonus.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0; }

void append(WordList& words, const WordList& more) { words.insert(words.end(), more.begin(), more.end()); }

// The first of the size members that exists and is not null.
double size_reading(const Json* entity) {
  const Json* raw = member(entity, "raw");
  for (const Json* value :
       {member(entity, "scale"), member(entity, "size"), member(raw, "scale"), member(raw, "size")}) {
    // A present value that is no number may convert to a non-finite reading, and the "big" branch
    // then treats it as if no size were given.
    if (value != nullptr && !value->is_null()) return js_text::value_to_number(value);
  }
  return 0;
}

// True when any form of the word appears in either word list.
bool any_form_in(const WordList& forms, const WordList& a, const WordList& b) {
  return std::any_of(forms.begin(), forms.end(),
                     [&](const std::u16string& f) { return contains_word(a, f) || contains_word(b, f); });
}

}  // namespace

TargetRepair repair_asr_target(const Json* entity, std::u16string_view phrase) {
  TargetRepair result;
  result.repair = nullptr;
  // No phrase or no entity gives score 0 with a null repair, before any scanning.
  if (phrase.empty() || !js_text::truthy(entity)) return result;

  WordList content;
  for (std::u16string& word : split_words(phrase)) {
    if (!word.empty() && !in_words(repair_stop_words(), word)) content.push_back(std::move(word));
  }

  std::vector<std::u16string> names;
  for (const char* key : {"name", "baseName"}) {
    if (truthy(entity, key)) names.push_back(text_of(member(entity, key)));
  }
  std::u16string joined;
  // name and baseName are joined with a space before lower-casing and trimming. The joined text
  // serves both the name word split and the substring test further down.
  for (const std::u16string& name : names) joined += (joined.empty() ? u"" : u" ") + name;
  const std::u16string name_text = js_text::lower(js_text::trim_view(joined));
  const WordList name_words = split_words(name_text);
  const WordList kind_words = split_words(text_of(member(entity, "kind")));
  WordList tag_words;
  for (const Json& tag : js_text::as_array(member(entity, "tags")))
    append(tag_words, split_words(js_text::to_string(&tag)));

  const bool hostile = is_hostile_entity(entity);
  const bool caster_flag = truthy(entity, "isSpellcaster") || truthy(entity, "isCasting");
  // o is the running score. matched records whether any rule fired at all, which tells "nothing
  // matched" apart from hits that happen to sum to zero.
  double o = 0;
  bool matched = false;
  const auto add = [&](double amount) {
    o += amount;
    matched = true;
  };

  for (const std::u16string& w : content) {
    // Each of the four fixed word classes ends with continue, so such a word is never also tried
    // against tags or the name.
    if (one_of(w, {u"edible", u"eat", u"eatable"})) {
      if (is_plant_entity(entity) || has_any(entity, {u"food", u"ingredient"})) add(2.5);
      continue;
    }
    if (one_of(w, {u"hostile", u"hostiles", u"enemy", u"enemies", u"attacker", u"attackers"})) {
      // For a hostile entity with threat 0.5, the word "enemy" adds 4 + 0.5 = 4.5.
      if (hostile) add(4 + finite_or_zero(js_text::value_to_number(member(entity, "threat"))));
      continue;
    }
    if (one_of(w, {u"dangerous", u"danger", u"threat", u"scary"})) {
      const double t = finite_or_zero(js_text::value_to_number(member(entity, "threat")));
      // A hostile entity with threat 0.5 gains 1 + 2 + 2 = 5. A non-hostile entity with threat 0
      // gains nothing, and the word does not count as matched.
      if (t > 0 || hostile) add((hostile ? 1 : 0) + 4 * t + 2);
      continue;
    }
    if (one_of(w, {u"big", u"bigger", u"biggest", u"large", u"huge"})) {
      const double d = size_reading(entity);
      const double b =
          entity_has_any_tag(entity, {u"big", u"large", u"huge", u"giant", u"dragon", u"mammoth", u"troll"}) ? 1 : 0;
      double x = 0;
      // A size above 1.05 adds its excess, capped at 2. A scale of 1.5 gives x = 0.5; with no big
      // tag and a stored threat of 0.2, the word adds 0.2 + 0 + 0.5 + 2 = 2.7. Without such a
      // size, the entity needs a big tag or a stored threat of at least 0.7, or the word is
      // skipped.
      if (std::isfinite(d) && d > 1.05) {
        x = std::min(d - 1, 2.0);
      } else if (!(b == 1 || stored_threat(entity) >= 0.7)) {
        continue;
      }
      add(stored_threat(entity) + 2 * b + x + 2);
      continue;
    }

    const WordList forms = word_forms(w);
    // Tag and kind.
    if (any_form_in(forms, tag_words, kind_words)) {
      add(4);
    } else {
      bool synonym = false;
      for (const std::u16string& form : forms) {
        for (const std::u16string_view entry : lookup_synonyms(form)) {
          if (contains_word(tag_words, entry) || contains_word(kind_words, entry)) synonym = true;
        }
      }
      if (synonym) add(3.5);
    }
    // Name: one tier at most.
    const bool exact =
        std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return contains_word(name_words, f); });
    // The prefix test runs both ways, so the heard form "rab" fits the name word "rabbit", and
    // "rabbits" fits "rabbit".
    const bool prefix = std::any_of(forms.begin(), forms.end(), [&](const std::u16string& f) {
      return std::any_of(name_words.begin(), name_words.end(),
                         [&](const std::u16string& n) { return n.starts_with(f) || f.starts_with(n); });
    });
    const bool inside = std::any_of(forms.begin(), forms.end(),
                                    [&](const std::u16string& f) { return name_text.find(f) != std::u16string::npos; });
    // The name tiers exclude each other: exact 4, prefix 3.5, substring 2. The sound test is
    // reached only when all three textual tests fail.
    if (exact) {
      add(4);
    } else if (prefix) {
      add(3.5);
    } else if (inside) {
      add(2);
    } else if (std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return sounds_like_any(f, name_words); })) {
      add(3.5);
      // Only the first word matched by sound builds the repair; later fuzzy words add score
      // without changing it.
      if (result.repair.is_null()) {
        result.repair = Json::object();
        result.repair["type"] = "asr_target_repair";
        result.repair["original"] = js_text::utf16_to_utf8(w);
        result.repair["interpreted"] = js_text::utf16_to_utf8(entity_name_or_id(entity));
        result.repair["evidence"] = "fuzzy_name";
      }
    }
    // Caster.
    if (in_words(spellcaster_words(), w) && (caster_flag || has_any(entity, {u"spellcaster", u"casting"}))) add(3);
    // Person class.
    for (const WordRow& row : person_class_words()) {
      if (row.word != w) continue;
      bool any = false;
      bool class_tag = false;
      // Only the first row for the word is used. If the entity carries only male or female from
      // the row, the word adds 2.5; any other tag from the row raises it to 3.
      for (const std::u16string_view tag : row.entries) {
        if (!entity_has_tag(entity, tag)) continue;
        any = true;
        if (tag != u"male" && tag != u"female") class_tag = true;
      }
      if (any) add(class_tag ? 3 : 2.5);
      break;
    }
    // Ranged and melee.
    if (in_words(ranged_words(), w) && (has_any(entity, {u"ranged", u"archer", u"bow"}) || caster_flag)) add(3);
    // Melee words need a drawn weapon or the armed tag, and never fit a caster. Ranged words
    // accept any caster.
    if (in_words(melee_words(), w) && (truthy(entity, "isWeaponDrawn") || entity_has_tag(entity, u"armed")) &&
        !caster_flag) {
      add(2.5);
    }
  }

  // When every word was a stop word, content is empty and scoring goes on with only the bonuses
  // below.
  if (!content.empty() && !matched) return TargetRepair{0, nullptr};
  // threat is added here again, even where a hostile or dangerous word already used it. Distance
  // takes off up to 1 point: at distance 40 the score drops by 0.5, and from 80 onward by 1.
  if (hostile) o += 1;
  if (truthy(entity, "lineOfSight")) o += 0.5;
  const double threat = js_text::value_to_number(member(entity, "threat"));
  if (std::isfinite(threat)) o += threat;
  const double distance = js_text::value_to_number(member(entity, "distance"));
  if (std::isfinite(distance)) o -= std::min(distance / 80, 1.0);

  // The repair gets the first truthy of id and refId, and its confidence is read from the finished
  // score, after the bonuses and the distance penalty.
  if (!result.repair.is_null()) {
    const Json* id = js_text::first_truthy({member(entity, "id"), member(entity, "refId")});
    result.repair["targetId"] = js_text::utf16_to_utf8(text_of(id));
    result.repair["confidence"] = score_to_confidence(o);
  }
  result.score = o;
  return result;
}

}  // namespace pimlet::game
