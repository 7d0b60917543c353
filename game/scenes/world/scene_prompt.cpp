/*
 * Builds the scene section of a speaking turn's prompt and the Snapshot that later turns resolve
 * labels against. scene_prompt ranks the live targets by category and then distance, and gives
 * each one a short label "o0", "o1" and so on in that order. For each target it writes a line from
 * the name, kind, tags, scaled distance and, for hostile living actors, combat strength, and it
 * flags whether the line is shown. It then assembles the WORLD block, the shown lines, recent
 * events, crypt puzzle state and memory recall. The Snapshot also carries the facts, area and
 * sequence number. The number helpers write numbers the way JavaScript's String and toFixed do.
 */
#include "game/scenes/world/scene_prompt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/scenes/world/game_world.h"
#include "game/world/value_accessors.h"
#include "memory/backstory.h"
#include "memory/cached_memory_store.h"
#include "text/ascii_text.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::member;

// These are the length limits handed to clean_text for entity names, for kinds and tags, and for
// puzzle gate text.
constexpr std::size_t kNameLimit = 120;
constexpr std::size_t kKindLimit = 24;
constexpr std::size_t kGateLimit = 32;

// This is true only for a non-null JSON string with exactly this text, so a number or boolean
// never matches, even one whose printed form would.
bool is_string(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The returned pointer points into the entity's JSON, so it is valid only while that JSON lives. A
// non-string id such as 7 gives null, so that entity can never be a focus id and never has a label
// looked up.
const std::string* string_id(const Json* entity) {
  const Json* id = member(entity, "id");
  return id != nullptr && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

// Visits the values of an object or the elements of an array. Any other value, including null, is
// visited zero times.
template <class Visit>
void for_each_value(const Json* container, Visit&& visit) {
  if (container != nullptr && (container->is_object() || container->is_array())) {
    for (const Json& value : *container) visit(value);
  }
}

// When the comma-joined text comes out empty, as it does for no parts, the fallback is written
// instead, for example "empty" for bare hands.
std::u16string join_or(const std::vector<std::u16string>& parts, std::u16string_view fallback) {
  std::u16string text = js_text::join(parts, u",");
  return text.empty() ? std::u16string(fallback) : text;
}

// A row matches when the player-to-entity level ratio reaches ratio, or when the level difference
// reaches difference. Either one is enough.
struct StrengthRow {
  double ratio;
  double difference;
  StrengthWords words;
};

// Rows are tried from the player far stronger down to far weaker, and the first match wins. For
// example, player 10 against entity 8 gives a ratio of 1.25 and a difference of 2. That fails the
// first two rows and meets 1.15 on the third, so the result is "slightly_weaker".
constexpr std::array<StrengthRow, 6> kStrengthRows{{
    {2.0, 20, {"trivial", u"far beneath us"}},
    {1.5, 10, {"outmatched", u"weaker than us"}},
    {1.15, 4, {"slightly_weaker", u"a little weaker than us"}},
    {0.85, -3, {"even", u"an even match"}},
    {0.65, -9, {"somewhat_stronger", u"stronger than us"}},
    {0.5, -19, {"well_beyond", u"well beyond us"}},
}};
// Used when a level is missing or not positive.
constexpr StrengthWords kEvenMatch{"even", u"an even match"};
// This and kOverwhelming can also be named outright by a target's "combatStrength".
constexpr StrengthWords kWellBeyond{"well_beyond", u"well beyond us"};
// The fallback when no row matches, that is, when the entity outclasses every row.
constexpr StrengthWords kOverwhelming{"overwhelming", u"overwhelmingly stronger"};

// Tags other than the generic ones; the web game also drops repeats and the kind itself.
std::u16string tag_list(const Json& target, bool web) {
  // Holds pointers into the target's own tags array. In the web game, a tag that is JSON-equal to
  // one already kept is skipped.
  std::vector<const Json*> kept;
  for (const Json& tag : js_text::as_array(member(&target, "tags"))) {
    if (web && std::any_of(kept.begin(), kept.end(), [&](const Json* seen) { return *seen == tag; })) continue;
    kept.push_back(&tag);
  }
  const Json* kind = member(&target, "kind");
  std::vector<std::u16string> words;
  for (const Json* tag : kept) {
    if (tag->is_string()) {
      const std::string& text = tag->get_ref<const std::string&>();
      // Only string tags are checked against the generic words. Tags of other types go on to
      // clean_text.
      if (text == "object" || text == "item" || text == "world" || text == "environment" || text == "landmark") continue;
    }
    // The kind and the tag are compared as JSON values, so in the web game a "chest" kind drops a
    // "chest" tag.
    if (web && kind != nullptr && *kind == *tag) continue;
    words.push_back(clean_text(tag, kKindLimit));
  }
  return js_text::join(words, u",");
}

// Sort key for one target. target points into scene_prompt's local targets vector, which outlives
// the sort and the listing loop.
struct Ordered {
  int category;
  double distance;
  const Json* target;
};

}  // namespace

// Finds the label that scene_prompt stored under the entity's string "id". An entity outside this
// snapshot's live targets, or one without a string id, gives null.
const std::string* label_of_entity(const Snapshot& snapshot, const Json* entity) {
  const std::string* id = string_id(entity);
  if (id == nullptr) return nullptr;
  const auto found = snapshot.short_ids.find(*id);
  return found == snapshot.short_ids.end() ? nullptr : &found->second;
}

// Only string tags can match. A tag of another type with the same printed text is ignored.
bool tags_contain(const Json* entity, std::string_view tag) {
  for (const Json& value : js_text::as_array(member(entity, "tags"))) {
    if (is_string(&value, tag)) return true;
  }
  return false;
}

// The first test that matches decides the category, so a focused plate is 0, not 1. For example, a
// "chest" of kind "container" with no special tag and no focus is 2.
int entity_category(const Json& target, const std::unordered_set<std::string>& focus_ids) {
  if (const std::string* id = string_id(&target); id != nullptr && focus_ids.contains(*id)) return 0;
  for (const char* tag : {"plate", "usable", "passage", "exit", "companion_view"}) {
    if (tags_contain(&target, tag)) return 1;
  }
  const Json* kind = member(&target, "kind");
  if (is_string(kind, "actor") || is_string(kind, "item") || is_string(kind, "container")) return 2;
  return 3;
}

// A present, non-null health must convert to a number above 0. Health 0 or a value that is not a
// number makes the actor not hostile. Hostility then comes from "isHostile" being true or from
// "relation" being "hostile".
bool is_hostile_living_actor(const Json& target) {
  if (!is_string(member(&target, "kind"), "actor")) return false;
  if (js_text::is_false(member(&target, "isAlive"))) return false;
  const Json* health = member(&target, "health");
  if (health != nullptr && !health->is_null() && !(js_text::value_to_number(health) > 0)) return false;
  if (js_text::is_true(member(&target, "isHostile"))) return true;
  return is_string(member(&target, "relation"), "hostile");
}

// The negated comparisons also send NaN levels to an even match. For example, player 1 against
// entity 30 gives a ratio of about 0.03 and a difference of -29. No row matches that, so the
// result is "overwhelming".
StrengthWords strength_words(double player_level, double entity_level) {
  if (!(player_level > 0) || !(entity_level > 0)) return kEvenMatch;
  const double ratio = player_level / entity_level;
  const double difference = player_level - entity_level;
  for (const StrengthRow& row : kStrengthRows) {
    if (ratio >= row.ratio || difference >= row.difference) return row.words;
  }
  return kOverwhelming;
}

// Only "well_beyond" and "overwhelming" in "combatStrength" take priority. Any other value falls
// through to comparing the levels, and the result is empty when level_value yields nothing for
// either level.
std::optional<StrengthWords> combat_strength(const Json& target, const Json& root) {
  const Json* named = member(&target, "combatStrength");
  if (is_string(named, "well_beyond")) return kWellBeyond;
  if (is_string(named, "overwhelming")) return kOverwhelming;
  const std::optional<double> player = level_value(member(member(&root, "player"), "level"));
  const std::optional<double> entity = level_value(member(&target, "level"));
  if (!player || !entity) return std::nullopt;
  return strength_words(*player, *entity);
}

// Reads the string through strtod_l in the C locale and accepts it only when the whole trimmed
// text is used. So "12" gives 12, "12abc" gives NaN, and an empty or all-space string gives 0. An
// array with more than one element, an object, or a null pointer gives NaN.
double json_c_number(const Json* value) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (value == nullptr) return nan;
  if (value->is_number()) return value->get<double>();
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_null()) return 0;
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    const std::string trimmed(trim_ascii(text));
    if (trimmed.empty()) return 0;
    char* stop = nullptr;
    const double number = strtod_l(trimmed.c_str(), &stop, js_text::c_locale());
    return stop == trimmed.c_str() + trimmed.size() ? number : nan;
  }
  if (value->is_array()) {
    if (value->empty()) return 0;
    if (value->size() == 1) return json_c_number(&(*value)[0]);
  }
  return nan;
}

