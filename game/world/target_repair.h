#pragma once

// How well one entity answers to a heard target phrase ("the rabit", "that big one", "the mage"), with the
// repair record when its name matched a heard word only by sound.

#include <string_view>

#include <nlohmann/json.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

struct TargetRepair {
  // 0 for no evidence; may be negative for a far entity that nothing in the phrase named.
  double score = 0;
  // null, or {"type": "asr_target_repair", "original", "interpreted", "evidence", "targetId", "confidence"}.
  Json repair;
};

TargetRepair repair_asr_target(const Json* entity, std::u16string_view phrase);

}  // namespace pimlet::game
