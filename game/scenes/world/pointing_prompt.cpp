/*
 * Builds the referent section that follows the scene prompt for one utterance, all from a frozen
 * Snapshot. Any game gets extra targets whose name words appear in the utterance. The web game
 * also gets the current pointing, the last thrown item and the observed plates, each only when the
 * pointing flag or the utterance's wording calls for it. Regex rules are built once as function
 * statics. Word matching compares lower-cased runs of a–z and 0–9, with a trailing "s" dropped.
 */
#include "game/scenes/world/pointing_prompt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/scenes/world/game_world.h"
#include "game/scenes/world/scene_prompt.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::member;

// kNameLimit caps entity names in UTF-16 units. kExtraLineLimit caps how many extra target lines
// are added.
constexpr std::size_t kNameLimit = 120;
constexpr std::size_t kExtraLineLimit = 16;
// A throw older than this is not "just thrown" any more.
constexpr double kRecentThrowMs = 30000;
// Game units (70 to the metre): a plate within three metres on the same floor is under the companion.
constexpr double kNearPlateHorizontal = 210;
constexpr double kNearPlateVertical = 105;

const js_text::Rule& plates_rule() {
  static const js_text::Rule rule(u"\\bplates?\\b", true, false);
  return rule;
}
// Example: "anything near you?" matches. The lead word and the "near you" phrase must sit on the
// same line.
const js_text::Rule& near_you_rule() {
  static const js_text::Rule rule(
      u"\\b(?:what|anything|something)\\b[^\\n\\r\\x{2028}\\x{2029}]*\\b(?:next to|near|beside|around) you\\b", true,
      false);
  return rule;
}
const js_text::Rule& throw_rule() {
  static const js_text::Rule rule(u"\\b(?:threw|thrown|tossed|lobbed)\\b", true, false);
  return rule;
}
const js_text::Rule& reading_rule() {
  static const js_text::Rule rule(u"\\b(?:read|writing|written|says?|message|letter|note|book|inscription)\\b", true,
                                  false);
  return rule;
}

bool is_item(const Json& entity) {
  const Json* kind = member(&entity, "kind");
  return kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "item";
}

bool matches(const js_text::Rule& rule, std::u16string_view text) { return rule.match(text, 0).matched; }

// Only ASCII lowercase letters and digits count. Callers lower the text first, and any other
// character splits words.
bool is_word_unit(char16_t unit) { return (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9'); }

// Drops a final "s" from words longer than three units unless the word ends in "ss". So "plates"
// becomes "plate", while "glass" and "gas" stay as they are.
void make_singular(std::u16string& word) {
  if (word.size() > 3 && word.back() == u's' && word[word.size() - 2] != u's') word.pop_back();
}

constexpr std::array<std::u16string_view, 13> kStopWords{u"the",  u"there", u"that", u"this",  u"with",
                                                         u"from", u"have",  u"your", u"mine",  u"what",
                                                         u"would", u"could", u"please"};

// Example: "Where's the red plates?" yields "where", "red" and "plate". "s" is too short and "the"
// is a stop word.
std::vector<std::u16string> query_words(std::u16string_view utterance) {
  const std::u16string lowered = js_text::lower(utterance);
  std::vector<std::u16string> words;
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!is_word_unit(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lowered.size() && is_word_unit(lowered[end])) ++end;
    std::u16string word = lowered.substr(i, end - i);
    i = end;
    // Stop words are checked before singularising, so they are compared in their raw form.
    if (word.size() < 3) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) continue;
    make_singular(word);
    words.push_back(std::move(word));
  }
  return words;
}

// Every run between units outside a-z and 0-9, empty runs included, as the page's split does.
std::vector<std::u16string> name_words(const Json& entity) {
  const Json* name = member(&entity, "name");
  // A missing name is read as "undefined" and a null one as "null". Example: "Iron--Gate" splits
  // into "iron", "", "gate".
  const std::u16string text = js_text::lower(name == nullptr ? u"undefined"
                                             : name->is_null() ? u"null"
                                                               : js_text::to_string(name));
  std::vector<std::u16string> words(1);
  for (const char16_t unit : text) {
    if (is_word_unit(unit)) {
      words.back() += unit;
    } else {
      words.emplace_back();
    }
  }
  for (std::u16string& word : words) make_singular(word);
  return words;
}

