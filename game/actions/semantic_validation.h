#pragma once

// The last gate before a planned action is emitted: the chosen catalogue entry, its resolved target, the
// intent's arguments and the evidence about the player's intent give either the final game action
// arguments or the code of the first check that failed. Bad catalogue or intent data never throws.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// {"ok", "reason", "actionId", "action", "arguments", "target"}; "reason" is "valid" on success.
Json validate_semantic_action(const Json* entry, std::string_view action_id, const Json* target,
                              const Json* action_arguments, const Json* evidence, std::u16string_view named_target,
                              const Json* world);
// {"ok": false, "reason", "actionId", "action" when an entry is given, "arguments": {}}.
Json reject_action(std::string_view code, std::string_view action_id, const Json* entry);
// {"ok": false, "reason", "actionId", "action", "arguments", "target" or null}.
Json fail_action(std::string_view code, std::string_view action_id, const Json* entry, const Json& arguments,
                 const Json* target);

}  // namespace pimlet::game
