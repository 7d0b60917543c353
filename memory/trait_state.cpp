/*
 * Builds and normalises the companion's personality state as ordered JSON. write_trait_state makes
 * a fresh state from the settings. read_trait_state starts from that fresh state, copies every
 * stored member over it, and then rewrites each known member with a clamped, floored or recomputed
 * value, so unknown stored members survive and known ones come out well formed. Traits come from
 * trait_values, are clamped into [0,1] and then pulled inside the soft rails; extrema and momentum
 * are derived from those normalised traits. The evidence cursor holds the latest evidence time
 * seen and the ids seen at exactly that time; evidence_after_cursor and advance_evidence_cursor
 * each normalise it before using it.
 */
#include "memory/trait_state.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

#include "memory/js_values.h"
#include "text/js_json.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet {

namespace {

using Json = nlohmann::ordered_json;
using js_text::find_member;

// The block that initial_personality_block falls back to. read_trait_state also compares a stored
// block against the fresh block to decide the schema-1 migration.
constexpr char16_t kDefaultBlock[] =
    u"Pimlet treats his dog body as an insult from fate. Dog instincts, praise, fetching, and being handled "
    u"kindly can tempt him, but shame and pride still make him bristle. His loyalty to the player is real, "
    u"though he usually frames it as vigilance, debt, or tactical sense rather than tenderness.";

// Reading keeps only the newest 25 history records; trait_steps.cpp applies the same cap when it
// appends.
constexpr std::size_t kHistoryKept = 25;

const Json* get(const Json& object, const char* name) { return find_member(&object, name); }

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// Length is counted in UTF-16 code units, the same unit as kMaxBlockUnits.
std::u16string cut_units(std::u16string text, std::size_t units) {
  if (text.size() > units) text.resize(units);
  return text;
}

// Ids are trimmed and converted to UTF-8 so they compare equal to the strings stored in the
// cursor's idsAtThroughAt.
std::string trimmed_id(std::u16string_view id) { return js_text::utf16_to_utf8(js_text::trim_view(id)); }

// Applies hysteresis around the stored defianceActive flag. With the default thresholds, defiance
// starts only when attachment is below 0.2 and resentment is above 0.75, and once active it ends
// only when attachment rises above 0.28 or resentment drops below 0.65. For example, attachment
// 0.25 with resentment 0.7 keeps whichever state is stored. Only an explicit false for enabled
// switches the check off, and the built-in defaults do set it false.
bool defiance_active(const Json& stored, const Json& traits, const Json& settings) {
  const Json& defiance = js_text::as_object(get(settings, "defiance"));
  if (js_text::is_false(get(defiance, "enabled"))) return false;
  const auto threshold = [&](const char* name, double fallback) {
    return finite_or(js_text::value_to_number(get(defiance, name)), fallback);
  };
  // A non-finite trait value counts as 0.4 for attachment and 0.48 for resentment.
  const double attachment = finite_or(js_text::value_to_number(get(traits, "playerAttachment")), 0.4);
  const double resentment = finite_or(js_text::value_to_number(get(traits, "commandResentment")), 0.48);
  if (js_text::is_true(get(stored, "defianceActive"))) {
    return !(attachment > threshold("exitAttachmentAbove", 0.28) ||
             resentment < threshold("exitResentmentBelow", 0.65));
  }
  return attachment < threshold("enterAttachmentBelow", 0.2) && resentment > threshold("enterResentmentAbove", 0.75);
}

// Non-finite and negative timestamps count as 0, matching the cursor's throughAt, which is also
// never below 0.
double item_time(double at) { return std::max(finite_or(at, 0.0), 0.0); }

}  // namespace

// Built-in settings that default_trait_settings is initialised from. windowMs 3600000 is one hour;
// these values override the Damper defaults in trait_steps.cpp.
Json parse_default_trait_settings() {
  return parse_json<Json>(
      R"({"traits":{"playerAttachment":0.08,"commandResentment":0.48},"defiance":{"enabled":false},)"
      R"("bondGainDamper":{"windowMs":3600000,"maxGainPerWindow":0.08,"maxLossPerWindow":0.06}})");
}

const Json default_trait_settings = parse_default_trait_settings();

