#pragma once

// Entity tests shared by the web-game planner's stages: a living rabbit, the words of a phrase naming an
// entity, an entity's distance.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet::game::cinderlane {

// An actor tagged "rabbit" that is not known dead ("isAlive" false or a "health" of 0).
bool is_live_rabbit(const nlohmann::ordered_json* entity);
// The lower-case words of the text, "bunny" and "hare" read as "rabbit".
std::vector<std::u16string> rabbit_words(std::u16string_view text);
// Whether every word of the phrase is a word of the entity's name or tags.
bool words_match_entity(std::u16string_view phrase, const nlohmann::ordered_json* entity);
// The "distance" member when it is a JSON number, else NaN.
double entity_distance(const nlohmann::ordered_json* entity);

}  // namespace pimlet::game::cinderlane
