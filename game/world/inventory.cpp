/*
 * Turns the companion inventory reported by the game page into normalised item records and a
 * summary, and decides whether a wanted or held entity matches one of those items.
 * inventory_summary reads at most kInventoryStacksRead stacks, skips those with nothing to name
 * them by, passes each through inventory_item and sums the numeric counts; members the page omits
 * fall back to figures taken from the kept stacks. item_matches tries base id, then any shared id
 * alias, then requires each word of a specific name in the item's text, and held_item_in_inventory
 * applies it to items that still have stock.
 */
#include "game/world/inventory.h"

#include <array>
#include <cmath>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "game/world/entity_identity.h"
#include "game/world/normalized_entity.h"
#include "game/world/value_accessors.h"
#include "game/world/word_classes.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::member;

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

Json text_json(std::u16string_view text) { return Json(js_text::to_utf8(text)); }

// A NaN or infinite reading gives the fallback.
double number_or(const Json* value, double fallback) {
  const double number = js_text::value_to_number(value);
  return std::isfinite(number) ? number : fallback;
}

// Names that say nothing about which item is meant; specific_item_phrase turns them into an empty
// phrase.
constexpr std::array<std::u16string_view, 8> kVagueWords = {u"something", u"anything", u"thing", u"item",
                                                            u"object",    u"it",       u"that",  u"this"};

// The name wins over baseName when it is truthy.
std::u16string wanted_phrase(const Json* entity) {
  return specific_item_phrase(js_text::first_truthy({member(entity, "name"), member(entity, "baseName")}));
}

// The id is the first truthy of id, targetId and baseId; kind defaults to "item", and held is true
// whenever hasObject is true, whatever the held member says.
Json held_object_record(const Json* raw) {
  const Json* held = &js_text::as_object(raw);
  const Json* id = js_text::first_truthy({member(held, "id"), member(held, "targetId"), member(held, "baseId")});
  const bool has_object = js_text::is_true(member(held, "hasObject"));
  Json record = Json::object();
  record["id"] = text_json(text_of(id));
  record["baseId"] = text_json(text_of(member(held, "baseId")));
  record["name"] = text_json(text_of(member(held, "name")));
  record["kind"] = text_json(js_text::string_or(member(held, "kind"), u"item"));
  record["tags"] = words_to_json(merge_tag_words(member(held, "tags"), {}));
  record["hasObject"] = has_object;
  record["held"] = has_object || js_text::is_true(member(held, "held"));
  return record;
}

}  // namespace

// The "item" and "inventory" tags are appended to the reported tags before normalisation, so
// normalize_entity sees them.
Json inventory_item(const Json* raw) {
  Json item = js_text::as_object(raw);
  item["kind"] = text_json(js_text::string_or(member(&item, "kind"), u"item"));
  item["source"] = text_json(js_text::string_or(member(&item, "source"), u"companion_inventory"));
  Json tags = js_text::as_array(member(&item, "tags"));
  tags.push_back("item");
  tags.push_back("inventory");
  item["tags"] = std::move(tags);

  Json normal = normalize_entity(&item, u"item");
  normal["inventoryOwner"] = "companion";
  normal["count"] = number_or_null(member(&item, "count"));
  normal["formType"] = number_or_null(member(&item, "formType"));
  normal["value"] = number_or_null(member(&item, "value"));
  normal["weight"] = number_or_null(member(&item, "weight"));
  normal["questObject"] = js_text::is_true(member(&item, "questObject"));
  // A missing or non-finite pickupOrder becomes 0.
  normal["pickupOrder"] = number_json(number_or(member(&item, "pickupOrder"), 0));
  return normal;
}

Json inventory_summary(const Json* raw) {
  const Json* inventory = &js_text::as_object(raw);
  Json items = Json::array();
  double count_sum = 0;
  std::size_t examined = 0;
  for (const Json& entry : js_text::as_array(member(inventory, "items"))) {
    // The post-increment reads stacks 0 to 127 and breaks on the 129th; skipped nameless stacks
    // also count toward the limit.
    if (examined++ == kInventoryStacksRead) break;
    // Judged on the report: the normaliser always finds some label, so a stack with nothing to name it
    // by would otherwise stay as "Item".
    if (text_of(member(&entry, "name")).empty() && text_of(member(&entry, "baseId")).empty() &&
        text_of(member(&entry, "id")).empty()) {
      continue;
    }
    Json item = inventory_item(&entry);
    // Only numeric counts add to the sum; a stack without one still counts as a kept stack.
    if (const Json* count = member(&item, "count"); count != nullptr && count->is_number()) {
      count_sum += count->get<double>();
    }
    items.push_back(std::move(item));
  }
  const auto kept = static_cast<double>(items.size());
  Json summary = Json::object();
  summary["source"] = text_json(text_of(member(inventory, "source")));
  summary["inventorySeq"] = number_json(number_or(member(inventory, "inventorySeq"), 0));
  summary["itemsKnown"] = js_text::is_true(member(inventory, "itemsKnown"));
  summary["heldObject"] = held_object_record(member(inventory, "heldObject"));
  summary["items"] = std::move(items);
  // Fallbacks come from the kept stacks: three kept stacks with counts 2 and 5 and one without
  // give totalStacks 3 and totalCount 7 when the page sends neither.
  summary["totalStacks"] = number_json(number_or(member(inventory, "totalStacks"), kept));
  summary["includedStacks"] = number_json(number_or(member(inventory, "includedStacks"), kept));
  summary["totalCount"] = number_json(number_or(member(inventory, "totalCount"), count_sum));
  return summary;
}