// Produces the full trait list. Table traits come first, in table order, each taking its settings
// value when the settings name it. Traits that appear only in the settings follow in the settings'
// own order. normalise_traits therefore always covers the union of both.
std::vector<std::pair<std::string, double>> trait_values(const Json& settings) {
  const Json& traits = js_text::as_object(get(settings, "traits"));
  std::vector<std::pair<std::string, double>> values;
  for (const auto& entry : default_trait_values) {
    const Json* member = get(traits, std::string(entry.name).c_str());
    values.emplace_back(entry.name, member != nullptr ? js_text::value_to_number(member) : entry.value);
  }
  for (const auto& [name, value] : traits.items()) {
    const bool in_table = std::any_of(default_trait_values.begin(), default_trait_values.end(),
                                      [&](const TraitDefault& entry) { return name == entry.name; });
    if (!in_table) values.emplace_back(name, js_text::value_to_number(&value));
  }
  return values;
}

// enabled is off only when the member is the boolean false. max and min are clamped into [0,1].
// zone is kept at 0.01 or more because apply_trait_proposal divides by it.
SoftRails soft_rails(const Json& settings) {
  const Json& rails = js_text::as_object(get(settings, "softRails"));
  SoftRails result;
  const Json* enabled = get(rails, "enabled");
  result.enabled = enabled != nullptr && enabled->is_boolean() ? enabled->get<bool>() : true;
  result.max = std::clamp(js_text::number_or(get(rails, "max"), 0.95), 0.0, 1.0);
  result.min = std::clamp(js_text::number_or(get(rails, "min"), 0.05), 0.0, 1.0);
  result.zone = std::max(js_text::number_or(get(rails, "zone"), 0.25), 0.01);
  return result;
}

// A truthy initialMutableBlock wins; otherwise mutablePersonalityBlock is tried, then the built-in
// block.
std::u16string initial_personality_block(const Json& settings) {
  const Json* initial = get(settings, "initialMutableBlock");
  const Json* chosen = js_text::truthy(initial) ? initial : get(settings, "mutablePersonalityBlock");
  return js_text::string_or(chosen, kDefaultBlock);
}

Json normalise_traits(const Json* stored, const Json& settings) {
  const SoftRails rails = soft_rails(settings);
  Json traits = Json::object();
  for (const auto& [name, value] : trait_values(settings)) {
    double result = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.5;
    if (stored != nullptr && stored->is_object()) {
      const double kept = js_text::value_to_number(get(*stored, name.c_str()));
      if (std::isfinite(kept)) result = std::clamp(kept, 0.0, 1.0);
    }
    if (rails.enabled) result = std::min(std::max(result, rails.min), rails.max);
    traits[name] = result;
  }
  return traits;
}

// For each current trait, min and max span the current value, the baseline and the previous
// bounds. A missing baseline falls back to the current value, and missing previous bounds are
// ignored. Example: current 0.3, baseline 0.4 and previous bounds 0.35 to 0.5 give min 0.3 and max
// 0.5.
Json trait_extrema(const Json* previous, const Json& traits, const Json* baseline) {
  const Json& before = js_text::as_object(previous);
  const Json& base = js_text::as_object(baseline);
  Json extrema = Json::object();
  for (const auto& [name, value] : traits.items()) {
    const double c = finite_or(js_text::value_to_number(&value), 0.0);
    const double b = finite_or(js_text::value_to_number(get(base, name.c_str())), c);
    const Json& p = js_text::as_object(get(before, name.c_str()));
    const double low = js_text::value_to_number(get(p, "min"));
    const double high = js_text::value_to_number(get(p, "max"));
    Json entry = Json::object();
    entry["min"] = std::min({c, b, finite_or(low, std::min(b, c))});
    entry["max"] = std::max({c, b, finite_or(high, std::max(b, c))});
    extrema[name] = std::move(entry);
  }
  return extrema;
}

// Momentum is kept only for traits that still exist, only when finite and at least 0.0001 in size,
// and is clamped to [-1,1]. Smaller amounts count as settled, the same threshold
// apply_trait_proposal uses.
Json normalise_momentum(const Json* stored, const Json& traits) {
  const Json& momentum = js_text::as_object(stored);
  Json result = Json::object();
  for (const auto& [name, value] : traits.items()) {
    const double owed = js_text::value_to_number(get(momentum, name.c_str()));
    if (std::isfinite(owed) && std::fabs(owed) >= 0.0001) result[name] = std::clamp(owed, -1.0, 1.0);
  }
  return result;
}