const Json* entry_entity(const Snapshot& snapshot, const std::optional<std::string>& label) {
  return label ? snapshot_entity(snapshot, *label) : nullptr;
}

std::u16string named_entry(const Json& entity, std::string_view label) {
  return clean_text(member(&entity, "name"), kNameLimit) + u" [" + js_text::to_utf16(label) + u"]";
}

// Skips entries already listed in the scene prompt and stops at 16 lines. Any single name word
// found in the query selects the entry. A target tagged other_chamber cannot match on "plate".
std::u16string additional_targets(const Snapshot& snapshot, std::u16string_view utterance) {
  const std::vector<std::u16string> query = query_words(utterance);
  if (query.empty()) return {};
  std::vector<std::u16string> lines;
  for (std::size_t i = 0; i < snapshot.entries.size() && lines.size() < kExtraLineLimit; ++i) {
    if (i < snapshot.listed.size() && snapshot.listed[i]) continue;
    const Json& entity = snapshot.entries[i].entity;
    const bool elsewhere = tags_contain(&entity, "other_chamber");
    bool matched = false;
    for (const std::u16string& word : name_words(entity)) {
      if (elsewhere && word == u"plate") continue;
      if (std::find(query.begin(), query.end(), word) != query.end()) {
        matched = true;
        break;
      }
    }
    // The line comes from snapshot.lines at the same index as the entry.
    if (matched && i < snapshot.lines.size()) lines.push_back(snapshot.lines[i]);
  }
  if (lines.empty()) return {};
  return u"ADDITIONAL WORLD TARGETS (same frozen snapshot)\n" + js_text::join(lines, u"\n") + u"\n";
}

std::u16string current_pointing(const Snapshot& snapshot, const Json& focus) {
  constexpr std::u16string_view answer_hint = u". Answer about this target, not the previous one.\n";
  std::u16string text = u"CURRENT POINTING (overrides earlier conversation): ";
  if (const Json* look = entry_entity(snapshot, snapshot.look_target)) {
    text += named_entry(*look, *snapshot.look_target);
    if (tags_contain(look, "readable")) {
      text += u". To read it, use ACT:I:" + js_text::to_utf16(*snapshot.look_target) +
              u"; recalled summaries are not the full writing.\n";
    } else {
      text += answer_hint;
    }
    return text;
  }
  const Json* ray_hit = member(&focus, "rayHit");
  if (ray_hit == nullptr || js_text::truthy(ray_hit)) {
    if (const Json* ground = entry_entity(snapshot, snapshot.look_surface)) {
      const Json* hit_name = member(ray_hit, "name");
      text += u"no object selected; ground: " +
              clean_text(js_text::truthy(ray_hit) && js_text::truthy(hit_name) ? hit_name : member(ground, "name"),
                         kNameLimit);
    } else {
      text += u"no target selected";
    }
  } else {
    text += u"no object identified by the camera ray. You cannot identify their target; do not claim they are "
            u"pointing at any object, dirt, or ground";
  }
  text += answer_hint;
  return text;
}

std::u16string last_thrown(const Snapshot& snapshot, bool throw_words) {
  const Json* fact = snapshot.thrown ? &*snapshot.thrown : nullptr;
  const Json* id = member(fact, "id");
  const std::string* label = id != nullptr && id->is_string() ? snapshot.label_of(id->get_ref<const std::string&>())
                                                              : nullptr;
  const Json* entity = label != nullptr ? snapshot_entity(snapshot, *label) : nullptr;
  const double at = js_text::value_to_number(member(fact, "at"));
  // The throw counts as recent when no more than 30 s passed between the throw's "at" and the time
  // the fact was read.
  const bool recent = fact != nullptr && snapshot.thrown_read_at - at <= kRecentThrowMs;

  std::u16string text = u"LAST THROWN ITEM AT THIS UTTERANCE: ";
  bool named = false;
  if (recent && entity != nullptr && is_item(*entity)) {
    // Example: read at 12500 ms after a throw at 5000 ms gives floor(7.5), reported as "7s ago".
    // The value is clamped at 0.
    const double seconds = std::max(0.0, std::floor((snapshot.thrown_read_at - at) / 1000));
    text += named_entry(*entity, *label) + u"; id=" + clean_text(id, kNameLimit) + u"; " +
            js_text::number_to_string(seconds) + u"s ago";
    named = true;
  } else if (recent) {
    text += u"the last thrown item is no longer available";
  } else {
    text += u"no recent throw recorded";
  }
  text += u".";
  // The fetch hint appears only when the item was named and the utterance used throw words.
  if (named && throw_words) text += u" If choosing fetch: ACT:G:" + js_text::to_utf16(*label) + u".";
  text += u"\n";
  return text;
}