// value == 0 is also true for negative zero, which is written as "0" and never as "-0".
std::u16string number_text(double value) { return js_text::number_to_string(value == 0 ? 0.0 : value); }

// Rounds half up on the magnitude by reading the second decimal digit of the exact 60-digit
// expansion, then puts the sign back. For example, 9.96 gives first 9 with a following 6, so first
// becomes 10. That carries into the integer "9", which becomes "10", so the result is "10.0".
// Likewise -0.04 gives "-0.0".
std::u16string fixed1_text(double value) {
  if (std::isnan(value)) return u"NaN";
  if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";
  // From 1e21 up, toFixed writes String(value), so number_text is used for these values.
  if (std::fabs(value) >= 1e21) return number_text(value);
  // Large enough for values under 1e21: at most 21 integer digits, the point and 60 decimals.
  char buffer[160];
  js_text::format_c(buffer, sizeof buffer, "%.60f", std::fabs(value));
  const std::string digits(buffer);
  const std::size_t point = digits.find('.');
  std::string integer = digits.substr(0, point);
  int first = digits[point + 1] - '0';
  if (digits[point + 2] >= '5') ++first;
  if (first == 10) {
    first = 0;
    std::size_t i = integer.size();
    while (i > 0 && integer[i - 1] == '9') integer[--i] = '0';
    if (i == 0) {
      integer.insert(integer.begin(), '1');
    } else {
      ++integer[i - 1];
    }
  }
  std::string text = (value < 0 ? "-" : "") + integer + "." + static_cast<char>('0' + first);
  return js_text::to_utf16(text);
}

