#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game::actions {

// An ordered JSON value of a whole text (a reply's plan, a page's state). Throws JsonParseError for
// text that is no JSON or nests deeper than the parser accepts.
nlohmann::ordered_json parse_json_text(std::string_view text);

}  // namespace pimlet::game::actions
