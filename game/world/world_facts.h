#pragma once

// Readers of the loose scene, menu and conversation facts of a game snapshot, and the small text and
// tag functions the world model's readers share. None reports an error for a malformed value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

std::u16string clean_name(const Json* value);
std::u16string display_name(const Json* value, std::u16string_view fallback);
std::u16string place_form_id(const Json* place, const Json* id);
std::u16string weather_word(const Json* value);
// Hours on a calendar of 12 months of 31 days.
double game_time(const Json* value);
Json background_list(const Json* value);
Json menu_state(const Json* value);
std::u16string clipped_text(const Json* value, std::size_t max_units);
Json dialogue_state(const Json* dialogue, const Json* ui);
std::optional<double> distance_to_player(const Json* entity, const Json* second);

std::u16string json_wtext_or(const Json* value, std::u16string_view fallback);
std::u16string lowered_trimmed(std::u16string text);
// lowered_trimmed of the value as text ("" for a blank): one step for an ASCII string, the common tag.
std::u16string lowered_trimmed_text(const Json* value);
std::u16string lowered_text(const Json* value);
bool entity_has_tag(const Json* entity, std::u16string_view tag);
bool entity_has_any_tag(const Json* entity, const std::vector<std::u16string>& tags);
std::vector<std::u16string> entity_tags_lowered(const Json* entity);

}  // namespace pimlet::game
