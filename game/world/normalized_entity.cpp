/*
 * Turns one loose entity record into the planner's fixed-shape record. normalize_entity first
 * resolves the texts that several inputs can feed (kind, relation, base name, material, gender,
 * weapon words). It then gathers derived tag words from those texts and from the record's flags.
 * Finally it writes every output member in a fixed order into a fresh ordered object. The helpers
 * above it coerce single values: threat words to numbers, non-boolean flags to true and falsy
 * values to null.
 */
#include "game/world/normalized_entity.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/world/entity_identity.h"
#include "game/world/entity_labels.h"
#include "game/world/value_accessors.h"
#include "game/world/word_classes.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::member;

// Members every normalised record has; weapon types, owned, gender and level come when known.
constexpr std::size_t kAlwaysMembers = 29;

// One row of the threat table; rows are compared against the lowercased input, so a row's word
// must itself be lowercase or it never matches.
struct ThreatWord {
  std::u16string_view word;
  double threat;
};

constexpr std::array<ThreatWord, 11> kThreatWords = {{
    {u"none", 0},
    {u"trivial", 0.1},
    {u"low", 0.3},
    {u"minor", 0.3},
    {u"moderate", 0.6},
    {u"medium", 0.6},
    {u"high", 0.8},
    {u"severe", 0.85},
    {u"critical", 0.95},
    {u"extreme", 1},
    {u"deadly", 1},
}};

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

Json text_json(const std::u16string& text) { return Json(js_text::to_utf8(text)); }

Json form_json(FormNumber number) { return number ? Json(*number) : Json(); }

double clamp_unit(double value) { return std::min(std::max(value, 0.0), 1.0); }

// Numbers go straight to unit_interval_or. Texts are lowercased and looked up in the table, then
// read as a number and clamped to [0, 1]. For example "Severe" gives 0.85, "0.4" gives 0.4 and "7"
// gives 1. An empty text, or one whose number is not finite, gives 0.
double threat_value(const Json* value) {
  if (value != nullptr && value->is_number()) return unit_interval_or(value, 0);
  const std::u16string word = js_text::lower(text_of(value));
  if (word.empty()) return 0;
  for (const ThreatWord& entry : kThreatWords) {
    if (entry.word == word) return entry.threat;
  }
  const double number = js_text::to_number(word);
  return std::isfinite(number) ? clamp_unit(number) : 0;
}

// A JSON boolean is kept as it is; anything else, including an absent member or the text "false",
// reads as true.
Json boolean_or_true(const Json* value) { return value != nullptr && value->is_boolean() ? *value : Json(true); }

Json copy_when_truthy(const Json* value) { return js_text::truthy(value) ? *value : Json(); }

void append(std::vector<std::u16string>& words, const std::vector<std::u16string>& more) {
  words.insert(words.end(), more.begin(), more.end());
}

}  // namespace

