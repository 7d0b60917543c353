/*
 * Turns an entity record into a readable label and tests names for editor ids, form ids and
 * placeholder words. entity_label tries, in order: a real name or base name; a known flora base
 * form; a material from "material" or the tags; a placeholder name held back; the kind and tag
 * table; and then the fallback. same_identity compares lowered alias lists from the identity
 * helpers. merge_entity copies the first record and lets EntityMerge add the second.
 * read_target_refs searches focus, companion and nearby lists in a fixed priority and returns a
 * pointer to the first record that carries the id.
 */
#include "game/world/entity_labels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/world/entity_identity.h"
#include "game/world/entity_merge.h"
#include "game/world/value_accessors.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// Matches whole words anywhere in the text, such as "xmarker" or "do not delete".
const Rule& marker_rule() {
  static const Rule rule =
      Rule::from_js(u"\\b(?:activator|xmarker|trigger|collision|do not (?:delete|use|touch))\\b", true);
  return rule;
}

// No apostrophe or blank, at least 6 units, and a digit or a lower-case letter followed by a capital.
const Rule& editor_id_rule() {
  // "XMarkerHeading" matches on "rH", and "ironOre" matches on "nO". "Iron Ore" fails on its
  // blank, and "abc12" is shorter than 6 units.
  static const Rule rule = Rule::from_js(u"^(?!.*['\\s])(?=.{6,})(?:.*\\d.*|.*[a-z][A-Z].*)$", false);
  return rule;
}

// Compared after lowering and trimming, so "Container " counts.
constexpr std::array<std::u16string_view, 19> kGenericLabels = {
    u"unknown",    u"unknown actor", u"unknown corpse", u"unknown item", u"unknown object", u"pointed location",
    u"wild plant", u"tree",          u"usable object",  u"activator",    u"generator",      u"generators",
    u"container",  u"door",          u"furniture",      u"item",         u"object",         u"surface",
    u"location"};

struct Row {
  std::u16string_view key;
  std::u16string_view label;
};

// Flora base forms that pages send without a usable name.
constexpr std::array<Row, 34> kKnownBaseForms = {{
    {u"0001306d", u"Pine Tree"},
    {u"00018a02", u"Pine Tree"},
    {u"0004b016", u"Pine Tree"},
    {u"0004fbb0", u"Pine Tree"},
    {u"00051126", u"Pine Tree"},
    {u"0009daa0", u"Pine Shrub"},
    {u"0009daa1", u"Snowy Pine Shrub"},
    {u"0009daa2", u"Snowy Pine Shrub"},
    {u"0009daa3", u"Pine Shrub"},
    {u"000a731c", u"Dead Shrub"},
    {u"000a731d", u"Snowy Dead Shrub"},
    {u"000b927d", u"Dead Pine Tree"},
    {u"000bcf33", u"Snowberries"},
    {u"000bcf34", u"Snowberries"},
    {u"000bcf3a", u"Purple Mountain Flower"},
    {u"000bcf3c", u"Red Mountain Flower"},
    {u"000bcf3d", u"Blue Mountain Flower"},
    {u"000bcf3e", u"Red Mountain Flower"},
    {u"000bcf3f", u"Blue Mountain Flower"},
    {u"000b91f0", u"Thistle"},
    {u"000b91f8", u"Purple Mountain Flower"},
    {u"000bb947", u"Tundra Cotton"},
    {u"000bb948", u"Juniper"},
    {u"000bb949", u"Jazbay Grapes"},
    {u"000bb94a", u"Canis Root"},
    {u"000bb94b", u"Deathbell"},
    {u"000bb94c", u"Deathbell"},
    {u"000bb94d", u"Dragon's Tongue"},
    {u"000bb94e", u"Dragon's Tongue"},
    {u"000bb94f", u"Hanging Moss"},
    {u"000bb950", u"Hanging Moss"},
    {u"000bb951", u"Hanging Moss"},
    {u"000bb952", u"Leek"},
    {u"000bb953", u"Wheat"},
}};

// Keys are matched against lowered text from "material" or from a tag.
constexpr std::array<Row, 16> kMaterials = {{
    {u"dirt", u"Bare Dirt"},
    {u"mud", u"Mud"},
    {u"grass", u"Grass"},
    {u"stone", u"Bare Stone"},
    {u"rock", u"Bare Rock"},
    {u"water", u"Water"},
    {u"snow", u"Snow"},
    {u"ice", u"Ice"},
    {u"sand", u"Sand"},
    {u"wood", u"Wood"},
    {u"metal", u"Metal"},
    {u"cloth", u"Cloth"},
    {u"glass", u"Glass"},
    {u"terrain", u"Open Ground"},
    {u"distant_terrain", u"Distant Terrain"},
    {u"building", u"Building"},
}};

// A rule applies when the entity's lowered kind equals kind, or when any of its tags equals either
// tag word.
struct KindLabel {
  std::u16string_view kind;
  std::array<std::u16string_view, 2> tags;  // an empty second word matches no tag
  std::u16string_view label;
};

