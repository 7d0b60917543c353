#pragma once

// The records the target resolver answers with: the chosen target, how sure it is, the strategy that chose
// it and the candidates weighed; and, when it cannot decide, the ambiguity record the companion asks from.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// {"target", "confidence", "strategy", "candidates"}: copies; null candidates are left out.
Json make_resolution(const Json* target, double confidence, std::u16string_view strategy,
                     std::vector<const Json*> candidates);
// {"reason", "candidates"}: one summary per candidate, null ones included.
Json make_ambiguity(std::vector<const Json*> candidates, std::u16string_view reason);
// {"id", "name"}.
Json candidate_summary(const Json* entity);
// Truthy entities with a non-empty entity key, the first of each key.
std::vector<const Json*> unique_entities(const std::vector<const Json*>& entities);
// Number of "confidence" (the fallback when not finite or 0), clamped to 0.55..0.9.
double clamped_confidence(const Json* value, double fallback);

}  // namespace pimlet::game
