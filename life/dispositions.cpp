/*
 * Normalises raw disposition records into one fixed member order, merges a new record into the
 * stored one with the same key, and keeps LifeState's list within max_dispositions.
 * upsert_disposition is the entry point. It first decides whether the subject has a readable name
 * or may only refresh an existing entry. It then normalises the record with now(), inserts or
 * merges it by key, and finally drops the weakest entries. The list helpers keep triggers and
 * provenance ids distinct and bounded, and disposition_order ranks entries for dropping.
 */
#include "life/dispositions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <unordered_set>
#include <vector>

#include "game/actions/json_reads.h"
#include "life/action_codes.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t max_trigger_merge = 16;
// Provenance lists keep only the newest this many distinct ids.
constexpr std::size_t max_provenance_ids = 32;

// The carried limits that are never negative.
constexpr std::array<const char*, 6> limit_members{"encounterDecay",    "confidenceDecay",     "minimumStrength",
                                                   "minimumConfidence", "removeBelowStrength", "removeBelowConfidence"};

const Json* member(const Json& object, const char* name) { return js_text::find_member(&object, name); }

std::string text_of(const Json& object, const char* name, std::string_view fallback) {
  return game::json_text_or(member(object, name), fallback);
}

double number_of(const Json& object, const char* name) { return js_text::value_to_number(member(object, name)); }

double usable_or(double x, double fallback) { return std::isfinite(x) ? x : fallback; }

const js_text::Rule& update_only_rule() {
  // A subject id starting with one of these prefixes may refresh a stored disposition but never
  // create one; is_opaque_subject_name also counts such names as opaque.
  static const js_text::Rule rule(u"^(surface|impact|vr:point):", true, false);
  return rule;
}

bool rule_matches(const js_text::Rule& rule, std::string_view text) { return rule.test(js_text::utf8_to_utf16(text)); }

// The subject's name, falling back to its id.
std::string subject_name_text(const Json& subject) {
  const Json* name = member(subject, "name");
  return game::json_text_or(js_text::truthy(name) ? name : member(subject, "id"), "");
}

// The id falls back to the name and then to "unknown"; the name falls back to the id and then to
// empty. A tag subject's only tag is its lower-cased id, so type "item_tag" with id "Food" gets
// ["food"]. Other subjects keep their non-empty tag texts.
Json normalise_subject(const Json& raw) {
  const Json* id = member(raw, "id");
  const Json* name = member(raw, "name");
  Json subject = Json::object();
  subject["type"] = game::json_text_or(member(raw, "type"), "entity");
  subject["id"] = game::json_text_or(js_text::truthy(id) ? id : name, "unknown");
  subject["name"] = game::json_text_or(js_text::truthy(name) ? name : id, "");
  Json tags = Json::array();
  if (subject_kind(raw) == "tag") {
    tags.push_back(lower_utf8(subject["id"].get<std::string>()));
  } else {
    for (const auto& tag : js_text::as_array(member(raw, "tags"))) {
      std::string text = game::json_text_or(&tag, "");
      if (!text.empty()) tags.push_back(std::move(text));
    }
  }
  subject["tags"] = std::move(tags);
  return subject;
}

// Existing elements come first, which matters because the list normalisers keep the first of each
// duplicate.
Json concatenated(const Json& existing, const Json& incoming, const char* name) {
  Json list = Json::array();
  for (const Json* source : {member(existing, name), member(incoming, name)}) {
    for (const auto& element : js_text::as_array(source)) list.push_back(element);
  }
  return list;
}

}  // namespace

std::string_view subject_kind(const Json& subject) {
  const std::string type = text_of(subject, "type", "unknown");
  if (type == "tag" || type == "item_tag" || type == "actor_tag") return "tag";
  if (type == "place" || type == "location" || type == "cell" || type == "site" || type == "region") return "place";
  if (type == "activity" || type == "game" || type == "trick" || type == "routine") return "activity";
  return "entity";
}

// Example: kind "preference" and a subject of type "cell" with id "Whiterun" give
// "preference:place:whiterun". Keys built in upsert_disposition always come from a normalised
// record, so the "disposition" fallback does not reach them.
std::string disposition_key(const Json& disposition) {
  const Json& subject = js_text::as_object(member(disposition, "subject"));
  std::string key = text_of(disposition, "kind", "disposition");
  key += ':';
  key += subject_kind(subject);
  key += ':';
  key += lower_utf8(text_of(subject, "id", "unknown"));
  return key;
}