// Tried in order: a tree tagged as an actor is still a tree.
constexpr std::array<KindLabel, 11> kKindLabels = {{
    {u"plant", {u"plant", u"flora"}, u"Wild Plant"},
    {u"tree", {u"tree", u""}, u"Tree"},
    {u"actor", {u"actor", u"npc"}, u"Unknown Actor"},
    {u"activator", {u"activator", u"usable"}, u"Usable Object"},
    {u"container", {u"container", u""}, u"Container"},
    {u"door", {u"door", u""}, u"Door"},
    {u"furniture", {u"furniture", u""}, u"Furniture"},
    {u"corpse", {u"corpse", u"dead"}, u"Unknown Corpse"},
    {u"item", {u"item", u""}, u"Item"},
    {u"object", {u"object", u""}, u"Object"},
    {u"environment", {u"surface", u""}, u"Surface"},
}};

// The largest value that 8 hex digits hold, 2^32 - 1.
constexpr double kMaxFormNumber = 4294967295.0;

// An empty key never matches; otherwise the first row with an equal key wins.
template <std::size_t N>
std::u16string_view lookup(const std::array<Row, N>& table, std::u16string_view key) {
  if (key.empty()) return {};
  for (const Row& row : table) {
    if (row.key == key) return row.label;
  }
  return {};
}

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

// A base id sent as a number is the form number itself; reading its decimal digits as hexadecimal
// would key it to some other form.
std::u16string base_key(const Json* value) {
  if (value != nullptr && value->is_number()) {
    const double number = value->get<double>();
    // Zero, negatives, fractions, NaN (its comparisons are false) and values above 2^32 - 1 give
    // no key.
    if (!(number >= 1 && number <= kMaxFormNumber) || std::trunc(number) != number) return {};
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    auto bits = static_cast<std::uint32_t>(number);
    std::u16string key(8, u'0');
    // Fills from the right, four bits per digit, so 307222 gives "0004b016".
    for (std::size_t i = key.size(); i-- > 0; bits >>= 4) key[i] = kDigits[bits & 0xfu];
    return key;
  }
  // Text keys come from the trailing hex digits, lowered and padded like the table keys.
  return form_key(value);
}

}  // namespace

bool is_marker_name(std::u16string_view text) {
  const std::u16string_view trimmed = js_text::trim_view(text);
  // Form ids are excluded first, because "0004b016" has a digit and 8 units and would pass
  // editor_id_rule.
  if (trimmed.empty() || looks_like_form_id(trimmed)) return false;
  return marker_rule().test(trimmed) || editor_id_rule().test(trimmed);
}

bool is_generic_label(std::u16string_view text) {
  const std::u16string word = js_text::lower(js_text::trim_view(text));
  return std::find(kGenericLabels.begin(), kGenericLabels.end(), word) != kGenericLabels.end();
}

// A null or empty value is never meaningful.
bool is_meaningful_name(const Json* value) {
  const std::u16string text = text_of(value);
  return !text.empty() && !looks_like_form_id(text) && !is_marker_name(text) && !is_generic_label(text);
}

std::u16string known_base_label(const Json* entity) {
  using js_text::member;
  const Json* raw = member(entity, "raw");
  // The first truthy of four base id places gives the source key; targetBaseId is tried only when
  // that key finds no row.
  const std::u16string source_key =
      base_key(js_text::first_truthy({member(entity, "baseId"), member_path(entity, "game", "skyrim", "baseId"),
                                      member(raw, "baseId"), member_path(raw, "game", "skyrim", "baseId")}));
  if (std::u16string_view label = lookup(kKnownBaseForms, source_key); !label.empty()) return std::u16string(label);
  const std::u16string target_key = base_key(member(entity, "targetBaseId"));
  if (std::u16string_view label = lookup(kKnownBaseForms, target_key); !label.empty()) return std::u16string(label);
  // Last come the hex digits that end names and ids, here and under raw, taken in this order.
  for (const Json* candidate :
       {member(entity, "name"), member(entity, "baseName"), member(entity, "id"), member(entity, "targetEntityId"),
        member(entity, "refId"), member(raw, "name"), member(raw, "baseName"), member(raw, "id")}) {
    if (std::u16string_view label = lookup(kKnownBaseForms, form_key(candidate)); !label.empty()) {
      return std::u16string(label);
    }
  }
  return {};
}

