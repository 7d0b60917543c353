#pragma once

// The dog's own words for what he hears and sees in the office, and his answer to a danger warning.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {
struct DangerBelief;
}

namespace pimlet::game::office {

// senses: the office state's "senses" record, null when the game has sent none. kind: "heard" or "seen".
std::string sense_report(const nlohmann::ordered_json* senses, std::string_view kind);

std::string warning_reply(const DangerBelief& belief);

}  // namespace pimlet::game::office
