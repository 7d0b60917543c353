// libFuzzer target: any JSON a game page could send, through the world normaliser and the world view.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/world/world_json.h"
#include "game/world/world_view.h"
#include "text/json_parse.h"

namespace {

using pimlet::game::Json;

// Keys come in the order items() yields them, so the comparisons below check order as well as
// names.
std::vector<std::string> keys_of(const Json& value) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  return keys;
}

// Every block of the world keeps its members whatever the input: compared with the world of "{}",
// apart from the two optional player members and the optional "handPointing".
void check_shape(const Json& world, const Json& empty) {
  // The empty name stands for the top level of the world.
  for (const char* block : {"", "scene", "companion", "quest", "crime", "ui", "dialogue", "actors", "objects"}) {
    const Json& got = *block ? world.at(block) : world;
    const Json& want = *block ? empty.at(block) : empty;
    std::vector<std::string> got_keys = keys_of(got);
    // "level" is dropped from every block, the top level included, before comparing.
    std::erase_if(got_keys, [](const std::string& key) { return key == "level"; });
    if (got_keys != keys_of(want)) __builtin_trap();
  }
  std::vector<std::string> player = keys_of(world.at("player"));
  std::erase_if(player, [](const std::string& key) { return key == "level" || key == "hands"; });
  if (player != keys_of(empty.at("player"))) __builtin_trap();
  // "seq" and "at" must be numbers whatever the input held there.
  for (const char* number : {"seq", "at"}) {
    if (!world.at(number).is_number()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reference shape is the world normalised from "{}" at time 0, built once for all inputs.
  static const Json empty = pimlet::game::normalize_snapshot(Json::object(), 0);
  Json raw;
  try {
    raw = pimlet::parse_json<Json>(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  // This copy lets the check after both builds confirm that neither of them changed raw.
  const Json before = raw;
  const Json world = pimlet::game::normalize_snapshot(raw, 1000);
  check_shape(world, empty);
  pimlet::game::WorldView view = pimlet::game::build_world_view(raw, 1000);
  check_shape(view.world, empty);
  if (raw != before) __builtin_trap();
  // Each index entry needs a non-empty key and a slot inside slots, and find must return something
  // for its key.
  for (const pimlet::game::WorldView::IndexEntry& entry : view.index) {
    if (entry.key.empty() || entry.slot >= view.slots.size()) __builtin_trap();
    if (view.find(entry.key) == nullptr) __builtin_trap();
  }
  for (const auto& [entity, at] : view.recent_pointing()) {
    if (entity == nullptr || !entity->is_object()) __builtin_trap();
  }
  // Each entity gets an observation with empty texts, yet the observation list must hold no more
  // than 8, however many entities there are.
  for (const Json* entity : view.entities()) view.add_observation(entity, u"", u"", 0.5, 1000);
  if (view.observations().size() > 8) __builtin_trap();
  return 0;
}
