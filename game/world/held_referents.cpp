/*
 * Settles between several close-scoring name matches by preferring what the player holds or
 * recently pointed at, and keeps a remembered hostile as the target when its id no longer resolves
 * in the view. score_named_candidates scores pooled entities against a spoken phrase with
 * repair_asr_target. held_referents narrows the candidates close to the top score, first to held
 * or grabbed items and then to recently pointed entities. Results are JSON resolution records
 * holding target, strategy and candidates; nullopt or null means this step decides nothing.
 */
#include "game/world/held_referents.h"

#include <algorithm>
#include <string>

#include "game/world/attention_sources.h"
#include "game/world/entity_identity.h"
#include "game/world/entity_labels.h"
#include "game/world/entity_tests.h"
#include "game/world/resolution_records.h"
#include "game/world/target_repair.h"
#include "game/world/value_accessors.h"
#include "game/world/word_matching.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

constexpr double close_score_margin = 0.5;
constexpr std::size_t listed_candidates = 5;
// A remembered hostile stays the target only while its remembered age is at most this.
constexpr double hostile_grace_ms = 5000;
constexpr double grace_confidence = 0.9;

const Json* member(const Json* value, const char* name) { return js_text::member(value, name); }

// Copies of at most the first count entities, kept in score order.
Json copies_of_first(const std::vector<ScoredCandidate>& scored, std::size_t count) {
  Json list = Json::array();
  for (std::size_t i = 0; i < scored.size() && i < count; ++i) list.push_back(*scored[i].entity);
  return list;
}

}  // namespace

std::vector<ScoredCandidate> score_named_candidates(TargetResolver& /*resolver*/,
                                                    const std::vector<const Json*>& nearby,
                                                    const std::vector<const Json*>& further,
                                                    std::u16string_view phrase) {
  std::vector<std::u16string> nearby_keys;
  for (const Json* entity : nearby) nearby_keys.push_back(entity_key(entity));
  std::vector<const Json*> pool = nearby;
  pool.insert(pool.end(), further.begin(), further.end());

  // Nearby and further entities are pooled and deduplicated before scoring, and each record notes
  // whether its key was among the nearby ones.
  std::vector<ScoredCandidate> scored;
  for (const Json* entity : unique_entities(pool)) {
    TargetRepair repair = repair_asr_target(entity, phrase);
    // The negated test also drops a NaN score.
    if (!(repair.score > 0)) continue;
    const bool is_nearby = std::find(nearby_keys.begin(), nearby_keys.end(), entity_key(entity)) != nearby_keys.end();
    scored.push_back({entity, repair.score, std::move(repair.repair), is_nearby});
  }
  std::stable_sort(scored.begin(), scored.end(), order_named_candidates);
  return scored;
}

std::optional<Json> held_referents(TargetResolver& resolver, std::u16string_view phrase,
                                   const std::vector<const Json*>& suitable) {
  const std::vector<ScoredCandidate> scored = score_named_candidates(resolver, suitable, {}, phrase);
  // With fewer than two candidates there is nothing to choose between.
  if (scored.size() < 2) return std::nullopt;

  WordList content = split_words(phrase);
  std::erase_if(content, [](const std::u16string& word) { return in_words(repair_stop_words(), word); });
  // When exactly one content word is left after removing stop words, every scored candidate counts
  // as close, whatever its score.
  const bool single_word = content.size() == 1;
  const double top = scored.front().score;
  const auto close = [&](const ScoredCandidate& record) {
    return single_word || record.score >= top - close_score_margin;
  };

  std::vector<const Json*> held = {member_path(resolver.world_json(), "focus", "heldItem")};
  for (const Json* item : grabbed_items(resolver)) held.push_back(item);
  held = unique_entities(held);

  std::vector<const Json*> matches;
  for (const ScoredCandidate& record : scored) {
    if (!close(record)) continue;
    const bool is_held = std::any_of(held.begin(), held.end(),
                                     [&](const Json* item) { return entity_has_id(record.entity, entity_key(item)); });
    if (is_held) matches.push_back(record.entity);
  }

  Json result = Json::object();
  // Two or more held matches give an ambiguous result with no target that lists every held match.
  // One held match wins outright and lists the top five scored candidates.
  if (matches.size() >= 2) {
    result["target"] = nullptr;
    result["strategy"] = "heldItem";
    Json candidates = Json::array();
    for (const Json* entity : matches) candidates.push_back(*entity);
    result["candidates"] = std::move(candidates);
    result["ambiguous"] = true;
    result["ambiguity"] = make_ambiguity(matches, u"multiple_held_named_targets");
    return result;
  }
  if (matches.size() == 1) {
    result["target"] = *matches.front();
    result["strategy"] = "heldItem";
    result["candidates"] = copies_of_first(scored, listed_candidates);
    return result;
  }

  // With no held match, the first recently pointed entity that is also a close candidate wins,
  // taken in the order recent_pointing lists them; pointedAt keeps the value paired with it.
  for (const auto& [pointed, at] : resolver.view().recent_pointing()) {
    const std::u16string key = entity_key(pointed);
    const auto record = std::find_if(scored.begin(), scored.end(),
                                     [&](const ScoredCandidate& r) { return entity_has_id(r.entity, key); });
    if (record == scored.end() || !close(*record)) continue;
    result["target"] = *record->entity;
    result["strategy"] = "recentPointing";
    result["candidates"] = copies_of_first(scored, listed_candidates);
    result["pointedAt"] = at;
    return result;
  }
  return std::nullopt;
}

Json recent_hostile_grace(TargetResolver& resolver, std::u16string_view id_text) {
  const std::u16string id(js_text::trim_view(id_text));
  // An id that trims to empty resolves to nothing.
  if (id.empty()) return nullptr;
  const Json* found = resolver.view().find(id);
  if (found == nullptr) found = read_target_refs(resolver.world_json(), id);
  // An entity found in the view or in the world's target refs decides on its own: if it passes
  // is_other_living_actor it resolves with 0.96, otherwise the result is null and memory is never
  // tried.
  if (found != nullptr) {
    if (is_other_living_actor(resolver, found)) return make_resolution(found, 0.96, u"targetEntityId", {found});
    return nullptr;
  }

  // Otherwise the remembered entry is stored through the resolver and must be a living actor,
  // hostile, and within the grace age; the negated comparison also rejects a NaN age.
  const Json* seen = resolver.view().find_remembered(id);
  if (seen == nullptr) return nullptr;
  const Json* remembered = resolver.store(*seen);
  if (!is_other_living_actor(resolver, remembered) || !is_hostile_entity(remembered) ||
      !(resolver.view().remembered_age(id) <= hostile_grace_ms)) {
    return nullptr;
  }
  Json record = make_resolution(remembered, grace_confidence, u"recentHostileGrace", {remembered});
  Json repair = Json::object();
  repair["type"] = "recent_target_continuity";
  repair["original"] = js_text::utf16_to_utf8(id);
  repair["interpreted"] = js_text::utf16_to_utf8(entity_name_or_id(remembered));
  // The target id is the first truthy of id, targetEntityId and refId, or empty when none is.
  repair["targetId"] = js_text::utf16_to_utf8(
      js_text::string_or(js_text::first_truthy({member(remembered, "id"), member(remembered, "targetEntityId"),
                                                member(remembered, "refId")}),
                         u""));
  repair["evidence"] = "fresh_recent_hostile";
  repair["confidence"] = grace_confidence;
  record["repair"] = std::move(repair);
  return record;
}

}  // namespace pimlet::game