// Ids are trimmed, and empty or repeated ids are dropped with their order kept. throughAt defaults
// to fallback_time and is never negative. inclusiveThroughAt is written only as true; when
// present, every item at throughAt counts as seen.
Json normalise_evidence_cursor(const Json* stored, double fallback_time, bool inclusive) {
  const Json& cursor = js_text::as_object(stored);
  Json ids = Json::array();
  for (const Json& element : js_text::as_array(get(cursor, "idsAtThroughAt"))) {
    const std::string id = trimmed_id(js_text::to_string(&element));
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  Json result = Json::object();
  result["throughAt"] = std::max(js_text::number_or(get(cursor, "throughAt"), fallback_time), 0.0);
  result["idsAtThroughAt"] = std::move(ids);
  if (inclusive || js_text::is_true(get(cursor, "inclusiveThroughAt"))) result["inclusiveThroughAt"] = true;
  return result;
}

std::u16string current_block_text(const TraitState& state) {
  return cut_units(js_text::string_or(get(state, "currentBlock"), u""), kMaxBlockUnits);
}

// A fresh state uses its own traits as the baseline, so every trait's extrema start with min equal
// to max equal to its value.
TraitState write_trait_state(const Json& settings) {
  TraitState state = Json::object();
  state["schemaVersion"] = 3;
  state["version"] = 1;
  state["currentBlock"] = js_text::utf16_to_utf8(initial_personality_block(settings));
  const Json traits = normalise_traits(nullptr, settings);
  state["traits"] = traits;
  state["traitsAtLastBlockChange"] = traits;
  state["traitExtremaSinceBlockChange"] = trait_extrema(nullptr, traits, &traits);
  state["momentum"] = Json::object();
  state["history"] = Json::array();
  state["lastReflectedAt"] = 0;
  state["lastStalenessNudgeAt"] = 0;
  state["stalenessNudgeFailureCount"] = 0;
  state["nextReflectionEligibleAt"] = 0;
  state["memoryCountAtLastReflection"] = 0;
  state["evidenceCursor"] = Json{{"throughAt", 0}, {"idsAtThroughAt", Json::array()}};
  return state;
}

TraitState read_trait_state(const Json* stored_state, const Json& settings) {
  const Json& stored = js_text::as_object(stored_state);
  const TraitState fresh = write_trait_state(settings);

  // A schemaVersion that is NaN, out of int range or below 1 is treated as generation 1.
  const double generation_number = std::floor(js_text::number_or(get(stored, "schemaVersion"), 1.0));
  int generation = 1;
  if (generation_number >= static_cast<double>(INT_MIN) && generation_number <= static_cast<double>(INT_MAX)) {
    generation = std::max(static_cast<int>(generation_number), 1);
  }

  const Json traits = normalise_traits(get(stored, "traits"), settings);
  const Json* stored_baseline = get(stored, "traitsAtLastBlockChange");
  Json baseline = traits;
  // A truthy stored baseline is kept as is when it is an object or array and replaced by an empty
  // object otherwise. A falsy one becomes the current traits.
  if (js_text::truthy(stored_baseline)) {
    baseline = stored_baseline->is_object() || stored_baseline->is_array() ? *stored_baseline : Json::object();
  }

  const std::u16string stored_block = js_text::string_or(get(stored, "currentBlock"), u"");
  const std::u16string fresh_block = js_text::to_utf16(fresh["currentBlock"].get<std::string>());
  // Applies only to a generation-1 state whose non-empty block differs from the fresh block. The
  // old block moves to preAuthorityBlock, the state is flagged needsReconciliation, and
  // currentBlock is reset to the fresh block.
  const bool migrate_block = generation == 1 && !stored_block.empty() && stored_block != fresh_block;

  Json history = js_text::as_array(get(stored, "history"));
  if (history.size() > kHistoryKept) history.erase(history.begin(), history.end() - kHistoryKept);
  // reflection_floor is the latest of lastReflectedAt and the createdAt of each kept record. It
  // seeds the cursor for states older than generation 3.
  double reflection_floor = std::max(0.0, js_text::number_or(get(stored, "lastReflectedAt"), 0.0));
  for (const Json& record : history) {
    reflection_floor =
        std::max(reflection_floor, js_text::number_or(get(js_text::as_object(&record), "createdAt"), 0.0));
  }

  TraitState state = fresh;
  // Copies the stored members before the assignments below so unknown members survive. Every later
  // line overrides a known member with its normalised value, so this order must not change.
  for (const auto& [key, value] : stored.items()) state[key] = value;
  state["schemaVersion"] = 3;
  if (migrate_block) {
    state["preAuthorityBlock"] = js_text::utf16_to_utf8(cut_units(stored_block, kMaxBlockUnits));
    state["needsReconciliation"] = true;
  }
  state["version"] = std::max(std::floor(js_text::number_or(get(stored, "version"), 1.0)), 1.0);
  state["currentBlock"] = migrate_block
                              ? fresh["currentBlock"]
                              : Json(js_text::utf16_to_utf8(cut_units(
                                    js_text::string_or(get(stored, "currentBlock"), fresh_block), kMaxBlockUnits)));
  state["traits"] = traits;
  state["traitsAtLastBlockChange"] = baseline;
  state["traitExtremaSinceBlockChange"] = trait_extrema(get(stored, "traitExtremaSinceBlockChange"), traits, &baseline);
  state["defianceActive"] = defiance_active(stored, traits, settings);
  state["momentum"] = normalise_momentum(get(stored, "momentum"), traits);
  state["history"] = std::move(history);
  // Non-finite or negative timestamps become 0.
  for (const char* key : {"lastReflectedAt", "lastStalenessNudgeAt", "nextReflectionEligibleAt"}) {
    state[key] = std::max(finite_or(js_text::value_to_number(get(stored, key)), 0.0), 0.0);
  }
  state["stalenessNudgeFailureCount"] =
      std::max(std::floor(finite_or(js_text::value_to_number(get(stored, "stalenessNudgeFailureCount")), 0.0)), 0.0);
  state["memoryCountAtLastReflection"] =
      std::max(js_text::number_or(get(stored, "memoryCountAtLastReflection"), 0.0), 0.0);
  // A generation-3 cursor is normalised as stored. An older state gets an inclusive cursor at
  // reflection_floor, so evidence at or before the last reflection counts as seen.
  state["evidenceCursor"] = generation >= 3 ? normalise_evidence_cursor(get(stored, "evidenceCursor"), 0.0, false)
                                            : normalise_evidence_cursor(nullptr, reflection_floor, true);
  // Older states are flagged unless a truthy emotionHeadroomMigration member is already present.
  if (generation < 3 && !js_text::truthy(get(stored, "emotionHeadroomMigration"))) {
    state["needsEmotionHeadroomMigration"] = true;
  }
  return state;
}

// Evidence later than throughAt is new, and earlier evidence is seen. At exactly throughAt, an
// item is new only when the cursor is not inclusive and its trimmed id is non-empty and not
// listed. Example with cursor {100, ["a"]}: a@100 is seen, b@100 is new, c@90 is seen, d@101 is
// new, and an item with an empty id at 100 is seen.
bool evidence_after_cursor(const EvidenceStamp& item, const Json* cursor) {
  const Json seen = normalise_evidence_cursor(cursor, 0.0, false);
  const double through = seen["throughAt"].get<double>();
  const double at = item_time(item.at);
  if (at != through) return at > through;
  if (seen.contains("inclusiveThroughAt")) return false;
  const std::string id = trimmed_id(item.id);
  const Json& ids = seen["idsAtThroughAt"];
  return !id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end();
}

// Moves throughAt to the latest time among the new items. If that time is unchanged, the new ids
// are added to the existing list; otherwise the list restarts with the ids at the new time.
// Example: cursor {100, ["a"]} with items b@100, c@120 and d@120 gives {120, ["c", "d"]}. When no
// item is new, the normalised cursor is returned unchanged, inclusive flag included.
Json advance_evidence_cursor(const std::vector<EvidenceStamp>& items, const Json* cursor) {
  Json seen = normalise_evidence_cursor(cursor, 0.0, false);
  std::vector<const EvidenceStamp*> fresh;
  for (const EvidenceStamp& item : items) {
    if (evidence_after_cursor(item, &seen)) fresh.push_back(&item);
  }
  if (fresh.empty()) return seen;
  const double old_through = seen["throughAt"].get<double>();
  double through = old_through;
  for (const EvidenceStamp* item : fresh) through = std::max(through, item_time(item->at));
  Json ids = through == old_through ? seen["idsAtThroughAt"] : Json::array();
  for (const EvidenceStamp* item : fresh) {
    if (item_time(item->at) != through) continue;
    const std::string id = trimmed_id(item->id);
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  Json result = Json::object();
  result["throughAt"] = through;
  result["idsAtThroughAt"] = std::move(ids);
  return result;
}

}  // namespace pimlet