std::u16string entity_label(const Json* entity, std::u16string_view fallback) {
  std::u16string generic;
  for (const char* key : {"name", "baseName"}) {
    std::u16string text = text_of(js_text::member(entity, key));
    // Form ids and marker names are never shown; placeholder words are kept aside as a late
    // choice.
    if (text.empty() || looks_like_form_id(text) || is_marker_name(text)) continue;
    if (!is_generic_label(text)) return text;
    // "pointed location" says only that the player pointed; the kind tells more.
    if (generic.empty() && js_text::lower(text) != u"pointed location") generic = std::move(text);
  }
  // A known base form and a material both beat a placeholder name, so a record named "tree" with a
  // known base id gets that form's label.
  if (std::u16string label = known_base_label(entity); !label.empty()) return label;
  if (std::u16string_view label = lookup(kMaterials, lowered_text(js_text::member(entity, "material")));
      !label.empty()) {
    return std::u16string(label);
  }
  // The first tag that names a material wins; the tags are tried in their own order.
  for (const Json& tag : js_text::as_array(js_text::member(entity, "tags"))) {
    if (std::u16string_view label = lookup(kMaterials, lowered_text(&tag)); !label.empty()) {
      return std::u16string(label);
    }
  }
  if (!generic.empty()) return generic;
  const std::u16string kind = lowered_text(js_text::member(entity, "kind"));
  const std::vector<std::u16string> tags = entity_tags_lowered(entity);
  // The first rule in table order wins. The empty check stops an empty entity tag from matching a
  // rule's empty second word.
  for (const KindLabel& rule : kKindLabels) {
    const bool tagged = std::any_of(tags.begin(), tags.end(), [&](const std::u16string& tag) {
      return !tag.empty() && (tag == rule.tags[0] || tag == rule.tags[1]);
    });
    if (kind == rule.kind || tagged) return std::u16string(rule.label);
  }
  return std::u16string(fallback);
}

std::vector<std::u16string> lowered_id_forms(const Json* entity) {
  std::vector<std::u16string> forms;
  for (const std::u16string& alias : entity_id_aliases(entity)) {
    std::u16string form = lowered_trimmed(alias);
    if (!form.empty()) forms.push_back(std::move(form));
  }
  return forms;
}

// Both records must have an identity. The second's forms go into a hash set once, and each of the
// first's forms is looked up in it.
bool same_identity(const Json* first, const Json* second) {
  if (!has_identity(first) || !has_identity(second)) return false;
  const std::vector<std::u16string> second_forms = lowered_id_forms(second);
  const std::unordered_set<std::u16string> known(second_forms.begin(), second_forms.end());
  const std::vector<std::u16string> first_forms = lowered_id_forms(first);
  return std::any_of(first_forms.begin(), first_forms.end(),
                     [&](const std::u16string& form) { return known.count(form) != 0; });
}

Json merge_entity(const Json* first, const Json* second) {
  // A first record that is no object cannot take members; it reads as an empty one.
  const Json& base = js_text::as_object(first);
  // Growing an object copies its members, so the copy starts with room for all the second may add.
  Json merged = Json::object();
  Json::object_t& members = merged.get_ref<Json::object_t&>();
  members.reserve(base.size() + js_text::as_object(second).size() + 1);
  // Copying keeps the members in their order.
  for (const auto& member : base.get_ref<const Json::object_t&>()) members.emplace_back(member);
  EntityMerge(merged).add(second);
  return merged;
}

bool merge_entity_into(Json& merged, const Json* second) { return EntityMerge(merged).add(second); }

const Json* read_target_refs(const Json* world, std::u16string_view id) {
  const std::u16string_view wanted = js_text::trim_view(id);
  if (wanted.empty()) return nullptr;
  const auto matches = [&](const Json* candidate) {
    // A falsy candidate is skipped even when it holds the id.
    return candidate != nullptr && js_text::truthy(candidate) && entity_has_id(candidate, wanted);
  };

  const Json* focus = js_text::member(world, "focus");
  const Json* pointing = js_text::member(focus, "pointing");
  const Json* left = member_path(focus, "handPointing", "left");
  const Json* right = member_path(focus, "handPointing", "right");
  // Priority runs from what is looked at and held, to pointing, to each hand's pointing, to
  // grabbed items; the first match wins.
  for (const Json* candidate :
       {js_text::member(focus, "lookTarget"), js_text::member(focus, "lookSurface"), js_text::member(focus, "heldItem"),
        js_text::member(pointing, "target"), js_text::member(pointing, "surface"), js_text::member(left, "target"),
        js_text::member(left, "surface"), js_text::member(right, "target"), js_text::member(right, "surface"),
        js_text::member(member_path(world, "player", "hands", "left"), "grabbedItem"),
        js_text::member(member_path(world, "player", "hands", "right"), "grabbedItem")}) {
    if (matches(candidate)) return candidate;
  }
  // Forward targets come after every single focus slot.
  for (const Json& element : js_text::as_array(js_text::member(focus, "forwardTargets"))) {
    if (matches(&element)) return &element;
  }
  const Json* companion = js_text::member(world, "companion");
  const Json* held = js_text::member(companion, "heldObject");
  for (const Json* candidate : {js_text::member(companion, "currentTarget"),
                                js_text::is_true(js_text::member(held, "hasObject")) ? held : nullptr,
                                member_path(companion, "attention", "target")}) {
    if (matches(candidate)) return candidate;
  }
  // Nearby actors, recent attackers, nearby objects and nearby guards are searched last, in that
  // order.
  for (const Json* list : {member_path(world, "actors", "nearby"), member_path(world, "actors", "recentAttackers"),
                           member_path(world, "objects", "nearby"), member_path(world, "crime", "nearbyGuards")}) {
    for (const Json& element : js_text::as_array(list)) {
      if (matches(&element)) return &element;
    }
  }
  return nullptr;
}

}  // namespace pimlet::game
