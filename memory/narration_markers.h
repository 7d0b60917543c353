#pragma once

// Whether the sentences a personality rewrite adds retell episodes: past-time phrases, quoted dialogue,
// or names that the review's own evidence mentions.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "memory/evidence_item.h"

namespace pimlet {

// An array of {"kind","detail"} markers: at most one "episode_marker", then at most one
// "quoted_dialogue", then one "evidence_entity" per name found. Empty when nothing is added.
nlohmann::ordered_json narration_markers(std::u16string_view proposed_block, std::u16string_view current_block,
                                         const std::vector<EvidenceItem>& evidence,
                                         const std::vector<std::u16string>& extra_names);

}  // namespace pimlet
