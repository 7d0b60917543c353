// libFuzzer target: any JSON a game page could send as a "world_state", through the live world, the
// turn's scene prompt, the pointing section, the steps parser and the binder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game/actions/cinderlane_plan.h"
#include "game/actions/step_binder.h"
#include "game/actions/steps_parser.h"
#include "game/scenes/world/game_world.h"
#include "memory/cached_memory_store.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace {

using pimlet::game::Json;

// Builds the scene prompt for a fixed question that mentions a plate, nearness and a throw. It
// then requires the snapshot's four per-entry lists to be the same length, each entry's short id
// to be "o" plus its position (o0, o1, ...), every entry to name an id the world holds as present,
// and no entry to carry more than 12 tags.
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
  // Any '<' or '>' that reaches the scene text from the input traps, whatever the world held.
  for (const char16_t unit : snapshot->scene_text) {
    if (unit == u'<' || unit == u'>') __builtin_trap();
  }
  // Both flag values are tried and the results dropped; these calls only have to return.
  pimlet::game::GameWorld::pointing_prompt(*snapshot, u"where is the rusty key I threw, what is that?", true);
  pimlet::game::GameWorld::pointing_prompt(*snapshot, u"read it", false);

  // Every step a parse gives names an entry, and a bind either refuses or gives one action per step.
  for (const char16_t* words : {u"fetch it, then step on the moon plate and then the one with the wolf",
                                u"bring me everything from that. Step on the plate next to you.",
                                u"attack the one I'm pointing at", u"lead us out of here", u"fetch the thing I threw"}) {
    // An absent result means the words gave no steps, and the next phrase is tried.
    const auto steps = pimlet::game::cinderlane::parse_utterance_steps(words, *snapshot, nullptr);
    if (!steps) continue;
    if (steps->empty() || steps->size() > 8) __builtin_trap();
    for (const pimlet::game::Step& step : *steps) {
      const std::string target = pimlet::js_text::to_utf8(step.target);
      // "-" and "player" are accepted as they stand; any other target must resolve to an entry of
      // this snapshot.
      if (target != "-" && target != "player" && pimlet::game::snapshot_entity(*snapshot, target) == nullptr) {
        __builtin_trap();
      }
    }
    // BindError is the only refusal allowed; any other exception leaves the target and ends the
    // run as a crash.
    try {
      const auto actions = pimlet::game::actions::bind_steps(*steps, *snapshot, world);
      if (actions.size() > steps->size()) __builtin_trap();
    } catch (const pimlet::game::actions::BindError&) {
    }
    // The promise reader gets a single none step and a reply promising a fetch; its result is
    // dropped.
    pimlet::game::cinderlane::steps_from_reply_promise({pimlet::game::cinderlane::make_none_step()},
                                                       u"I'll fetch it", words, *snapshot);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The store is static, so it is built once and used by every input.
  static pimlet::CachedMemoryStore store{pimlet::MemoryStore::Options{}};
  Json raw;
  try {
    // Bytes that are not JSON end the run here.
    raw = pimlet::parse_json<Json>(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  // The callback always returns 50000.0, so every input sees the same value.
  pimlet::game::GameWorld world({"pimlet_web", [] { return 50000.0; }});
  // This first update may refuse the raw message; its result is ignored.
  world.update(raw);
  check(world, store);
  // The same message made acceptable, so its members reach every reader.
  if (raw.is_object()) {
    raw["gameId"] = "pimlet_web";
    raw["full"] = true;
    // With the game id set, "full" true and seq one past the last one seen, the world must accept
    // the message.
    raw["seq"] = world.last_seq() + 1;
    if (!world.update(raw)) __builtin_trap();
    // Two events and one fact are noted, and the event list must still hold no more than 3.
    for (const Json& line : {Json(raw.dump()), Json("thrown")}) world.note_event_json(line);
    world.note_fact("thrown", &raw);
    if (world.events().size() > 3) __builtin_trap();
    check(world, store);
  }
  return 0;
}