Json normalize_entity(const Json* entity, std::u16string_view default_kind) {
  const Json& e = js_text::as_object(entity);
  const Json* raw = member(&e, "raw");
  const Json* skyrim = member_path(&e, "game", "skyrim");

  const std::u16string name_text = text_of(member(&e, "name"));
  // A falsy kind, such as an empty text, gives default_kind.
  const std::u16string kind_text = js_text::truthy(member(&e, "kind"))
                                       ? js_text::string_or(member(&e, "kind"), default_kind)
                                       : std::u16string(default_kind);
  const std::vector<std::u16string> readable = readable_tags(&e, kind_text);
  const std::u16string lowered_kind = js_text::lower(kind_text);
  // Readable tags turn a generic kind into an item: kind "Object" with one readable tag becomes
  // "item", while a kind such as "weapon" stays as it is.
  const std::u16string kind =
      !readable.empty() && (lowered_kind == u"object" || lowered_kind == u"entity") ? u"item" : kind_text;

  const Json* relation_value = member(&e, "relation");
  const bool hostile_flag = js_text::truthy(member(&e, "isHostile"));
  // An explicit relation wins over the hostile flag, so relation "ally" with a truthy isHostile
  // stays "ally" here, though the derived tags below still add enemy and hostile.
  const std::u16string relation = js_text::truthy(relation_value) ? text_of(relation_value)
                                  : hostile_flag                  ? u"hostile"
                                                                  : u"";

  // The record's own baseName is tried first, then game.skyrim.baseName, then
  // raw.game.skyrim.baseName; the first truthy one is used.
  const std::u16string base_name = text_of(js_text::first_truthy(
      {member(&e, "baseName"), member(skyrim, "baseName"), member_path(raw, "game", "skyrim", "baseName")}));
  const std::u16string material =
      category_word(js_text::first_truthy({member(&e, "material"), member(&e, "surface"), member(&e, "surfaceKind")}));
  const std::u16string gender =
      js_text::lower(text_of(js_text::first_truthy({member(&e, "gender"), member(&e, "sex")})));
  // Only "female" or "male", in any case, count; any other value adds neither a tag nor a gender
  // member.
  const bool has_gender = gender == u"female" || gender == u"male";
  const bool owned = js_text::is_true(member(&e, "owned")) || js_text::is_true(member(&e, "isOwned"));
  const std::vector<std::u16string> weapons =
      weapon_words({member(&e, "weaponTypes"), member(&e, "equippedWeapons"), member(raw, "weaponTypes"),
                    member(raw, "equippedWeapons")});

  // Truthiness, not the JSON value true: a page that writes "false" as text still marks the flag.
  std::vector<std::u16string> derived = readable;
  append(derived, animal_tags(&e, kind));
  append(derived, food_tags(&e, kind));
  append(derived, plaything_tags(&e, kind));
  if (hostile_flag || relation == u"hostile") append(derived, {u"enemy", u"hostile"});
  if (js_text::truthy(member(&e, "isGuard"))) derived.emplace_back(u"guard");
  if (js_text::truthy(member(&e, "isInCombat"))) derived.emplace_back(u"combatant");
  if (js_text::truthy(member(&e, "isWeaponDrawn"))) derived.emplace_back(u"armed");
  if (js_text::truthy(member(&e, "isSpellcaster"))) derived.emplace_back(u"spellcaster");
  if (js_text::truthy(member(&e, "isCasting"))) derived.emplace_back(u"casting");
  // The kind, material, gender and owned words follow the flag words, and the weapon words come
  // last; merge_tag_words receives them in this order.
  if (!kind.empty()) derived.push_back(kind);
  if (!material.empty()) derived.push_back(material);
  if (has_gender) derived.push_back(gender);
  if (owned) derived.emplace_back(u"owned");
  append(derived, weapons);

  // The label reads the name texts; it reads the record itself unless the base name comes from
  // elsewhere (a record of a thousand members is then not copied per label).
  std::optional<Json> working;
  if (text_of(member(&e, "baseName")) != base_name) {
    working = e;
    (*working)["name"] = text_json(name_text);
    (*working)["baseName"] = text_json(base_name);
  }

  const std::u16string id = entity_id(&e, name_text);
  const std::optional<double> level = level_value(member(&e, "level"));

  // Twenty-nine members are written unconditionally below: the ids, the texts, the scores, the six
  // flags, position, normal and raw. Adding or dropping one of them means changing kAlwaysMembers,
  // and each optional member adds one to the reserve.
  Json out = Json::object();
  // An object's members are copied, not moved, when it grows: room for exactly its members up front
  // (a thousand records each with unused room hold a third of a megabyte more).
  out.get_ref<Json::object_t&>().reserve(kAlwaysMembers + !weapons.empty() + owned + has_gender + level.has_value());
  out["id"] = text_json(id);
  out["targetEntityId"] = text_json(id);
  out["refId"] = text_json(text_of(js_text::first_truthy({member(&e, "refId"), member(skyrim, "refId")})));
  // targetRefId and targetBaseId are null when there is no form number, else that number; refId
  // and baseId keep the record's own texts.
  out["targetRefId"] = form_json(entity_ref_id(&e));
  out["baseId"] = text_json(text_of(js_text::first_truthy({member(&e, "baseId"), member(skyrim, "baseId")})));
  out["targetBaseId"] = form_json(entity_base_id(&e));
  // A base name that looks like a form id or a marker name is written as an empty text.
  out["baseName"] = looks_like_form_id(base_name) || is_marker_name(base_name) ? Json("") : text_json(base_name);
  out["kind"] = text_json(kind);
  out["name"] = text_json(entity_label(working ? &*working : &e, u"Unknown"));
  out["material"] = text_json(material);
  out["source"] = text_json(text_of(member(&e, "source")));
  out["confidence"] = number_json(unit_interval_or(member(&e, "confidence"), 0));
  out["tags"] = words_to_json(merge_tag_words(member(&e, "tags"), derived));
  out["relation"] = text_json(relation);
  if (!weapons.empty()) out["weaponTypes"] = words_to_json(weapons);
  if (owned) out["owned"] = true;
  if (has_gender) out["gender"] = text_json(gender);
  out["health"] =
      number_json(unit_interval_or(first_present({member_path(&e, "health", "percent"), member(&e, "health")}), 1));
  if (level) out["level"] = number_json(*level);
  out["distance"] = number_or_null(member(&e, "distance"));
  // Reachable is false only when the record or its raw member carries an explicit false; absence
  // in both gives true.
  out["reachable"] = !(js_text::is_false(member(&e, "reachable")) || js_text::is_false(member(raw, "reachable")));
  out["threat"] = number_json(threat_value(member(&e, "threat")));
  out["lineOfSight"] = boolean_or_true(member(&e, "lineOfSight"));
  out["isAlive"] = boolean_or_true(member(&e, "isAlive"));
  // These output flags use is_true, while the derived tags above use truthiness, so a flag written
  // as text can add a tag yet still be written as false here.
  for (const char* flag : {"isHostile", "isGuard", "isInCombat", "isWeaponDrawn", "isSpellcaster", "isCasting"}) {
    out[flag] = js_text::is_true(member(&e, flag));
  }
  out["position"] = copy_when_truthy(member(&e, "position"));
  out["normal"] = copy_when_truthy(member(&e, "normal"));
  // raw keeps the record's own raw member when it is defined; otherwise the whole input entity is
  // copied there.
  out["raw"] = js_text::is_defined(raw) ? *raw : copy_or_null(entity);
  return out;
}

}  // namespace pimlet::game
