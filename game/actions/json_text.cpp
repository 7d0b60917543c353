/*
 * Parses a whole text into an ordered JSON value through the shared parse_json template.
 */
#include "game/actions/json_text.h"

#include <nlohmann/json.hpp>

#include "text/json_parse.h"

namespace pimlet::game::actions {

nlohmann::ordered_json parse_json_text(std::string_view text) { return parse_json<nlohmann::ordered_json>(text); }

}  // namespace pimlet::game::actions