bool is_opaque_subject_name(std::string_view name) {
  static const js_text::Rule reference(u"^skyrim:(ref|form):", true, false);
  // A whole name of 6 to 8 hex digits, optionally 0x-prefixed, counts as opaque. So do such digits
  // right after a colon, as in "ref:00ab12cd"; nine trailing digits do not.
  static const js_text::Rule whole_hex(u"^(?:0x)?[0-9a-f]{6,8}\\z", true, false);
  static const js_text::Rule trailing_hex(u"(?:^|:)([0-9a-f]{6,8})\\z", true, false);
  if (name.empty()) return false;
  const std::u16string text = js_text::utf8_to_utf16(name);
  return reference.test(text) || update_only_rule().test(text) || whole_hex.test(text) || trailing_hex.test(text);
}

Json normalise_trigger_list(const Json& value, std::optional<std::size_t> limit) {
  Json result = Json::array();
  std::unordered_set<std::u16string> seen;
  for (const auto& element : js_text::as_array(&value)) {
    std::string text = game::json_text_or(&element, "");
    // Duplicates are found through lower-cased UTF-16 and skipped before the limit is checked, so
    // they use no slot: with limit 2, ["Bark", "bark", "Sit", "Roll"] gives ["Bark", "Sit"].
    if (text.empty() || !seen.insert(js_text::lower(js_text::utf8_to_utf16(text))).second) continue;
    if (limit && result.size() >= *limit) break;
    result.push_back(std::move(text));
  }
  return result;
}

Json normalise_id_list(const Json& value) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& element : js_text::as_array(&value)) {
    std::string text = game::json_text_or(&element, "");
    if (text.empty() || !seen.insert(text).second) continue;
    ids.push_back(std::move(text));
  }
  // Duplicates are matched exactly and keep their first position; after that only the last 32
  // survive, so 40 distinct ids keep positions 8 to 39.
  const std::size_t first = ids.size() > max_provenance_ids ? ids.size() - max_provenance_ids : 0;
  Json result = Json::array();
  for (std::size_t i = first; i < ids.size(); ++i) result.push_back(std::move(ids[i]));
  return result;
}

// The key is built from the normalised kind and subject, so the default id is the same text the
// entry is stored under. Unusable valence, strength and confidence become 0, 0 and 0.5.
Json normalise_disposition(const Json& raw, double now) {
  const Json& record = js_text::as_object(&raw);
  Json subject = normalise_subject(js_text::as_object(member(record, "subject")));
  const std::string kind = text_of(record, "kind", "preference");
  const std::string key = disposition_key(Json{{"kind", kind}, {"subject", subject}});

  Json result = Json::object();
  result["id"] = text_of(record, "id", key);
  result["kind"] = kind;
  result["subject"] = std::move(subject);
  result["valence"] = json_signed_unit_or(member(record, "valence"), 0);
  result["strength"] = json_unit_or(member(record, "strength"), 0);
  result["confidence"] = json_unit_or(member(record, "confidence"), 0.5);
  result["triggers"] = normalise_trigger_list(js_text::as_array(member(record, "triggers")));
  result["learnedFrom"] = text_of(record, "learnedFrom", "");
  result["provenanceEventIds"] = normalise_id_list(js_text::as_array(member(record, "provenanceEventIds")));
  result["lastReinforcedAt"] = usable_or(number_of(record, "lastReinforcedAt"), now);
  result["decayRate"] = usable_or(number_of(record, "decayRate"), 0);
  // Each limit is kept only when finite and above zero; NaN, negatives and absent values become 0.
  for (const char* name : limit_members) {
    const double x = number_of(record, name);
    result[name] = std::isfinite(x) && x > 0 ? x : 0.0;
  }
  const Json* metadata = member(record, "metadata");
  result["metadata"] = metadata && metadata->is_object() ? *metadata : Json::object();
  return result;
}