std::shared_ptr<Snapshot> GameWorld::scene_prompt(CachedMemoryStore& memory, std::u16string_view utterance) const {
  auto snapshot = std::make_shared<Snapshot>();
  // Before any snapshot has been taken, an empty object is used, so every member lookup below
  // finds nothing.
  snapshot->world = snapshot_ ? snapshot_ : std::make_shared<const Json>(Json::object());
  const Json& root = *snapshot->world;
  const Json& focus = js_text::as_object(member(&root, "focus"));
  const Json* scene = member(&root, "scene");
  const Json* player = member(&root, "player");
  const Json* companion = member(&root, "companion");
  const Json* inventory_items = member(companion_inventory(root), "items");
  const bool web = web_game();

  // Ordered entries point into this vector, so it must stay unchanged until the listing loop ends.
  std::vector<Json> targets = live_targets();

  // Look target, look surface, forward targets and companion inventory items all sort into
  // category 0.
  std::unordered_set<std::string> focus_ids;
  const auto add_focus = [&](const Json* entity) {
    if (const std::string* id = string_id(entity)) focus_ids.insert(*id);
  };
  add_focus(member(&focus, "lookTarget"));
  add_focus(member(&focus, "lookSurface"));
  for (const Json& target : js_text::as_array(member(&focus, "forwardTargets"))) add_focus(&target);
  for (const Json& item : js_text::as_array(inventory_items)) add_focus(&item);

  std::vector<Ordered> order;
  order.reserve(targets.size());
  // A missing or null distance becomes infinity, so the target sorts after every finite distance
  // in its category.
  for (const Json& target : targets) {
    const Json* distance = member(&target, "distance");
    order.push_back({entity_category(target, focus_ids),
                     distance != nullptr && !distance->is_null() ? js_text::value_to_number(distance)
                                                                 : std::numeric_limits<double>::infinity(),
                     &target});
  }
  // A distance that is not a number goes after every number of its category, in input order.
  std::stable_sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    if (a.category != b.category) return a.category < b.category;
    if (std::isnan(a.distance)) return false;
    if (std::isnan(b.distance)) return true;
    return a.distance < b.distance;
  });

  snapshot->web_game = web;
  const std::size_t listing_limit = web ? 10 : 16;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Json& target = *order[i].target;
    // Labels follow the sorted rank, so the nearest focused entity is "o0". Every target gets a
    // label, whether or not it is listed.
    const std::string label = "o" + std::to_string(i);
    // at and get_ref throw unless the target has a string "id". If two targets share an id, the
    // later label overwrites the earlier one in short_ids.
    const std::string& id = target.at("id").get_ref<const std::string&>();
    snapshot->short_ids[id] = label;

    std::u16string line = js_text::to_utf16(label) + u"=" + clean_text(member(&target, "name"), kNameLimit);
    const Json* kind = member(&target, "kind");
    // The web game omits the generic kind "object" from the line.
    if (!(web && is_string(kind, "object"))) line += u";" + clean_text(kind, kKindLimit);
    if (std::u16string tags = tag_list(target, web); !tags.empty()) line += u";" + tags;
    const Json* distance = member(&target, "distance");
    // Only finite numeric distances are written, after being divided by 70. For example, 140 is
    // passed on as 2.
    if (distance != nullptr && distance->is_number() && std::isfinite(distance->get<double>())) {
      line += u";" + distance_text(distance->get<double>() / 70);
    }
    const bool hostile = is_hostile_living_actor(target);
    if (hostile) {
      if (const std::optional<StrengthWords> strength = combat_strength(target, root)) {
        line += u";strength=";
        line += strength->words;
        const Json* health = member(&target, "health");
        // The wound note is added only when a strength could be worked out, and only at health 0.4
        // or below.
        if (health != nullptr && js_text::value_to_number(health) <= 0.4) line += u";badly wounded, still dangerous";
      }
    }

    bool listed = false;
    // In the web game, a target in the other chamber stays hidden unless it is focused, even if it
    // is hostile or in category 1.
    if (web && tags_contain(&target, "other_chamber") && !focus_ids.contains(id)) {
      listed = false;
    } else {
      // Otherwise the line is shown if it is within the first 10 (web) or 16 ranks, or if its
      // category is 0 or 1 at any rank, or if it is hostile in the web game. For example, a
      // web-game target at rank 11 in category 3 that is not hostile stays hidden.
      listed = i < listing_limit || order[i].category <= 1 || (web && hostile);
    }
    // The three vectors grow together, so index i of lines, listed and entries always refers to
    // the same target.
    snapshot->lines.push_back(std::move(line));
    snapshot->listed.push_back(listed);
    snapshot->entries.push_back({label, target});
  }

  // "thrown" is copied only when it is truthy, but the read time is stamped either way.
  if (const Json* thrown = member(&facts_, "thrown"); js_text::truthy(thrown)) snapshot->thrown = *thrown;
  snapshot->thrown_read_at = now();

  std::vector<std::u16string> carried;
  // Carried items are written by their label when they are among the live targets, and otherwise
  // by their cleaned name.
  for (const Json& item : js_text::as_array(inventory_items)) {
    const std::string* label = label_of_entity(*snapshot, &item);
    carried.push_back(label != nullptr ? js_text::to_utf16(*label) : clean_text(member(&item, "name"), kNameLimit));
  }
  std::vector<std::u16string> held;
  // "hands" may be an object or an array. Both slots of every hand are checked.
  for_each_value(member(player, "hands"), [&](const Json& hand) {
    for (const char* slot : {"grabbedItem", "equippedItem"}) {
      const Json* item = member(&hand, slot);
      if (js_text::truthy(item)) held.push_back(clean_text(member(item, "name"), kNameLimit));
    }
  });

  std::u16string puzzle;
  const Json* puzzles = member(&root, "puzzles");
  // The puzzle block appears only in the "crypt" cell and only when "puzzles" is truthy.
  if (is_string(member(scene, "cellId"), "crypt") && js_text::truthy(puzzles)) {
    const Json* chamber = member(puzzles, "companionChamber");
    puzzle = u"CURRENT PUZZLES (authoritative; overrides older event text)\n";
    // The chamber line is written only for the two known chambers, "warden" and "counterweight".
    if (is_string(chamber, "warden") || is_string(chamber, "counterweight")) {
      puzzle += u"Pimlet chamber=" + clean_text(chamber, kNameLimit) +
                u";other_chamber targets are elsewhere, not plates in this chamber.\n";
    }
    if (const Json* warden = member(puzzles, "warden"); js_text::truthy(warden)) {
      // The puzzle in the chamber the companion is not in gets the "Elsewhere: " prefix.
      if (is_string(chamber, "counterweight")) puzzle += u"Elsewhere: ";
      puzzle += u"Warden plates=" + number_text(js_text::value_to_number(member(warden, "progress"))) + u"/" +
                number_text(js_text::value_to_number(member(warden, "total"))) + u";gate=" +
                clean_text(member(warden, "gate"), kGateLimit) + u"\n";
    }
    if (const Json* weight = member(puzzles, "counterweight"); js_text::truthy(weight)) {
      if (is_string(chamber, "warden")) puzzle += u"Elsewhere: ";
      const Json* on_plate = member(weight, "companionOnPlate");
      puzzle += u"Counterweight gate=" + clean_text(member(weight, "gate"), kGateLimit) + u";Pimlet on plate=" +
                (js_text::is_true(on_plate) ? u"yes" : js_text::is_false(on_plate) ? u"no" : u"unknown") + u"\n";
    }
  }

  std::vector<std::u16string> forward;
  for (const Json& target : js_text::as_array(member(&focus, "forwardTargets"))) {
    // Only forward targets that have a label in this snapshot are named.
    if (const std::string* label = label_of_entity(*snapshot, &target)) forward.push_back(js_text::to_utf16(*label));
  }
  if (const std::string* label = label_of_entity(*snapshot, member(&focus, "lookTarget"))) {
    snapshot->look_target = *label;
  }
  if (const std::string* label = label_of_entity(*snapshot, member(&focus, "lookSurface"))) {
    snapshot->look_surface = *label;
  }
  const auto label_or_dash = [](const std::optional<std::string>& label) {
    return label ? js_text::to_utf16(*label) : std::u16string(u"-");
  };

  const Json* danger = member(scene, "danger");
  const Json* health = member(player, "health");
  std::u16string text = u"WORLD\nlocation=" + clean_text(member(scene, "location"), kNameLimit);
  // Danger defaults to 0 when it is falsy, and health defaults to 1 when it is missing or null,
  // giving "0.0" and "1.0".
  text += u";danger=" + fixed1_text(js_text::truthy(danger) ? js_text::value_to_number(danger) : 0);
  text += u"\nplayer health=" +
          fixed1_text(health != nullptr && !health->is_null() ? js_text::value_to_number(health) : 1);
  text += u";combat=" + std::u16string(js_text::truthy(member(player, "isInCombat")) ? u"true" : u"false");
  text += u";hands=" + join_or(held, u"empty");
  text += u"\nPimlet=" + clean_text(member(companion, "bodyMode"), kNameLimit);
  text += u";following=" + std::u16string(js_text::truthy(member(companion, "isFollowing")) ? u"true" : u"false");
  text += u";carrying=" + join_or(carried, u"none");
  text += u"\nlook=" + label_or_dash(snapshot->look_target) + u";ground=" + label_or_dash(snapshot->look_surface) +
          u";forward=" + join_or(forward, u"-") + u"\n";
  // Shown lines are separated by newlines. The final newline is added after the loop.
  bool first = true;
  for (std::size_t i = 0; i < snapshot->lines.size(); ++i) {
    if (!snapshot->listed[i]) continue;
    if (!first) text += u"\n";
    text += snapshot->lines[i];
    first = false;
  }
  text += u"\n";
  // The RECENT block is written only when there are events.
  if (!events_.empty()) {
    text += u"RECENT\n";
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (i > 0) text += u"\n";
      text += events_[i];
    }
    text += u"\n";
  }
  // The order is fixed: puzzle state, then memory recall for the utterance, then the backstory
  // recall.
  text += puzzle;
  text += memory.recall_for_prompt(utterance);
  // When no backstory matches, recall_text keeps its default value, and that value is what gets
  // appended.
  if (const MemoryRecord* story = memory.find_backstory(utterance)) snapshot->recall_text = render_backstory_recall(*story);
  text += snapshot->recall_text;

  snapshot->scene_text = std::move(text);
  // The snapshot records when it was taken together with the facts, area and sequence number it
  // was built from.
  snapshot->at = now();
  snapshot->facts = facts_;
  snapshot->area = area_;
  snapshot->seq = last_seq_;
  return snapshot;
}

}  // namespace pimlet::game
