#pragma once

// Small readers and converters the game runtimes share: typed members of the game page's JSON, cached
// caseless rule tests on the player's words, emotion lists and reply voices.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/host/game_reply.h"
#include "speech/policy.h"

namespace pimlet::game {

// One entry of an emotion list. The runtime's records use the same shape.
struct NamedValue {
  std::u16string name;
  double value = 0;
};

// Typed members; any other shape gives the fallback. With a key held twice the first counts.
std::string field_text(const nlohmann::ordered_json& object, std::string_view key, std::string_view fallback);
double field_number(const nlohmann::ordered_json& object, std::string_view key, double fallback);
bool field_flag(const nlohmann::ordered_json& object, std::string_view key);
// A string member in place (the first of that name), or null when it is absent or of another type.
const std::string* text_member(const nlohmann::ordered_json& object, std::string_view key);
// The same readings of messages parsed without their member order.
const std::string* text_member(const nlohmann::json& object, std::string_view key);
std::string field_text(const nlohmann::json& object, std::string_view key, std::string_view fallback);
bool field_flag(const nlohmann::json& object, std::string_view key);
const nlohmann::ordered_json* field_object(const nlohmann::ordered_json* object, std::string_view key);
// The objects of the snapshot's "actors"."nearby", in order.
std::vector<const nlohmann::ordered_json*> nearby_actors(const nlohmann::ordered_json& snapshot);

// Caseless JavaScript rule test; each pattern is compiled once and cached. Transport thread only.
bool rule_test(std::string_view pattern, std::u16string_view text);

nlohmann::ordered_json named_values_json(const std::vector<NamedValue>& values);
// NaN when the name is not in the list.
double value_of(const std::vector<NamedValue>& values, std::u16string_view name);
void set_value(std::vector<NamedValue>& values, std::u16string_view name, double value);

// The speech controller's options of a game line; the seed stays unset, so the line's voice is not pinned.
pocket::Policy::Options speech_options_from_voice(const ReplyVoice& voice);
ReplyVoice voice_from_json(const nlohmann::ordered_json& description);
const ReplyVoice& quiet_voice();
// null for no entity; otherwise "distance" (when a number), "id", "kind", "name", "position" (when present).
nlohmann::ordered_json entity_summary(const nlohmann::ordered_json* entity);

}  // namespace pimlet::game