Json merge_disposition(const Json& existing, const Json& incoming, double now) {
  Json result = js_text::as_object(&existing);
  for (const auto& [name, value] : js_text::as_object(&incoming).items()) result[name] = value;

  // A non-empty stored id beats the incoming one, so a merge never renames an entry.
  if (!text_of(existing, "id", "").empty()) result["id"] = *member(existing, "id");
  const std::array<std::pair<const char*, double>, 3> units{{{"valence", -1}, {"strength", 0}, {"confidence", 0}}};
  // A finite incoming score is clamped to [low, 1], so valence 1.4 becomes 1 and strength -0.2
  // becomes 0; otherwise the stored score comes back.
  for (const auto& [name, low] : units) {
    const double x = number_of(incoming, name);
    if (std::isfinite(x)) {
      result[name] = std::max(std::min(x, 1.0), low);
    } else if (const Json* kept = member(existing, name)) {
      result[name] = *kept;
    }
  }
  // Stored triggers come first, so once 16 are kept, new ones are ignored; provenance ids instead
  // keep the newest 32.
  result["triggers"] = normalise_trigger_list(concatenated(existing, incoming, "triggers"), max_trigger_merge);
  result["provenanceEventIds"] = normalise_id_list(concatenated(existing, incoming, "provenanceEventIds"));
  const Json* learned = member(incoming, "learnedFrom");
  // If the incoming learnedFrom is not truthy, the stored one stays; with neither present it
  // becomes null.
  if (js_text::truthy(learned)) {
    result["learnedFrom"] = *learned;
  } else if (const Json* kept = member(existing, "learnedFrom")) {
    result["learnedFrom"] = *kept;
  } else {
    result["learnedFrom"] = nullptr;
  }
  result["lastReinforcedAt"] = usable_or(number_of(incoming, "lastReinforcedAt"), now);
  for (const char* name : limit_members) {
    const double x = number_of(incoming, name);
    if (std::isfinite(x)) {
      result[name] = x;
    } else if (const Json* kept = member(existing, name)) {
      result[name] = *kept;
    }
  }
  // Metadata merges one level deep: incoming members replace stored ones of the same name.
  Json metadata = js_text::as_object(member(existing, "metadata"));
  for (const auto& [name, value] : js_text::as_object(member(incoming, "metadata")).items()) metadata[name] = value;
  result["metadata"] = std::move(metadata);
  return result;
}

double disposition_weight(const DispositionEntry& entry) {
  return usable_or(number_of(entry.second, "strength"), 0) * usable_or(number_of(entry.second, "confidence"), 0);
}

bool disposition_order(const DispositionEntry& a, const DispositionEntry& b) {
  const double weight_a = disposition_weight(a);
  const double weight_b = disposition_weight(b);
  // Equal weights, such as 0.8 × 0.5 against 0.5 × 0.8, fall back to lastReinforcedAt, earliest
  // first.
  if (weight_a != weight_b) return weight_a < weight_b;
  return usable_or(number_of(a.second, "lastReinforcedAt"), 0) < usable_or(number_of(b.second, "lastReinforcedAt"), 0);
}

void LifeState::upsert_disposition(const Json& raw) {
  const Json& subject = js_text::as_object(member(raw, "subject"));
  Json record = raw;
  // If the subject's name (or its id, when the name is not truthy) looks like a form id, it is
  // renamed to its baseName. When that is missing or opaque too, the record may only update.
  bool update_only = rule_matches(update_only_rule(), text_of(subject, "id", ""));
  if (!update_only) {
    if (is_opaque_subject_name(subject_name_text(subject))) {
      const std::string base = text_of(subject, "baseName", "");
      if (base.empty() || is_opaque_subject_name(base)) {
        update_only = true;
      } else {
        Json renamed = subject;
        renamed["name"] = base;
        record["subject"] = std::move(renamed);
      }
    }
  }

  Json incoming = normalise_disposition(record, now());
  std::string key = disposition_key(incoming);
  auto found = std::find_if(dispositions.begin(), dispositions.end(),
                            [&](const DispositionEntry& entry) { return entry.first == key; });
  if (update_only) {
    if (found == dispositions.end()) return;
    // The stored subject replaces the incoming one, so an opaque name never overwrites a readable
    // one; with no stored entry the record is dropped.
    incoming["subject"] = found->second["subject"];
  }
  if (found == dispositions.end()) {
    dispositions.emplace_back(std::move(key), std::move(incoming));
  } else {
    found->second = merge_disposition(found->second, incoming, now());
  }

  if (dispositions.size() <= max_dispositions) return;
  std::vector<std::size_t> order(dispositions.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indices are sorted rather than entries, so survivors keep their stored order; stable_sort
  // makes equally ranked entries drop earliest stored first.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return disposition_order(dispositions[a], dispositions[b]); });
  std::vector<bool> dropped(dispositions.size(), false);
  for (std::size_t i = 0; i < dispositions.size() - max_dispositions; ++i) dropped[order[i]] = true;
  std::vector<DispositionEntry> kept;
  kept.reserve(max_dispositions);
  for (std::size_t i = 0; i < dispositions.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(dispositions[i]));
  }
  dispositions = std::move(kept);
}

const DispositionEntry* LifeState::find_disposition(std::string_view key) const {
  for (const auto& entry : dispositions) {
    if (entry.first == key) return &entry;
  }
  return nullptr;
}

}  // namespace pimlet