// Near means a vertical gap under 105 units and a horizontal XZ distance of at most 210. Example:
// dx 120, dz 160 gives 200, so with dy 50 the plate is near.
bool plate_near(const Json* companion_position, const Json* plate_position) {
  if (!js_text::truthy(companion_position) || !js_text::truthy(plate_position)) return false;
  const auto coordinate = [](const Json* position, const char* axis) {
    return js_text::value_to_number(member(position, axis));
  };
  const double dy = coordinate(companion_position, "y") - coordinate(plate_position, "y");
  const double dx = coordinate(companion_position, "x") - coordinate(plate_position, "x");
  const double dz = coordinate(companion_position, "z") - coordinate(plate_position, "z");
  return std::fabs(dy) < kNearPlateVertical && std::sqrt(dx * dx + dz * dz) <= kNearPlateHorizontal;
}

// Lists each plate-tagged entry that is not tagged other_chamber. With no plates, the header is
// followed directly by ".".
std::u16string observed_plates(const Snapshot& snapshot, const Json& root) {
  const Json* companion_position = member(member(&root, "companion"), "position");
  std::u16string text = u"OBSERVED PLATES (use this evidence, not earlier guesses): ";
  bool first = true;
  for (const Snapshot::Entry& entry : snapshot.entries) {
    if (!tags_contain(&entry.entity, "plate") || tags_contain(&entry.entity, "other_chamber")) continue;
    if (!first) text += u"; ";
    first = false;
    text += named_entry(entry.entity, entry.id);
    if (plate_near(companion_position, member(&entry.entity, "position"))) text += u" near you";
  }
  text += u".\n";
  return text;
}

}  // namespace

bool asks_about_pointed(std::u16string_view words) {
  static const std::array<js_text::Rule, 3> rules{
      js_text::Rule(u"\\b(?:is|was) (?:this|that)\\b", true, false),
      js_text::Rule(u"\\b(?:what|which|tell me about|describe|identify)\\b[^.!?]*\\b(?:this|that|pointing|looking at)\\b",
                    true, false),
      js_text::Rule(u"\\bi(?: am|'m) pointing at\\b", true, false),
  };
  for (const js_text::Rule& rule : rules) {
    if (matches(rule, words)) return true;
  }
  return false;
}

// Extra targets are computed for any game. The sections after the web_game check appear only for
// the web game.
std::u16string GameWorld::pointing_prompt(const Snapshot& snapshot, std::u16string_view utterance, bool pointing) {
  std::u16string text = additional_targets(snapshot, utterance);
  if (!snapshot.web_game) return text;
  const Json& root = snapshot.world ? *snapshot.world : js_text::as_object(nullptr);
  const Json& focus = js_text::as_object(member(&root, "focus"));

  // Without pointing or a question about the pointed thing, a readable look target plus reading
  // words such as "what does it say" still brings in the pointing section.
  bool about_pointed = pointing || asks_about_pointed(utterance);
  if (!about_pointed) {
    const Json* look = entry_entity(snapshot, snapshot.look_target);
    about_pointed = look != nullptr && tags_contain(look, "readable") && matches(reading_rule(), utterance);
  }
  if (about_pointed) text += current_pointing(snapshot, focus);

  const bool throw_words = matches(throw_rule(), utterance);
  if (snapshot.thrown || throw_words) text += last_thrown(snapshot, throw_words);

  // Triggered by the word "plate" or "plates", or by a "what … near you" style question.
  if (matches(plates_rule(), utterance) || matches(near_you_rule(), utterance)) text += observed_plates(snapshot, root);
  return text;
}

}  // namespace pimlet::game
