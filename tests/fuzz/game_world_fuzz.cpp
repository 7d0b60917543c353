// libFuzzer target: any JSON a game page could send as a "world_state", through the live world, the
// turn's scene prompt and the pointing section.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game/scenes/world/game_world.h"
#include "memory/cached_memory_store.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace {

using pimlet::game::Json;

void check(pimlet::game::GameWorld& world, pimlet::CachedMemoryStore& store) {
  const auto snapshot = world.scene_prompt(store, u"what is that plate near you, the thing I threw?");
  const std::size_t count = snapshot->entries.size();
  if (snapshot->lines.size() != count || snapshot->listed.size() != count) __builtin_trap();
  if (snapshot->short_ids.size() != count) __builtin_trap();
  for (std::size_t i = 0; i < count; ++i) {
    if (snapshot->entries[i].id != "o" + std::to_string(i)) __builtin_trap();
    if (!world.present_ids().contains(snapshot->entries[i].entity.at("id").get<std::string>())) __builtin_trap();
    if (snapshot->entries[i].entity.at("tags").size() > 12) __builtin_trap();
  }
  for (const char16_t unit : snapshot->scene_text) {
    if (unit == u'<' || unit == u'>') __builtin_trap();
  }
  pimlet::game::GameWorld::pointing_prompt(*snapshot, u"where is the rusty key I threw, what is that?", true);
  pimlet::game::GameWorld::pointing_prompt(*snapshot, u"read it", false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pimlet::CachedMemoryStore store{pimlet::MemoryStore::Options{}};
  Json raw;
  try {
    raw = pimlet::parse_json<Json>(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  pimlet::game::GameWorld world({"pimlet_web", [] { return 50000.0; }});
  world.update(raw);
  check(world, store);
  // The same message made acceptable, so its members reach every reader.
  if (raw.is_object()) {
    raw["gameId"] = "pimlet_web";
    raw["full"] = true;
    raw["seq"] = world.last_seq() + 1;
    if (!world.update(raw)) __builtin_trap();
    for (const Json& line : {Json(raw.dump()), Json("thrown")}) world.note_event_json(line);
    world.note_fact("thrown", &raw);
    if (world.events().size() > 3) __builtin_trap();
    check(world, store);
  }
  return 0;
}
