#pragma once

// The companion's personality state (the "state" member of personality.json): a fresh state from the
// trait settings, the normalising read of a stored one with its migrations, and the evidence cursor.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "memory/personality_tables.h"

namespace pimlet {

using TraitState = nlohmann::ordered_json;

// Longest personality block kept, in UTF-16 units.
inline constexpr std::size_t kMaxBlockUnits = 950;

// The process-wide settings, parsed once before main and only read afterwards.
extern const nlohmann::ordered_json default_trait_settings;
nlohmann::ordered_json parse_default_trait_settings();

struct SoftRails {
  bool enabled = true;
  double max = 0.95;
  double min = 0.05;
  double zone = 0.25;
};

std::vector<std::pair<std::string, double>> trait_values(const nlohmann::ordered_json& settings);
SoftRails soft_rails(const nlohmann::ordered_json& settings);
std::u16string initial_personality_block(const nlohmann::ordered_json& settings);

nlohmann::ordered_json normalise_traits(const nlohmann::ordered_json* stored, const nlohmann::ordered_json& settings);
nlohmann::ordered_json trait_extrema(const nlohmann::ordered_json* previous, const nlohmann::ordered_json& traits,
                                     const nlohmann::ordered_json* baseline);
nlohmann::ordered_json normalise_momentum(const nlohmann::ordered_json* stored, const nlohmann::ordered_json& traits);
nlohmann::ordered_json normalise_evidence_cursor(const nlohmann::ordered_json* stored, double fallback_time,
                                                 bool inclusive);

std::u16string current_block_text(const TraitState& state);
TraitState write_trait_state(const nlohmann::ordered_json& settings);
TraitState read_trait_state(const nlohmann::ordered_json* stored, const nlohmann::ordered_json& settings);

// What the cursor reads of an evidence item.
struct EvidenceStamp {
  std::u16string id;
  double at = 0;
};
bool evidence_after_cursor(const EvidenceStamp& item, const nlohmann::ordered_json* cursor);
nlohmann::ordered_json advance_evidence_cursor(const std::vector<EvidenceStamp>& items,
                                               const nlohmann::ordered_json* cursor);

}  // namespace pimlet
