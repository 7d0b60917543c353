/*
 * Builds the JSON records the target resolver returns. Resolution records hold copies of the
 * target and candidates, and ambiguity records hold id and name summaries. Two further helpers
 * drop entities that repeat an earlier key and clamp a confidence into a fixed band. The functions
 * are independent, and because the records copy what the pointers refer to, they need not outlive
 * their inputs.
 */
#include "game/world/resolution_records.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "game/world/entity_identity.h"
#include "game/world/entity_tests.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Band of clamped_confidence; a value at or below the low end also becomes the low end.
constexpr double lowest_confidence = 0.55;
constexpr double highest_confidence = 0.9;

}  // namespace

Json make_resolution(const Json* target, double confidence, std::u16string_view strategy,
                     std::vector<const Json*> candidates) {
  Json record = Json::object();
  // A null target is written as JSON null, so the target key is present in every record.
  record["target"] = target != nullptr ? *target : Json(nullptr);
  record["confidence"] = confidence;
  record["strategy"] = js_text::utf16_to_utf8(strategy);
  Json copies = Json::array();
  for (const Json* candidate : candidates) {
    if (candidate != nullptr) copies.push_back(*candidate);
  }
  record["candidates"] = std::move(copies);
  return record;
}

Json make_ambiguity(std::vector<const Json*> candidates, std::u16string_view reason) {
  Json record = Json::object();
  record["reason"] = js_text::utf16_to_utf8(reason);
  Json summaries = Json::array();
  for (const Json* candidate : candidates) summaries.push_back(candidate_summary(candidate));
  record["candidates"] = std::move(summaries);
  return record;
}

Json candidate_summary(const Json* entity) {
  Json summary = Json::object();
  // The id is taken from id if truthy, else from refId; when neither is truthy, the id is an empty
  // string.
  const Json* id = js_text::first_truthy({js_text::member(entity, "id"), js_text::member(entity, "refId")});
  summary["id"] = js_text::utf16_to_utf8(js_text::string_or(id, u""));
  summary["name"] = js_text::utf16_to_utf8(entity_name_or_id(entity));
  return summary;
}

std::vector<const Json*> unique_entities(const std::vector<const Json*>& entities) {
  // A set, not a scan of the keys taken: a snapshot may list a thousand entities.
  std::vector<const Json*> unique;
  std::unordered_set<std::u16string> keys;
  for (const Json* entity : entities) {
    if (!js_text::truthy(entity)) continue;
    std::u16string key = entity_key(entity);
    // An empty key is skipped; insert returns false in second for a repeated key, so only the
    // first entity of each key is kept.
    if (key.empty() || !keys.insert(std::move(key)).second) continue;
    unique.push_back(entity);
  }
  return unique;
}

double clamped_confidence(const Json* value, double fallback) {
  double confidence = js_text::value_to_number(js_text::member(value, "confidence"));
  // A non-finite or zero confidence is replaced by the fallback, which is then clamped as well;
  // for example, 0.95 gives 0.9, 0.4 gives 0.55, and 0.7 stays 0.7.
  if (!std::isfinite(confidence) || confidence == 0) confidence = fallback;
  if (confidence > highest_confidence) return highest_confidence;
  if (confidence <= lowest_confidence) return lowest_confidence;
  return confidence;
}

}  // namespace pimlet::game
