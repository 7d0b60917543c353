#pragma once

// Text and number reads of model- and page-written JSON for the game planning code, by JavaScript's
// String() and Number().

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

// The trimmed String(value) in UTF-8, or the fallback when that is empty.
std::string json_text_or(const nlohmann::ordered_json* value, std::string_view fallback);
// Number(value), or the fallback when that is NaN or infinite.
double json_number_or(const nlohmann::ordered_json* value, double fallback);

}  // namespace pimlet::game