// The text is trimmed and lowered, then word_token is matched repeatedly from the end of the
// previous match; the first failed match ends the scan, and empty text gives no words.
std::vector<std::u16string> word_tokens(std::u16string_view text) {
  const std::u16string lowered = js_text::lower(js_text::trim_view(text));
  std::vector<std::u16string> words;
  std::size_t start = 0;
  while (start < lowered.size()) {
    const js_text::Match match = word_token().match(lowered, start);
    if (!match.matched) break;
    words.emplace_back(match.group(lowered, 0));
    start = match.groups[0].second;
  }
  return words;
}

std::u16string specific_item_phrase(const Json* value) {
  std::u16string phrase = js_text::lower(text_of(value));
  // Only a whole phrase equal to a vague word is dropped; "that sword" stays.
  for (std::u16string_view vague : kVagueWords) {
    if (phrase == vague) return {};
  }
  return phrase;
}

// The set is built from the second entity's aliases with empty keys removed, and an empty set
// returns false, so two entities with no aliases never match on an empty string.
bool shares_id_form(const Json* first, const Json* second) {
  std::unordered_set<std::u16string> forms;
  for (std::u16string& alias : entity_id_aliases(second)) {
    std::u16string key = lowered_trimmed(std::move(alias));
    if (!key.empty()) forms.insert(std::move(key));
  }
  if (forms.empty()) return false;
  for (std::u16string& alias : entity_id_aliases(first)) {
    if (forms.contains(lowered_trimmed(std::move(alias)))) return true;
  }
  return false;
}

bool item_matches(const Json* wanted, const Json* item) {
  const double count = js_text::value_to_number(member(item, "count"));
  // A stock count of zero or below excludes the item, but a missing or non-numeric count does not.
  if (std::isfinite(count) && count <= 0) return false;
  const FormNumber wanted_base = entity_base_id(wanted);
  // Base ids decide only when the wanted one is set; an unset base id never matches another unset
  // one.
  if (wanted_base && wanted_base == entity_base_id(item)) return true;
  if (shares_id_form(wanted, item)) return true;
  const std::u16string phrase = wanted_phrase(wanted);
  if (phrase.empty()) return false;

  std::u16string haystack;
  auto add = [&haystack](const Json* value) {
    const std::u16string text = text_of(value);
    if (text.empty()) return;
    if (!haystack.empty()) haystack += u' ';
    haystack += text;
  };
  for (const char* name : {"name", "baseName", "kind", "id", "baseId"}) add(member(item, name));
  for (const Json& tag : js_text::as_array(member(item, "tags"))) add(&tag);
  haystack = js_text::lower(haystack);

  const std::vector<std::u16string> words = word_tokens(phrase);
  if (words.empty()) return false;
  for (const std::u16string& word : words) {
    // Words are found as substrings of the joined name, kind, id and tag text, so wanted "iron
    // sword" matches an item named "Iron Longsword", and "ron" would match "iron".
    if (haystack.find(word) == std::u16string::npos) return false;
  }
  return true;
}

bool held_item_in_inventory(const Json* inventory, const Json* held) {
  // Nothing held, or hasObject not true, counts as consistent.
  if (held == nullptr || !js_text::is_true(member(held, "hasObject"))) return true;
  std::vector<const Json*> candidates;
  for (const Json& item : js_text::as_array(member(inventory, "items"))) {
    const double count = js_text::value_to_number(member(&item, "count"));
    // An item qualifies when it has stock or its count is unknown.
    if (!std::isfinite(count) || count > 0) candidates.push_back(&item);
  }
  if (candidates.empty()) return false;
  // A held object with neither a base id nor a specific phrase, such as one named "it", cannot be
  // checked and is accepted as long as some item has stock.
  if (!entity_base_id(held) && wanted_phrase(held).empty()) return true;
  for (const Json* candidate : candidates) {
    if (item_matches(held, candidate)) return true;
  }
  return false;
}

}  // namespace pimlet::game
