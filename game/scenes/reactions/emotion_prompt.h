#pragma once

// The web game prompt's section on how the companion feels, how close its bond with the human is, and
// what the current moment asks of it (or, failing that, the human's latest words).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

// world and emotions may be null (read as empty); word_kind is "praise" or "scold" when classified.
std::u16string emotion_prompt(std::u16string_view words, const nlohmann::ordered_json* world,
                              const nlohmann::ordered_json* emotions, const std::optional<std::string>& word_kind);

}  // namespace pimlet::game
