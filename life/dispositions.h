#pragma once

// Dispositions: what the companion has come to like or dislike about a place, an activity, a thing or a
// tag. Each is a JSON object with a fixed set of members in a fixed order, identified by its key
// (kind, subject kind and lower-cased subject id).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "life/life_state.h"

namespace pimlet {

// Every member present, in order, with its default where the raw value is missing or unusable.
nlohmann::ordered_json normalise_disposition(const nlohmann::ordered_json& raw, double now);
// Both normalised; the stored id, and stored members the incoming record lacks, survive.
nlohmann::ordered_json merge_disposition(const nlohmann::ordered_json& existing, const nlohmann::ordered_json& incoming,
                                         double now);

std::string disposition_key(const nlohmann::ordered_json& disposition);
// "tag", "place", "activity" or "entity", from the subject's exact "type".
std::string_view subject_kind(const nlohmann::ordered_json& subject);
// A reference or hexadecimal form id that the world gave instead of a name.
bool is_opaque_subject_name(std::string_view name);

// Distinct texts, ignoring case and surrounding blanks, first form kept, at most limit of them.
nlohmann::ordered_json normalise_trigger_list(const nlohmann::ordered_json& value,
                                              std::optional<std::size_t> limit = std::nullopt);
// Distinct texts, the last 32 of them.
nlohmann::ordered_json normalise_id_list(const nlohmann::ordered_json& value);

// strength × confidence, unusable numbers as 0.
double disposition_weight(const DispositionEntry& entry);
// a is dropped before b: weaker, then reinforced longer ago.
bool disposition_order(const DispositionEntry& a, const DispositionEntry& b);

}  // namespace pimlet
